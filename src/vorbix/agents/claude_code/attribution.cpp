// Which Claude Code sessions on this machine produced or mention a batch of
// commits: one read of each of the newest transcripts for the whole batch.
#include <simdjson.h>

#include <cstring>

#include "vorbix/agents/claude_code.hpp"
#include "vorbix/agents/claude_code/internal.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json_lines.hpp"

namespace vorbix::agents::claude_code {

using internal::logger;
namespace jl = platform::json_lines;

namespace {

bool contains(std::string_view text, std::string_view needle) {
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

std::optional<double> _commit_call_time(std::string_view line) {
  // Only lines that name a tool call and a commit are parsed. Short escapes
  // never spell a letter or a blank, so a command holding "git commit"
  // shows it as is unless the line has \u escapes.
  if (!contains(line, "\"tool_use\"")) return std::nullopt;
  if (!contains(line, "git commit") && !contains(line, "\\u")) return std::nullopt;
  thread_local jl::LineParser parser;
  simdjson::dom::element value;
  if (parser.parse(line, value, false) != jl::LineKind::object) return std::nullopt;
  simdjson::dom::element message, content, timestamp;
  if (!jl::member(value, "message", message) || !jl::member(message, "content", content)) return std::nullopt;
  simdjson::dom::array blocks;
  if (content.get(blocks) != simdjson::SUCCESS) return std::nullopt;
  for (const simdjson::dom::element block : blocks) {
    simdjson::dom::element type, input, command;
    std::string_view text;
    if (!jl::member(block, "type", type) || type.get(text) != simdjson::SUCCESS || text != "tool_use") continue;
    if (!jl::member(block, "input", input) || !jl::member(input, "command", command)) continue;
    if (command.get(text) != simdjson::SUCCESS || !contains(text, "git commit")) continue;
    if (!jl::member(value, "timestamp", timestamp) || timestamp.get(text) != simdjson::SUCCESS) return std::nullopt;
    return base::parse_iso_time(text);
  }
  return std::nullopt;
}

bool _older_than(const Path& path, std::optional<double> since) {
  if (!since) return false;
  const auto mtime = platform::fs::mtime(path);
  return !mtime || *mtime < *since;
}

base::ShaSessions ClaudeCodeAdapter::sessions_mentioning(
    const Path& repo_root, const std::vector<std::string>& shas, std::optional<double> since,
    const std::optional<std::map<std::string, double>>& commit_times) const {
  try {
    const base::ShaMatcher matcher(shas);
    if (!matcher) return {};
    static const std::map<std::string, double> no_times;
    base::ShaSessions found;
    base::ShaSessions producers;
    for (const Path& transcript : _all_session_files(since)) {
      const std::string session_id = transcript.stem().string();
      const auto scan = matcher.scan_transcript(transcript, commit_times ? *commit_times : no_times, _commit_call_time);
      for (const auto& sha : scan.mentioned) found[sha].push_back(session_id);
      for (const auto& sha : scan.produced) producers[sha].push_back(session_id);
    }
    return base::merge_scan(found, producers);
  } catch (const std::exception& e) {
    logger().debug("Claude Code session scan failed: {}", e.what());
    return {};
  }
}

}  // namespace vorbix::agents::claude_code
