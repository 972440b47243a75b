#pragma once
// The `mcp` command group: `serve` starts the MCP server that every agent's
// entry launches; `install` writes the repository's .mcp.json entry. The
// group is attached by cli/root/commands.cpp (attach_mcp_cmd).
namespace vorbix::commands::mcp_cmd {

// Serves MCP on standard input and output until the host closes it.
void serve();
// Writes the .mcp.json entry and says whether it was new.
void install();

}  // namespace vorbix::commands::mcp_cmd
