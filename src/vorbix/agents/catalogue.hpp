#pragma once
// The facts every floor needs about each coding agent, one row per agent:
// its names, where its instruction file, skills, MCP entry and hook rows
// live, what its hook answers look like and how its commits are gated.
// Adding an agent is one row here and, when vorbix reads its store, one
// adapter folder; the tables of the floors above are read from these rows.
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace vorbix::agents::catalogue {

enum class SkillFormat { none, skill_md };

// The shape of the `vorbix` server entry in the agent's MCP file.
enum class McpShape {
  none,
  repo_json,  // the repository's .mcp.json, written by the repository-entry writer
  toml,       // a [mcp_servers.vorbix] table
  plain,      // {"command", "args"}
  cursor,     // {"type": "stdio", "command", "args"}
  opencode,   // {"type": "local", "command": [program, args...], "enabled": true}
  zed,        // {"command", "args", "env": {}}
};

// Where a relative MCP file path is rooted.
enum class McpRoot { repository, home };

// The JSON a hook answer with context takes for the agent.
enum class HookAnswer {
  none,                  // the agent reads no context from a hook answer
  hook_specific_output,  // {"hookSpecificOutput": {"hookEventName", "additionalContext"}}
  additional_context,    // {"additional_context"}
};

// How rows sit in the agent's hook file.
enum class HookFileShape {
  none,
  nested,     // {"hooks": {event: [{"matcher", "hooks": [row...]}]}}
  flat,       // {"version": 1, "hooks": {event: [row...]}}
  commented,  // nested, in a file the agent lets carry comments; the rows of one
              // that does go to the event map beside it, so comments survive
};

// Which hook stops an unattested commit.
enum class Gate {
  git_hooks,  // git's own pre-commit hook
  own_rows,   // the agent's own before-tool row (`vorbix check --from-hook`)
};

struct Agent {
  std::string_view name;                    // canonical, as adapters and records name it
  std::array<std::string_view, 4> aliases;  // spellings (any case, trimmed) read as `name`
  std::string_view label;                   // what setup shows; empty: shown by its guidance name
  std::string_view guidance_name;           // its key among the instruction files
  std::string_view instruction_file;        // under the workspace root; empty: none
  std::string_view skills_dir;              // under the repository; empty: none
  SkillFormat skills_format = SkillFormat::none;
  McpShape mcp_shape = McpShape::none;
  std::string_view mcp_file;  // relative to mcp_root
  McpRoot mcp_root = McpRoot::repository;
  std::string_view mcp_container;  // the member holding the servers
  std::string_view mcp_schema;     // the "$schema" the agent adds to that file; empty: none
  std::string_view hook_type;      // the `type` of its hook rows; empty: no rows
  HookFileShape hook_shape = HookFileShape::none;
  std::string_view hook_dir;       // the rows' file, under a repository or home root
  std::string_view hook_file;
  std::string_view user_hook_dir;  // the user-level rows' folder under home, where not hook_dir
  std::string_view home_variable;  // names the agent's own folder for user-level rows, when set
  int hook_rank = -1;  // the order in which hook files are walked (their lines follow it)
  HookAnswer hook_answer = HookAnswer::none;
  bool hook_can_ask = true;        // whether its before-tool answer may ask the user (else the ask is advice)
  std::string_view shell_tool;     // the tool name its shell calls carry in payloads
  std::string_view gate_event;     // the event of its before-shell row that gates
  std::string_view capture_event;  // the event of its after-shell row that captures
  Gate gate = Gate::git_hooks;
  bool adapter = false;  // whether an adapter reads its sessions
};

// Every agent, in the order every walk over agents uses: the instruction
// files in this order, then the agents without one.
inline constexpr std::array<Agent, 10> AGENTS = {{
    {.name = "claude-code",
     .aliases = {"claude", "claude-code", "claudecode", "claude_code"},
     .label = "Claude Code",
     .guidance_name = "claude-code",
     .instruction_file = "CLAUDE.md",
     .skills_dir = ".claude/skills",
     .skills_format = SkillFormat::skill_md,
     .mcp_shape = McpShape::repo_json,
     .mcp_file = ".mcp.json",
     .mcp_container = "mcpServers",
     .hook_type = "claude-code-hook",
     .hook_shape = HookFileShape::nested,
     .hook_dir = ".claude",
     .hook_file = "settings.json",
     .home_variable = "CLAUDE_CONFIG_DIR",
     .hook_rank = 0,
     .hook_answer = HookAnswer::hook_specific_output,
     .shell_tool = "Bash",
     .capture_event = "PostToolUse",
     .adapter = true},
    {.name = "gemini-cli",
     .aliases = {"gemini", "gemini-cli", "geminicli", "gemini_cli"},
     .label = "Gemini CLI",
     .guidance_name = "gemini-cli",
     .instruction_file = "GEMINI.md",
     .skills_dir = ".gemini/skills",
     .skills_format = SkillFormat::skill_md,
     .mcp_shape = McpShape::plain,
     .mcp_file = ".gemini/settings.json",
     .mcp_container = "mcpServers",
     .hook_type = "gemini-hook",
     .hook_shape = HookFileShape::nested,
     .hook_dir = ".gemini",
     .hook_file = "settings.json",
     .hook_rank = 2,
     .hook_answer = HookAnswer::hook_specific_output,
     .shell_tool = "run_shell_command",
     .gate_event = "BeforeTool",
     .capture_event = "AfterTool",
     .gate = Gate::own_rows,
     .adapter = true},
    {.name = "cursor",
     .label = "Cursor",
     .guidance_name = "cursor",
     .instruction_file = ".cursor/rules/vorbix.mdc",
     .skills_dir = ".cursor/skills",
     .skills_format = SkillFormat::skill_md,
     .mcp_shape = McpShape::cursor,
     .mcp_file = ".cursor/mcp.json",
     .mcp_container = "mcpServers",
     .hook_type = "cursor-hook",
     .hook_shape = HookFileShape::flat,
     .hook_dir = ".cursor",
     .hook_file = "hooks.json",
     .hook_rank = 3,
     .hook_answer = HookAnswer::additional_context,
     .adapter = true},
    {.name = "codex-cli",
     .aliases = {"codex", "codex-cli", "codexcli", "codex_cli"},
     .label = "Codex/OpenAI",
     .guidance_name = "codex",
     .instruction_file = "AGENTS.md",
     .skills_dir = ".agents/skills",
     .skills_format = SkillFormat::skill_md,
     .mcp_shape = McpShape::toml,
     .mcp_file = ".codex/config.toml",
     .mcp_container = "mcp_servers",
     .hook_type = "codex-hook",
     .hook_shape = HookFileShape::nested,
     .hook_dir = ".codex",
     .hook_file = "hooks.json",
     .home_variable = "CODEX_HOME",
     .hook_rank = 1,
     .hook_answer = HookAnswer::hook_specific_output,
     .hook_can_ask = false,
     .adapter = true},
    {.name = "opencode",
     .aliases = {"opencode"},
     .label = "OpenCode",
     .guidance_name = "opencode",
     .instruction_file = "AGENTS.md",
     .skills_dir = ".opencode/skills",
     .skills_format = SkillFormat::skill_md,
     .mcp_shape = McpShape::opencode,
     .mcp_file = "opencode.json",
     .mcp_container = "mcp",
     .mcp_schema = "https://opencode.ai/config.json",
     .adapter = true},
    {.name = "windsurf",
     .label = "Windsurf",
     .guidance_name = "windsurf",
     .instruction_file = "AGENTS.md",
     .skills_dir = ".windsurf/skills",
     .skills_format = SkillFormat::skill_md,
     .mcp_shape = McpShape::plain,
     .mcp_file = ".codeium/windsurf/mcp_config.json",
     .mcp_root = McpRoot::home,
     .mcp_container = "mcpServers"},
    {.name = "copilot",
     .label = "GitHub Copilot",
     .guidance_name = "copilot",
     .instruction_file = ".github/copilot-instructions.md"},
    {.name = "devin",
     .aliases = {"devin"},
     .guidance_name = "devin",
     .instruction_file = "AGENTS.md",
     .skills_dir = ".agents/skills",
     .skills_format = SkillFormat::skill_md,
     .mcp_shape = McpShape::plain,
     .mcp_file = ".devin/mcp_config.json",
     .mcp_container = "mcpServers",
     .hook_type = "devin-hook",
     .hook_shape = HookFileShape::commented,
     .hook_dir = ".devin",
     .hook_file = "config.json",
     .user_hook_dir = ".config/devin",
     .hook_rank = 4,
     .hook_answer = HookAnswer::hook_specific_output,  // Devin reads Claude-shaped answers
     .hook_can_ask = false,
     .adapter = true},
    {.name = "aider", .guidance_name = "aider", .adapter = true},
    {.name = "zed",
     .guidance_name = "zed",
     .mcp_shape = McpShape::zed,
     .mcp_file = ".config/zed/settings.json",
     .mcp_root = McpRoot::home,
     .mcp_container = "context_servers"},
}};

// The row whose canonical name is `name` exactly; null for any other text.
constexpr const Agent* by_name(std::string_view name) {
  for (const Agent& agent : AGENTS)
    if (agent.name == name) return &agent;
  return nullptr;
}

// The row whose guidance name is `name` exactly ("codex" is Codex CLI).
constexpr const Agent* by_guidance_name(std::string_view name) {
  for (const Agent& agent : AGENTS)
    if (agent.guidance_name == name) return &agent;
  return nullptr;
}

// The row whose hook rows carry `type` exactly; null for any other text.
constexpr const Agent* by_hook_type(std::string_view type) {
  if (type.empty()) return nullptr;
  for (const Agent& agent : AGENTS)
    if (agent.hook_type == type) return &agent;
  return nullptr;
}

// The shape of the file rows of `type` live in; none for a type no row has.
constexpr HookFileShape hook_file_shape(std::string_view type) {
  const Agent* agent = by_hook_type(type);
  return agent ? agent->hook_shape : HookFileShape::none;
}

// The row one of whose aliases is `key` exactly (a lower-cased, trimmed text).
constexpr const Agent* by_alias(std::string_view key) {
  for (const Agent& agent : AGENTS)
    for (std::string_view alias : agent.aliases)
      if (!alias.empty() && alias == key) return &agent;
  return nullptr;
}

// The row of a name as a user or a record gives it: an alias in any case and
// with blanks around, else the canonical name exactly; null for a name no row
// knows. Never throws.
const Agent* find(std::string_view name) noexcept;

namespace detail {

constexpr std::size_t count_instruction_files() {
  std::size_t n = 0;
  for (const Agent& agent : AGENTS) n += !agent.instruction_file.empty();
  return n;
}

constexpr std::size_t count_hook_types() {
  std::size_t n = 0;
  for (const Agent& agent : AGENTS) n += !agent.hook_type.empty();
  return n;
}

}  // namespace detail

// (guidance name, instruction file) of every agent that has one, in row order.
constexpr std::array<std::pair<std::string_view, std::string_view>, detail::count_instruction_files()>
instruction_files() {
  std::array<std::pair<std::string_view, std::string_view>, detail::count_instruction_files()> out{};
  std::size_t n = 0;
  for (const Agent& agent : AGENTS)
    if (!agent.instruction_file.empty()) out[n++] = {agent.guidance_name, agent.instruction_file};
  return out;
}

// The agents with hook rows, in hook_rank order (ranks run 0, 1, 2 ... without
// a gap).
constexpr std::array<const Agent*, detail::count_hook_types()> hook_agents() {
  std::array<const Agent*, detail::count_hook_types()> out{};
  std::size_t n = 0;
  for (int rank = 0; n < out.size(); ++rank)
    for (const Agent& agent : AGENTS)
      if (!agent.hook_type.empty() && agent.hook_rank == rank) out[n++] = &agent;
  return out;
}

static_assert(
    [] {
      for (const Agent& agent : AGENTS)
        if (agent.hook_type.empty() != (agent.hook_shape == HookFileShape::none)) return false;
      return true;
    }(),
    "an agent has hook rows exactly when it names their file's shape");

}  // namespace vorbix::agents::catalogue
