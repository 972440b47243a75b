// The entry in each agent's own MCP configuration, by the agent's canonical
// name: where the file is, which container holds the servers and what shape
// the agent expects; and the JSON writer and remover that keep the rest.
#include <array>
#include <system_error>

#include "vorbix/agents/registry.hpp"
#include "vorbix/commands/mcp.hpp"
#include "vorbix/commands/mcp/internal.hpp"
#include "vorbix/platform/fs.hpp"

namespace vorbix::commands::mcp {

namespace installer = vorbix::hooks::installer;
namespace stdfs = std::filesystem;

namespace {

// The layouts entry_for can build. A new value needs a case there, or its entry stays an empty
// object.
enum class Shape { plain, cursor, opencode, zed };

// One row per agent whose configuration is JSON. home selects the base directory for file, and
// container is the top-level key whose object maps server names to entries.
struct AgentFile {
  const char* agent;  // canonical name
  const char* file;   // under the repository, or the home directory
  bool home;
  const char* container;
  Shape shape;
};

// Claude Code (.mcp.json) and Codex CLI (TOML) have writers of their own.
constexpr std::array<AgentFile, 6> kJsonAgents = {{
    {"cursor", ".cursor/mcp.json", false, "mcpServers", Shape::cursor},
    {"gemini-cli", ".gemini/settings.json", false, "mcpServers", Shape::plain},
    {"windsurf", ".codeium/windsurf/mcp_config.json", true, "mcpServers", Shape::plain},
    {"opencode", "opencode.json", false, "mcp", Shape::opencode},
    {"zed", ".config/zed/settings.json", true, "context_servers", Shape::zed},
    {"devin", ".devin/mcp_config.json", false, "mcpServers", Shape::plain},
}};

// The comparison is exact, so callers must normalise the name first. The result points into the
// constant table and stays valid for the whole run.
const AgentFile* json_agent(const std::string& canonical) {
  for (const auto& a : kJsonAgents) {
    if (canonical == a.agent) return &a;
  }
  return nullptr;
}

Json entry_for(Shape shape, const LaunchPair& launch) {
  Json entry = Json::object();
  switch (shape) {
    case Shape::cursor:
      entry["type"] = "stdio";
      // The cursor entry is the plain one plus a type, so it continues into the next case.
      [[fallthrough]];
    case Shape::plain:
      entry["command"] = launch.command;
      entry["args"] = launch.args;
      break;
    case Shape::opencode: {
      // This shape has no separate args: the program and its arguments share one array, so command
      // "x" with args "a" and "b" becomes ["x", "a", "b"].
      Json command = Json::array({launch.command});
      for (const auto& a : launch.args) command.push_back(a);
      entry["type"] = "local";
      entry["command"] = std::move(command);
      entry["enabled"] = true;
      break;
    }
    case Shape::zed:
      entry["command"] = launch.command;
      entry["args"] = launch.args;
      entry["env"] = Json::object();
      break;
  }
  return entry;
}

Path file_of(const AgentFile& a, const Path& repo_root, const Path& home) { return (a.home ? home : repo_root) / a.file; }

}  // namespace

// The callback edits the parsed document in place, and returning early leaves it as it was. The
// result is true only when the transaction reports a write, so false covers an entry that was
// already right as well as a file that could not be used.
bool _install_mcp_json(const Path& config_path, std::string_view key, const Json& entry) {
  const auto outcome = installer::_config_transaction(
      config_path,
      [&](Json* document) {
        if (!document) return;
        const std::string container(key);
        // A container that exists but is not an object, explicit null included, belongs to the
        // user and is not overwritten.
        if (document->contains(container) && !(*document)[container].is_object()) return;
        Json& servers = (*document)[container];
        // Null here means that operator[] has just created the container, since an existing null
        // was turned away above.
        if (servers.is_null()) servers = Json::object();
        // An equal entry ends the edit here, so installing twice makes no second change. A
        // different one is replaced whole, while the other servers are kept.
        if (servers.contains("vorbix") && detail::same_value(servers["vorbix"], entry)) return;
        servers["vorbix"] = entry;
      },
      detail::file_options());
  return outcome == installer::TransactionOutcome::written;
}

void _remove_mcp_json_entry(const Path& config_path, std::string_view key) {
  std::error_code ec;
  // Without a file there is nothing to remove, so no transaction is started.
  if (!stdfs::exists(config_path, ec)) return;
  installer::_config_transaction(
      config_path,
      [&](Json* document) {
        if (!document) return;
        const std::string container(key);
        if (!document->contains(container)) return;
        Json& servers = (*document)[container];
        if (!servers.is_object() || !servers.contains("vorbix")) return;
        // The removal is tried on a copy, because what is left decides whether the document is
        // replaced or the file deleted.
        Json rest = *document;
        rest[container].erase("vorbix");
        // A container emptied by the removal goes too. If the file held only our entry, rest ends
        // up empty and the file is deleted; with one other top-level key, the document is
        // rewritten with just that key.
        if (rest[container].empty()) rest.erase(container);
        if (rest.empty()) {
          // Nothing of anyone's is left: the file goes, its directory stays.
          try {
            platform::fs::remove_no_follow(config_path);
          } catch (const std::exception&) {
          }
          return;
        }
        *document = std::move(rest);
      },
      detail::file_options());
}

// Gives the place where the file would be, without checking that it exists. Codex CLI yields
// nullopt like an unknown agent, because its configuration is not JSON.
std::optional<Path> _agent_mcp_json_file(std::string_view agent, const Path& repo_root) {
  const std::string canonical = agents::registry::normalize_agent_name(agent);
  if (canonical == "claude-code") return repo_root / ".mcp.json";
  const AgentFile* a = json_agent(canonical);
  if (!a) return std::nullopt;
  return file_of(*a, repo_root, platform::fs::home_dir());
}

// Must accept the same names as the branches of install_mcp_for_agent, so a new agent with its own
// writer has to be added in both.
bool has_mcp_entry_for(std::string_view agent) {
  const std::string canonical = agents::registry::normalize_agent_name(agent);
  return canonical == "claude-code" || canonical == "codex-cli" || json_agent(canonical) != nullptr;
}

// Chooses the writer by canonical name and returns false for an agent without one. For agents
// whose file is under the home directory, repo_root does not affect the path, so installs from
// different repositories edit the same file.
bool install_mcp_for_agent(std::string_view agent, const Path& repo_root) {
  const std::string canonical = agents::registry::normalize_agent_name(agent);
  const LaunchPair launch = _vorbix_mcp_command();
  const Path home = platform::fs::home_dir();
  if (canonical == "claude-code") return install_vorbix_entry(repo_root);
  if (canonical == "codex-cli") {
    return _install_mcp_codex_toml(repo_root / ".codex" / "config.toml", launch.command, launch.args);
  }
  const AgentFile* a = json_agent(canonical);
  if (!a) return false;
  return _install_mcp_json(file_of(*a, repo_root, home), a->container, entry_for(a->shape, launch));
}

// No list means nothing to do. Each agent is tried on its own: an exception from one is dropped
// and the next still gets its turn, and callers learn nothing about single results.
void install_mcp_for_agents(const Path& repo_root, const std::optional<std::vector<std::string>>& agents) {
  if (!agents) return;
  for (const auto& name : *agents) {
    try {
      install_mcp_for_agent(name, repo_root);
    } catch (const std::exception&) {
    }
  }
}

// Follows the same branches as install_mcp_for_agent, so that an entry is looked for exactly where
// it was written. An unknown agent is ignored.
void remove_mcp_for_agent(std::string_view agent, const Path& repo_root) {
  const std::string canonical = agents::registry::normalize_agent_name(agent);
  const Path home = platform::fs::home_dir();
  if (canonical == "claude-code") return remove_vorbix_entry(repo_root);
  if (canonical == "codex-cli") return _remove_mcp_codex_toml(repo_root / ".codex" / "config.toml");
  if (const AgentFile* a = json_agent(canonical)) _remove_mcp_json_entry(file_of(*a, repo_root, home), a->container);
}

// As with installing, a failure for one agent does not keep the others from being removed.
void remove_mcp_for_agents(const Path& repo_root, const std::optional<std::vector<std::string>>& agents) {
  if (!agents) return;
  for (const auto& name : *agents) {
    try {
      remove_mcp_for_agent(name, repo_root);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace vorbix::commands::mcp
