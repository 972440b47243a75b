#pragma once
// Itemises what sits in a Claude Code session's cached static prefix:
// instruction files, skill menu, the product's tool schemas and the rest.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::mcp_server::server {
struct ToolInfo;
}

namespace vorbix::agents::context_makeup {

inline constexpr std::int64_t _CHARS_PER_TOKEN = 4;

// `chars` / 4, rounded down.
std::int64_t estimate_tokens_from_chars(std::int64_t chars);

struct MakeupArgs {
  std::filesystem::path cwd;                       // the session's directory (the repository root)
  std::optional<std::int64_t> first_stable_tokens;  // the prefix size the agent's store reports
  std::optional<std::string> agent;                 // the adapter's name
  // Claude Code's configuration directory (CLAUDE.md, skills/) and user
  // file (.claude.json) for the session; none: ~/.claude and ~/.claude.json.
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::filesystem::path> user_config_file;
};

// {"rows": [...]} with rows of kind instructions, skills, mcp, base in that
// order, or none for any agent but "claude-code", for a missing or zero
// prefix size, or when no row could be built. Reads local files only; the
// one file it writes is the tool-schema cache. Never throws.
std::optional<Json> context_makeup(const MakeupArgs& args) noexcept;

namespace detail {

// Replaces the product MCP server's tool listing; nullopt restores it.
using ToolLister = std::function<std::vector<mcp_server::server::ToolInfo>()>;
void set_tool_lister_for_tests(std::optional<ToolLister> lister);

}  // namespace detail

}  // namespace vorbix::agents::context_makeup
