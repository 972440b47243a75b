// Which Claude Code sessions on this machine mention a batch of commits, and
// the `git commit` calls of its newest transcripts: one read of each.
#include <simdjson.h>

#include <cstring>
#include <map>

#include "vorbix/agents/claude_code.hpp"
#include "vorbix/agents/claude_code/internal.hpp"
#include "vorbix/agents/session_pass.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json_lines.hpp"

namespace vorbix::agents::claude_code {

using internal::logger;
namespace jl = platform::json_lines;

namespace {

bool contains(std::string_view text, std::string_view needle) {
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

// Whether `text` holds a backslash before a "u", an escape that may spell
// "commit": memmem walks a needle of two bytes a byte at a time.
bool holds_unicode_escape(std::string_view text) {
  const char* end = text.data() + text.size();
  for (const char* p = text.data(); p < end; ++p) {
    p = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (p == nullptr || p + 1 == end) return false;
    if (p[1] == 'u') return true;
  }
  return false;
}

bool text_member(const simdjson::dom::element& value, const char* key, std::string_view& out) {
  simdjson::dom::element member;
  return jl::member(value, key, member) && member.get(out) == simdjson::SUCCESS;
}

// The blocks of a line's message content; false when it has none.
bool content_blocks(const simdjson::dom::element& line, simdjson::dom::array& blocks) {
  simdjson::dom::element message, content;
  return jl::member(line, "message", message) && jl::member(message, "content", content) &&
         content.get(blocks) == simdjson::SUCCESS;
}

// The calls of one transcript: a tool_use block running `git commit` begins
// a call at its line's time, in the directory the commit is made in (from
// its line's cwd); the tool_result line that
// answers the block's id ends it and tells whether it failed.
class CallCollector {
 public:
  explicit CallCollector(std::string session_id) : session_id_(std::move(session_id)) {}

  void line(std::string_view text) {
    const bool use = internal::holds(text, "\"tool_use\"");
    const bool result = !open_.empty() && internal::holds(text, "\"tool_result\"");
    if (!use && !result) return;
    // Only a prefilter: which command runs `git commit` is the shell-aware
    // reading's to say (`git -C x commit` has no "git commit" in it).
    if (use && !internal::holds(text, "commit") && !holds_unicode_escape(text) && !result) return;
    simdjson::dom::element value;
    if (parser_.parse(text, value, false) != jl::LineKind::object) return;
    simdjson::dom::array blocks;
    if (!content_blocks(value, blocks)) return;
    std::string_view stamp;
    if (!text_member(value, "timestamp", stamp)) return;
    const std::optional<double> at = base::parse_iso_time(stamp);
    if (!at) return;
    for (const simdjson::dom::element block : blocks) {
      std::string_view type;
      if (!text_member(block, "type", type)) continue;
      if (type == "tool_use") {
        simdjson::dom::element input;
        std::string_view command, id, cwd;
        if (!jl::member(block, "input", input) || !text_member(input, "command", command) ||
            !contains(command, "commit")) {
          continue;
        }
        (void)text_member(value, "cwd", cwd);
        const auto directory = base::commit_directory(command, std::string(cwd));
        if (!directory) continue;
        (void)text_member(block, "id", id);
        calls_.push_back({session_id_, *directory, *at, std::nullopt});
        if (!id.empty()) open_[std::string(id)] = calls_.size() - 1;
      } else if (type == "tool_result") {
        std::string_view id;
        if (!text_member(block, "tool_use_id", id)) continue;
        const auto it = open_.find(std::string(id));
        if (it == open_.end()) continue;
        base::CommitCall& call = calls_[it->second];
        call.end = *at;
        // A failed command (a refused commit exits non-zero) or a call a hook
        // denied made no commit.
        simdjson::dom::element is_error;
        bool failed = false;
        if (jl::member(block, "is_error", is_error) && is_error.get(failed) != simdjson::SUCCESS) failed = false;
        call.made_no_commit = failed || base::refused_commit_output(text);
        open_.erase(it);
      }
    }
  }

  std::vector<base::CommitCall> take() { return std::move(calls_); }

 private:
  std::string session_id_;
  jl::LineParser parser_;
  std::vector<base::CommitCall> calls_;
  std::map<std::string, std::size_t> open_;  // tool_use id -> its call
};

// What one read of a transcript gave that was not asked for yet: a walk,
// with the memory keys it counted, or the calls.
struct KeptWalk {
  std::optional<tool_histogram::MemoryKeys> memory_keys;
  _ClaudeSessionWalk walk;
};
session_pass::KeptWalks<KeptWalk>& kept_walks() {
  static session_pass::KeptWalks<KeptWalk> kept;
  return kept;
}
session_pass::KeptWalks<std::vector<base::CommitCall>>& kept_calls() {
  static session_pass::KeptWalks<std::vector<base::CommitCall>> kept;
  return kept;
}

}  // namespace

std::optional<_ClaudeSessionWalk> internal::walk_once(const Path& transcript,
                                                      const std::optional<tool_histogram::MemoryKeys>& memory_keys) {
  const auto stamp = session_pass::FileStamp::of(transcript);
  if (stamp) {
    auto kept = kept_walks().take(*stamp);
    if (kept && kept->memory_keys == memory_keys) return std::move(kept->walk);
  }
  CallCollector collector(transcript.stem().string());
  auto walk = walk_transcript(transcript, memory_keys, true, _WalkView::telemetry,
                              [&](std::string_view line) { collector.line(line); });
  if (stamp && walk) kept_calls().keep(*stamp, true, collector.take());
  return walk;
}

// Mentions only: which call made a commit is the producer rule's to decide
// (agents/producer), from commit_calls.
base::ShaSessions ClaudeCodeAdapter::sessions_mentioning(
    const Path& /*repo_root*/, const std::vector<std::string>& shas, std::optional<double> since,
    const std::optional<std::map<std::string, double>>& /*commit_times*/) const {
  try {
    const base::ShaMatcher matcher(shas);
    if (!matcher) return {};
    base::ShaSessions found;
    for (const Path& transcript : _all_session_files(since)) {
      const std::string session_id = transcript.stem().string();
      for (const auto& sha : matcher.scan_transcript(transcript, {}, {}).mentioned) found[sha].push_back(session_id);
    }
    return base::merge_scan(found, {});
  } catch (const std::exception& e) {
    logger().debug("Claude Code session scan failed: {}", e.what());
    return {};
  }
}

std::vector<base::CommitCall> ClaudeCodeAdapter::commit_calls(const Path& repo_root, double since) const {
  std::vector<base::CommitCall> calls;
  try {
    // A session launched elsewhere may have moved into the repository: the
    // calls' own cwd decides, not the project directory's name.
    std::optional<std::optional<tool_histogram::MemoryKeys>> memory_keys;
    for (const Path& transcript : _all_session_files(since)) {
      const auto stamp = session_pass::FileStamp::of(transcript);
      std::optional<std::vector<base::CommitCall>> found;
      if (stamp) found = kept_calls().take(*stamp);
      if (!found) {
        // One read for the calls and the walk that a record's telemetry
        // takes, of a transcript the walk reads whole; of a longer one (or
        // one the walk could not finish) only the newest part is searched.
        std::optional<CallCollector> collector(std::in_place, transcript.stem().string());
        auto visit = [&](std::string_view line) { collector->line(line); };
        std::optional<_ClaudeSessionWalk> walk;
        if (stamp && static_cast<std::uintmax_t>(stamp->size) <= _MAX_SESSION_BYTES) {
          if (!memory_keys) memory_keys = tool_histogram::governed_memory_keys(repo_root);
          walk = internal::walk_transcript(transcript, *memory_keys, true, _WalkView::telemetry, visit);
        }
        if (!walk) {
          collector.emplace(transcript.stem().string());
          base::visit_newest_lines(transcript, _MAX_SESSION_BYTES, visit);
        }
        found = collector->take();
        if (walk) kept_walks().keep(*stamp, !found->empty(), {*memory_keys, std::move(*walk)});
      }
      for (base::CommitCall& call : *found) {
        if (call.start >= since) calls.push_back(std::move(call));
      }
    }
  } catch (const std::exception& e) {
    logger().debug("Claude Code commit call scan failed: {}", e.what());
  }
  return calls;
}

}  // namespace vorbix::agents::claude_code
