#pragma once
// The one hook-output shape every agent's rows receive from the sync and
// attest commands: Claude Code's hookSpecificOutput with the event and the
// text, written as one JSON line.
#include <string>

#include "vorbix/platform/json.hpp"

namespace vorbix::commands {

// {"hookSpecificOutput": {"hookEventName": event, "additionalContext": text}}.
inline Json claude_hook_context(const std::string& event, const std::string& text) {
  Json inner = Json::object();
  inner["hookEventName"] = event;
  inner["additionalContext"] = text;
  Json payload = Json::object();
  payload["hookSpecificOutput"] = std::move(inner);
  return payload;
}

// The object as one hook JSON line: ", " and ": " separators, everything
// outside ASCII escaped, a final newline.
inline std::string hook_json_line(const Json& payload) { return platform::json::dumps(payload) + "\n"; }

}  // namespace vorbix::commands
