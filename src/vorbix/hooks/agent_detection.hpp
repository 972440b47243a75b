#pragma once
// Whether this process runs inside an AI coding agent, judged only by the
// environment variables the agents set (which agent is the registry's task).
#include <array>
#include <string_view>

namespace vorbix::hooks::agent_detection {

// Cursor's terminal sets CURSOR_TRACE_ID in a person's shells too, and the
// AIDER_* variables are a user's settings: neither is an agent's own.
inline constexpr std::array<std::string_view, 7> AGENT_ENV_VARS = {
    "CLAUDE_CODE",  "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CURSOR_SESSION_ID",
    "CURSOR_AGENT", "CODEX_ENV",  "GEMINI_CLI",
};

// True when any of AGENT_ENV_VARS is set to a non-empty value ("0" counts).
// Reads the environment only.
bool is_agent_environment() noexcept;

}  // namespace vorbix::hooks::agent_detection
