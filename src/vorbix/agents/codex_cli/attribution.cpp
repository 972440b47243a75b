// Which Codex sessions on this machine mention a batch of commits, and the
// `git commit` calls of its newest rollouts.
#include <simdjson.h>

#include <map>
#include <set>

#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/agents/codex_cli/internal.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json_lines.hpp"

namespace vorbix::agents::codex_cli {

using internal::logger;
namespace jl = platform::json_lines;

namespace {

bool text_member(const simdjson::dom::element& value, const char* key, std::string_view& out) {
  simdjson::dom::element member;
  return jl::member(value, key, member) && member.get(out) == simdjson::SUCCESS;
}

// True when a direct call's output shows its command failed (a non-zero exit
// as Codex reports it) or was refused.
bool failed_output(std::string_view output) {
  if (base::refused_commit_output(output)) return true;
  for (const std::string_view marker : {std::string_view("Process exited with code "), std::string_view("Exit code: ")}) {
    const std::size_t at = output.find(marker);
    if (at == std::string_view::npos) continue;
    std::size_t end = at + marker.size();
    const std::size_t digits = end;
    while (end < output.size() && output[end] >= '0' && output[end] <= '9') ++end;
    if (end == digits) continue;
    return output.substr(digits, end - digits).find_first_not_of('0') != std::string_view::npos;
  }
  return false;
}

// The calls of one rollout. A function call whose arguments run `git commit`
// begins a call at its line's time, in the arguments' workdir, else the
// turn's cwd, else the session's; the output naming its call_id ends it.
class CallCollector {
 public:
  void line(std::string_view text) {
    const bool meta = internal::contains(text, "\"session_meta\"") || internal::contains(text, "\"turn_context\"");
    // Substrings only as a prefilter: the shell-aware reading decides.
    const bool call = (internal::contains(text, "\"function_call\"") || internal::contains(text, "\"custom_tool_call\"")) &&
                      internal::contains(text, "commit");
    const bool output = !open_.empty() && (internal::contains(text, "\"function_call_output\"") ||
                                           internal::contains(text, "\"custom_tool_call_output\""));
    const bool nested = internal::contains(text, "\"CommandExecution\"") && internal::contains(text, "commit");
    if (!meta && !call && !output && !nested) return;
    simdjson::dom::element entry, payload;
    if (parser_.parse(text, entry, false) != jl::LineKind::object) return;
    if (!jl::member(entry, "payload", payload) || !payload.is_object()) return;
    std::string_view kind, type, value;
    (void)text_member(entry, "type", kind);
    if (kind == "session_meta" || kind == "turn_context") {
      if (kind == "session_meta" && session_id_.empty() && text_member(payload, "id", value)) session_id_ = value;
      if (text_member(payload, "cwd", value) && !value.empty()) cwd_ = value;
      return;
    }
    if (!text_member(payload, "type", type)) return;
    std::string_view stamp;
    if (!text_member(entry, "timestamp", stamp)) return;
    const std::optional<double> at = base::parse_iso_time(stamp);
    if (!at) return;
    if (type == "item_completed") return nested_call(payload, *at);
    std::string_view call_id;
    (void)text_member(payload, "call_id", call_id);
    if (type == "function_call") {
      std::string_view arguments;
      if (!text_member(payload, "arguments", arguments) || !internal::contains(arguments, "commit")) return;
      const std::string start_dir = workdir(arguments).value_or(cwd_);
      const auto directory = base::commit_directory(command_of(arguments), start_dir);
      if (!directory) return;
      calls_.push_back({"", *directory, *at, std::nullopt});
      if (!call_id.empty()) {
        open_[std::string(call_id)] = calls_.size() - 1;
        direct_ids_.emplace(call_id);
      }
    } else if (type == "custom_tool_call") {
      // A code-mode cell: while its `git commit` and the commit's hooks run,
      // the cell is all the rollout shows of the call.
      std::string_view name, input;
      if (!text_member(payload, "name", name) || name != "exec" || !text_member(payload, "input", input) ||
          !internal::contains(input, "git commit")) {
        return;
      }
      calls_.push_back({"", cwd_, *at, std::nullopt});
      cells_.push_back(calls_.size() - 1);
      if (!call_id.empty()) open_[std::string(call_id)] = calls_.size() - 1;
    } else if (type == "function_call_output" || type == "custom_tool_call_output") {
      const auto it = open_.find(std::string(call_id));
      if (it == open_.end()) return;
      base::CommitCall& made = calls_[it->second];
      std::string_view output;
      (void)text_member(payload, "output", output);
      if (type == "function_call_output") {
        made.end = *at;
        made.made_no_commit = failed_output(output);
      } else {
        // A cell may yield before its command ends: its output ends
        // nothing, but a refusal in it is the command's.
        made.made_no_commit = made.made_no_commit || base::refused_commit_output(output);
      }
      open_.erase(it);
    }
  }

  // The calls, named by the rollout's own session id; none without one.
  std::vector<base::CommitCall> take() {
    if (session_id_.empty()) return {};
    for (auto& call : calls_) call.session_id = session_id_;
    return std::move(calls_);
  }

 private:
  // A command as the shell line it is: the text, or an argv quoted word by
  // word.
  static std::string shell_line(const simdjson::dom::element& command) {
    std::string_view text;
    if (command.get(text) == simdjson::SUCCESS) return std::string(text);
    simdjson::dom::array parts;
    if (command.get(parts) != simdjson::SUCCESS) return {};
    std::string line;
    for (const simdjson::dom::element part : parts) {
      if (part.get(text) != simdjson::SUCCESS) continue;
      if (!line.empty()) line += ' ';
      line += '\'';
      for (const char c : text) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
      line += '\'';
    }
    return line;
  }

