#pragma once
// Shared by the parts of the context makeup: the tolerant file readers.
#include <filesystem>
#include <optional>
#include <string>

#include "vorbix/platform/json.hpp"

namespace vorbix::agents::context_makeup::internal {

using Path = std::filesystem::path;

// The file's text decoded lossily as UTF-8 with CR LF and CR read as LF;
// none when it is not a regular file (links followed) or cannot be read.
std::optional<std::string> read_text(const Path& path);

// What the MCP step reads of ~/.claude.json.
struct ClaudeUserConfig {
  bool empty = true;              // the document is {}
  Json mcp_servers;               // top-level mcpServers, null when absent
  Json project_mcp_servers;       // projects[project_key].mcpServers, null when absent
};

// Reads only mcpServers and the one projects entry of a possibly large
// ~/.claude.json; none when the file is unreadable, not JSON (a byte-order
// mark included) or not an object.
std::optional<ClaudeUserConfig> read_claude_user_config(const Path& file, const std::string& project_key);

// The same members, found without checking the rest of the document, which
// is only scanned over: for a valid document the answer equals the one
// above; for an invalid one it may be a config where the above gives none.
// None when the file is unreadable or this reading fails for any reason.
std::optional<ClaudeUserConfig> read_claude_user_members(const Path& file, const std::string& project_key);

}  // namespace vorbix::agents::context_makeup::internal
