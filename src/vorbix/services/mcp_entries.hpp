#pragma once
// The tool's MCP server entry, named "vorbix": in the repository's committed
// .mcp.json and in every other agent's own MCP configuration, written when
// missing or stale and taken out again; and where .mcp.json lies.
#include <nlohmann/json.hpp>  // the default argument needs the full type

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbix {
using Json = nlohmann::ordered_json;
}

namespace vorbix::services::mcp_entries {

using Path = std::filesystem::path;

// `command` and `args` of the entry every agent launches.
struct LaunchPair {
  std::string command;
  std::vector<std::string> args;
};

// The server is part of the binary, so the launch is always the bare
// `vorbix mcp serve`, by the program's plain name.
LaunchPair _vorbix_mcp_command();

// Entries that earlier forms of the tool wrote and that install replaces:
// the retired npx server package, the broken `uvx vorbix[mcp] mcp serve`,
// the zero-install `uvx --with vorbix[mcp] ...` (which would fetch and run
// unpinned code at every agent start), and an absolute path to the program.
bool _is_old_ts_server(const Json& entry);
bool _is_broken_uvx_entry(const Json& entry);
bool _is_zero_install_entry(const Json& entry);
bool _is_machine_specific_vorbix_entry(const Json& entry);

// Makes `<repo_root>/.mcp.json` hold the current `vorbix` entry under
// mcpServers, keeping every other member. True when the file was written;
// false when a sound entry was already there (nothing written). A file that
// cannot be read, is no JSON object, or whose mcpServers or non-empty
// vorbix member is no object is left untouched and throws ValueError naming
// the file; a failed write throws OSError. The project, URL and key are
// accepted for the callers' sake and never written.
bool install_vorbix_entry(const Path& repo_root, const Json& project_id = nullptr, const std::string& api_url = "",
                          const std::optional<std::string>& api_key = std::nullopt);

// `<repo_root>/.mcp.json` (the current directory when none) when something
// exists at that path, else none. Creates and reads nothing.
std::optional<Path> find_mcp_config(const std::optional<Path>& repo_root = std::nullopt);

// The entry in one agent's own MCP configuration (the name is normalised
// first: "codex" is codex-cli). True when a file was written; false when it
// was current, the agent has none (copilot, aider ...) or the file was left
// alone. Throws for a file that is not UTF-8.
bool install_mcp_for_agent(std::string_view agent, const Path& repo_root);
// Whether vorbix has an MCP entry to register for the agent at all.
bool has_mcp_entry_for(std::string_view agent);
// The JSON file that holds the agent's entry; none for Codex CLI (TOML)
// and for agents without one.
std::optional<Path> _agent_mcp_json_file(std::string_view agent, const Path& repo_root);
// Each agent in turn; one agent's failure never stops the next. Never throws.
void install_mcp_for_agents(const Path& repo_root, const std::optional<std::vector<std::string>>& agents);
// Which of the agents' MCP files a remover touches: those in the repository,
// those in the home directory (which every repository on the machine shares),
// or both.
enum class Where { repository, home, both };
// Takes the entry out again; other servers and settings stay.
void remove_mcp_for_agent(std::string_view agent, const Path& repo_root, Where where = Where::both);
void remove_mcp_for_agents(const Path& repo_root, const std::optional<std::vector<std::string>>& agents,
                           Where where = Where::both);
// The file under the home directory that holds the agent's entry; none when
// its entry lives in the repository or it has none.
std::optional<Path> home_mcp_file(std::string_view agent);
// The .mcp.json entry; the file goes when nothing else is left in it.
void remove_vorbix_entry(const Path& repo_root);

// The file writers and removers behind them. JSON files go through the
// agent-file transaction (sidecar lock, atomic on a link's target, old mode
// kept, no write when nothing changed), in the hook rows' layout.
// `schema`, when given, is the "$schema" member the agent itself puts first
// in its file, added where it is missing.
bool _install_mcp_json(const Path& config_path, std::string_view key, const Json& entry,
                       const std::optional<std::string>& schema = std::nullopt);
// Appends a [mcp_servers.vorbix] table under the sidecar lock, unless the
// server is already defined (or mcp_servers is an inline table, after which
// a table header would make the whole file unreadable).
bool _install_mcp_codex_toml(const Path& config_path, const std::string& command, const std::vector<std::string>& args);
void _remove_mcp_json_entry(const Path& config_path, std::string_view key);
// Drops the table and its sub-tables up to the next other table header;
// written atomically under the sidecar lock.
void _remove_mcp_codex_toml(const Path& config_path);

}  // namespace vorbix::services::mcp_entries
