// The interactive setup wizard: sign-in, project, configuration, hooks, MCP
// entry, first sync, platform skills and bootstrap, one step line each.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "vorbix/bootstrap/ws_client.hpp"
#include "vorbix/commands/_api.hpp"
#include "vorbix/commands/setup_cmd.hpp"
#include "vorbix/commands/state_bootstrap_cmd.hpp"
#include "vorbix/config/settings.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/terminal.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/services/device_auth_service.hpp"
#include "vorbix/services/guardrails.hpp"
#include "vorbix/services/mcp_entries.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/services/sync_service.hpp"
#include "vorbix/version.hpp"

namespace vorbix::commands::setup_cmd {

namespace stdfs = std::filesystem;
namespace out = display::output;
namespace shared = shared_services::shared;
namespace settings = config::settings;
namespace device = services::device_auth_service;
namespace term = platform::terminal;
using platform::json::member;

namespace {

std::string text_of(const Json& value) { return value.is_null() ? std::string() : platform::value_text::str(value); }

bool empty_value(const Json& value) {
  return value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
         ((value.is_object() || value.is_array()) && value.empty());
}

void say(const std::string& markup = "") {
  if (markup.empty())
    out::console().print();
  else
    out::console().print(markup);
}

// The browser sign-in in the wizard's style; the key is saved on approval.
device::DeviceToken _run_inline_device_flow(const std::string& api_url) {
  const device::DeviceFlow flow = device::start_device_flow(api_url, std::string("vorbix-cli/") + __version__);
  if (device::open_verification_browser(flow.verification_uri_complete))
    say("  Opening browser to [cyan]" + out::escape(flow.verification_uri) + "[/cyan]");
  else
    say("  Could not open browser automatically. Visit the URL below.");
  say();
  say("  If the browser doesn't open, visit [cyan]" + out::escape(flow.verification_uri) + "[/cyan] and enter the code:");
  say();
  say("    [bold green]" + out::escape(flow.user_code) + "[/bold green]");
  say();
  say("  [dim]Waiting for approval...[/dim]");
  device::DeviceToken token = device::poll_for_token(api_url, flow.device_code, flow.interval, flow.expires_in);
  device::save_api_key(token.api_key);
  _step_done("Signed in", token.user_email.empty() ? std::string("via browser") : out::escape(token.user_email));
  return token;
}

void _install_platform_skills(const Path& repo_path) {
  // Installs only when no platform skill is there yet: after a sync that
  // installed them, nothing runs again. The way out names no unpinned tool.
  services::sync_service::ensure_platform_skills(repo_path);
  if (!hooks::agent_guidance::installed_platform_slugs(repo_path).empty()) {
    _step_done("Platform skills", "installed by the pinned skills tool");
    return;
  }
  const auto need = services::sync_service::platform_skills_unmet_need();
  if (!need)
    _step_skip("Platform skills", "not installed — `VORBIX_DEBUG=1 vorbix sync` says why");
  else
    _step_skip("Platform skills", out::escape(need->text) + (need->met_by_user ? " — then run `vorbix sync`" : ""));
}

// One bootstrap session for the linked project; false when it did not
// complete. An interrupt ends the wizard.
bool _run_bootstrap_step(const Json& project_id, const std::string& api_key, const std::string& api_url,
                         const Path& repo_path, const Json& clone_context) {
  namespace ws = bootstrap::ws_client;
  ws::BootstrapRequest request;
  if (project_id.is_number_integer()) {
    request.project_id = project_id.get<std::int64_t>();
  } else {
    const std::string text = text_of(project_id);
    if (!platform::text::isdigit_ascii(text) || text.size() > 18) return false;
    request.project_id = std::stoll(text);
  }
  request.api_key = api_key;
  request.api_url = api_url;
  request.repo_root = repo_path;
  request.refresh = true;
  request.clone_context = clone_context;
  return ws::run_bootstrap(request).ok && commands::state_bootstrap_cmd::fetch_generated_state(repo_path);
}

}  // namespace

void _interactive_wizard(bool no_hooks) {
  // 1-2. Repository; without a terminal the promptless setup takes over.
  const auto repo_path = shared::find_repo_root();
  const bool in_repo = repo_path.has_value();
  if (!_stdin_is_tty()) _non_interactive_setup(repo_path, no_hooks);

  // 3-4. Banner and context. A damaged global configuration stops here.
  out::bridge_banner();
  Json config = settings::load_config_checked();
  const auto [resolved_key, api_url] = shared::resolve_api_context(repo_path);
  if (api_url != settings::settings().default_api_url) {
    say("  [dim]API: " + out::escape(api_url) + "[/dim]");
    say();
  }

  // 5. Sign-in.
  std::string api_key;
  std::string key_source;
  const char* env_key = std::getenv("VORBIX_API_KEY");
  if (env_key != nullptr && *env_key != '\0') {
    api_key = env_key;
    key_source = "env";
  } else if (!resolved_key.empty()) {
    api_key = resolved_key;
    key_source = "config";
  } else if (in_repo && !term::confirm("[bold]Sign in to vorbix so your work syncs?[/bold]", true)) {
    say("  [dim]Continuing with your personal rules and memory. Run [bold]vorbix auth login[/bold] later to connect "
        "this repo.[/dim]");
  } else {
    say();
    say("[dim]No API key found. Paste one below, or leave blank to sign in via your browser.[/dim]");
    say();
    const std::string answer = platform::text::strip(
        term::prompt_hidden("[bold]Enter your vorbix API key[/bold] (blank to sign in via browser)", std::string()));
    if (!answer.empty()) {
      api_key = answer;
      key_source = "prompt";
    } else if (!_stdin_is_tty()) {
      say();
      say("[dim]No key entered. Run[/dim] [bold]vorbix auth login[/bold] [dim]to authenticate via browser, then "
          "re-run[/dim] [bold]vorbix setup[/bold][dim].[/dim]");
      throw CommandExit{0};
    } else if (term::confirm("[bold]Sign in via your browser now?[/bold]", true)) {
      try {
        api_key = _run_inline_device_flow(api_url).api_key;
        key_source = "device";
        // The flow saved the key with its credential scope: keep both.
        config = settings::load_config_checked();
      } catch (const device::DeviceAuthError& e) {
        out::warning("Browser sign-in failed: " + out::escape(e.what()));
        say("  [dim]Continuing without a sign-in. Run[/dim] [bold]vorbix auth login[/bold] [dim]later to connect.[/dim]");
      }
    } else {
      out::warning("Skipping sign-in.");
      say("  [dim]Run[/dim] [bold]vorbix auth login[/bold] [dim]later to connect.[/dim]");
    }
  }
  const bool has_api_key = !api_key.empty();

  // 6-7. Header and repository line.
  say();
  out::command_header("setup");
  if (in_repo)
    _step_done("Git repository");
  else
    _step_skip("Git repository", "not a repo — no commit hooks here");

  // 8. Key, verification, project, global configuration.
  std::optional<Json> project_info;
  bool upgrade_mode = false;
  Json existing_cfg = Json::object();
  if (!has_api_key) {
    _step_skip("API key");
    _step_skip("Project");
  } else {
    if (key_source == "env") _step_done("API key", "from VORBIX_API_KEY");
    else if (key_source == "config") _step_done("API key", "from config");
    else if (key_source == "device") _step_done("API key", "via browser sign-in");
    else _step_done("API key");
    const auto [key_ok, key_detail] = protocol::http_client::verify_api_key(api_key, api_url);
    if (!key_ok) {
      out::error("API key verification failed — " + out::escape(key_detail));
      throw CommandExit{1};
    }
    if (in_repo) {
      existing_cfg = shared::load_local_config_checked(*repo_path);
      const Json existing_pid = member(existing_cfg, "project_id");
      if (!empty_value(existing_pid)) {
        std::string project_name = text_of(member(existing_cfg, "project_name"));
        if (project_name.empty()) project_name = text_of(existing_pid);
        bool offer = true;
        try {
          const Json projects = protocol::http_client::list_projects(api_key, api_url);
          if (projects.is_array()) {
            bool found = false;
            for (const Json& entry : projects) {
              if (member(entry, "id") != existing_pid) continue;
              found = true;
              if (member(entry, "title").is_string()) project_name = member(entry, "title").get<std::string>();
              break;
            }
            if (!found) {
              out::warning("Project " + out::escape(text_of(existing_pid)) + " not found on platform — running full setup");
              offer = false;
            }
          }
        } catch (const std::exception&) {
        }
        if (offer && term::confirm("  Found existing project: [bold]" + out::escape(project_name) + "[/bold] (" +
                                       out::escape(text_of(existing_pid)) + "). Keep and refresh hooks + MCP?",
                                   true)) {
          project_info = Json{{"id", existing_pid}, {"name", project_name}};
          upgrade_mode = true;
        }
      }
    }
    if (!project_info) {
      project_info = commands::_api::discover_or_select_project(in_repo ? *repo_path : stdfs::current_path(), api_key,
                                                                api_url, !in_repo);
      if (!project_info && in_repo) throw CommandExit{1};
    }
    if (project_info) {
      const Json& name = member(*project_info, "name");
      _step_done("Project linked", out::escape(name.is_null() ? text_of(member(*project_info, "id")) : text_of(name)) +
                                       " (" + out::escape(text_of(member(*project_info, "id"))) + ")");
    } else {
      _step_skip("Project", "skipped");
    }
    config["api_key"] = api_key;
    config["api_url"] = api_url;
    if (in_repo) {
      if (!config.contains("projects") || !config["projects"].is_object()) config["projects"] = Json::object();
      config["projects"][repo_path->string()] = text_of(member(*project_info, "id"));
    }
    settings::save_config(config);
  }
  const Json project_id = project_info ? member(*project_info, "id") : Json();

  // Set where the hooks step chose no agent: then no agent's file is
  // written, by the MCP step or by the first sync.
  bool no_agents = false;
  // 9. Local configuration, or the folder's agents outside a repository.
  if (!in_repo) {
    _wire_folder(stdfs::current_path());
  } else {
    if (platform::fs::exists_no_follow(paths::legacy_dir(*repo_path)) &&
        stdfs::is_regular_file(stdfs::symlink_status(paths::legacy_dir(*repo_path))))
      shared::migrate_vorbix_file_to_dir(*repo_path);
    platform::fs::make_dirs(paths::repo_dir(*repo_path));
    shared::record_set_up(*repo_path, project_id);
    if (upgrade_mode) {
      existing_cfg["api_url"] = api_url;
      existing_cfg["api_key_env"] = "VORBIX_API_KEY";
      existing_cfg["project_name"] = member(*project_info, "name");
      shared::save_local_config(*repo_path, existing_cfg);
      _step_done("Config updated");
    } else {
      Json cfg = shared::load_local_config_checked(*repo_path);
      if (!cfg.is_object()) cfg = Json::object();
      cfg["api_url"] = api_url;
      cfg["api_key_env"] = "VORBIX_API_KEY";
      if (project_info)
        cfg["project_id"] = project_id;
      else if (!cfg.contains("project_id"))
        cfg["project_id"] = nullptr;
      shared::save_local_config(*repo_path, cfg);
      _step_done("Config written");
    }

    // 10. Commit hooks.
    bool hooks = false;
    if (!no_hooks) {
      if (upgrade_mode) {
        hooks = true;
      } else {
        say();
        say("  [dim]vorbix collects rich information for you about how your agents are changing your system, and "
            "helps your agents adhere to your rules.\n"
            "  Commit hooks are the mechanism that makes this happen. When enabled, your agent will naturally be "
            "steered to consider system architecture\n"
            "  and rules while implementing, and the system will collect telemetry alongside each commit.[/dim]");
        say();
        hooks = term::confirm("  Enable vorbix commit hooks?", true);
      }
    }
    if (hooks) {
      services::guardrails::install_guardrails(*repo_path, true, upgrade_mode);
      _step_done(upgrade_mode ? "Hooks refreshed" : "Hooks installed");
    } else {
      _step_skip("Hooks", no_hooks ? "--no-hooks — run vorbix setup hooks later" : "run vorbix setup hooks later");
    }

    // 11. MCP entry; a malformed .mcp.json is left as it is.
    no_agents =
        hooks && !platform::value_text::truthy(member(shared::load_local_config(*repo_path), "agents"));
    bool mcp = upgrade_mode && !no_agents;
    if (no_agents) {
      _step_skip("MCP server", "no agents selected — run vorbix setup mcp later");
    } else if (!upgrade_mode) {
      say();
      say("  [dim]The vorbix MCP server lets agents fetch additional detailed context from the vorbix cloud.\n"
          "  Without it, your priority repo context is still available locally.\n\n");
      say();
      mcp = term::confirm("  Enable vorbix MCP server?", true);
    }
    if (!mcp && !no_agents) {
      _step_skip("MCP server", "run vorbix setup mcp later");
    } else if (mcp) {
      const Path mcp_json = *repo_path / ".mcp.json";
      bool malformed = false;
      if (platform::fs::exists_no_follow(mcp_json)) {
        try {
          malformed = !Json::parse(platform::fs::read_text_lossy(mcp_json).value_or("")).is_object();
        } catch (const std::exception&) {
          malformed = true;
        }
      }
      if (malformed) {
        _step_skip("MCP server", ".mcp.json is not valid JSON, left untouched");
      } else if (services::mcp_entries::install_vorbix_entry(*repo_path, project_id, api_url,
                                                             has_api_key ? std::optional(api_key) : std::nullopt)) {
        _step_done("MCP server configured");
      } else {
        _step_done("MCP server", "already configured");
      }
    }
  }

  // 12. First context sync.
  bool sync_ok = false;
  if (has_api_key && project_info && in_repo) {
    sync_ok = services::sync_service::refresh_context_cache(api_key, api_url, *repo_path, project_id, !no_agents);
    if (sync_ok)
      _step_done("Context synced");
    else
      _step_skip("Context sync", "failed");
  }
  // 13. Platform skills.
  if (in_repo && no_agents)
    _step_skip("Platform skills", "no agents selected");
  else if (in_repo)
    _install_platform_skills(*repo_path);

  // 14. A project cloned from another reconciles with this code first; a
  // kept project carries no clone context, so a refresh never bootstraps.
  const Json clone_context = project_info ? member(*project_info, "clone_context") : Json();
  if (has_api_key && project_info && in_repo && platform::value_text::truthy(clone_context)) {
    say();
    say("  [dim]Running bootstrap to reconcile cloned state with your codebase...[/dim]");
    if (_run_bootstrap_step(project_id, api_key, api_url, *repo_path, clone_context))
      _step_done("Bootstrap complete");
    else
      _step_skip("Bootstrap", "failed — run vorbix state bootstrap --refresh to retry");
  }

  // 15. Summary.
  say();
  const std::string hint = sync_ok       ? std::string("vorbix rules show ") + out::GLINT + " vorbix state show"
                           : has_api_key ? std::string("vorbix sync to download project context")
                                         : std::string("vorbix auth login ") + out::GLINT + " vorbix sync";
  say(std::string("  [green]") + out::SPARKLE + "[/green] [bold]Ready[/bold] [dim]" + out::GLINT + " " + hint + "[/dim]");
  say();
  say("  [dim]Now what?? Just use your coding agents like normal. They'll automatically get your vorbix\n"
      "  rules, context, and skills, saving tokens and producing better-aligned outputs.\n"
      "  All changes are tracked, giving you full visibility + control as your system evolves.[/dim]");
  say();
}

}  // namespace vorbix::commands::setup_cmd
