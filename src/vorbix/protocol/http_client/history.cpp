// Attestation upload and spend statistics, domain and change specs, the
// semantic change history of a project or a system, and findings.
#include "vorbix/platform/json.hpp"
#include "vorbix/protocol/http_client/internal.hpp"

namespace vorbix::protocol::http_client {

namespace {

// Base address for attestations, deltas, changes and findings. Spec reads use state_project
// instead, so the two helpers are not interchangeable.
std::string agent_project(const std::string& api_url, const Json& project_id) {
  return api_url + "/api/agent/projects/" + _path_id(project_id, "project");
}

std::string state_project(const std::string& api_url, const Json& project_id) {
  return api_url + "/api/state/" + _path_id(project_id, "project");
}

}  // namespace

// Wraps the attestations in an object under one member and leaves their content unexamined. The
// project id goes into the address and also to the verb, which uses it when wording a 404.
Json upload_attestations(const std::string& api_key, const std::string& api_url, const Json& project_id,
                         const Json& attestations, const Headers& extra_headers) {
  std::string url = agent_project(api_url, project_id) + "/attestations";
  Json body = Json::object();
  body["attestations"] = attestations;
  return _post_json(url, api_key, body, project_id,
                    {.error_context = " uploading attestations", .accept_statuses = {200}, .extra_headers = extra_headers});
}

// The day count is sent as given, zero and negative values included; no range is enforced here.
Json fetch_attestation_stats(const std::string& api_key, const std::string& api_url, const Json& project_id,
                             int days) {
  std::string url = agent_project(api_url, project_id) + "/attestations/stats";
  return _get_json(url, api_key, project_id,
                   {.params = {{"days", std::to_string(days)}}, .error_context = " fetching attestation stats"});
}

// Same address as fetch_all_specs, but without include_content and without an etag.
Json fetch_specs_list(const std::string& api_key, const std::string& api_url, const Json& project_id) {
  return _get_json(state_project(api_url, project_id) + "/specs", api_key, project_id,
                   {.error_context = " fetching specs list"});
}

// Returns the parsed specs with the etag that belongs to them. A null first member means there is
// nothing new to use, whatever the cause: a 304 for a matching etag, another status, an empty body
// and invalid JSON all look alike to the caller.
std::pair<Json, std::optional<std::string>> fetch_all_specs(const std::string& api_key, const std::string& api_url,
                                                            const Json& project_id,
                                                            const std::optional<std::string>& etag) {
  auto answer =
      _conditional_get(state_project(api_url, project_id) + "/specs", api_key, {{"include_content", "true"}}, etag);
  // The etag is dropped along with the unusable body, so a caller cannot store a tag for content
  // it did not receive.
  if (answer.status != 200 || !answer.text || answer.text->empty()) return {nullptr, std::nullopt};
  auto body = platform::json::try_loads(*answer.text);
  if (!body) {
    // Bad JSON is logged at debug level and reported as no data rather than thrown, so a caller
    // holding an earlier copy can carry on with it.
    internal::logger().debug("Invalid JSON from specs batch for project {}", internal::id_text(project_id));
    return {nullptr, std::nullopt};
  }
  return {std::move(*body), answer.etag};
}

// Builds the state address itself instead of calling state_project, because both the project and
// the domain go through _safe_path_segment and are then encoded.
Json fetch_spec_content(const std::string& api_key, const std::string& api_url, const Json& project_id,
                        const std::string& domain) {
  // The check comes before the encoding so that it sees the characters the caller supplied, not
  // their percent escapes.
  std::string project = _safe_path_segment(internal::id_text(project_id), "project_id");
  std::string checked_domain = _safe_path_segment(domain, "domain");
  std::string url = api_url + "/api/state/" + internal::encode_segment(project) + "/specs/" +
                    internal::encode_segment(checked_domain);
  return _get_json(url, api_key, project_id, {.error_context = " fetching spec for domain '" + domain + "'"});
}

// An empty status leaves the filter out of the query. The answer must be an object, otherwise
// require_object throws; a missing "change_specs" becomes an empty array, while one that is
// present is returned as sent, null included.
Json fetch_change_specs(const std::string& api_key, const std::string& api_url, const Json& project_id,
                        const std::string& status) {
  GetOptions options{.error_context = " fetching change specs"};
  internal::add_if_set(options.params, "status", status);
  Json body = _get_json(state_project(api_url, project_id) + "/specs/changes", api_key, project_id, options);
  // This reference and the iterator taken from it depend on the answer staying alive, which is why
  // the body is held in a named variable until the return.
  const Json& object = internal::require_object(body, "from the change specs listing");
  auto it = object.find("change_specs");
  return it != object.end() ? *it : Json::array();
}

// Sends the slug and the payload's members side by side in one flat object. A payload that is not
// an object throws before any request is made.
Json upload_change_spec_deltas(const std::string& api_key, const std::string& api_url, const Json& project_id,
                               const std::string& feature_slug, const Json& payload, const Headers& extra_headers) {
  std::string url = agent_project(api_url, project_id) + "/specs/deltas";
  Json body = Json::object();
  body["feature_slug"] = feature_slug;
  for (const auto& [name, value] : internal::require_object(payload, "as the spec delta payload").items()) {
    // Payload members are written after the slug, so a payload with its own "feature_slug" wins:
    // argument "a" with payload {"feature_slug": "b"} sends "b".
    body[name] = value;
  }
  return _post_json(url, api_key, body, project_id,
                    {.error_context = " uploading spec deltas", .accept_statuses = {200}, .extra_headers = extra_headers});
}

// Filters shared by project and system history. The limit is always sent and empty filters are
// left out. Lists become one comma-joined value, so two primitive types make a single "type"
// parameter, not two.
Query _change_history_params(int limit, const std::string& since, const std::vector<std::string>& primitive_type,
                             const std::string& element, const std::vector<std::string>& source,
                             const std::string& commit) {
  Query query{{"limit", std::to_string(limit)}};
  internal::add_if_set(query, "since", since);
  internal::add_if_set(query, "type", internal::join_comma(primitive_type));
  internal::add_if_set(query, "element", element);
  internal::add_if_set(query, "source", internal::join_comma(source));
  internal::add_if_set(query, "commit", commit);
  return query;
}

// Adds to the shared filters those that only project history takes, then reads the project's
// changes.
Json get_changes(const Json& project_id, const std::string& api_key, const std::string& api_url,
                 const ChangesFilter& filter) {
  std::string url = agent_project(api_url, project_id) + "/changes";
  Query query = _change_history_params(filter.limit, filter.since, filter.primitive_type, filter.element,
                                       filter.source, filter.commit);
  if (filter.include_findings) query.emplace_back("include_findings", "true");
  if (filter.include_attestations) query.emplace_back("include_attestations", "true");
  // This flag is sent when it is false, while the two above are sent when true. In each case
  // leaving it out leaves the choice to the service.
  if (!filter.include_changes) query.emplace_back("include_changes", "false");
  internal::add_if_set(query, "category", internal::join_comma(filter.category));
  internal::add_if_set(query, "severity", filter.severity);
  return _get_json(url, api_key, project_id, {.params = std::move(query), .error_context = " fetching change history"});
}

namespace {

// Common body of both get_system_changes overloads. A 409 goes to _raise_on_409_ambiguity, which
// turns an object body into a SystemAmbiguityError carrying the candidate systems.
Json system_changes(const Json& system_id, const std::string& api_key, const std::string& api_url,
                    const SystemChangesFilter& filter, const Json& project_id) {
  // The kind is tested first because reading a number or null as a string would throw. The word
  // "auto" then goes into the address directly, while any other id passes through _path_id.
  bool automatic = system_id.is_string() && system_id.get<std::string>() == "auto";
  std::string url = api_url + "/api/agent/systems/" + (automatic ? "auto" : _path_id(system_id, "system")) + "/changes";
  Query query = _change_history_params(filter.limit, filter.since, filter.primitive_type, filter.element,
                                       filter.source, filter.commit);
  if (filter.include_surface) query.emplace_back("include_surface", "true");
  // Tested for null rather than truthiness, so an id of 0 or "" is still sent.
  if (!project_id.is_null()) query.emplace_back("project_id", internal::id_text(project_id));
  return _get_json(url, api_key, project_id,
                   {.params = std::move(query),
                    .error_context = " fetching system change history",
                    .status_handler = _raise_on_409_ambiguity});
}

}  // namespace

// Passes a null project, so no project_id parameter is sent.
Json get_system_changes(const Json& system_id, const std::string& api_key, const std::string& api_url,
                        const SystemChangesFilter& filter) {
  return system_changes(system_id, api_key, api_url, filter, Json());
}

// A null project_id here behaves exactly like the shorter overload.
Json get_system_changes(const Json& system_id, const std::string& api_key, const std::string& api_url,
                        const SystemChangesFilter& filter, const Json& project_id) {
  return system_changes(system_id, api_key, api_url, filter, project_id);
}

// Limit and offset are always sent, zero included, so paging stays explicit. Unlike in
// get_changes, category and source are each a single string here and are not joined from lists.
Json get_findings(const Json& project_id, const std::string& api_key, const std::string& api_url,
                  const FindingsFilter& filter) {
  std::string url = agent_project(api_url, project_id) + "/findings";
  Query query{{"limit", std::to_string(filter.limit)}, {"offset", std::to_string(filter.offset)}};
  internal::add_if_set(query, "severity", filter.severity);
  internal::add_if_set(query, "category", filter.category);
  internal::add_if_set(query, "feature_slug", filter.feature_slug);
  internal::add_if_set(query, "source", filter.source);
  internal::add_if_set(query, "since", filter.since);
  return _get_json(url, api_key, project_id, {.params = std::move(query), .error_context = " fetching findings"});
}

}  // namespace vorbix::protocol::http_client
