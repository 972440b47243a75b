/*
 * Resolves a loosely spelled agent name to its row, trying aliases before canonical names.
 */
#include "vorbix/agents/catalogue.hpp"

#include <string>

#include "vorbix/platform/text.hpp"

namespace vorbix::agents::catalogue {

const Agent* find(std::string_view name) noexcept {
  try {
    const std::string key = platform::text::lower(platform::text::strip(name));
    if (const Agent* agent = by_alias(key)) return agent;
    // Takes the unfolded text: "cursor" has no alias and matches here, while "Cursor" gives null.
    return by_name(name);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace vorbix::agents::catalogue
