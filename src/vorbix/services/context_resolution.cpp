// Personal and repository context merge.
#include "vorbix/services/context_resolution.hpp"

#include <nlohmann/json.hpp>

#include <unordered_map>
#include <unordered_set>

#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/services/memory_service.hpp"

namespace vorbix::services::context_resolution {

namespace {

const auto& logger() { return platform::log::get("vorbix_divedovor.services.context_resolution"); }

// The static array lives for the whole program, so as_list can hand out a reference to it instead
// of a temporary that would dangle.
const Json& empty_list() {
  static const Json list = Json::array();
  return list;
}
// The result refers either to the argument or to the shared empty list, so the argument must
// outlive the loop that walks it.
const Json& as_list(const Json& value) { return value.is_array() ? value : empty_list(); }

// An empty result is what merge_by_key treats as "no key", so a failed extraction keeps the item
// in the merge instead of aborting it.
std::string skill_slug(const Json& item) {
  try {
    return hooks::agent_guidance::_extract_slug(item);
  } catch (const std::exception&) {
    // A skill whose slug cannot be trusted simply never collides.
    return {};
  }
}

// "doc:guide" gives "guide". A bare "doc:", another prefix or a contextType that is not a string
// gives the empty key, and such an item is never hidden.
std::string doc_key(const Json& item) {
  if (!item.is_object()) return {};
  auto it = item.find("contextType");
  if (it == item.end() || !it->is_string()) return {};
  const auto& type = it->get_ref<const std::string&>();
  constexpr std::string_view prefix = "doc:";
  return type.rfind(prefix, 0) == 0 ? type.substr(prefix.size()) : std::string();
}

// An absent field reads as a text no real value carries, so two rules that
// both lack it still collide with each other.
std::string rule_field(const Json& item, const char* name) {
  if (!item.is_object()) return "\x1f<absent>";
  auto it = item.find(name);
  return it == item.end() ? std::string("\x1f<absent>") : platform::value_text::str(*it);
}

// The tab keeps this key from ever being empty, so the exemption for empty keys in merge_by_key
// does not apply to rules. Two items that are not objects share one key as well.
std::string rule_key(const Json& item) { return rule_field(item, "ruleType") + "\t" + rule_field(item, "name"); }

std::string text_field(const Json& map, const char* name) {
  if (!map.is_object()) return {};
  auto it = map.find(name);
  return it != map.end() && platform::value_text::truthy(*it) ? platform::value_text::str(*it) : std::string();
}

// Falls back from a truthy "source" to the "scope" inside "metadata", then to "project". The text
// only feeds the shadow warning and has no effect on which skill wins.
std::string repo_skill_source(const Json& skill) {
  std::string source = text_field(skill, "source");
  if (source.empty() && skill.is_object()) {
    if (auto meta = skill.find("metadata"); meta != skill.end()) source = text_field(*meta, "scope");
  }
  return source.empty() ? "project" : source;
}

// Unlike the repository variant, a "source" that is present but empty is kept as it stands; only a
// missing one becomes "personal".
std::string personal_skill_source(const Json& skill) {
  if (!skill.is_object()) return "personal";
  auto it = skill.find("source");
  return it == skill.end() ? std::string("personal") : platform::value_text::str(*it);
}

// An empty or false section reads as an empty map.
Json section_of(const Json& document, const std::string& name) {
  if (!document.is_object()) return Json::object();
  auto it = document.find(name);
  if (it == document.end() || !platform::value_text::truthy(*it)) return Json::object();
  return *it;
}

}  // namespace

// The repository pass must finish first, because the personal pass tests against its complete key
// set. Personal keys are not added to that set, which is why personal duplicates survive. With
// repository keys a, b and personal keys b, c, c the result is a, b, c, c.
Json merge_by_key(const Json& personal, const Json& repo, const KeyFn& key_fn, const ShadowFn& on_shadow) {
  std::unordered_set<std::string> repo_keys;
  Json result = Json::array();
  for (const auto& item : as_list(repo)) {
    std::string key = key_fn(item);
    if (!key.empty()) repo_keys.insert(std::move(key));
    result.push_back(item);
  }
  for (const auto& item : as_list(personal)) {
    const std::string key = key_fn(item);
    if (!key.empty() && repo_keys.count(key)) {
      if (on_shadow) on_shadow(key, item);
      continue;
    }
    result.push_back(item);
  }
  return result;
}

Json merge_memories(const Json& personal, const Json& repo) {
  return merge_by_key(personal, repo, memory_service::memory_key);
}

Json merge_skills(const Json& personal, const Json& repo) {
  // The pointers refer to elements of `repo`, so they hold only while that list is alive and
  // unchanged. When two repository skills share a slug, the later one is named in the warning,
  // though both stay in the result.
  std::unordered_map<std::string, const Json*> by_slug;
  for (const auto& item : as_list(repo)) {
    std::string slug = skill_slug(item);
    if (!slug.empty()) by_slug[std::move(slug)] = &item;
  }
  auto report = [&](const std::string& slug, const Json& personal_item) {
    // The lookup with at() finds its slug because merge_by_key takes its keys from the same
    // skill_slug over the same repository list.
    logger().warning(
        "personal skill '{}' (source={}) is shadowed by a repo skill of the same slug (source={}) \u2014 the repo "
        "version wins",
        slug, personal_skill_source(personal_item), repo_skill_source(*by_slug.at(slug)));
  };
  return merge_by_key(personal, repo, skill_slug, report);
}

Json merge_docs(const Json& personal, const Json& repo) { return merge_by_key(personal, repo, doc_key); }

Json merge_rules_list(const Json& personal, const Json& repo) { return merge_by_key(personal, repo, rule_key); }

Json merge_rule_sections(const Json& personal, const Json& repo) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  // Personal names are collected first, and `seen` keeps a name found on both sides at its first
  // position.
  for (const Json* document : {&personal, &repo}) {
    if (!document->is_object()) continue;
    for (const auto& [name, section] : document->items()) {
      if (seen.insert(name).second) names.push_back(name);
    }
  }

  Json result = Json::object();
  for (const auto& name : names) {
    // Both sections are copies, so moving from them below leaves the inputs intact.
    Json mine = section_of(personal, name);
    Json theirs = section_of(repo, name);
    if (mine.is_object() && theirs.is_object()) {
      Json merged = std::move(mine);
      // A shared slug has its whole entry replaced; fields inside an entry are not combined.
      // Personal {x: 1} with repository {x: 2, y: 3} gives {x: 2, y: 3}.
      for (const auto& [slug, entry] : theirs.items()) merged[slug] = entry;
      result[name] = std::move(merged);
    } else {
      // Reached when at least one side is not a map, for example a list, so the two cannot be
      // combined and one is taken whole.
      result[name] = platform::value_text::truthy(theirs) ? std::move(theirs) : std::move(mine);
    }
  }
  return result;
}

}  // namespace vorbix::services::context_resolution
