#pragma once
// The server's rules tool: the rules that apply in this repository, the
// synced project rules and the user's personal rules, read offline.
#include <filesystem>
#include <optional>

#include "vorbix/mcp_server/server.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::mcp_server::rules_tool {

inline constexpr const char* TOOL_NAME = "get_project_rules";

// Name, description and input schema (no arguments).
server::ToolInfo tool_info();

// {"rules": [...]}: the public records of the cached rules of `repo_root`
// (none outside a repository or without a readable cache) and of the personal
// rules, a cached rule hiding a personal one of the same type and name.
Json call(const std::optional<std::filesystem::path>& repo_root);

}  // namespace vorbix::mcp_server::rules_tool
