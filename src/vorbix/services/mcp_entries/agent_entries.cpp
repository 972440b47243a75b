// The entry in each agent's own MCP configuration, where its catalogue row
// puts it and in the shape the row names; and the JSON writer and remover
// that keep the rest of the file.
#include <system_error>

#include "vorbix/agents/catalogue.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/services/mcp_entries.hpp"
#include "vorbix/services/mcp_entries/internal.hpp"
#include "vorbix/platform/fs.hpp"

namespace vorbix::services::mcp_entries {

namespace catalogue = vorbix::agents::catalogue;
namespace installer = vorbix::hooks::installer;
namespace stdfs = std::filesystem;

namespace {

using catalogue::McpShape;

// The agent's row when vorbix keeps an MCP entry for it; the name is
// normalised first, as adapters are looked up.
const catalogue::Agent* mcp_agent(std::string_view agent) {
  // An unknown name and a row of shape none both come back as null, so callers need a single test
  // before they use the row.
  const catalogue::Agent* row = catalogue::by_name(agents::registry::normalize_agent_name(agent));
  return row && row->mcp_shape != McpShape::none ? row : nullptr;
}

// repo_json is left out although its file is JSON: it has its own installer, which judges old
// entries, and callers test for it separately.
bool is_json_shape(McpShape shape) {
  return shape == McpShape::plain || shape == McpShape::cursor || shape == McpShape::opencode || shape == McpShape::zed;
}

// For the launch `vorbix mcp serve`, plain gives command "vorbix" with args ["mcp", "serve"],
// while opencode puts all of it in one command array, ["vorbix", "mcp", "serve"].
Json entry_for(McpShape shape, const LaunchPair& launch) {
  Json entry = Json::object();
  switch (shape) {
    case McpShape::cursor:
      entry["type"] = "stdio";
      // The cursor entry is the plain one with a type member in front.
      [[fallthrough]];
    case McpShape::plain:
      entry["command"] = launch.command;
      entry["args"] = launch.args;
      break;
    case McpShape::opencode: {
      Json command = Json::array({launch.command});
      for (const auto& a : launch.args) command.push_back(a);
      entry["type"] = "local";
      entry["command"] = std::move(command);
      entry["enabled"] = true;
      break;
    }
    case McpShape::zed:
      entry["command"] = launch.command;
      entry["args"] = launch.args;
      entry["env"] = Json::object();
      break;
    // These shapes would get an empty object; install_mcp_for_agent branches off before it asks
    // for one.
    case McpShape::none:
    case McpShape::repo_json:
    case McpShape::toml:
      break;
  }
  return entry;
}

// The catalogue's mcp_file has to be a relative path, because joining an absolute one would
// discard the root.
Path file_of(const catalogue::Agent& a, const Path& repo_root, const Path& home) {
  return (a.mcp_root == catalogue::McpRoot::home ? home : repo_root) / a.mcp_file;
}

}  // namespace

// The callback edits the document in place and the transaction's outcome becomes the result. The
// schema step comes first and stands even when a later test returns early, so true can mean that
// "$schema" alone was added beside a current entry.
bool _install_mcp_json(const Path& config_path, std::string_view key, const Json& entry,
                       const std::optional<std::string>& schema) {
  const auto outcome = installer::_config_transaction(
      config_path,
      [&](Json* document) {
        if (!document) return;
        // The member the agent adds to its own file when it is missing:
        // written with it, so that the agent finds nothing to change.
        if (schema && document->is_object() && !document->contains("$schema")) {
          // Json keeps members in insertion order, so putting one first takes a new object: the
          // schema goes in, then the old members follow in their own order.
          Json with = Json::object();
          with["$schema"] = *schema;
          for (auto& [name, value] : document->items()) with[name] = value;
          *document = std::move(with);
        }
        const std::string container(key);
        // A container that is present with another type, an explicit null included, is someone
        // else's data and stays as it is.
        if (document->contains(container) && !(*document)[container].is_object()) return;
        Json& servers = (*document)[container];
        // Indexing a missing container has just inserted a null, which becomes an object here; a
        // null from the file was turned away above.
        if (servers.is_null()) servers = Json::object();
        // Member order does not count, so an entry that the agent saved with args before command
        // is still current and causes no rewrite.
        if (servers.contains("vorbix") && detail::same_value(servers["vorbix"], entry)) return;
        servers["vorbix"] = entry;
      },
      detail::file_options());
  return outcome == installer::TransactionOutcome::written;
}

void _remove_mcp_json_entry(const Path& config_path, std::string_view key) {
  std::error_code ec;
  // A missing file, or one whose status cannot be read, ends the removal before any transaction
  // starts.
  if (!stdfs::exists(config_path, ec)) return;
  installer::_config_transaction(
      config_path,
      [&](Json* document) {
        if (!document) return;
        const std::string container(key);
        if (!document->contains(container)) return;
        Json& servers = (*document)[container];
        if (!servers.is_object() || !servers.contains("vorbix")) return;
        // The removal is tried on a copy, so that the document stays as loaded until it is clear
        // whether the file is to be rewritten or deleted.
        Json rest = *document;
        rest[container].erase("vorbix");
        // A container emptied by the removal goes too. {"mcpServers": {"vorbix": {...}}} thus
        // shrinks to {} and the file is deleted, whereas a remaining "$schema" member keeps the
        // file.
        if (rest[container].empty()) rest.erase(container);
        if (rest.empty()) {
          // Nothing of anyone's is left: the file goes, its directory stays.
          try {
            platform::fs::remove_no_follow(config_path);
          } catch (const std::exception&) {
          }
          // The document is still unchanged here, so the transaction has nothing to write and does
          // not bring the deleted file back.
          return;
        }
        *document = std::move(rest);
      },
      detail::file_options());
}

std::optional<Path> _agent_mcp_json_file(std::string_view agent, const Path& repo_root) {
  const catalogue::Agent* a = mcp_agent(agent);
  if (!a || !(a->mcp_shape == McpShape::repo_json || is_json_shape(a->mcp_shape))) return std::nullopt;
  return file_of(*a, repo_root, platform::fs::home_dir());
}

bool has_mcp_entry_for(std::string_view agent) { return mcp_agent(agent) != nullptr; }

// Looks up the row once and lets its shape choose the writer: repo_json goes to
// install_vorbix_entry, toml to the Codex writer, and the other shapes to the JSON writer with the
// row's container name and schema.
bool install_mcp_for_agent(std::string_view agent, const Path& repo_root) {
  const catalogue::Agent* a = mcp_agent(agent);
  if (!a) return false;
  const LaunchPair launch = _vorbix_mcp_command();
  const Path home = platform::fs::home_dir();
  if (a->mcp_shape == McpShape::repo_json) return install_vorbix_entry(repo_root);
  if (a->mcp_shape == McpShape::toml)
    return _install_mcp_codex_toml(file_of(*a, repo_root, home), launch.command, launch.args);
  // An empty schema in the row becomes nullopt, which tells the writer to add no "$schema" member.
  const std::optional<std::string> schema =
      a->mcp_schema.empty() ? std::nullopt : std::optional<std::string>(std::string(a->mcp_schema));
  return _install_mcp_json(file_of(*a, repo_root, home), a->mcp_container, entry_for(a->mcp_shape, launch), schema);
}

// An absent list means that nothing is installed, not that every agent is meant.
void install_mcp_for_agents(const Path& repo_root, const std::optional<std::vector<std::string>>& agents) {
  if (!agents) return;
  for (const auto& name : *agents) {
    // The try stands inside the loop so that a failure costs one agent. The ValueError that
    // install_vorbix_entry throws for an unusable .mcp.json ends here as well.
    try {
      install_mcp_for_agent(name, repo_root);
    } catch (const std::exception&) {
    }
  }
}

std::optional<Path> home_mcp_file(std::string_view agent) {
  const catalogue::Agent* a = mcp_agent(agent);
  if (!a || a->mcp_root != catalogue::McpRoot::home) return std::nullopt;
  return platform::fs::home_dir() / a->mcp_file;
}

void remove_mcp_for_agent(std::string_view agent, const Path& repo_root, Where where) {
  const catalogue::Agent* a = mcp_agent(agent);
  if (!a) return;
  const bool at_home = a->mcp_root == catalogue::McpRoot::home;
  // A file under the home directory serves every repository, so a removal limited to the
  // repository must stop before it. With Where::both neither half of the test holds and the
  // removal goes on.
  if ((at_home && where == Where::repository) || (!at_home && where == Where::home)) return;
  const Path home = platform::fs::home_dir();
  if (a->mcp_shape == McpShape::repo_json) return remove_vorbix_entry(repo_root);
  if (a->mcp_shape == McpShape::toml) return _remove_mcp_codex_toml(file_of(*a, repo_root, home));
  _remove_mcp_json_entry(file_of(*a, repo_root, home), a->mcp_container);
}

void remove_mcp_for_agents(const Path& repo_root, const std::optional<std::vector<std::string>>& agents, Where where) {
  if (!agents) return;
  for (const auto& name : *agents) {
    try {
      remove_mcp_for_agent(name, repo_root, where);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace vorbix::services::mcp_entries
