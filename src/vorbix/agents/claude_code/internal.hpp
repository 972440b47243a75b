#pragma once
// What the parts of the Claude Code adapter share: its logger, the store's
// location and path resolution as the discovery compares paths.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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

// What a skim of one stripped transcript line tells before any parse.
struct LineSkim {
  bool object = false;  // certainly a JSON object; when false only the parser can tell
  bool needed = true;   // the walk must parse it: it may hold usage, tool calls or
                        // the result of a tracked call, or the skim cannot name its members
};

// Skims `line` (stripped, not blank). `tracked_ids` are the tool-call ids
// whose results the walk records.
LineSkim skim_line(std::string_view line, const std::unordered_map<std::string, std::size_t>& tracked_ids);

// The session walk, with the skim (as _walk_session) or with every line
// parsed, so that tests can hold the two to the same results.
std::optional<_ClaudeSessionWalk> walk_transcript(const Path& transcript,
                                                  const std::optional<tool_histogram::MemoryKeys>& memory_keys,
                                                  bool skim);

}  // namespace vorbix::agents::claude_code::internal
