// What leaves the home directory when a repository stops being set up here:
// the rows and MCP entries of the agents no other set-up repository on this
// machine uses, with their lock sidecars; and the machine's note of the
// repository under `projects`.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <system_error>

#include "vorbix/agents/catalogue.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/commands/setup_cmd.hpp"
#include "vorbix/commands/workspace.hpp"
#include "vorbix/config/settings.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/services/mcp_entries.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/utils/filelock.hpp"

namespace vorbix::commands::setup_cmd {

namespace stdfs = std::filesystem;
namespace installer = hooks::installer;
namespace shared = shared_services::shared;
using platform::json::member;

namespace {

Path canonical_or_given(const Path& path) {
  std::error_code ec;
  const Path canonical = stdfs::weakly_canonical(stdfs::absolute(path, ec), ec);
  return ec ? path : canonical;
}

// The agents a set-up repository's configuration lists, by their canonical
// names; none when it lists none (it then uses whichever agent is found).
std::vector<std::string> listed_agents(const Path& folder) {
  std::vector<std::string> names;
  const Json config = shared::load_local_config(folder);
  for (const Json& name : member(config, "agents")) {
    if (name.is_string()) names.push_back(agents::registry::normalize_agent_name(name.get<std::string>()));
  }
  return names;
}

// Every file under the home directory that holds the agent's user-level rows
// or its MCP entry.
std::vector<Path> home_files_of(const std::string& agent) {
  std::vector<Path> files;
  for (const Json& row : installer::user_level_rows(agent)) {
    const Json& type = member(row, "type");
    if (!type.is_string()) continue;
    if (const auto file = installer::user_hook_file_for(std::nullopt, type.get<std::string>())) {
      for (Path& each : installer::row_files_for(*file, type.get<std::string>())) files.push_back(std::move(each));
    }
  }
  if (auto file = services::mcp_entries::home_mcp_file(agent)) files.push_back(std::move(*file));
  return files;
}

std::optional<std::string> bytes_of(const Path& file) {
  if (!platform::fs::exists_no_follow(file)) return std::nullopt;
  return platform::fs::read_text_lossy(file).value_or(std::string());
}

}  // namespace

std::vector<Path> _other_set_up_workspaces(const Path& root) {
  std::vector<Path> found;
  const Path self = canonical_or_given(root);
  for (const Json& record : workspace::_union(config::settings::load_config())) {
    const Json& path = member(record, "path");
    if (!path.is_string()) continue;
    const Path folder = canonical_or_given(path.get<std::string>());
    std::error_code ec;
    if (folder == self || !stdfs::is_directory(folder, ec)) continue;
    if (shared::local_config_exists(folder)) found.push_back(folder);
  }
  return found;
}

HomeRemoval _home_removal(const Path& root, const std::optional<std::vector<std::string>>& agents) {
  HomeRemoval removal;
  removal.users = _other_set_up_workspaces(root);
  std::vector<std::string> mine;
  if (removal.users.empty()) {
    // The last set-up repository takes every row and entry along, whichever
    // repository's agent once put it there.
    for (const auto& agent : agents::catalogue::AGENTS) mine.emplace_back(agent.name);
  } else if (agents) {
    for (const auto& name : *agents) mine.push_back(agents::registry::normalize_agent_name(name));
  }
  std::set<std::string> used;
  for (const Path& other : removal.users) {
    const auto listed = listed_agents(other);
    // A repository that lists none may use any: everything stays for it.
    if (listed.empty()) return removal;
    used.insert(listed.begin(), listed.end());
  }
  std::set<std::string> taken;
  for (const auto& name : mine) {
    if (!used.count(name) && taken.insert(name).second) removal.agents.push_back(name);
  }
  return removal;
}

HomeFiles::HomeFiles(const std::vector<std::string>& agents) {
  std::set<Path> seen;
  for (const auto& agent : agents) {
    for (const Path& file : home_files_of(agent)) {
      if (seen.insert(file).second) before_.emplace_back(file, bytes_of(file));
    }
  }
}

void HomeFiles::remove_idle_sidecars() const noexcept {
  for (const auto& [file, bytes] : before_) {
    try {
      const Path sidecar = utils::filelock::lock_path(file);
      std::error_code ec;
      // vorbix's sidecars are empty: a file with content is someone else's.
      if (platform::fs::is_symlink(sidecar) || !stdfs::is_regular_file(sidecar, ec) ||
          stdfs::file_size(sidecar, ec) != 0 || ec)
        continue;
      utils::filelock::Locked held(file, 1.0);
      held.remove_sidecar();
    } catch (const std::exception&) {
      // An empty sidecar left behind guards nothing and harms nothing.
    }
  }
}

std::vector<Path> HomeFiles::changed() const {
  std::vector<Path> files;
  for (const auto& [file, bytes] : before_) {
    if (bytes_of(file) != bytes) files.push_back(file);
  }
  return files;
}

std::string _home_text(const Path& file) {
  const Path home = platform::fs::home_dir();
  const Path rel = file.lexically_relative(home);
  if (rel.empty() || *rel.begin() == "..") return file.string();
  return "~/" + rel.generic_string();
}

void _forget_workspace(const Path& root) {
  Json config = config::settings::load_config();
  auto projects = config.find("projects");
  if (projects == config.end() || !projects->is_object()) return;
  const Path self = canonical_or_given(root);
  std::vector<std::string> gone;
  for (auto it = projects->begin(); it != projects->end(); ++it) {
    if (it.key() == root.string() || canonical_or_given(it.key()) == self) gone.push_back(it.key());
  }
  if (gone.empty()) return;
  for (const auto& key : gone) projects->erase(key);
  config::settings::save_config(config);
}

}  // namespace vorbix::commands::setup_cmd
