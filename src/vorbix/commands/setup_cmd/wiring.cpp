// Wiring agents into a workspace: the one-agent routine behind every path
// that wires (setup ensure, the promptless setup, folder wiring).
#include <nlohmann/json.hpp>

#include <set>
#include <system_error>

#include "vorbix/agents/base.hpp"
#include "vorbix/commands/setup_cmd.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/services/mcp_entries.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/utils/best_effort.hpp"

namespace vorbix::commands::setup_cmd {

namespace stdfs = std::filesystem;
namespace out = display::output;
namespace installer = hooks::installer;
namespace shared = shared_services::shared;
namespace guidance = hooks::agent_guidance;
using platform::json::member;
using utils::best_effort::best_effort;

namespace {

// The configured agent list of a folder, resolved; unknown names dropped.
std::vector<std::string> configured_agents(const Path& folder) {
  std::vector<std::string> agents;
  const Json config = shared::load_local_config(folder);
  const Json& listed = member(config, "agents");
  if (!listed.is_array()) return agents;
  for (const Json& entry : listed)
    if (auto key = guidance::resolve_file_map_agent(platform::value_text::str(entry))) agents.push_back(*key);
  return agents;
}

bool is_git_workspace(const Path& target) {
  std::error_code ec;
  return stdfs::exists(target / ".git", ec) || platform::git::repo_layout(target).has_value();
}

// Whether the agent's adapter declares any hook row; agents reached only
// through their instruction file have none.
bool has_hook_rows(const std::string& agent) {
  try {
    const auto adapters = installer::_resolve_hook_adapters(std::vector<std::string>{agent});
    if (!adapters || adapters->empty()) return false;
    const auto& adapter = adapters->front();
    const auto start = adapter->get_session_start_config();
    return (start && !start->empty()) || !adapter->get_hook_configs().empty();
  } catch (const std::exception&) {
    return false;
  }
}

// The agent names, sorted and once each.
std::vector<std::string> known_agents() {
  std::set<std::string> names;
  for (const auto& [agent, file] : guidance::AGENT_FILE_MAP) names.emplace(agent);
  return {names.begin(), names.end()};
}

}  // namespace

std::string agent_names_text() { return platform::text::join(known_agents(), ", "); }

// A saved agent list is the user's choice; detection only fills an empty one.
std::vector<std::string> _infer_agents(const Path& folder) {
  if (auto configured = configured_agents(folder); !configured.empty()) return configured;
  if (auto detected = guidance::detect_agents(folder); !detected.empty()) return detected;
  return guidance::detect_agents_global();
}

EnsureResult _ensure_impl(const Path& target, const std::string& agent, bool hooks) {
  EnsureResult result;
  const Json project_id = member(shared::load_local_config(target), "project_id");
  result.mode = platform::value_text::truthy(project_id) ? "project " + platform::value_text::str(project_id) : "no project yet";
  // The git step's install_hooks writes the agent's rows at both levels
  // under its own guards; the rows are written on their own only where it
  // does not get that far, so each file is read and locked once per run.
  bool rows_written = false;
  if (hooks && is_git_workspace(target)) {
    shared::record_set_up(target);
    try {
      installer::write_hook_scripts(target);
      shared::ensure_gitignore(target, shared::VORBIX_GITIGNORE_ENTRIES);
      rows_written = true;
      const auto installed = installer::install_hooks(target, installer::PRE_COMMIT_COMMAND,
                                                      installer::POST_COMMIT_COMMAND, std::vector<std::string>{agent});
      result.rows_done = installed.skipped_agents.empty();
      result.hooks_done = true;
    } catch (const std::exception&) {
      result.hooks_done = false;
    }
  }
  if (!rows_written) {
    best_effort("agent session-start hooks",
                [&] { installer::install_session_start_hooks(target, std::vector<std::string>{agent}); });
    best_effort("user-level session-start hook", [&] { installer::install_user_session_start_hooks({agent}); });
  }
  guidance::seed_agents(target, {agent});
  try {
    const auto file = services::mcp_entries::_agent_mcp_json_file(agent, target);
    if (const auto why = file ? installer::_unusable_reason(*file) : std::nullopt) {
      out::warning(out::escape(agent) + ": " + out::escape(file->string()) +
                   " could not be read, so vorbix's MCP entry was not registered (" + out::escape(*why) + ")");
    } else {
      services::mcp_entries::install_mcp_for_agent(agent, target);
      result.mcp_done = true;
    }
  } catch (const std::exception&) {
    result.mcp_done = false;
  }
  return result;
}

void _wire_agents(const Path& target, const std::vector<std::string>& agents, bool hooks) {
  for (const std::string& agent : agents) {
    const EnsureResult r = _ensure_impl(target, agent, hooks);
    // The line names what is in place, and says so where vorbix has nothing
    // of that kind for the agent, so that nobody reads it as wired.
    std::vector<std::string> parts{"instructions (" + r.mode + ")"};
    if (!has_hook_rows(agent)) {
      parts.emplace_back("no session-start hook");
    } else if (r.rows_done) {
      parts.emplace_back("session-start hook");
    }
    if (r.hooks_done) parts.emplace_back("git hooks");
    if (!services::mcp_entries::has_mcp_entry_for(agent)) {
      parts.emplace_back("no MCP entry");
    } else if (r.mcp_done) {
      parts.emplace_back("mcp");
    }
    out::success(out::escape(agent) + ": " + platform::text::join(parts, ", "));
  }
}

void _wire_folder(const Path& target) {
  std::vector<std::string> agents = guidance::detect_agents(target);
  if (agents.empty()) agents = guidance::detect_agents_global();
  if (agents.empty()) {
    _step_skip("Agents", "none detected — vorbix setup ensure --agent <a>");
    return;
  }
  _wire_agents(target, agents, false);
}

void _non_interactive_setup(const std::optional<Path>& repo_path, bool no_hooks) {
  out::console().print("  [dim]non-interactive shell detected — running promptless setup[/dim]");
  const Path target = repo_path ? *repo_path : stdfs::current_path();
  // The old single-file layout becomes the directory first, as the wizard
  // does, so the recorded agents are read and the configuration can be written.
  if (repo_path) {
    shared::migrate_vorbix_file_to_dir(*repo_path);
    shared::record_set_up(*repo_path);
  }
  const std::vector<std::string> agents = _infer_agents(target);
  if (agents.empty()) {
    out::info("No coding agent detected in this workspace or on this machine.");
    out::console().print("  [dim]Wire one up with[/dim] [bold]vorbix setup ensure --agent <a>[/bold]  [dim](options: " +
                         agent_names_text() + ")[/dim]");
    out::console().print(
        "  [dim]Then authenticate with[/dim] [bold]vorbix auth login[/bold] [dim]and connect via[/dim] [bold]vorbix "
        "setup[/bold][dim].[/dim]");
    throw CommandExit{0};
  }
  if (repo_path) {
    Json config = shared::load_local_config_checked(target);
    std::set<std::string> stored;
    if (const Json& listed = member(config, "agents"); listed.is_array())
      for (const Json& entry : listed) stored.insert(platform::value_text::str(entry));
    const std::set<std::string> wanted(agents.begin(), agents.end());
    if (stored.empty() || !config.contains("installed_at")) {
      if (stored.empty()) config["agents"] = Json(std::vector<std::string>(wanted.begin(), wanted.end()));
      shared::save_local_config(target, config);
    }
  }
  _wire_agents(target, agents, !no_hooks);
  if (!repo_path) {
    out::console().print("  [dim]Run [bold]vorbix sync[/bold] inside a git repo to link it to a project.[/dim]");
  } else if (!shared::resolve_api_context(repo_path).first.empty()) {
    out::console().print("  [dim]API key found — run[/dim] [bold]vorbix sync[/bold] [dim]to link this repo to its project.[/dim]");
  } else {
    out::console().print(
        "  [dim]To link this repo to its vorbix project: run[/dim] [bold]vorbix auth login[/bold] [dim](browser "
        "sign-in), then[/dim] [bold]vorbix sync[/bold][dim].[/dim]");
  }
  throw CommandExit{0};
}

}  // namespace vorbix::commands::setup_cmd
