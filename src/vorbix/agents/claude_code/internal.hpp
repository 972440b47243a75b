#pragma once
// What the parts of the Claude Code adapter share: its logger, the store's
// location and path resolution as the discovery compares paths.
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vorbix/agents/claude_code.hpp"
#include "vorbix/platform/log.hpp"

namespace vorbix::agents::claude_code::internal {

const platform::log::Logger& logger();

// The projects directory of each configuration directory (see
// claude_config_dirs), each once, built afresh on every call.
std::vector<Path> projects_dirs();

// The configuration directory whose projects/ holds `transcript`, and the
// user file Claude Code reads with it: <dir>/.claude.json when the directory
// came from CLAUDE_CONFIG_DIR, else ~/.claude.json.
struct ConfigOf {
  Path dir;
  Path user_file;
};
ConfigOf config_of(const Path& transcript);

// The absolute, normalised form of `p` with its symbolic links followed and
// a missing tail kept as written, without a trailing separator; none when
// the file system refuses (an OS error).
std::optional<std::string> resolved(const Path& p);

// True when `text` is a session id (a UUID, any case).
bool is_session_id(std::string_view text);

// What a skim of one stripped transcript line tells before any parse.
struct LineSkim {
  bool object = false;  // certainly a JSON object; when false only the parser can tell
  bool needed = true;   // the walk must parse it: it may hold usage, tool calls or
                        // the result of a tracked call, or the skim cannot name its members
  bool tracked_result = false;  // needed for what may be the result of a tracked call
};

// A hash of an id (message, request or tool-call id): short texts, random
// past a fixed prefix, so a multiply per 8 bytes spreads them well enough,
// at a fraction of std::hash's cost.
inline std::uint64_t id_hash(std::string_view id) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ id.size();
  std::size_t i = 0;
  for (; i + 8 <= id.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, id.data() + i, 8);
    h = (h ^ word) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
  }
  std::uint64_t tail = 0;
  if (i < id.size()) std::memcpy(&tail, id.data() + i, id.size() - i);
  h = (h ^ tail) * 0x94d049bb133111ebULL;
  return h ^ (h >> 29);
}

// The tool-call ids whose results the walk records, each as a 32-bit
// fingerprint and its place in the walk's list, in one flat table: most
// lines of a session are results of calls the walk does not track, and each
// is asked about. The skim takes a fingerprint's match as a maybe (it only
// sends the line on to be read); the walk confirms a match on the id itself.
class TrackedIds {
 public:
  // `id` is not held yet; `place` is where the caller keeps it.
  void add(std::string_view id, std::uint32_t place);
  bool may_hold(std::string_view id) const;
  // The place of `id`, confirmed by `is_id(place)`, or none.
  template <class IsId>
  std::optional<std::uint32_t> find(std::string_view id, IsId&& is_id) const {
    if (size_ == 0) return std::nullopt;
    const std::uint32_t f = fingerprint(id);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = f & mask; slots_[i].fingerprint != 0; i = (i + 1) & mask) {
      if (slots_[i].fingerprint == f && is_id(slots_[i].place)) return slots_[i].place;
    }
    return std::nullopt;
  }

 private:
  struct Slot {
    std::uint32_t fingerprint = 0;  // 0 for an empty slot
    std::uint32_t place = 0;
  };
  static std::uint32_t fingerprint(std::string_view id);
  void grow();

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// Skims `line` (stripped, not blank). `tracked_ids` are the tool-call ids
// whose results the walk records.
LineSkim skim_line(std::string_view line, const TrackedIds& tracked_ids);

// Whether `line` holds `needle`, of three bytes or more (`"tool_use"`):
// found several times faster than by memmem in text full of quotes.
bool holds(std::string_view line, std::string_view needle);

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
// Whether `text` is the literal `word`: a length check and a compare of a
// known size, which the compiler unrolls; string_view's == calls out of
// line, and every key of every line is asked.
template <std::size_t N>
constexpr bool is_word(std::string_view text, const char (&word)[N]) {
  if (std::is_constant_evaluated()) return text == std::string_view(word, N - 1);
  return text.size() == N - 1 && std::memcmp(text.data(), word, N - 1) == 0;
}

// The place of `key` in kToolInputKeys, or kToolInputCount.
constexpr std::size_t tool_input_index(std::string_view key) {
  switch (key.size()) {
    case 3: return is_word(key, "url") ? 6 : is_word(key, "key") ? 9 : kToolInputCount;
    case 4: return is_word(key, "path") ? 1 : kToolInputCount;
    case 5: return is_word(key, "query") ? 5 : is_word(key, "skill") ? 8 : kToolInputCount;
    case 7: return is_word(key, "pattern") ? 2 : is_word(key, "command") ? 7 : kToolInputCount;
    case 9: return is_word(key, "file_path") ? 0 : kToolInputCount;
    case 11: return is_word(key, "description") ? 4 : kToolInputCount;
    case 13: return is_word(key, "notebook_path") ? 3 : kToolInputCount;
    default: return kToolInputCount;
  }
}
static_assert([] {
  for (std::size_t i = 0; i < kToolInputCount; ++i)
    if (tool_input_index(kToolInputKeys[i]) != i) return false;
  return true;
}());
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

// The members the walk reads of a user line's tool results, each as its
// last occurrence gives it (`is_error` none unless true or false).
struct ToolResult {
  TextMember type, tool_use_id;
  std::optional<bool> is_error;
};
struct ResultLine {
  TextMember type;
  std::vector<ToolResult> results;  // the object blocks of the message's content
};

// A user line (stripped) read in one pass, as read_assistant_line reads an
// assistant line; false for anything else. `out` is reused between lines.
bool read_result_line(std::string_view line, ResultLine& out);

// An assistant line (stripped) read in one pass, when it is plainly one: a
// valid JSON object in UTF-8 whose read members are unescaped
// strings and plain integers. false for anything else (the parser reads it
// then). `out` is reused between lines.
bool read_assistant_line(std::string_view line, AssistantLine& out);

// The session walk, with the skim (as _walk_session) or with every line
// parsed, so that tests can hold the two to the same results.
// Every line read also goes to `also`, when given, as the reader gives it.
std::optional<_ClaudeSessionWalk> walk_transcript(const Path& transcript,
                                                  const std::optional<tool_histogram::MemoryKeys>& memory_keys,
                                                  bool skim, _WalkView view = _WalkView::all,
                                                  const std::function<void(std::string_view)>& also = {});

// A session transcript's telemetry walk from the one read that also gives
// its commit calls: a record asks for both, in either order, and the file is
// read for the first ask only. The half not asked for yet is kept for the
// other while the file is unchanged since it was stamped (before it was
// read); a walk the call scan kept for the same memory keys is taken here.
std::optional<_ClaudeSessionWalk> walk_once(const Path& transcript,
                                            const std::optional<tool_histogram::MemoryKeys>& memory_keys);

}  // namespace vorbix::agents::claude_code::internal
