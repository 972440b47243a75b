// One streaming pass over a rollout that fills the walk record. Most of a
// rollout's bytes are messages, reasoning and command output that the walk
// never looks at, so a line is parsed only when it names a type the walk
// reacts to.
#include "vorbix/agents/codex_cli/walk.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_set>

#include "vorbix/agents/codex_cli/internal.hpp"
#include "vorbix/agents/commit_calls.hpp"
#include "vorbix/agents/context_makeup.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json_lines.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"

namespace vorbix::agents::codex_cli {

namespace jl = platform::json_lines;
using internal::logger;
using simdjson::dom::element;

namespace {

const tool_histogram::ToolNames _CODEX_SHELL_TOOL_NAMES{"shell_command", "exec_command"};
const tool_histogram::ToolNames _CODEX_CUSTOM_SHELL_TOOLS{"run"};

// ---- which lines are worth a parse

enum Names : unsigned {
  kCall = 1,        // function_call, custom_tool_call, local_shell_call
  kCallOutput = 2,  // their *_call_output
  kOther = 4,       // turn_context, world_state, patch_apply_end, token_count,
                    // token_usage_record
  kCompleted = 8,   // item_completed, which most messages are as well
};

bool preceded_by(std::string_view line, std::size_t at, std::string_view word) {
  return at >= word.size() && line.substr(at - word.size(), word.size()) == word;
}

// The type names a line holds, found at their underscores in one pass.
unsigned names_in(std::string_view line) {
  unsigned found = 0;
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '_', end - p))); ++p) {
    const std::size_t at = static_cast<std::size_t>(p - begin);
    const std::string_view rest = line.substr(at);
    if (rest.starts_with("_call")) {
      found |= rest.starts_with("_call_output") ? kCallOutput : kCall;
    } else if ((rest.starts_with("_context") && preceded_by(line, at, "turn")) ||
               (rest.starts_with("_state") && preceded_by(line, at, "world")) ||
               (rest.starts_with("_apply_end") && preceded_by(line, at, "patch")) ||
               (rest.starts_with("_count") && preceded_by(line, at, "token")) ||
               (rest.starts_with("_usage_record") && preceded_by(line, at, "token"))) {
      return found | kOther;
    } else if (rest.starts_with("_completed") && preceded_by(line, at, "item")) {
      found |= kCompleted;
    }
  }
  return found;
}

// ---- element readers

std::optional<std::string_view> text_of(const element& object, std::string_view key) {
  element value;
  std::string_view text;
  if (!jl::member(object, key, value) || value.get(text) != simdjson::SUCCESS) return std::nullopt;
  return text;
}

bool object_member(const element& object, std::string_view key, element& out) {
  return jl::member(object, key, out) && out.is_object();
}

bool is_number(const element& value) { return value.is_int64() || value.is_uint64() || value.is_double(); }

Json member_json(const element& object, std::string_view key) {
  element value;
  return jl::member(object, key, value) ? jl::to_json(value) : Json(nullptr);
}

// Text unchanged; a list joined with single spaces, its non-text elements in
// their JSON form; none for anything else.
std::optional<std::string> command_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> parts;
  for (const Json& item : value) parts.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return platform::text::join(parts, " ");
}

// The command of a function or local shell call for the trace and the
// milestones: `cmd` first, then `command`, lists joined.
std::string trace_command(const element& payload) {
  element arguments;
  std::optional<std::string> command;
  if (jl::member(payload, "arguments", arguments) && arguments.is_string()) {
    const auto parsed = platform::json::try_loads(arguments.get_string().value_unsafe());
    if (parsed && parsed->is_object()) {
      const Json& cmd = platform::json::member(*parsed, "cmd");
      command = cmd.is_string() ? cmd.get<std::string>() : command_text(platform::json::member(*parsed, "command"));
    }
  } else {
    command = command_text(member_json(payload, "command"));
  }
  return command ? platform::text::strip(*command) : std::string();
}