  // The command of a direct call's arguments ("cmd", or "command" as text or
  // argv).
  std::string command_of(std::string_view arguments) {
    simdjson::dom::element args, command;
    if (arguments_parser_.parse(arguments, args, false) != jl::LineKind::object) return {};
    if (jl::member(args, "cmd", command) || jl::member(args, "command", command)) return shell_line(command);
    return {};
  }

  std::optional<std::string> workdir(std::string_view arguments) {
    simdjson::dom::element args;
    std::string_view dir;
    if (arguments_parser_.parse(arguments, args, false) != jl::LineKind::object) return std::nullopt;
    if (!text_member(args, "workdir", dir) || dir.empty() || dir.front() != '/') return std::nullopt;
    return std::string(dir);
  }

  // A command that a code-mode cell ran (Codex 0.169) is reported once it
  // has ended: it ends the cell's call, or, with no cell in the rollout, is a
  // call of its own that began at `started_at_ms`. A report of a direct
  // call's command is that call.
  void nested_call(const simdjson::dom::element& payload, double reported_at) {
    simdjson::dom::element item, command, started;
    std::string_view type, id, text, cwd;
    if (!jl::member(payload, "item", item) || !item.is_object()) return;
    if (!text_member(item, "type", type) || type != "CommandExecution") return;
    if (text_member(item, "id", id) && direct_ids_.count(std::string(id)) > 0) return;
    if (!jl::member(item, "command", command)) return;
    std::string start_dir = cwd_;
    if (text_member(item, "cwd", cwd)) {
      if (cwd.substr(0, 7) == "file://") cwd.remove_prefix(7);
      if (!cwd.empty() && cwd.front() == '/') start_dir = std::string(cwd);
    }
    const std::string line = shell_line(command);
    if (!internal::contains(line, "commit")) return;
    const auto directory = base::commit_directory(line, start_dir);
    if (!directory) return;
    simdjson::dom::element code;
    std::string_view status;
    const bool failed = (jl::member(item, "exit_code", code) && code.is_int64() && code.get_int64().value_unsafe() != 0) ||
                        (text_member(item, "status", status) && status == "failed");
    std::optional<double> command_start;
    if (jl::member(payload, "started_at_ms", started) && (started.is_int64() || started.is_uint64())) {
      command_start = static_cast<double>(started.is_int64() ? started.get_int64().value_unsafe()
                                                             : static_cast<std::int64_t>(started.get_uint64().value_unsafe())) /
                      1000.0;
    }
    // The completion of the command a cell ran is that cell's call, ended.
    for (auto it = cells_.begin(); it != cells_.end(); ++it) {
      base::CommitCall& cell = calls_[*it];
      if (command_start && cell.start > *command_start + 1.0) continue;
      cell.end = reported_at;
      cell.made_no_commit = cell.made_no_commit || failed;
      cells_.erase(it);
      return;
    }
    if (command_start) {
      calls_.push_back({"", *directory, *command_start, reported_at, failed});
    } else {
      calls_.push_back({"", *directory, reported_at, std::nullopt, failed});
    }
  }

  jl::LineParser parser_;
  jl::LineParser arguments_parser_;
  std::set<std::string> direct_ids_;
  std::string session_id_;
  std::string cwd_;
  std::vector<base::CommitCall> calls_;
  std::map<std::string, std::size_t> open_;  // call_id -> its call
  std::vector<std::size_t> cells_;           // cells whose command has not reported yet
};

}  // namespace

// Mentions only: which call made a commit is the producer rule's to decide
// (agents/producer), from commit_calls.
base::ShaSessions CodexCliAdapter::sessions_mentioning(
    const Path& /*repo_root*/, const std::vector<std::string>& shas, std::optional<double> since,
    const std::optional<std::map<std::string, double>>& /*commit_times*/) const {
  try {
    const base::ShaMatcher matcher(shas);
    if (!matcher) return {};
    base::ShaSessions found;
    const std::vector<Path> rollouts = _rollouts_newest_first();
    for (std::size_t i = 0; i < rollouts.size() && i < _MAX_SCAN_FILES; ++i) {
      const Path& rollout = rollouts[i];
      if (platform::fs::older_than(rollout, since)) continue;
      const auto mentioned = matcher.scan_transcript(rollout, {}, {}).mentioned;
      if (mentioned.empty()) continue;
      // The session id is the rollout's own, not its file name.
      const auto session_id = _extract_session_id_from_file(rollout);
      if (!session_id || session_id->empty()) continue;
      for (const auto& sha : mentioned) found[sha].push_back(*session_id);
    }
    return base::merge_scan(found, {});
  } catch (const std::exception& e) {
    logger().debug("Codex session scan failed: {}", e.what());
    return {};
  }
}

std::vector<base::CommitCall> CodexCliAdapter::commit_calls(const Path& /*repo_root*/, double since) const {
  std::vector<base::CommitCall> calls;
  try {
    const std::vector<Path> rollouts = _rollouts_newest_first();
    for (std::size_t i = 0; i < rollouts.size() && i < _MAX_SCAN_FILES; ++i) {
      if (platform::fs::older_than(rollouts[i], since)) continue;
      CallCollector collector;
      base::visit_lines(rollouts[i], [&](std::string_view line) { collector.line(line); });
      for (base::CommitCall& call : collector.take()) {
        if (call.start >= since) calls.push_back(std::move(call));
      }
    }
  } catch (const std::exception& e) {
    logger().debug("Codex commit call scan failed: {}", e.what());
  }
  return calls;
}

}  // namespace vorbix::agents::codex_cli
