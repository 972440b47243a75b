#pragma once
// Which agent session the caller is in, and whether it was told or guessed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorbix::agents::base {
class AgentAdapter;
}

namespace vorbix::agents::session_resolution {

// The variable in which a launching harness binds the session id.
inline constexpr const char* _HARNESS_SESSION_ENV = "VORBIX_SESSION_ID";

// The resolved id and the tier that answered: "bound", "agent-env",
// "detected" or "unresolved" (exactly when session_id is none).
struct ResolvedSession {
  std::optional<std::string> session_id;
  std::string source;
};

// VORBIX_SESSION_ID, then the adapter's session_id_env_vars (both trimmed),
// then the adapter's get_session_id(repo_root) as it answers; "unresolved"
// without reading anything when there is no adapter. Never throws.
ResolvedSession resolve_session(const base::AgentAdapter* adapter, const std::filesystem::path& repo_root) noexcept;

// The caller's session id as the named agent itself exports it: the first of
// the adapter's session_id_env_vars whose value is not blank, trimmed. None
// for an unknown or unloadable agent. Never reads a session store; never
// throws.
std::optional<std::string> native_session_id(std::string_view agent_name) noexcept;

// The variable in which a caller without an adapter of its own may name the
// agent session.
inline constexpr const char* _AGENT_SESSION_ENV = "AGENT_SESSION_ID";

// The session that a committing process names itself: the adapter's
// session_id_env_vars (none without an adapter), then `given` (the hook
// payload's id), then AGENT_SESSION_ID, each trimmed and taken only when not
// blank. Never a store's guess: none when nothing names one. Never throws.
std::optional<std::string> named_session_id(const base::AgentAdapter* adapter,
                                            const std::optional<std::string>& given) noexcept;

}  // namespace vorbix::agents::session_resolution