// The script of a nested command execution: Codex reports it as the argv
// of the shell it ran ("/bin/bash", "-lc", script); another argv is joined.
std::string executed_command(const Json& command) {
  if (command.is_array() && command.size() == 3 && command[1].is_string() && command[2].is_string()) {
    const std::string& flag = command[1].get_ref<const std::string&>();
    if (flag == "-lc" || flag == "-c") return platform::text::strip(command[2].get<std::string>());
  }
  const auto text = command_text(command);
  return text ? platform::text::strip(*text) : std::string();
}

// The usage counters a token_usage_record carries, summed per response.
constexpr const char* kUsageCounters[] = {"input_tokens",  "cached_input_tokens",     "cache_write_input_tokens",
                                          "output_tokens", "reasoning_output_tokens", "total_tokens"};

// Adds one usage object's counters to a running sum.
void add_usage(Json& total, const Json& counted) {
  for (const char* key : kUsageCounters) {
    const Json& so_far = platform::json::member(total, key);
    total[key] = (so_far.is_number_integer() ? so_far.get<std::int64_t>() : 0) +
                 base::safe_int(platform::json::member(counted, key));
  }
}

// `command` unless it is unset in Python's sense, else `cmd`.
const Json& command_or_cmd(const Json& input) {
  const Json& command = platform::json::member(input, "command");
  return platform::value_text::truthy(command) ? command : platform::json::member(input, "cmd");
}

// ---- the walk, one line type at a time

// Milestone calls still waiting for their output, newest last: a superset
// of the tracker's own pending calls (it keeps 200), so that output lines
// of other calls are passed over unparsed.
class AwaitedCalls {
 public:
  void add(std::string id) {
    // A call seen again moves to the newest place.
    if (!members_.insert(id).second) std::erase(ids_, id);
    ids_.push_back(std::move(id));
    if (ids_.size() > 2 * session_facts::MilestoneTracker::_MAX_PENDING) {
      members_.erase(ids_.front());
      ids_.pop_front();
    }
  }
  bool take(std::string_view id) {
    const auto member = members_.find(std::string(id));
    if (member == members_.end()) return false;
    members_.erase(member);
    ids_.erase(std::find(ids_.begin(), ids_.end(), id));
    return true;
  }
  bool empty() const { return ids_.empty(); }
  bool contains(std::string_view id) const { return members_.contains(std::string(id)); }

 private:
  std::deque<std::string> ids_;
  std::unordered_set<std::string> members_;
};

class Walker {
 public:
  explicit Walker(_CodexSessionWalk& walk) : walk_(walk) {}

  void line(std::string_view text) {
    const unsigned names = names_in(text);
    if (names == 0) return;
    // An output answers a pending patch or milestone call, or nothing.
    if (names == kCallOutput && awaited_.empty() && walk_.pending_patch_changes.empty()) return;
    // A completion report matters only for a tool.
    if (names == kCompleted && !internal::contains(text, "\"CommandExecution\"") &&
        !internal::contains(text, "\"FileChange\"") && !internal::contains(text, "\"McpToolCall\"")) {
      return;
    }
    element entry, payload;
    if (parser_.parse(text, entry) != jl::LineKind::object) return;
    const auto type = text_of(entry, "type");
    if (!type || !jl::member(entry, "payload", payload)) return;
    if (*type == "turn_context") return turn_context(payload);
    if (*type == "world_state") return world_state(payload);
    if (!payload.is_object()) return;
    if (*type == "event_msg") return event(payload);
    if (*type == "token_usage_record") return token_usage_record(payload);
    if (*type == "response_item") return item(payload);
  }

 private:
  void turn_context(const element& payload) {
    const auto model = text_of(payload, "model");
    if (model && !platform::text::strip(*model).empty()) walk_.model = platform::text::strip(*model);
  }

