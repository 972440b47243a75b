#pragma once
// Guardrail setup: everything a repository needs for attestation-gated
// commits, laid down in one call that prints its own progress lines.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorbix::services::guardrails {

using Path = std::filesystem::path;

// The state directories, the example attestation, both hook scripts, the
// .gitignore entries, the agent choice (saved and seeded), the retired Entire
// leftovers removed and, with `hooks`, the git blocks, the chosen agents'
// hook rows and MCP entries and the Codex trust note. `yes` takes the agents
// detected (in the repository, else on the machine, else all) without
// asking. Failures other than MCP registration reach the caller. The
// agents whose hook rows or MCP entry were skipped (a file of theirs could
// not be read), each already named in a warning line.
std::vector<std::string> install_guardrails(const Path& repo_root, bool hooks = true, bool yes = false);
// "<what> for 6 of 8 agents (skipped: devin, gemini-cli)".
std::string done_for(std::string_view what, const std::vector<std::string>& agents,
                     const std::vector<std::string>& skipped);

namespace detail {

// The agent choice: listed and asked for on stdin unless `yes`; a usable
// choice is saved as the local configuration's `agents` and seeded. The
// chosen ids in the order typed; empty for "none" or no usable number.
std::vector<std::string> _select_agents(const Path& repo_root, bool yes);

}  // namespace detail

}  // namespace vorbix::services::guardrails
