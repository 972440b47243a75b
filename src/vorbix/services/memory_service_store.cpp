// The repository's memories cache, cache-first loading, the hosted save with
// its write-through, and the selection an agent's memory read returns.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "vorbix/agents/registry.hpp"
#include "vorbix/config/personal_context.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/services/context_resolution.hpp"
#include "vorbix/services/memory_service.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::services::memory_service {

namespace {

using platform::json::member;

// The separator is skipped while the text is still empty, so "a" and "b" come out as "a, b" with
// nothing leading or trailing. The text serves only the error message of save_memory.
std::string joined_categories() {
  std::string out;
  for (const auto category : VALID_MEMORY_CATEGORIES) out += (out.empty() ? "" : ", ") + std::string(category);
  return out;
}

// An integer id as a number; a decimal text as its number; anything else null.
Json numeric_id(const Json& id) {
  // Only integers pass here; a number with a fraction is no text either, so it falls through to
  // null.
  if (id.is_number_integer()) return id;
  // std::stoll alone would accept a sign, leading blanks or trailing letters. The digit test keeps
  // those out, so "42" gives 42 while "-5" and "42a" give null.
  if (id.is_string() && platform::text::isdigit_ascii(id.get<std::string>())) {
    try {
      // A run of digits too long for 64 bits makes std::stoll throw, and the empty handler lets it
      // end as null instead of failing a save that has already been uploaded.
      return std::stoll(id.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return nullptr;
}

}  // namespace

Json load_memories(const std::optional<std::filesystem::path>& repo_root, const Json& project_id,
                   const std::optional<std::string>& api_key, const std::string& api_url) {
  if (repo_root) {
    // An empty list still counts as a cache hit and no request is made; only nullopt from
    // _read_cache leads on to the service.
    if (auto cached = _read_cache(*repo_root)) {
      // The facets must be computed before the next line moves the rows out of `cached`.
      Json facets = compute_facets(*cached);
      return Json{{"items", std::move(*cached)}, {"facets", std::move(facets)}, {"source", "cache"}};
    }
  }
  // The service needs both a key and a project, so a null project id ends in the same error as a
  // missing or empty API key.
  if (!api_key || api_key->empty() || project_id.is_null())
    throw Error("No cached memories and no API key. Run 'vorbix sync' first.");
  const Json answer = protocol::http_client::fetch_memories_with_facets(project_id, *api_key, api_url);
  // The service's own facets are passed on here, whereas the cache branch has to compute them from
  // its rows.
  return Json{{"items", member(answer, "memories")}, {"facets", member(answer, "facets")}, {"source", "api"}};
}

Json save_memory(const Json& project_id, const std::string& api_key, const std::string& api_url,
                 const SaveMemoryRequest& request) {
  const auto& categories = VALID_MEMORY_CATEGORIES;
  // The checks from here to the target id run before the upload, so a rejected request changes
  // neither the service nor the cache.
  if (std::find(categories.begin(), categories.end(), request.category) == categories.end())
    throw ValueError("Invalid category '" + request.category + "'. Must be one of: " + joined_categories());
  if (request.scope != "project" && request.scope != "team" && request.scope != "system")
    throw ValueError("Invalid hosted memory scope '" + request.scope + "'");
  // An explicit scope_id wins over the project id, whatever the scope. If both are null, only the
  // "team" scope may go on.
  const Json target_id = !request.scope_id.is_null() ? request.scope_id : project_id;
  if (target_id.is_null() && request.scope != "team") throw ValueError(request.scope + " scope requires an ID");
  // An empty key counts as not given, and the key is then derived from the name.
  const std::string key = request.key && !request.key->empty() ? *request.key : slugify_memory_key(request.name);

  const std::optional<std::string> agent = agents::registry::detect_source_agent_name();
  // `source_agent` stays in the metadata as null when no agent is detected, while an empty
  // description or tag list is left out altogether.
  Json metadata{{"name", request.name},
                {"category", request.category},
                {"source_agent", agent ? Json(*agent) : Json(nullptr)},
                {"source_tool", request.source_tool}};
  const bool has_description = request.description && !request.description->empty();
  const bool has_tags = request.tags && !request.tags->empty();
  if (has_description) metadata["description"] = *request.description;
  if (has_tags) metadata["tags"] = *request.tags;

  const Json body{{"key", key}, {"content", request.content}, {"metadata", metadata}, {"force", request.force}};
  // The upload comes before the cache write: if it throws, the function ends here and the cache
  // never shows a memory the service did not take.
  const Json answer = protocol::http_client::upload_scoped_memory(request.scope, target_id, api_key, api_url, body);

  // The cache holds the repository's project memories, so team and system saves leave it alone.
  // The "memory:" prefix is what memory_key strips to find the row again.
  if (request.repo_root && request.scope == "project")
    detail::_writethrough_cache(*request.repo_root,
                                Json{{"contextType", "memory:" + key}, {"content", request.content}, {"metadata", metadata}});

  // The service's answer is returned only if it carries a memory object; otherwise the record
  // below is built from the request.
  if (answer.is_object() && member(answer, "memory").is_object()) return answer;
  // The returned record spells these fields in camel case (`sourceAgent`), unlike the uploaded and
  // cached metadata (`source_agent`).
  Json local_metadata{{"name", request.name},
                      {"category", request.category},
                      {"sourceAgent", metadata["source_agent"]},
                      {"sourceTool", request.source_tool}};
  if (has_description) local_metadata["description"] = *request.description;
  if (has_tags) local_metadata["tags"] = *request.tags;
  return Json{{"memory",
               {{"key", key},
                {"scope", request.scope},
                {"scopeId", numeric_id(target_id)},
                {"content", request.content},
                {"metadata", std::move(local_metadata)},
                {"status", "active"}}},
              {"operation", "updated"}};
}

Json get_memories(const MemorySelection& selection) {
  const auto context = shared_services::shared::resolve_context_mode();
  const Json personal = config::personal_context::load_personal_memories();
  Json repo = Json::array();
  std::string origin = "personal";
  // Either a repository or a project id is enough to try: a cache can answer without a project.
  if (context.repo_root || !context.project_id.is_null()) {
    try {
      Json loaded = load_memories(context.repo_root, context.project_id, context.api_key, context.api_url);
      repo = std::move(loaded["items"]);
      // Set only after the load has succeeded, so a swallowed failure leaves "personal" as the
      // default scope for the rows below.
      origin = "project";
    } catch (const Error&) {
      // Without a linked project there is nothing but the personal rows.
      if (!context.project_id.is_null()) throw;
    }
  }
  const Json merged = context_resolution::merge_memories(personal, repo);
  // The facets describe the merged list before filtering, so a caller still sees the values that
  // the current filters exclude.
  Json facets = compute_facets(merged);
  Json listed = filter_memories(merged, selection.filters);
  // The key is resolved among the filtered rows only: an exact match that a filter removed is not
  // found, and a prefix or substring match may be returned instead.
  if (selection.key && !selection.key->empty()) listed = resolve_key(listed, *selection.key).first;
  Json memories = Json::array();
  for (const Json& row : listed)
    if (row.is_object()) memories.push_back(public_memory(row, origin, origin == "project" ? context.project_id : Json()));
  return Json{{"memories", std::move(memories)}, {"facets", std::move(facets)}};
}

namespace detail {

void _writethrough_cache(const std::filesystem::path& repo_root, const Json& entry) noexcept {
  try {
    const std::filesystem::path file = paths::memories_file(repo_root);
    std::optional<Json> rows = _read_cache(repo_root);
    const std::string key = memory_key(entry);
    Json kept = Json::array();
    // Rows with another key, and rows that are not maps, keep their order; every row with the same
    // key is dropped. Saving b into a, b, c therefore gives a, c, b.
    if (rows && rows->is_array())
      for (const Json& row : *rows)
        if (!row.is_object() || memory_key(row) != key) kept.push_back(row);
    kept.push_back(entry);
    platform::json::DumpOptions options;
    options.indent = 2;
    platform::fs::WriteOptions write;
    write.mode = std::filesystem::perms(0644);
    platform::fs::write_atomic(file, platform::json::dumps(kept, options), write);
  } catch (...) {
    // The upload succeeded; the next sync refreshes the cache.
  }
}

}  // namespace detail

std::optional<Json> _read_cache(const std::filesystem::path& repo_root) noexcept {
  try {
    const std::filesystem::path file = paths::memories_file(repo_root);
    std::error_code ec;
    // With an error code the check does not throw; a path that cannot be examined counts as
    // missing.
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    const std::string content = platform::fs::read_bytes(file);
    // A byte-order mark is no JSON text.
    if (!platform::text::is_valid_utf8(content) || content.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
    auto parsed = platform::json::try_loads(content);
    if (!parsed) return std::nullopt;
    if (parsed->is_array()) return parsed;
    if (parsed->is_object()) {
      // An absent "memories" gives an empty list, but an explicit null gives no cache at all. Any
      // other value is returned unchecked, which is why _writethrough_cache tests for an array
      // itself.
      auto memories = parsed->find("memories");
      if (memories == parsed->end()) return Json::array();
      if (memories->is_null()) return std::nullopt;
      return *memories;
    }
    return Json::array();
  } catch (...) {
    // The function is noexcept, so an exception that got past this handler would end the process.
    return std::nullopt;
  }
}

}  // namespace vorbix::services::memory_service
