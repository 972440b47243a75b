#pragma once
// Guidance for coding agents: the managed instruction block, agent detection
// and native skill files. Slugs from the service pass the safe-slug check
// before they become part of any path.
#include <string>
#include <string_view>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::hooks::agent_guidance {

// A slug that is not safe as a file-name component. Callers skip the item
// that carries it instead of abandoning the whole sync.
class UnsafeSlugError : public ValueError {
 public:
  explicit UnsafeSlugError(const std::string& message) : ValueError(message, "UnsafeSlugError") {}
};

namespace detail {

// Lowercase ASCII letters, digits and "-", starting with a letter or digit,
// at most 64 characters; matched against the whole text.
inline constexpr std::string_view _SAFE_SLUG_RE = "[a-z0-9][a-z0-9-]{0,63}";

// `slug` unchanged when it is safe text; otherwise throws UnsafeSlugError
// whose message begins with `source`.
std::string _validate_slug(const Json& slug, std::string_view source = "skill");

// The slug of a skill record: the rest of a "skill:" contextType as it
// stands, else `slug`, else metadata `name`, else "unknown", lower-cased with
// blanks as "-". Throws UnsafeSlugError when it is not safe, also for a field
// of an unexpected type.
std::string _extract_slug(const Json& skill);

}  // namespace detail

}  // namespace vorbix::hooks::agent_guidance
