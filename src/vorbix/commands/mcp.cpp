/*
 * Looks for .mcp.json directly under the given root, or the current directory without one, and
 * reports a failed existence check as not found.
 */
#include "vorbix/commands/mcp.hpp"

#include <system_error>

namespace vorbix::commands::mcp {

std::optional<std::filesystem::path> find_mcp_config(const std::optional<std::filesystem::path>& repo_root) {
  const std::filesystem::path root = repo_root ? *repo_root : std::filesystem::current_path();
  const std::filesystem::path candidate = root / ".mcp.json";
  std::error_code ec;
  if (std::filesystem::exists(candidate, ec)) return candidate;
  return std::nullopt;
}

}  // namespace vorbix::commands::mcp
