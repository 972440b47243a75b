#pragma once
// What the parts of the Claude Code adapter share: its logger, the store's
// location and path resolution as the discovery compares paths.
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// The members the walk reads of an assistant line, each as its last
// occurrence gives it (`text` false: present but not a string).
struct TextMember {
  bool found = false;
  bool text = false;
  std::string_view value;
};
// The tool-call input members the walk reads, in this order.
inline constexpr std::string_view kToolInputKeys[] = {"file_path", "path",  "pattern", "notebook_path", "description",
                                                      "query",     "url",   "command", "skill",         "key"};
inline constexpr std::size_t kToolInputCount = std::size(kToolInputKeys);
struct ContentBlock {
  bool object = false;
  TextMember type, name, id;
  bool input_object = false;
  TextMember input[kToolInputCount];
};
struct AssistantLine {
  TextMember type, request_id;
  bool message_object = false;
  TextMember model, id;
  bool usage_object = false;
  // input_tokens, cache_creation_input_tokens, cache_read_input_tokens, output_tokens
  std::optional<std::int64_t> counts[4];
  bool content_array = false;
  std::vector<ContentBlock> blocks;
};

// An assistant line (stripped) read in one pass, when it is plainly one: a
// valid JSON object in UTF-8 whose read members are unescaped
// strings and plain integers. false for anything else (the parser reads it
// then). `out` is reused between lines.
bool read_assistant_line(std::string_view line, AssistantLine& out);

// The session walk, with the skim (as _walk_session) or with every line
// parsed, so that tests can hold the two to the same results.
std::optional<_ClaudeSessionWalk> walk_transcript(const Path& transcript,
                                                  const std::optional<tool_histogram::MemoryKeys>& memory_keys,
                                                  bool skim);

}  // namespace vorbix::agents::claude_code::internal
