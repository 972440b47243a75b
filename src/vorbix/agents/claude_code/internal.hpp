#pragma once
// What the parts of the Claude Code adapter share: its logger, the store's
// location and path resolution as the discovery compares paths.
#include <optional>
#include <string>

#include "vorbix/agents/claude_code.hpp"
#include "vorbix/platform/log.hpp"

namespace vorbix::agents::claude_code::internal {

const platform::log::Logger& logger();

// ~/.claude/projects, built afresh on every call.
Path projects_dir();

// The absolute, normalised form of `p` with its symbolic links followed and
// a missing tail kept as written, without a trailing separator; none when
// the file system refuses (an OS error).
std::optional<std::string> resolved(const Path& p);

// True when `text` is a session id (_UUID_RE).
bool is_session_id(std::string_view text);

}  // namespace vorbix::agents::claude_code::internal
