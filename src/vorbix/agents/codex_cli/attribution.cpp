// Which Codex sessions on this machine produced or mention a batch of
// commits: one read of each of the newest rollouts for the whole batch.
#include <simdjson.h>

#include "vorbix/agents/claude_code.hpp"
#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/agents/codex_cli/internal.hpp"
#include "vorbix/platform/json_lines.hpp"

namespace vorbix::agents::codex_cli {

using internal::logger;
namespace jl = platform::json_lines;

namespace {

// A command that a code-mode cell ran, reported when it ended: its time is
// when it started, as the commit lies between its start and its end.
std::optional<double> nested_commit_time(std::string_view line) {
  if (!internal::contains(line, "\"CommandExecution\"") || !internal::contains(line, "git commit")) return std::nullopt;
  thread_local jl::LineParser parser;
  simdjson::dom::element entry, payload, item, command, started, timestamp;
  std::string_view text;
  if (parser.parse(line, entry, false) != jl::LineKind::object) return std::nullopt;
  if (!jl::member(entry, "payload", payload) || !payload.is_object()) return std::nullopt;
  if (!jl::member(payload, "type", command) || command.get(text) != simdjson::SUCCESS || text != "item_completed") {
    return std::nullopt;
  }
  if (!jl::member(payload, "item", item) || !item.is_object()) return std::nullopt;
  if (!jl::member(item, "type", command) || command.get(text) != simdjson::SUCCESS || text != "CommandExecution") {
    return std::nullopt;
  }
  if (!jl::member(item, "command", command)) return std::nullopt;
  bool runs_commit = false;
  simdjson::dom::array parts;
  if (command.get(text) == simdjson::SUCCESS) {
    runs_commit = internal::contains(text, "git commit");
  } else if (command.get(parts) == simdjson::SUCCESS) {
    for (const simdjson::dom::element part : parts) {
      if (part.get(text) == simdjson::SUCCESS && internal::contains(text, "git commit")) runs_commit = true;
    }
  }
  if (!runs_commit) return std::nullopt;
  if (jl::member(payload, "started_at_ms", started) && (started.is_int64() || started.is_uint64())) {
    return static_cast<double>(started.is_int64() ? started.get_int64().value_unsafe()
                                                  : static_cast<std::int64_t>(started.get_uint64().value_unsafe())) /
           1000.0;
  }
  if (!jl::member(entry, "timestamp", timestamp) || timestamp.get(text) != simdjson::SUCCESS) return std::nullopt;
  return base::parse_iso_time(text);
}

// Only the call counts: its output line echoes the command as well, and
// carries the type name with a suffix, so the quoted name rules it out.
std::optional<double> direct_commit_time(std::string_view line) {
  if (!internal::contains(line, "\"function_call\"")) return std::nullopt;
  thread_local jl::LineParser parser;
  simdjson::dom::element entry, payload, type, arguments, timestamp;
  if (parser.parse(line, entry, false) != jl::LineKind::object) return std::nullopt;
  std::string_view text;
  if (!jl::member(entry, "payload", payload) || !payload.is_object()) return std::nullopt;
  if (!jl::member(payload, "type", type) || type.get(text) != simdjson::SUCCESS || text != "function_call") {
    return std::nullopt;
  }
  if (!jl::member(payload, "arguments", arguments) || arguments.get(text) != simdjson::SUCCESS ||
      !internal::contains(text, "git commit")) {
    return std::nullopt;
  }
  if (!jl::member(entry, "timestamp", timestamp) || timestamp.get(text) != simdjson::SUCCESS) return std::nullopt;
  return base::parse_iso_time(text);
}

}  // namespace

// A function call of the model, or (Codex 0.169's code mode runs commands
// inside a JavaScript cell) the completion report of a command a cell ran.
std::optional<double> _commit_call_time(std::string_view line) {
  if (auto direct = direct_commit_time(line)) return direct;
  return nested_commit_time(line);
}

base::ShaSessions CodexCliAdapter::sessions_mentioning(
    const Path& /*repo_root*/, const std::vector<std::string>& shas, std::optional<double> since,
    const std::optional<std::map<std::string, double>>& commit_times) const {
  try {
    const base::ShaMatcher matcher(shas);
    if (!matcher) return {};
    static const std::map<std::string, double> no_times;
    base::ShaSessions found;
    base::ShaSessions producers;
    const std::vector<Path> rollouts = _rollouts_newest_first();
    for (std::size_t i = 0; i < rollouts.size() && i < _MAX_SCAN_FILES; ++i) {
      const Path& rollout = rollouts[i];
      if (claude_code::_older_than(rollout, since)) continue;
      const auto scan = matcher.scan_transcript(rollout, commit_times ? *commit_times : no_times, _commit_call_time);
      if (scan.mentioned.empty() && scan.produced.empty()) continue;
      // The session id is the rollout's own, not its file name.
      const auto session_id = _extract_session_id_from_file(rollout);
      if (!session_id || session_id->empty()) continue;
      for (const auto& sha : scan.mentioned) found[sha].push_back(*session_id);
      for (const auto& sha : scan.produced) producers[sha].push_back(*session_id);
    }
    return base::merge_scan(found, producers);
  } catch (const std::exception& e) {
    logger().debug("Codex session scan failed: {}", e.what());
    return {};
  }
}

}  // namespace vorbix::agents::codex_cli
