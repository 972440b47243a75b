#pragma once
// Which agent session the caller is in.
#include <optional>
#include <string>
#include <string_view>

namespace vorbix::agents::session_resolution {

// The caller's session id as the named agent itself exports it: the first of
// the adapter's session_id_env_vars whose value is not blank, trimmed. None
// for an unknown or unloadable agent. Never reads a session store; never
// throws.
std::optional<std::string> native_session_id(std::string_view agent_name) noexcept;

}  // namespace vorbix::agents::session_resolution
