// Hosted memories at project, team and system scope. Reads tolerate the
// bare list that older services answer with.
#include "vorbix/protocol/http_client/internal.hpp"

namespace vorbix::protocol::http_client {

namespace {

// The comparison is exact, so "Project" or an empty scope throws.
void require_hosted_memory_scope(const std::string& scope) {
  if (scope != "project" && scope != "team" && scope != "system") {
    throw ValueError("Invalid hosted memory scope: " + scope);
  }
}

// All three lists are present even when empty, so a reader can look up each facet without checking
// that it exists.
Json empty_facets() {
  Json facets = Json::object();
  facets["categories"] = Json::array();
  facets["sourceAgents"] = Json::array();
  facets["tags"] = Json::array();
  return facets;
}

// {"memories", "facets"} from any answer; a member that is present is taken
// as sent, null included.
Json shaped(const Json& answer) {
  // A bare list [a, b] becomes {"memories": [a, b]} with empty facets. An answer that is neither
  // object nor list gives no memories and empty facets.
  Json out = Json::object();
  if (answer.is_object()) {
    out["memories"] = answer.value("memories", Json::array());
    out["facets"] = answer.contains("facets") ? answer["facets"] : empty_facets();
  } else {
    out["memories"] = answer.is_array() ? answer : Json::array();
    out["facets"] = empty_facets();
  }
  return out;
}

// The filters common to project and scoped reads; the scoped read adds its own to the returned
// query.
Query filter_query(const MemoryFilter& filter) {
  Query query;
  internal::add_if_set(query, "category", filter.category);
  internal::add_if_set(query, "source_agent", filter.source_agent);
  internal::add_if_set(query, "tag", filter.tag);
  return query;
}

std::string project_memories_url(const std::string& api_url, const Json& project_id) {
  return api_url + "/api/agent/projects/" + _path_id(project_id, "project") + "/memories";
}

// Yields null for team and system scope, so their ids are not mistaken for a project's when a 404
// is worded.
Json verb_project_id(const std::string& scope, const Json& scope_id) {
  return scope == "project" ? scope_id : Json();
}

}  // namespace

// Returns the answer in whichever form the service used. Callers that need a settled form go
// through one of the two methods below.
Json _fetch_memories_raw(const Json& project_id, const std::string& api_key, const std::string& api_url,
                         const MemoryFilter& filter) {
  Query query = filter_query(filter);
  return _get_json(project_memories_url(api_url, project_id), api_key, project_id,
                   {.params = std::move(query), .error_context = " fetching memories"});
}

// Reduces the answer to the list alone. An object without "memories" gives an empty array, but a
// "memories" member that is null comes back as null.
Json fetch_memories(const Json& project_id, const std::string& api_key, const std::string& api_url,
                    const MemoryFilter& filter) {
  Json answer = _fetch_memories_raw(project_id, api_key, api_url, filter);
  if (answer.is_object()) return answer.value("memories", Json::array());
  return answer.is_array() ? answer : Json::array();
}

Json fetch_memories_with_facets(const Json& project_id, const std::string& api_key, const std::string& api_url,
                                const MemoryFilter& filter) {
  return shaped(_fetch_memories_raw(project_id, api_key, api_url, filter));
}

// Adds a "scope" member to the usual pair. Team scope also accepts a null id, for which
// _context_scope_path leaves the id out of the address.
Json fetch_scoped_memories_with_facets(const std::string& scope, const Json& scope_id, const std::string& api_key,
                                       const std::string& api_url, const ScopedMemoryFilter& filter) {
  require_hosted_memory_scope(scope);
  // The fields are filled by position, so this line relies on MemoryFilter declaring category,
  // source_agent and tag in that order. Swapping two strings there would still compile and send
  // them under the wrong names.
  Query query = filter_query({filter.category, filter.source_agent, filter.tag});
  internal::add_if_set(query, "key", filter.key);
  internal::add_if_set(query, "search", filter.search);
  // Three states: unset sends nothing, while true and false are both sent, so asking for
  // unresolved memories differs from not filtering.
  if (filter.resolved) query.emplace_back("resolved", *filter.resolved ? "true" : "false");
  internal::add_if_set(query, "status", filter.status);
  std::string url = api_url + "/api/agent" + _context_scope_path(scope, scope_id, "memories");
  Json answer = _get_json(url, api_key, verb_project_id(scope, scope_id),
                          {.params = std::move(query), .error_context = " fetching " + scope + " memories"});
  Json out = shaped(answer);
  // The scope named by the service wins over the requested one, which fills in when the answer is
  // a bare list or lacks the member.
  out["scope"] = answer.is_object() ? answer.value("scope", Json(scope)) : Json(scope);
  return out;
}

// The bulk address takes the memories wrapped in an object, while upload_memory posts a single
// memory as the whole body.
Json upload_memories(const Json& project_id, const std::string& api_key, const std::string& api_url,
                     const Json& memories) {
  Json body = Json::object();
  body["memories"] = memories;
  return _post_json(project_memories_url(api_url, project_id) + "/bulk", api_key, body, project_id,
                    {.error_context = " uploading memories"});
}

Json upload_memory(const Json& project_id, const std::string& api_key, const std::string& api_url,
                   const Json& memory) {
  return _post_json(project_memories_url(api_url, project_id), api_key, memory, project_id,
                    {.error_context = " saving project memory"});
}

// Project scope is handed to upload_memory, which passes the project id to the verb. The other
// scopes post without one.
Json upload_scoped_memory(const std::string& scope, const Json& scope_id, const std::string& api_key,
                          const std::string& api_url, const Json& memory) {
  if (scope == "project") return upload_memory(scope_id, api_key, api_url, memory);
  require_hosted_memory_scope(scope);
  std::string url = api_url + "/api/agent" + _context_scope_path(scope, scope_id, "memories");
  return _post_json(url, api_key, memory, {.error_context = " writing " + scope + " memory"});
}

// Archiving is a DELETE on the memory's own address; restoring is a POST of an empty object to the
// same address plus "/restore". The key is checked and encoded once for both.
Json set_scoped_memory_archived(const std::string& scope, const Json& scope_id, const std::string& key,
                                bool archived, const std::string& api_key, const std::string& api_url) {
  // Comes before the path is built so that a wrong scope is reported as a memory scope;
  // _context_scope_path would reject it too, but with its more general wording.
  require_hosted_memory_scope(scope);
  std::string segment = internal::encode_segment(_safe_path_segment(key, "key"));
  std::string address = api_url + "/api/agent" + _context_scope_path(scope, scope_id, "memories") + "/" + segment;
  Json project_id = verb_project_id(scope, scope_id);
  if (archived) return _delete_json(address, api_key, project_id, " archiving " + scope + " memory");
  return _post_json(address + "/restore", api_key, Json::object(), project_id,
                    {.error_context = " restoring " + scope + " memory"});
}

}  // namespace vorbix::protocol::http_client
