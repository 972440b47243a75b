// Slugs of skill records.
#include "vorbix/agents/skill_files.hpp"

#include <nlohmann/json.hpp>

#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"

namespace vorbix::agents::skill_files {

namespace value_text = vorbix::platform::value_text;

// Returns the text unchanged or throws; it never repairs a slug. The pattern has to match the
// whole text, so a good beginning is not enough. `source` only labels the error message.
std::string _validate_slug(const Json& slug, std::string_view source) {
  if (!slug.is_string()) {
    throw UnsafeSlugError(std::string(source) + " slug is not a string: " + value_text::repr(slug));
  }
  const auto& text = slug.get_ref<const std::string&>();
  static const auto& safe = platform::regex::cached(detail::_SAFE_SLUG_RE);
  if (!safe.full_match(text)) {
    throw UnsafeSlugError(std::string(source) + " slug " + platform::text::repr(text) +
                          " fails safe-slug pattern; rejected to prevent path traversal in sync write paths");
  }
  return text;
}

// Sources are tried in a fixed order: a contextType that starts with "skill:", then `slug`, then
// metadata `name`, then "unknown". Whichever is chosen still has to pass _validate_slug.
std::string _extract_slug(const Json& skill) {
  if (!skill.is_object()) throw UnsafeSlugError("skill record is not a map: " + value_text::repr(skill));

  const auto type_it = skill.find("contextType");
  const Json context_type = type_it == skill.end() ? Json("") : *type_it;
  if (!context_type.is_string()) {
    throw UnsafeSlugError("skill contextType is not a string: " + value_text::repr(context_type));
  }
  const auto& type_text = context_type.get_ref<const std::string&>();
  constexpr std::string_view prefix = "skill:";
  // The part after the prefix is validated as it stands, without the lowering and space
  // replacement used further down.
  if (type_text.rfind(prefix, 0) == 0) return _validate_slug(Json(type_text.substr(prefix.size())));

  Json candidate = "unknown";
  // Presence alone decides: a null `slug` is chosen over metadata and then rejected as no string.
  if (auto it = skill.find("slug"); it != skill.end()) {
    candidate = *it;
  } else if (auto meta = skill.find("metadata"); meta != skill.end() && !meta->is_null()) {
    if (!meta->is_object()) throw UnsafeSlugError("skill metadata is not a map: " + value_text::repr(*meta));
    if (auto name = meta->find("name"); name != meta->end()) candidate = *name;
  }
  if (!candidate.is_string()) return _validate_slug(candidate);
  // "My Skill" becomes "my-skill" before validation.
  const std::string lowered = platform::text::lower(candidate.get_ref<const std::string&>());
  return _validate_slug(Json(platform::text::replace_all(lowered, " ", "-")));
}

// Turns only UnsafeSlugError into none; any other exception still reaches the caller.
std::optional<std::string> _slug_or_none(const Json& skill) {
  try {
    return _extract_slug(skill);
  } catch (const UnsafeSlugError&) {
    return std::nullopt;
  }
}

}  // namespace vorbix::agents::skill_files
