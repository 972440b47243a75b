// What the service knows about a project or a system: state, documents,
// elements, data flows, capabilities, stack, guidance, guardrails, custom
// docs. Answers pass through unread, except the custom docs' two lists.
#include "vorbix/protocol/http_client/internal.hpp"

namespace vorbix::protocol::http_client {

namespace {

// The rest is appended as it stands, so it must begin with a slash and any variable part must
// already be encoded, as fetch_element_details does.
std::string project_url(const std::string& api_url, const Json& project_id, const std::string& rest) {
  return api_url + "/api/agent/projects/" + _path_id(project_id, "project") + rest;
}

// Turns null or any other kind of value into an empty array, so a caller can iterate without
// testing.
Json list_or_empty(const Json& value) { return value.is_array() ? value : Json::array(); }

}  // namespace

// Empty filters are left out of the query, and metadata_only is sent only when true. With no
// filter set, the request carries no parameters at all.
Json fetch_project_state(const Json& project_id, const std::string& api_key, const std::string& api_url,
                         const ProjectStateQuery& query) {
  std::string url = project_url(api_url, project_id, "/state");
  GetOptions options{.error_context = " fetching project state"};
  internal::add_if_set(options.params, "path", query.path);
  internal::add_if_set(options.params, "include", query.include);
  internal::add_if_set(options.params, "lifecycle_state", query.lifecycle_state);
  if (query.metadata_only) options.params.emplace_back("metadata_only", "true");
  return _get_json(url, api_key, project_id, options);
}

// The type travels as a query value, not as part of the path, so it needs no segment check. It
// also names the document in the error context, for example " fetching architecture_spec doc".
Json fetch_source_of_truth_doc(const Json& project_id, const std::string& api_key, const std::string& api_url,
                               const std::string& doc_type) {
  std::string url = project_url(api_url, project_id, "/context");
  return _get_json(url, api_key, project_id,
                   {.params = {{"type", doc_type}, {"format", "compact_markdown"}},
                    .error_context = " fetching " + doc_type + " doc"});
}

Json fetch_architecture_spec(const Json& project_id, const std::string& api_key, const std::string& api_url) {
  return fetch_source_of_truth_doc(project_id, api_key, api_url, "architecture_spec");
}

// The element id is checked before it is encoded, so the check works on the text the caller gave.
// It is then safe to hand to project_url, which does no encoding of the rest.
Json fetch_element_details(const Json& project_id, const std::string& api_key, const std::string& api_url,
                           const std::string& element_id) {
  std::string element = internal::encode_segment(_safe_path_segment(element_id, "element_id"));
  std::string url = project_url(api_url, project_id, "/architecture/elements/" + element);
  return _get_json(url, api_key, project_id, {.error_context = " fetching element details"});
}

// An empty trace id drops the filter and asks for the project's flows without narrowing them. The
// parameter is spelled "traceId", unlike the snake case names used for project state.
Json fetch_data_flows(const Json& project_id, const std::string& api_key, const std::string& api_url,
                      const std::string& trace_id) {
  std::string url = project_url(api_url, project_id, "/data-flows");
  GetOptions options{.error_context = " fetching data flows"};
  internal::add_if_set(options.params, "traceId", trace_id);
  return _get_json(url, api_key, project_id, options);
}

// The four filters are independent; each one is sent when it is non-empty and none is checked
// against a list of known values.
Json fetch_capabilities(const Json& project_id, const std::string& api_key, const std::string& api_url,
                        const CapabilityFilter& filter) {
  std::string url = project_url(api_url, project_id, "/capabilities");
  GetOptions options{.error_context = " fetching capabilities"};
  internal::add_if_set(options.params, "category", filter.category);
  internal::add_if_set(options.params, "feature", filter.feature);
  internal::add_if_set(options.params, "status", filter.status);
  internal::add_if_set(options.params, "search", filter.search);
  return _get_json(url, api_key, project_id, options);
}

// Shares the scoped path, so filters and error wording stay the same as for team and system rules.
// For project 7 the address ends in /projects/7/rules.
Json fetch_rules(const Json& project_id, const std::string& api_key, const std::string& api_url,
                 const RuleFilter& filter) {
  return fetch_scoped_rules("project", project_id, api_key, api_url, filter);
}

Json fetch_tech_stack(const Json& project_id, const std::string& api_key, const std::string& api_url) {
  return _get_json(project_url(api_url, project_id, "/tech-stack"), api_key, project_id,
                   {.error_context = " fetching tech stack"});
}

// Fixes the scope to "project" and leaves the address, the filters and the error wording to
// fetch_scoped_skills.
Json fetch_skills(const Json& project_id, const std::string& api_key, const std::string& api_url,
                  const SkillFilter& filter) {
  return fetch_scoped_skills("project", project_id, api_key, api_url, filter);
}

// Not tied to a project, so the verb is called without an id. The intent is sent even when empty,
// whereas the other parameters are dropped when they have no value.
Json fetch_guidance(const std::string& api_key, const std::string& api_url, const std::string& intent,
                    const GuidanceQuery& query) {
  GetOptions options{.params = {{"intent", intent}}, .error_context = " fetching guidance"};
  internal::add_if_set(options.params, "category", query.category);
  // The keywords become one comma-joined value, and an empty list joins to nothing and is left
  // out.
  internal::add_if_set(options.params, "keywords", internal::join_comma(query.keywords));
  internal::add_if_set(options.params, "format", query.fmt);
  return _get_json(api_url + "/api/agent/guidance", api_key, options);
}

Json fetch_guardrails(const Json& project_id, const std::string& api_key, const std::string& api_url) {
  return _get_json(project_url(api_url, project_id, "/govern/rules/resolved"), api_key, project_id,
                   {.error_context = " fetching guardrails"});
}

// Gives back exactly two members, both arrays, whatever the service answers. For {"system": null,
// "project": [1]} the result is {"system": [], "project": [1]}.
Json fetch_custom_docs(const Json& project_id, const std::string& api_key, const std::string& api_url) {
  Json answer = _get_json(project_url(api_url, project_id, "/custom-docs"), api_key, project_id,
                          {.error_context = " fetching custom docs"});
  Json docs = Json::object();
  // The object test has to come first because value() throws on any other kind of JSON. Its
  // default covers only an absent member; list_or_empty handles one that is present but null or of
  // another type.
  docs["system"] = answer.is_object() ? list_or_empty(answer.value("system", Json::array())) : Json::array();
  docs["project"] = answer.is_object() ? list_or_empty(answer.value("project", Json::array())) : Json::array();
  return docs;
}

// The detail type arrives as JSON and is turned into text before the check. The checked text is
// encoded for the address but stays readable in the error context. No project id is passed to the
// verb, since the id here is a system's.
Json fetch_system_detail(const Json& system_id, const std::string& api_key, const std::string& api_url,
                         const Json& detail_type) {
  std::string detail = _safe_path_segment(internal::id_text(detail_type), "detail_type");
  std::string url =
      api_url + "/api/agent/systems/" + _path_id(system_id, "system") + "/" + internal::encode_segment(detail);
  return _get_json(url, api_key, {.error_context = " fetching system " + detail});
}

}  // namespace vorbix::protocol::http_client
