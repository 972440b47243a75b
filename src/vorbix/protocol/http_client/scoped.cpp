// Rules and skills at the three hosted scopes (team, project, system), and
// the scope path that memories share.
#include "vorbix/protocol/http_client/internal.hpp"

namespace vorbix::protocol::http_client {

namespace {

// Matches the exact lower-case words, which matters because _context_scope_path puts the scope
// into the address unchanged apart from a plural "s".
bool hosted_scope(const std::string& scope) { return scope == "project" || scope == "team" || scope == "system"; }

// The verbs name a project in a 404 only at project scope.
Json verb_project_id(const std::string& scope, const Json& scope_id) {
  return scope == "project" ? scope_id : Json();
}

// The primitive is both the last part of the path and the noun in the error context: "rules" at
// team scope reads " fetching team rules". It goes into the address unencoded, so callers pass
// fixed words.
Json fetch_scoped(const std::string& scope, const Json& scope_id, const std::string& api_key,
                  const std::string& api_url, const std::string& primitive, Query query) {
  std::string url = api_url + "/api/agent" + _context_scope_path(scope, scope_id, primitive);
  return _get_json(url, api_key, verb_project_id(scope, scope_id),
                   {.params = std::move(query), .error_context = " fetching " + scope + " " + primitive});
}

// Takes the singular noun separately because the path needs "rules" while the error context reads
// " writing team rule". The data is posted as the whole body, with no checks here.
Json write_scoped(const std::string& scope, const Json& scope_id, const std::string& api_key,
                  const std::string& api_url, const std::string& primitive, const std::string& noun,
                  const Json& data) {
  std::string url = api_url + "/api/agent" + _context_scope_path(scope, scope_id, primitive);
  return _post_json(url, api_key, data, verb_project_id(scope, scope_id),
                    {.error_context = " writing " + scope + " " + noun});
}

}  // namespace

// Builds the part of the address after /api/agent. Project 7 with "rules" gives
// "/projects/7/rules", and team with a null id gives "/rules".
std::string _context_scope_path(const std::string& scope, const Json& scope_id, const std::string& primitive) {
  // Must stay ahead of the null check below, which would otherwise reject a team without an id.
  if (scope == "team" && scope_id.is_null()) return "/" + primitive;
  // The scope is judged before the id, so an unknown scope with a null id is reported as a bad
  // scope and not as a missing id.
  if (!hosted_scope(scope)) throw ValueError("Invalid hosted context scope: " + scope);
  if (scope_id.is_null()) throw ValueError(scope + " scope requires an ID");
  return "/" + scope + "s/" + _path_id(scope_id, scope) + "/" + primitive;
}

// Empty filters are left out. The rule_type field is sent under the name "type".
Json fetch_scoped_rules(const std::string& scope, const Json& scope_id, const std::string& api_key,
                        const std::string& api_url, const RuleFilter& filter) {
  Query query;
  internal::add_if_set(query, "type", filter.rule_type);
  internal::add_if_set(query, "status", filter.status);
  return fetch_scoped(scope, scope_id, api_key, api_url, "rules", std::move(query));
}

// Whether this creates a rule or changes one is left to the service; the request is the same POST
// either way.
Json write_scoped_rule(const std::string& scope, const Json& scope_id, const std::string& api_key,
                       const std::string& api_url, const Json& rule_data) {
  return write_scoped(scope, scope_id, api_key, api_url, "rules", "rule", rule_data);
}

// Requires a project id: a null one throws in _context_scope_path before anything is sent.
Json create_rule(const Json& project_id, const std::string& api_key, const std::string& api_url,
                 const Json& rule_data) {
  return write_scoped_rule("project", project_id, api_key, api_url, rule_data);
}

// Differs from the rules read in its filters and its primitive; path and error wording come from
// the same helper.
Json fetch_scoped_skills(const std::string& scope, const Json& scope_id, const std::string& api_key,
                         const std::string& api_url, const SkillFilter& filter) {
  Query query;
  internal::add_if_set(query, "category", filter.category);
  internal::add_if_set(query, "persona", filter.persona);
  return fetch_scoped(scope, scope_id, api_key, api_url, "skills", std::move(query));
}

Json write_scoped_skill(const std::string& scope, const Json& scope_id, const std::string& api_key,
                        const std::string& api_url, const Json& skill_data) {
  return write_scoped(scope, scope_id, api_key, api_url, "skills", "skill", skill_data);
}

// Fixes the scope to "project", so a null id throws here as well, while write_scoped_skill accepts
// one for a team.
Json create_skill(const Json& project_id, const std::string& api_key, const std::string& api_url,
                  const Json& skill_data) {
  return write_scoped_skill("project", project_id, api_key, api_url, skill_data);
}

}  // namespace vorbix::protocol::http_client
