#pragma once
// Where a repository's MCP configuration lies.
#include <filesystem>
#include <optional>

namespace vorbix::commands::mcp {

// `<repo_root>/.mcp.json` (the current directory when none) when something
// exists at that path, else none. Creates and reads nothing.
std::optional<std::filesystem::path> find_mcp_config(
    const std::optional<std::filesystem::path>& repo_root = std::nullopt);

}  // namespace vorbix::commands::mcp
