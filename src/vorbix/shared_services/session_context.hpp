#pragma once
// Where one invocation runs and whether it can reach the service: the
// repository, its identity and project link, the usable key, and the mode.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorbix/platform/json.hpp"

namespace vorbix::shared_services::session_context {

using Path = std::filesystem::path;

// In order of precedence. connected: a project id and a key; resolvable: a
// key and a repository key but no project, one resolution away; local:
// everything else (signed out, bare folder, no origin, or --local).
enum class SessionMode { connected, resolvable, local };

// "connected", "resolvable" or "local".
std::string_view mode_name(SessionMode mode);

// What one invocation knows about its surroundings. Built by decide_session
// only; stored and passed as const, so no caller hands on a half-patched one.
struct SessionContext {
  std::optional<Path> repo_root;        // null outside a repository
  std::optional<std::string> repo_key;  // "host/owner/name" of origin, or null
  Json project_id;                      // as the local configuration names it, kept under --local
  std::optional<std::string> api_key;   // null when signed out, refused, or forced local
  std::string api_url;
  SessionMode mode = SessionMode::local;

  bool connected() const { return mode == SessionMode::connected; }
  bool in_repo() const { return repo_root.has_value(); }
  // A non-empty text or non-zero number, whether or not it can be reached.
  bool linked() const;
};

struct SessionInputs {
  std::optional<Path> repo_root;
  std::optional<std::string> repo_key;
  Json project_id;
  std::optional<std::string> api_key;
  std::string api_url;
  bool force_local = false;
};

// The mode for gathered inputs; under force_local the key itself is dropped.
// Pure; never throws.
SessionContext decide_session(const SessionInputs& inputs) noexcept;

// Describes `repo_root` (default: the repository around the current
// directory) from disk and git only; nothing is sent. A refused API URL gives
// no key and the default URL. Errors of root detection and of reading the
// local configuration reach the caller.
SessionContext resolve_session(bool force_local = false, const std::optional<Path>& repo_root = std::nullopt);

}  // namespace vorbix::shared_services::session_context
