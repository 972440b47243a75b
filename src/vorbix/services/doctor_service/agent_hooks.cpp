// Whether every configured agent's repository file holds each row its
// adapter declares, under the row's own event.
#include <system_error>

#include "vorbix/agents/aider.hpp"
#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/agents/catalogue.hpp"
#include "vorbix/agents/hook_phases.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/json_comments.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/services/doctor_service/internal.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"

namespace vorbix::services::doctor_service {

namespace {

namespace stdfs = std::filesystem;
namespace text = platform::text;
using internal::row;
using platform::json::member;

// The entries under `event` of a hook file's "hooks" map (of the whole file
// for one that holds the event map alone); empty for a missing, unreadable
// or foreign-shaped file. UnicodeDecodeError passes on. Devin's files are
// JSON with comments.
Json entries_at_event(const Path& file, const std::string& event, bool with_comments = false) {
  if (!internal::is_file(file)) return Json::array();
  std::optional<Json> data;
  try {
    data = with_comments ? platform::json::try_loads_with_comments(internal::read_utf8(file))
                         : internal::parse_json_file(file);
  } catch (const OSError&) {
  }
  if (!data || !data->is_object()) return Json::array();
  if (hooks::installer::is_event_map_file(file)) data = Json{{"hooks", std::move(*data)}};
  const Json& hooks = data->contains("hooks") ? (*data)["hooks"] : Json::object();
  if (!hooks.is_object()) return Json::array();
  const Json& entries = hooks.contains(event) ? hooks[event] : Json::array();
  return entries.is_array() ? entries : Json::array();
}

void add_command(std::set<std::string>& found, const Json& item) {
  if (!item.is_object()) return;
  const Json& command = member(item, "command");
  if (command.is_string() && !command.get<std::string>().empty()) found.insert(command.get<std::string>());
}

// The row of a declaration, with the installer's defaults for a missing
// type and event; a key present with null is used as it is.
detail::ExpectedRow expected_row(const Json& config, const Json& command) {
  auto field = [&](const char* key, const char* fallback) {
    return config.contains(key) ? platform::value_text::str(config[key]) : std::string(fallback);
  };
  return {field("type", "claude-code-hook"), field("event", "SessionStart"), platform::value_text::str(command)};
}

// The configured agent names; empty when the configuration cannot be read
// (the project config row reports that).
std::vector<std::string> configured_agents(const Path& repo_root) {
  const Path file = paths::config_yaml(repo_root);
  if (!internal::is_file(file)) return {};
  const Json config = internal::load_yaml_file(file).value;
  const Json& listed = member(config, "agents");
  if (!config.is_object() || !listed.is_array()) return {};
  std::vector<std::string> agents;
  for (const Json& entry : listed)
    if (platform::value_text::truthy(entry)) agents.push_back(platform::value_text::str(entry));
  return agents;
}

// Codex runs a project's hooks only once the user trusted the project and
// each hook; rows installed but not yet trusted are silently skipped. The
// bypass flag skips the review of hooks, never the project's trust.
constexpr const char* kCodexTrustFix =
    "review them once with /hooks in codex, or run codex with --dangerously-bypass-hook-trust for automation";
constexpr const char* kCodexProjectTrustFix =
    "open codex here once, trust the project and review its hooks with /hooks (for automation: trust the project, "
    "then run codex with --dangerously-bypass-hook-trust)";

struct CodexTrustNote {
  std::string text;
  bool project = false;  // the project itself is not trusted
};

std::optional<CodexTrustNote> codex_trust_note(const Path& repo_root, const std::string& agent,
                                               const std::vector<detail::ExpectedRow>& rows) {
  std::vector<std::pair<std::string, std::string>> codex_rows;
  for (const auto& [hook_type, event, command] : rows) {
    if (hook_type == "codex-hook") codex_rows.emplace_back(event, command);
  }
  if (codex_rows.empty()) return std::nullopt;
  // The user-level rows are untrusted rows too when Codex has not reviewed them.
  std::vector<std::pair<std::string, std::string>> user_rows;
  for (const Json& config : hooks::installer::user_level_rows(agent)) {
    if (member(config, "type") != "codex-hook") continue;
    const auto [type, event, command] = expected_row(config, member(config, "command"));
    user_rows.emplace_back(event, hooks::installer::user_level_command(command));
  }
  const auto trust = agents::codex_cli::CodexCliAdapter::hook_trust(
      repo_root, codex_rows, user_rows, hooks::installer::user_hook_file_for(std::nullopt, "codex-hook"));
  if (trust.untrusted.empty()) return std::nullopt;
  if (!trust.project_trusted) {
    return CodexTrustNote{agent + ": Codex does not trust this project yet, so it runs none of its hooks", true};
  }
  return CodexTrustNote{agent + ": not trusted by Codex yet, so it skips " + text::join(trust.untrusted, ", ")};
}

// Aider's chat history in the repository, or a commit recorded as Aider's.
bool aider_works_in(const Path& repo_root) {
  if (internal::is_file(repo_root / agents::aider::HISTORY_FILE)) return true;
  bool found = false;
  try {
    platform::json::for_each_line(paths::log_jsonl(repo_root), [&](const platform::json::JsonLine& line) {
      found = line.value && member(*line.value, "agent") == Json("aider");
      return !found;
    });
  } catch (const OSError&) {
  }
  return found;
}

}  // namespace

namespace detail {

std::set<std::string> _commands_in_claude_style_hook_file(const Path& settings_path, const std::string& event,
                                                          bool with_comments) {
  std::set<std::string> found;
  for (const Json& entry : entries_at_event(settings_path, event, with_comments)) {
    if (!entry.is_object()) continue;
    const Json& items = entry.contains("hooks") ? entry["hooks"] : Json::array();
    if (!items.is_array()) continue;
    for (const Json& item : items) add_command(found, item);
  }
  return found;
}

std::set<std::string> _commands_in_cursor_hook_file(const Path& hooks_path, const std::string& event) {
  std::set<std::string> found;
  for (const Json& entry : entries_at_event(hooks_path, event)) add_command(found, entry);
  return found;
}

std::set<std::string> _commands_at_event(const Path& repo_root, const std::string& hook_type,
                                         const std::string& event) {
  const auto file = agents::hook_phases::hook_file_for(repo_root, std::string_view(hook_type));
  if (!file) return {};
  const auto shape = agents::catalogue::hook_file_shape(hook_type);
  if (shape == agents::catalogue::HookFileShape::flat) return _commands_in_cursor_hook_file(*file, event);
  std::set<std::string> found;
  for (const Path& row_file : hooks::installer::row_files_for(*file, hook_type)) {
    found.merge(_commands_in_claude_style_hook_file(row_file, event,
                                                    shape == agents::catalogue::HookFileShape::commented));
  }
  return found;
}

std::optional<std::vector<ExpectedRow>> _expected_agent_hook_rows(const Path& /*repo_root*/,
                                                                  const std::string& agent_name) {
  const auto adapter = agents::registry::get_adapter_by_name(agent_name);
  std::vector<ExpectedRow> rows;
  // An agent reached only through its instruction file (windsurf, copilot)
  // has no hook rows to find; only a name nothing knows is a problem.
  if (!adapter) return hooks::agent_guidance::resolve_file_map_agent(agent_name) ? std::optional(rows) : std::nullopt;
  if (const auto start = adapter->get_session_start_config(); start && start->is_object() && !start->empty()) {
    const Json& command = member(*start, "command");
    if (platform::value_text::truthy(command)) rows.push_back(expected_row(*start, command));
  }
  for (const Json& config : adapter->get_hook_configs()) {
    if (!config.is_object()) throw TypeError("hook row declaration of " + agent_name + " is not a map");
    const Json& command = member(config, "command");
    if (!platform::value_text::truthy(command)) continue;
    // Rows marked user-level go only to the home file.
    if (const Json& level = member(config, "user_level"); level.is_boolean() && level.get<bool>()) continue;
    rows.push_back(expected_row(config, command));
  }
  return rows;
}

std::optional<DoctorCheck> check_aider(const Path& repo_root) {
  if (!shared_services::shared::set_up_here(repo_root) || !aider_works_in(repo_root)) return std::nullopt;
  return row("aider", "aider commits", CheckStatus::WARN,
             "Aider commits with --no-verify, so its commits skip the attestation gate, and it reads AGENTS.md only "
             "when told to",
             "run aider with --git-commit-verify --read AGENTS.md (in .aider.conf.yml: git-commit-verify: true, "
             "read: AGENTS.md)");
}

DoctorCheck check_agent_hooks(const Path& repo_root) {
  constexpr const char* id = "agent_hooks";
  constexpr const char* label = "agent hooks";
  const auto agents = configured_agents(repo_root);
  if (agents.empty())
    return row(id, label, CheckStatus::WARN, "no agents configured — phase injection hooks not verified",
               "add agents in .vorbix/.platform/config.yaml and run vorbix setup hooks");
  std::vector<std::string> problems;
  std::vector<std::string> untrusted;
  bool project_untrusted = false;
  for (const auto& agent : agents) {
    const auto expected = _expected_agent_hook_rows(repo_root, agent);
    if (!expected) {
      problems.push_back(agent + ": unknown agent name (no adapter)");
      continue;
    }
    std::vector<std::string> missing;
    for (const auto& [hook_type, event, command] : *expected)
      if (!_commands_at_event(repo_root, hook_type, event).contains(command)) missing.push_back(event);
    if (!missing.empty()) problems.push_back(agent + ": missing " + text::join(missing, ", "));
    if (auto note = codex_trust_note(repo_root, agent, *expected)) {
      untrusted.push_back(std::move(note->text));
      project_untrusted = project_untrusted || note->project;
    }
  }
  if (!problems.empty()) return row(id, label, CheckStatus::FAIL, text::join(problems, "; "), "vorbix setup hooks");
  if (!untrusted.empty()) {
    return row(id, label, CheckStatus::WARN, "verified for " + text::join(agents, ", ") + "; " +
                                                 text::join(untrusted, "; "),
               project_untrusted ? kCodexProjectTrustFix : kCodexTrustFix);
  }
  return row(id, label, CheckStatus::PASS, "verified for " + text::join(agents, ", "));
}

}  // namespace detail

}  // namespace vorbix::services::doctor_service
