/*
 * Starts the MCP server over stdio or registers it in the repository's .mcp.json, and hangs both
 * actions on the root command as the `mcp` group. Installing collects the repository root, the
 * local project id and the resolved API key and address, then passes them to a shared installer
 * whose boolean answer picks the message.
 */
#include "vorbix/commands/mcp/mcp_cmd.hpp"

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/mcp.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/mcp_server/server.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::mcp_cmd {

namespace shared = vorbix::shared_services::shared;

void serve() { mcp_server::server::run("stdio"); }

void install() {
  const auto repo_root = shared::get_repo_root();
  const Json config = shared::load_local_config(repo_root);
  // An empty config gives a null project id, so the install still goes ahead without one.
  const Json project_id = config.empty() ? Json() : platform::json::member(config, "project_id");
  const auto [api_key, api_url] = shared::resolve_api_context(repo_root);
  // False is reported as a warning and not thrown, so a repeated install ends normally.
  if (mcp::install_vorbix_entry(repo_root, project_id, api_url, api_key)) {
    display::output::success("vorbix MCP server installed in .mcp.json");
  } else {
    display::output::warning("vorbix MCP server already configured in .mcp.json");
  }
}

}  // namespace vorbix::commands::mcp_cmd

namespace vorbix::cli {

void attach_mcp_cmd(CLI::App& root) {
  CLI::App* group = add_group(root, "mcp", "MCP server commands.");
  add_command(*group, "serve",
              "Start the vorbix MCP server (stdio transport).\n\n"
              "Used by AI agent hosts (Claude Code, Cursor, etc.) via .mcp.json:\n"
              "    {\"command\": \"vorbix\", \"args\": [\"mcp\", \"serve\"]}",
              commands::mcp_cmd::serve);
  add_command(*group, "install",
              "Install vorbix MCP server entry in .mcp.json.\n\n"
              "Equivalent to 'vorbix setup mcp'. Kept for backward compatibility.",
              commands::mcp_cmd::install);
}

}  // namespace vorbix::cli