  // Each full snapshot replaces both estimates.
  void world_state(const element& payload) {
    element full, state, part;
    if (!jl::member(payload, "full", full) || !full.is_bool() || !full.get_bool().value_unsafe()) return;
    std::optional<std::int64_t> instructions, skills;
    if (object_member(payload, "state", state)) {
      if (object_member(state, "agents_md", part)) {
        if (const auto text = text_of(part, "text"); text && !text->empty()) {
          instructions = context_makeup::estimate_tokens_from_chars(platform::text::length(*text));
        }
      }
      element include;
      if (object_member(state, "host_skills", part) && jl::member(part, "includeInstructions", include) &&
          include.is_bool() && include.get_bool().value_unsafe()) {
        if (const auto body = text_of(part, "body"); body && !body->empty()) {
          skills = context_makeup::estimate_tokens_from_chars(platform::text::length(*body));
        }
      }
    }
    walk_.context_instruction_tokens = instructions;
    walk_.context_skill_tokens = skills;
  }

  void event(const element& payload) {
    const auto type = text_of(payload, "type");
    if (type == "patch_apply_end") return patch_apply_end(payload);
    if (type == "token_count") return token_count(payload);
    if (type == "item_completed") return item_completed(payload);
  }

  // One response's usage, written before its tools run. A response already
  // counted (a record repeated) is not counted again.
  void token_usage_record(const element& payload) {
    element usage;
    if (!object_member(payload, "usage", usage)) return;
    if (const auto response = text_of(payload, "response_id"); response && !response->empty()) {
      if (responses_.contains(*response)) return;
      responses_.add(std::string(*response));
    }
    const Json counted = jl::to_json(usage);
    add_usage(walk_.response_usage_total ? *walk_.response_usage_total : walk_.response_usage_total.emplace(), counted);
    add_usage(walk_.usage_after_report ? *walk_.usage_after_report : walk_.usage_after_report.emplace(), counted);
    ++walk_.response_usage_entries;
  }

  // What a tool reported when it finished. In code mode the tools a cell
  // runs appear only here; a direct call's own report repeats its call.
  void item_completed(const element& payload) {
    element item;
    if (!object_member(payload, "item", item)) return;
    const auto type = text_of(item, "type");
    const auto id = text_of(item, "id");
    if (id && direct_calls_.contains(*id)) return;
    if (type == "CommandExecution") return nested_command(item, id);
    if (type == "FileChange") return nested_file_change(item);
    if (type == "McpToolCall") return nested_mcp_call(item);
  }

  void nested_command(const element& item, std::optional<std::string_view> id) {
    walk_.saw_tool_event = true;
    const std::string command = executed_command(member_json(item, "command"));
    if (cell_commits_ > 0 && internal::contains(command, "commit") && base::commit_directory(command, "/")) {
      --cell_commits_;  // counted with its cell
    } else {
      walk_.histogram.observe("Bash", command.empty() ? std::nullopt : std::optional<std::string_view>(command));
    }
    const Json call_id = id ? Json(std::string(*id)) : Json(nullptr);
    if (trace_command_row(command, "exec_command", call_id)) {
      element code;
      if (jl::member(item, "exit_code", code) && code.is_int64()) {
        walk_.milestones.resolve(call_id, "Process exited with code " + std::to_string(code.get_int64().value_unsafe()));
      }
    }
  }

  void nested_file_change(const element& item) {
    walk_.saw_tool_event = true;
    walk_.histogram.observe("apply_patch");
    const auto status = text_of(item, "status");
    const Json report{{"success", status == "completed"}, {"changes", member_json(item, "changes")}};
    CodexCliAdapter::_record_written_changes(walk_, CodexCliAdapter::_structured_patch_changes(report));
  }

