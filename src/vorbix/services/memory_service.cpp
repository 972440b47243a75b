// Memory keys, the public record, facets, filters and key resolution.
#include "vorbix/services/memory_service.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <system_error>

#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"

namespace vorbix::services::memory_service {

namespace {

using platform::json::member;

}  // namespace

// The key comes from a type such as "memory:notes", which gives "notes"; a type without that
// prefix falls back to the key member. A type of just "memory:" gives an empty key without the
// fallback. Anything but an object also gives an empty key.
std::string memory_key(const Json& m) {
  if (!m.is_object()) return std::string();
  const Json* type = &member(m, "contextType");
  // The snake_case spelling is consulted when the camelCase one is missing or falsy.
  if (!platform::value_text::truthy(*type)) type = &member(m, "context_type");
  constexpr std::string_view prefix = "memory:";
  if (type->is_string()) {
    const auto& text = type->get_ref<const std::string&>();
    if (text.rfind(prefix, 0) == 0) return text.substr(prefix.size());
  }
  const Json& key = member(m, "key");
  return platform::value_text::truthy(key) ? platform::value_text::str(key) : std::string();
}


namespace {

// Metadata that is missing or no object reads as an empty object, so callers can look up members
// without a test of their own.
const Json& metadata_of(const Json& row) {
  static const Json empty = Json::object();
  const Json& metadata = member(row, "metadata");
  return metadata.is_object() ? metadata : empty;
}

// The first of the names whose value is truthy; null when none is.
const Json& first_truthy(const Json& map, std::initializer_list<const char*> names) {
  // Order decides: a later name counts when all earlier ones are falsy. The result refers into the
  // map or to a static null, so the map must outlive it.
  for (const char* name : names)
    if (platform::value_text::truthy(member(map, name))) return member(map, name);
  static const Json none;
  return none;
}

std::string text_or_empty(const Json& v) { return platform::value_text::truthy(v) ? platform::value_text::str(v) : std::string(); }

// Narrower than falsy: false, 0 and {} are real values here and are kept.
bool is_empty_value(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_array() && v.empty());
}

}  // namespace

// Builds a new record from known fields, so other members of the memory or its metadata do not
// reach the result.
Json public_memory(const Json& memory, const std::string& default_scope, const Json& default_scope_id) {
  const Json& metadata = metadata_of(memory);
  const Json& scope_value = first_truthy(memory, {"scope", "source"});
  const Json scope = platform::value_text::truthy(scope_value) ? scope_value : Json(default_scope);
  // A scope that is not text leaves this empty, so no owner field is chosen for it below.
  const std::string scope_text = scope.is_string() ? scope.get<std::string>() : std::string();

  Json scope_id = member(memory, "scopeId");
  // An explicit scopeId wins, then the id field that belongs to the scope, then the default id,
  // but the last only if the record has the default scope. With default scope "project", a "team"
  // record without teamId keeps a null id and is not given the project's.
  if (scope_id.is_null()) {
    const char* owned = scope_text == "team" ? "teamId" : scope_text == "system" ? "systemId"
                        : scope_text == "project" ? "projectId" : nullptr;
    if (owned && !member(memory, owned).is_null()) {
      scope_id = member(memory, owned);
    } else if (scope == Json(default_scope)) {
      scope_id = default_scope_id;
    }
  }

  const std::string key = memory_key(memory);
  Json public_metadata = Json::object();
  // The key stands in for a missing name, and may itself be empty.
  public_metadata["name"] = platform::value_text::truthy(member(metadata, "name")) ? member(metadata, "name") : Json(key);
  public_metadata["category"] =
      platform::value_text::truthy(member(metadata, "category")) ? member(metadata, "category") : Json("reference");
  const Json& agent = first_truthy(metadata, {"sourceAgent", "source_agent"});
  public_metadata["sourceAgent"] = platform::value_text::truthy(agent) ? agent : Json("unknown");
  // Each row pairs the name in the result with the accepted input names, in order of preference.
  const std::pair<const char*, std::vector<const char*>> optional_fields[] = {
      {"description", {"description"}},
      {"tags", {"tags"}},
      {"sourceTool", {"sourceTool", "source_tool"}},
      {"actorId", {"actorId", "actor_id"}},
      {"actorKind", {"actorKind", "actor_kind"}},
  };
  for (const auto& [field, names] : optional_fields) {
    for (const char* name : names) {
      const Json& candidate = member(metadata, name);
      if (candidate.is_null()) continue;
      if (!is_empty_value(candidate)) public_metadata[field] = candidate;
      // The first spelling that is not null settles the field even when it is empty: actorId ""
      // beside actor_id "x" leaves actorId out of the result.
      break;
    }
  }

  Json status = member(memory, "status");
  // Without a status, a literal false in enabled archives the memory; a missing, null or 0 value
  // leaves it active.
  if (!platform::value_text::truthy(status)) status = member(memory, "enabled") == Json(false) ? "archived" : "active";
  Json record{{"key", key},
              {"scope", scope},
              {"scopeId", scope_id},
              {"content", platform::value_text::truthy(member(memory, "content")) ? member(memory, "content") : Json("")},
              {"metadata", std::move(public_metadata)},
              {"status", status}};
  // The member is left out when there is no conflict, and any truthy value is written as plain
  // true.
  if (platform::value_text::truthy(member(memory, "conflict"))) record["conflict"] = true;
  return record;
}

