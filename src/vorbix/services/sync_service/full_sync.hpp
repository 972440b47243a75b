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

namespace detail {

// Writes the example attestation of this version over whatever is there; a
// failure is logged, never passed on.
void _refresh_local_static_files(const std::filesystem::path& repo_root) noexcept;

}  // namespace detail

}  // namespace vorbix::services::sync_service