  void nested_mcp_call(const element& item) {
    walk_.saw_tool_event = true;
    const auto server = text_of(item, "server");
    const auto tool = text_of(item, "tool");
    if (!server || !tool || server->empty() || tool->empty()) return;
    const std::string name = "mcp__" + std::string(*server) + "__" + std::string(*tool);
    walk_.histogram.observe(name);
    if (const auto own = tool_histogram::vorbix_mcp_tool(std::string_view(name))) {
      walk_.trace_agg.add("vorbix", *own);
    } else {
      walk_.trace_agg.add("Other", name);
    }
  }

  void patch_apply_end(const element& payload) {
    const auto call_id = text_of(payload, "call_id");
    if (!call_id || call_id->empty()) return;
    walk_.saw_tool_event = true;
    element success;
    if (jl::member(payload, "success", success) && success.is_bool() && success.get_bool().value_unsafe()) {
      CodexCliAdapter::_record_written_changes(walk_, CodexCliAdapter::_structured_patch_changes(jl::to_json(payload)));
    }
    // The structured report supersedes the raw proposal of the same call.
    walk_.pending_patch_changes.erase(std::string(*call_id));
  }

  void token_count(const element& payload) {
    element info, totals, last, input, window;
    if (!object_member(payload, "info", info)) return;
    if (object_member(info, "total_token_usage", totals)) {
      Json usage = jl::to_json(totals);
      if (usage != walk_.last_total_token_usage) ++walk_.token_count_entries;
      walk_.last_total_token_usage = std::move(usage);
      walk_.usage_after_report.reset();
    }
    if (object_member(info, "last_token_usage", last) && jl::member(last, "input_tokens", input) && is_number(input)) {
      walk_.last_turn_usage = jl::to_json(last);
      walk_.last_context_window.reset();
      if (jl::member(info, "model_context_window", window) && is_number(window)) {
        walk_.last_context_window = jl::to_json(window);
      }
    }
  }

  void item(const element& payload) {
    const auto type = text_of(payload, "type");
    if (!type) return;
    if (*type == "custom_tool_call") return custom_tool_call(payload);
    if (*type == "custom_tool_call_output") return custom_tool_call_output(payload);
    if (*type == "function_call_output" || *type == "local_shell_call_output") return call_output(payload);
    if (*type == "function_call" || *type == "local_shell_call") return call(payload, *type == "local_shell_call");
  }

  void custom_tool_call(const element& payload) {
    walk_.saw_tool_event = true;
    const std::string name(text_of(payload, "name").value_or("custom_tool"));
    remember_direct_call(payload);
    if (name == "exec") {
      // A code-mode cell: the tools it runs are counted one by one as they
      // complete, the cell itself is no tool. Its `git commit` is counted at
      // once: the commit's record is made before that command completes.
      const auto input = text_of(payload, "input");
      if (input && internal::contains(*input, "commit")) {
        if (const auto commit = internal::cell_commit(*input, "/")) {
          walk_.histogram.observe("Bash", std::string_view(commit->line));
          ++cell_commits_;
        }
      }
    } else if (_CODEX_CUSTOM_SHELL_TOOLS.contains(name)) {
      const auto command = CodexCliAdapter::_custom_tool_command(jl::to_json(payload));
      walk_.histogram.observe(name, command ? std::optional<std::string_view>(*command) : std::nullopt, std::nullopt,
                              std::nullopt, _CODEX_CUSTOM_SHELL_TOOLS);
    } else {
      walk_.histogram.observe(name);
    }
    if (name == "exec") {
      walk_.trace_agg.add("Exec", "code-mode cell");
    } else if (name == "apply_patch") {
      const auto call_id = text_of(payload, "call_id");
      if (call_id && !call_id->empty()) {
        CodexCliAdapter::_remember_pending(walk_.pending_patch_changes, std::string(*call_id),
                                           CodexCliAdapter::_raw_patch_changes(member_json(payload, "input")));
      }
    } else {
      walk_.trace_agg.add("Other", name);
    }
  }

