#pragma once
// `vorbix setup`: linking a repository to a project and wiring the tool and
// the coding agents into it, at a terminal (the wizard) or without one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::commands::setup_cmd {

using Path = std::filesystem::path;

// One completed or skipped step line on the shared console.
void _step_done(std::string_view label, std::string_view detail = "");
void _step_skip(std::string_view label, std::string_view detail = "");
bool _stdin_is_tty();

// The agent names setup knows, sorted, joined with ", ".
std::string agent_names_text();

// Wires one agent into `target` (rows, block, git step when `hooks` and the
// folder is a repository, MCP). No network, no prompt, idempotent.
struct EnsureResult {
  std::string mode;  // "project <id>" or "no project yet"
  bool hooks_done = false;
  bool rows_done = true;  // false when the agent's hook file could not be read
  bool mcp_done = false;
};
EnsureResult _ensure_impl(const Path& target, const std::string& agent, bool hooks = true);
// _ensure_impl per agent, one success line each.
void _wire_agents(const Path& target, const std::vector<std::string>& agents, bool hooks);
// The configured list, else detected instruction files, else the machine's agents.
std::vector<std::string> _infer_agents(const Path& folder);
// Every detectable agent of a folder outside a repository, no git hooks.
void _wire_folder(const Path& target);
// The promptless setup; always ends with status 0 (throws CommandExit{0}).
[[noreturn]] void _non_interactive_setup(const std::optional<Path>& repo_path, bool no_hooks = false);

// The other repositories this machine knows (`projects`) that are still set
// up here: the home directory's rows serve them too.
std::vector<Path> _other_set_up_workspaces(const Path& root);
// What leaves the home directory with `root`: the agents (canonical names)
// whose user-level rows and home MCP entries no other set-up repository
// uses (every agent's, for the last one), and those other repositories.
// `agents` is the repository's configured list, none when it has none.
struct HomeRemoval {
  std::vector<std::string> agents;
  std::vector<Path> users;
};
HomeRemoval _home_removal(const Path& root, const std::optional<std::vector<std::string>>& agents);
// The home files that hold the given agents' rows and entries, as they were
// when taken, so that a removal can name what it changed.
class HomeFiles {
 public:
  explicit HomeFiles(const std::vector<std::string>& agents);
  // Removes the (empty) lock sidecars beside these files, each while its
  // lock is held. Never throws.
  void remove_idle_sidecars() const noexcept;
  // The files whose bytes differ from when they were taken (gone included).
  std::vector<Path> changed() const;

 private:
  std::vector<std::pair<Path, std::optional<std::string>>> before_;
};
// A home file's path as the user reads it ("~/.gemini/settings.json").
std::string _home_text(const Path& file);
// Takes the repository's entry out of `projects` in the global configuration
// (written atomically); nothing when it has none.
void _forget_workspace(const Path& root);

// The subcommands.
void auth(const std::string& api_key);
void project_cmd(std::optional<long long> project_id, bool check_access);
void hooks_cmd();
void ensure(const std::string& agent, const std::string& dir_opt);
void mcp_cmd();
void remove(bool yes);
void doctor();
void _interactive_wizard(bool no_hooks);

}  // namespace vorbix::commands::setup_cmd
