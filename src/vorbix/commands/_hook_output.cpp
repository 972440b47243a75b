/*
 * Looks up the agent's catalogue row and builds the object that the row's hook_answer selects: a
 * flat one, a nested one or none. A name without a row is treated like a row that answers none.
 */
#include "vorbix/commands/_hook_output.hpp"

#include "vorbix/agents/catalogue.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::commands::_hook_output {

std::optional<Json> render_hook_context(std::string_view agent, std::string_view event, std::string_view text,
                                        bool /*gate*/) {
  const std::string name = platform::text::lower(platform::text::strip(agent));
  const auto* row = agents::catalogue::by_name(name);
  const auto answer = row ? row->hook_answer : agents::catalogue::HookAnswer::none;
  if (answer == agents::catalogue::HookAnswer::additional_context) {
    Json out = Json::object();
    out["additional_context"] = text;
    return out;
  }
  // Every other answer ends here, so a new shape yields nothing until it has its own branch.
  if (answer != agents::catalogue::HookAnswer::hook_specific_output) return std::nullopt;
  Json inner = Json::object();
  inner["hookEventName"] = event;
  inner["additionalContext"] = text;
  Json out = Json::object();
  out["hookSpecificOutput"] = std::move(inner);
  return out;
}

}  // namespace vorbix::commands::_hook_output