  void custom_tool_call_output(const element& payload) {
    static const auto& success = platform::regex::cached(_CUSTOM_TOOL_SUCCESS_RE);
    const auto call_id = text_of(payload, "call_id");
    if (!call_id) return;
    const auto pending = walk_.pending_patch_changes.find(std::string(*call_id));
    if (pending == walk_.pending_patch_changes.end()) return;
    const Json changes = std::move(pending.value());
    walk_.pending_patch_changes.erase(pending);
    const auto output = text_of(payload, "output");
    if (output && success.search(*output)) CodexCliAdapter::_record_written_changes(walk_, changes);
  }

  void call_output(const element& payload) {
    const auto call_id = text_of(payload, "call_id");
    // The tracker passes over calls it does not wait for.
    if (!call_id || !awaited_.take(*call_id)) return;
    walk_.milestones.resolve(std::string(*call_id), member_json(payload, "output"));
  }

  void call(const element& payload, bool local_shell) {
    walk_.saw_tool_event = true;
    const auto call_id = text_of(payload, "call_id");
    remember_direct_call(payload);
    const std::string name = call_name(payload, local_shell);
    if (!local_shell && !name.empty()) {
      CodexCliAdapter::_observe_codex_tool_call(walk_.histogram, name, member_json(payload, "arguments"));
    }
    const Json id = call_id ? Json(std::string(*call_id)) : Json(nullptr);
    if (trace_command_row(trace_command(payload), name, id) && call_id && !call_id->empty()) {
      awaited_.add(std::string(*call_id));
    }
  }

  // The tool's name; an MCP tool that Codex names within its server's
  // namespace ("mcp__vorbix" and "get_context") gets the server's prefix.
  static std::string call_name(const element& payload, bool local_shell) {
    std::string name(text_of(payload, "name").value_or(local_shell ? "shell" : "tool"));
    const auto space = text_of(payload, "namespace");
    if (space && space->starts_with("mcp__") && !name.empty() && !name.starts_with("mcp__")) {
      name = std::string(*space) + "__" + name;
    }
    return name;
  }

  // The trace row of a call with its command, and the milestone it may be;
  // true when the tracker now waits for the call's exit code.
  bool trace_command_row(const std::string& command, const std::string& name, const Json& call_id) {
    if (command.starts_with("vorbix ")) {
      const auto words = platform::text::split_whitespace(std::string_view(command).substr(7));
      walk_.trace_agg.add("vorbix", words.empty() ? "" : words.front());
    } else if (const auto tool = tool_histogram::vorbix_mcp_tool(std::string_view(name))) {
      walk_.trace_agg.add("vorbix", *tool);
    } else if (!command.empty()) {
      walk_.trace_agg.add("Bash", tool_histogram::bash_first_tokens(command));
      return walk_.milestones.observe_command(command, call_id).has_value();
    } else {
      walk_.trace_agg.add("Other", name);
    }
    return false;
  }

  void remember_direct_call(const element& payload) {
    if (const auto call_id = text_of(payload, "call_id"); call_id && !call_id->empty()) {
      direct_calls_.add(std::string(*call_id));
    }
  }

  _CodexSessionWalk& walk_;
  jl::LineParser parser_;
  AwaitedCalls awaited_;
  // The model's own calls, whose completion reports are no further tool.
  AwaitedCalls direct_calls_;
  // Responses whose usage was counted.
  AwaitedCalls responses_;
  // Cells running `git commit` whose command has not reported yet.
  int cell_commits_ = 0;
};

}  // namespace

std::optional<std::string> CodexCliAdapter::_custom_tool_command(const Json& payload) {
  Json input = platform::json::member(payload, "input");
  if (input.is_string()) {
    const std::string& raw = input.get_ref<const std::string&>();
    auto parsed = platform::json::try_loads(raw);
    if (!parsed) return raw.empty() ? std::nullopt : std::optional<std::string>(raw);
    input = std::move(*parsed);
  }
  if (!input.is_object()) return std::nullopt;
  const Json& command = command_or_cmd(input);
  if (command.is_string()) {
    const std::string& text = command.get_ref<const std::string&>();
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
  }
  if (!command.is_array()) return std::nullopt;
  std::vector<std::string> parts;
  for (const Json& item : command) {
    if (!item.is_string()) return std::nullopt;
    parts.push_back(item.get<std::string>());
  }
  std::string joined = platform::text::join(parts, " ");
  return joined.empty() ? std::nullopt : std::optional<std::string>(std::move(joined));
}

