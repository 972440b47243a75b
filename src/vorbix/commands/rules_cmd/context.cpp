// `vorbix rules context`: what an agent's hook row gets before a shell
// command or at session start. Reads the rules cache, the hook payload and
// the local configuration only; never fails the agent.
#include <cstdio>
#include <system_error>

#include "vorbix/commands/_hook_guard.hpp"
#include "vorbix/commands/_hook_output.hpp"
#include "vorbix/commands/_hook_workspace.hpp"
#include "vorbix/commands/rules_cmd.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/utils/phases.hpp"

namespace vorbix::commands::rules_cmd {

namespace phases = utils::phases;
namespace shared = shared_services::shared;
namespace text = platform::text;
using platform::json::member;

namespace {

// The cache document when it holds a map; null when absent, empty or of
// another shape. Throws when it cannot be read or parsed. With
// `process_only` the other sections are parsed but not kept.
Json read_cache(const std::filesystem::path& root, bool process_only) {
  const std::filesystem::path file = paths::rules_yaml(root);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return nullptr;
  const std::string content = platform::fs::read_bytes(file);
  if (!text::is_valid_utf8(content)) throw UnicodeDecodeError(file.string() + " is not UTF-8 text");
  platform::yaml::LoadOptions options;
  if (process_only) options.only_keys = {"process"};
  Json document = platform::yaml::load(content, options);
  return document.is_object() ? document : Json(nullptr);
}

// A value read as a map: null and other empty values count as an empty one.
const Json& as_map(const Json& value, const char* what) {
  static const Json empty = Json::object();
  if (value.is_object()) return value;
  if (!platform::value_text::truthy(value)) return empty;
  throw TypeError(std::string(what) + " is not a map");
}

// The shell command of a PreToolUse payload on standard input; null for any
// other event or a command that is not text.
Json hook_command(const std::string& event) {
  if (event != "PreToolUse") return nullptr;
  const Json payload = shared::read_hook_payload();
  const Json& tool_input = as_map(member(as_map(payload, "the hook payload"), "tool_input"), "tool_input");
  const Json& command = member(tool_input, "command");
  return command.is_string() ? command : Json(nullptr);
}

Json phase_selection(const Json& cached, const std::string& canonical) {
  if (canonical != "session_start") return phases::filter_by_phase(cached, canonical);
  Json selected = Json::array();
  for (const Json& rule : cached) {
    if (member(rule, "rule_type") != "process") continue;
    const Json& applies_at = member(rule, "applies_at");
    if (!applies_at.is_array()) continue;
    for (const Json& token : applies_at)
      if (token == "session_start") {
        selected.push_back(rule);
        break;
      }
  }
  return selected;
}

// A gate phase's answer for `command`: the phase's process rules, null when
// the command is not one the phase gates or no rule applies.
Json gate_payload(const ContextOptions& o, const std::string& phase, const Json& cache, const Json& command) {
  if (command.is_null() || !phases::command_matches_gate(command, phase) || cache.is_null()) return nullptr;
  Json selection = Json::array();
  for (Json& rule : phase_selection(_flatten_cached_rules(cache), phases::fold_phase(phase)))
    if (member(rule, "rule_type") == "process") selection.push_back(std::move(rule));
  if (selection.empty()) return nullptr;
  const std::string context_text = _render_phase_context(selection, false);
  auto payload = _hook_output::render_hook_context(o.agent.value_or(""), o.event, context_text, true);
  return payload ? std::move(*payload) : Json(nullptr);
}

Json enforcement_payload(const ContextOptions& o, const std::filesystem::path& root, const Json& cache,
                         const Json& command) {
  if (command.is_null()) return nullptr;
  const Json config = shared::load_local_config(root);
  const std::string agent = text::lower(text::strip(o.agent.value_or("")));
  return _enforcement_payload(command.get<std::string>(), cache, config, agent);
}

// Each part answers as its own row's process would: one that fails gives
// nothing and leaves the others their say.
Json gates_and_enforcement(const ContextOptions& o) {
  const std::filesystem::path root = shared::get_repo_root();
  const Json cache = read_cache(root, true);
  const Json command = hook_command(o.event);
  if (command.is_null()) return nullptr;
  std::vector<Json> answers;
  auto part = [&](auto&& answer) {
    try {
      answers.push_back(answer());
    } catch (const std::exception&) {
    }
  };
  for (const char* gate : {"pre_commit", "pre_push"}) part([&] { return gate_payload(o, gate, cache, command); });
  part([&] { return enforcement_payload(o, root, cache, command); });
  return _merge_hook_answers(answers);
}

}  // namespace

Json _merge_hook_answers(const std::vector<Json>& answers) {
  std::vector<const Json*> given;
  for (const Json& answer : answers)
    if (!answer.is_null()) given.push_back(&answer);
  if (given.size() < 2) return given.empty() ? Json(nullptr) : *given.front();
  Json inner = Json::object();
  std::string context_text;
  for (const Json* answer : given) {
    const Json& specific = member(*answer, "hookSpecificOutput");
    if (!inner.contains("hookEventName")) inner["hookEventName"] = member(specific, "hookEventName");
    if (const Json& added = member(specific, "additionalContext"); added.is_string()) {
      if (!context_text.empty()) context_text += "\n\n";
      context_text += added.get_ref<const std::string&>();
    }
  }
  if (!context_text.empty()) inner["additionalContext"] = context_text;
  for (const Json* answer : given) {
    const Json& specific = member(*answer, "hookSpecificOutput");
    if (!specific.contains("permissionDecision")) continue;
    inner["permissionDecision"] = specific["permissionDecision"];
    inner["permissionDecisionReason"] = member(specific, "permissionDecisionReason");
    break;
  }
  Json merged = Json::object();
  merged["hookSpecificOutput"] = std::move(inner);
  return merged;
}

Json _context_payload(const ContextOptions& o) {
  const std::string phase = o.phase.value_or("");
  if (o.with_gates && phase.empty()) return gates_and_enforcement(o);
  const std::string agent = o.agent.value_or("");
  const std::string canonical = phase.empty() ? std::string() : phases::fold_phase(phase);

  std::filesystem::path root;
  if (canonical == "session_start") {
    auto found = shared::find_repo_root();
    if (!found && _hook_workspace::enter_hook_workspace(shared::read_hook_payload(), agent == "cursor"))
      found = shared::find_repo_root();
    if (o.user_level && found && hooks::installer::repo_has_session_start_row(*found, agent)) return nullptr;
    root = found ? *found : std::filesystem::current_path();
  } else {
    root = shared::get_repo_root();
  }
  // Enforcement, the session start and the gate phases read only the
  // process rules.
  const bool gate = !phase.empty() && phases::is_gate_phase(phase);
  const Json cache = read_cache(root, phase.empty() || canonical == "session_start" || gate);
  const Json command = hook_command(o.event);

  if (phase.empty()) return enforcement_payload(o, root, cache, command);
  if (gate) return gate_payload(o, phase, cache, command);
  if (cache.is_null() && canonical != "session_start") return nullptr;
  const Json cached = cache.is_null() ? Json::array() : _flatten_cached_rules(cache);
  const Json selection = phase_selection(cached, canonical);
  if (selection.empty() && canonical != "session_start") return nullptr;
  const std::string context_text = _render_phase_context(selection, canonical == "session_start");
  auto payload = _hook_output::render_hook_context(agent, o.event, context_text, false);
  return payload ? std::move(*payload) : Json(nullptr);
}

void context(const ContextOptions& options) {
  std::string line;
  _hook_guard::run_silently([&] {
    const Json payload = _context_payload(options);
    if (!payload.is_null()) line = platform::json::dumps(payload) + "\n";
  });
  // Written once, whole: a failure above leaves standard output empty.
  if (line.empty()) return;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vorbix::commands::rules_cmd
