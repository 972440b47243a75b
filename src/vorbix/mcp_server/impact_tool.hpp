#pragma once
// The server's change-impact tool: which architecture elements and rules of
// the cached map a set of files touches, for an agent about to change them.
#include <filesystem>

#include "vorbix/mcp_server/server.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::mcp_server::impact_tool {

inline constexpr const char* TOOL_NAME = "get_change_impact";

// Name, description and input schema (an optional `files` list of paths).
server::ToolInfo tool_info();

// The impact map of `arguments.files` (paths relative to the repository or
// absolute inside it), or of the uncommitted files when `files` is absent.
// Items that are not texts are ignored. Never throws for a missing or broken
// cache: that gives the empty impact.
Json call(const std::filesystem::path& repo_root, const Json& arguments);

}  // namespace vorbix::mcp_server::impact_tool