// The histogram knows shell commands only under "Bash", so that a run of the
// product's own command line is keyed by its subcommand.
void CodexCliAdapter::_observe_codex_tool_call(tool_histogram::ToolHistogram& histogram, std::string_view tool_name,
                                               const Json& raw_arguments) {
  if (!_CODEX_SHELL_TOOL_NAMES.contains(tool_name)) {
    histogram.observe(tool_name);
    return;
  }
  std::optional<std::string> command;
  if (raw_arguments.is_string()) {
    const auto parsed = platform::json::try_loads(raw_arguments.get_ref<const std::string&>());
    if (parsed && parsed->is_object()) {
      const Json& value = command_or_cmd(*parsed);
      if (value.is_string()) command = value.get<std::string>();
    }
  }
  histogram.observe("Bash", command ? std::optional<std::string_view>(*command) : std::nullopt);
}

std::optional<Json> last_reported_totals(const Path& path, std::uint64_t end, std::size_t chunk_bytes) {
  jl::ReverseLineReader reader(path, end, chunk_bytes);
  jl::LineParser parser;
  std::string_view line;
  element entry, payload, info, totals;
  while (reader.previous(line)) {
    if (!internal::contains(line, "token_count") || !internal::contains(line, "total_token_usage")) continue;
    if (parser.parse(line, entry, false) != jl::LineKind::object) continue;
    if (text_of(entry, "type") != "event_msg" || !object_member(entry, "payload", payload)) continue;
    if (text_of(payload, "type") != "token_count" || !object_member(payload, "info", info)) continue;
    if (object_member(info, "total_token_usage", totals)) return jl::to_json(totals);
  }
  return std::nullopt;
}

std::unique_ptr<_CodexSessionWalk> pass_rollout(const Path& path, const std::function<void(std::string_view)>& also) {
  auto walk = std::make_unique<_CodexSessionWalk>();
  try {
    jl::LineReader reader(path);
    Walker walker(*walk);
    std::string_view line;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    std::uint64_t window = 0;
    if (!ec && size > _ROLLOUT_WINDOW_BYTES) {
      // The first line names the session; the walk has nothing to take
      // from it.
      if (reader.next(line) && also) also(line);
      reader.start_from(size - _ROLLOUT_WINDOW_BYTES);
      window = reader.offset();
      walk->whole = false;
    }
    while (reader.next(line)) {
      if (also) also(line);
      walker.line(line);
    }
    if (!walk->whole && !walk->last_total_token_usage) {
      // Codex's totals are cumulative: the last report before the window
      // holds the session's until then.
      walk->last_total_token_usage = last_reported_totals(path, window);
    }
  } catch (const OSError& e) {
    logger().debug("Codex session JSONL read failed: {}", e.what());
    return nullptr;
  }
  return walk;
}

std::optional<Json> session_totals(const _CodexSessionWalk& walk) {
  if (walk.whole && walk.response_usage_total) return walk.response_usage_total;
  if (!walk.last_total_token_usage) return std::nullopt;
  if (walk.whole || !walk.usage_after_report) return walk.last_total_token_usage;
  Json totals = *walk.last_total_token_usage;
  add_usage(totals, *walk.usage_after_report);
  return totals;
}

std::unique_ptr<_CodexSessionWalk> CodexCliAdapter::_walk_session(const Path& path) {
  return internal::walk_once(path);
}

}  // namespace vorbix::agents::codex_cli
