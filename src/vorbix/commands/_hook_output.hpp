#pragma once
// The one JSON object a hook-facing command prints to hand advisory text to
// the agent that ran the hook, in that agent's native shape.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

namespace vorbix {
using Json = nlohmann::ordered_json;
}

namespace vorbix::commands::_hook_output {

// The agent's context-injection object for `event` and `text`, or none for an
// agent without a known shape (the caller then prints nothing). The name is
// compared trimmed and lower-cased and the shape is its catalogue row's:
// "cursor" gets {"additional_context"}; "claude-code", "codex-cli",
// "gemini-cli" and "devin" get
// {"hookSpecificOutput": {"hookEventName", "additionalContext"}}. A gate row
// (`gate`) only injects its rules: no permission decision is ever given on
// the user's behalf, which would approve the tool call it answers. Pure.
std::optional<Json> render_hook_context(std::string_view agent, std::string_view event, std::string_view text,
                                        bool gate = false);

}  // namespace vorbix::commands::_hook_output
