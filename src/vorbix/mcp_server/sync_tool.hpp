#pragma once
// The server's sync tool: the whole sync of the repository the server runs
// in, linking it to its project first when it is not yet linked.
#include <filesystem>
#include <string>

#include "vorbix/mcp_server/server.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::mcp_server::sync_tool {

inline constexpr const char* TOOL_NAME = "sync";
// The answer's `platform_skills`: the package is in place, or its install
// (which can outlast any MCP client's wait) is left to the next `vorbix sync`.
inline constexpr const char* PLATFORM_SKILLS_INSTALLED = "installed";
inline constexpr const char* PLATFORM_SKILLS_DEFERRED = "left to the next `vorbix sync`";

// Name, description and input schema (an optional integer `team_id`).
server::ToolInfo tool_info();

// Resolves the project when the repository is unlinked (with `team_id`, else
// the saved team), then runs the full sync without the platform-skill
// install. The text is one compact JSON object {"project_id",
// "attestations_uploaded", "cache_refreshed", "platform_skills"}. A
// refused resolution throws ToolError with the service's reason and what to
// do next; an API URL the key may not go to throws the policy's reason.
// Either comes after the offline steps.
std::string call(const std::filesystem::path& repo_root, const Json& arguments);

}  // namespace vorbix::mcp_server::sync_tool
