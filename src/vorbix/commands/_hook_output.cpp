#include "vorbix/commands/_hook_output.hpp"

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::commands::_hook_output {

std::optional<Json> render_hook_context(std::string_view agent, std::string_view event, std::string_view text,
                                        bool /*gate*/) {
  const std::string name = platform::text::lower(platform::text::strip(agent));
  if (name == "cursor") {
    Json out = Json::object();
    out["additional_context"] = text;
    return out;
  }
  // Devin reads Claude-shaped hook answers.
  if (name != "claude-code" && name != "codex-cli" && name != "gemini-cli" && name != "devin") return std::nullopt;
  Json inner = Json::object();
  inner["hookEventName"] = event;
  inner["additionalContext"] = text;
  Json out = Json::object();
  out["hookSpecificOutput"] = std::move(inner);
  return out;
}

}  // namespace vorbix::commands::_hook_output
