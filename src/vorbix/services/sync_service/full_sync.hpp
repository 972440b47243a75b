#pragma once
// The whole sync of one repository in one call, for callers outside the
// command line (the MCP server): offline upkeep first, then upload and
// refresh when a project and a key are given.
#include <filesystem>
#include <optional>
#include <string>

#include "vorbix/platform/json.hpp"

namespace vorbix::services::sync_service {

// Archives the pending attestation, rewrites the example attestation,
// removes the retired Entire leftovers, heals .gitignore, the hooks and the
// configured agents' MCP entries, then (with a project id and a key)
// uploads and refreshes the context cache, the workspace included. Returns
// {"attestations_uploaded": bool, "cache_refreshed": bool}; prints nothing.
Json run_sync(const std::filesystem::path& repo_root, const std::optional<std::string>& api_key,
              const std::string& api_url, const Json& project_id);

// What a sync without a key says; a URL it may not send the key to is
// reported by its own reason instead.
inline constexpr const char* API_KEY_NOT_CONFIGURED = "API key not configured";

// The key and base URL a sync sends to, or why it may not: the URL policy's
// refusal, or no URL at all while there is a key. Never throws a refusal.
struct SyncApiContext {
  std::string api_key;
  std::string api_url;
  std::optional<std::string> refusal;
};
SyncApiContext sync_api_context(const std::filesystem::path& repo_root);

namespace detail {

// Writes the example attestation of this version over whatever is there; a
// failure is logged, never passed on.
void _refresh_local_static_files(const std::filesystem::path& repo_root) noexcept;

}  // namespace detail

}  // namespace vorbix::services::sync_service