// The sets drop duplicates as they collect. Input that is no array gives three empty lists, and
// rows that are no objects are skipped.
Json compute_facets(const Json& memories) {
  std::set<std::string> categories, agents, tags;
  if (memories.is_array()) {
    for (const Json& row : memories) {
      if (!row.is_object()) continue;
      const Json& metadata = metadata_of(row);
      if (const Json& c = member(metadata, "category"); c.is_string() && !c.get_ref<const std::string&>().empty()) categories.insert(c.get<std::string>());
      // first_truthy cannot return an empty string, so testing the type is enough here.
      if (const Json& a = first_truthy(metadata, {"sourceAgent", "source_agent"}); a.is_string()) agents.insert(a.get<std::string>());
      if (const Json& t = member(metadata, "tags"); t.is_array())
        for (const Json& tag : t)
          if (tag.is_string() && !tag.get_ref<const std::string&>().empty()) tags.insert(tag.get<std::string>());
    }
  }
  // std::set of UTF-8 text orders by code point.
  return Json{{"categories", Json(categories)}, {"sourceAgents", Json(agents)}, {"tags", Json(tags)}};
}

Json filter_memories(const Json& items, const MemoryFilters& filters) {
  auto set = [](const std::optional<std::string>& f) { return f && !f->empty(); };
  // With no filter set the input comes back unchanged, even if it is no array or has rows that are
  // no objects; one active filter is enough to drop those. An empty filter string counts as unset.
  if (!set(filters.search) && !set(filters.category) && !set(filters.source_agent) && !set(filters.tag)) return items;
  const std::string needle = set(filters.search) ? platform::text::lower(*filters.search) : std::string();
  Json out = Json::array();
  if (!items.is_array()) return out;
  for (const Json& row : items) {
    if (!row.is_object()) continue;
    const Json& metadata = metadata_of(row);
    // Category, agent and tag must match exactly, case included, unlike the search. A row without
    // a category compares null with text and is dropped.
    if (set(filters.category) && member(metadata, "category") != Json(*filters.category)) continue;
    if (set(filters.source_agent) && first_truthy(metadata, {"sourceAgent", "source_agent"}) != Json(*filters.source_agent))
      continue;
    if (set(filters.tag)) {
      const Json& tags = member(metadata, "tags");
      if (!tags.is_array() || std::find(tags.begin(), tags.end(), Json(*filters.tag)) == tags.end()) continue;
    }
    if (set(filters.search)) {
      // Joining the texts with spaces lets a phrase match across fields: "build steps" finds a row
      // named "build" whose description begins with "steps".
      const std::string haystack = platform::text::lower(text_or_empty(member(metadata, "name")) + " " +
                                                         text_or_empty(member(metadata, "description")) + " " +
                                                         text_or_empty(member(row, "content")));
      if (haystack.find(needle) == std::string::npos) continue;
    }
    out.push_back(row);
  }
  return out;
}

// Returns the matching rows with a word that tells how they were found: exact, fuzzy for a single
// partial match, candidates for several, or none.
std::pair<Json, std::string> resolve_key(const Json& items, const std::string& key) {
  Json exact = Json::array(), prefix = Json::array(), substring = Json::array();
  if (items.is_array()) {
    for (const Json& row : items) {
      if (!row.is_object()) continue;
      const std::string k = memory_key(row);
      // The lists overlap: an exact match is also a prefix match, and a prefix match also a
      // substring match. An empty key is a prefix of every key, so it selects every object row
      // unless some row's key is empty too.
      if (k == key) exact.push_back(row);
      if (k.rfind(key, 0) == 0) prefix.push_back(row);
      if (k.find(key) != std::string::npos) substring.push_back(row);
    }
  }
  // Rows that share the key all come back as exact, so this result can hold more than one.
  if (!exact.empty()) return {exact, "exact"};
  // Substring matches count when no key starts with the text. Among "build-api", "build-web" and
  // "old-build", "build" gives the first two as candidates, and "web" gives "build-web" as fuzzy.
  Json& pool = prefix.empty() ? substring : prefix;
  if (pool.size() == 1) return {pool, "fuzzy"};
  if (pool.size() > 1) return {pool, "candidates"};
  return {Json::array(), "none"};
}

}  // namespace vorbix::services::memory_service
