// Projects as a whole: the public catalogue, creation, and resolution of the
// project a repository belongs to. Both project calls send the remote as
// given; the service derives the repository's identity from it.
#include "vorbix/platform/json.hpp"
#include "vorbix/protocol/http_client/internal.hpp"

namespace vorbix::protocol::http_client {

namespace {

// Accepts the project either bare or under "data", so {"data": {"projectId": "p1", "title": "T"}}
// and the inner object alone give the same result. A "data" member is taken whenever it is
// present, so a null one ends in the error below.
Json project_answer(const Json& body) {
  Json result = body;
  if (body.is_object()) {
    if (auto data = body.find("data"); data != body.end()) result = *data;
  }
  // Only the presence of the two members is tested; their values may still be null or of any type.
  if (!result.is_object() || !result.contains("projectId") || !result.contains("title")) {
    throw Error("Unexpected API response (missing projectId or title): " + platform::json::dumps(result));
  }
  return result;
}

// A null team is left out of the body altogether instead of being sent as null.
Json resolve(const std::string& api_key, const std::string& api_url, const std::string& repository_remote,
             const Json& team_id) {
  Json body = Json::object();
  body["repositoryRemote"] = repository_remote;
  if (!team_id.is_null()) body["teamId"] = team_id;
  return project_answer(
      _post_json(api_url + "/api/agent/projects/resolve", api_key, body, {.error_context = " resolving project"}));
}

}  // namespace

// An answer that is not an object throws, while an object without "projects" counts as an empty
// catalogue.
Json fetch_public_catalog(const std::string& api_key, const std::string& api_url) {
  Json body = _get_json(api_url + "/api/projects/public/catalog", api_key, {.error_context = " fetching public catalog"});
  const Json& object = internal::require_object(body, "from the public catalog");
  auto it = object.find("projects");
  return it != object.end() ? *it : Json::array();
}

// Title and description are sent even when empty; the remote and the customization hint are left
// out when they are.
Json create_project(const std::string& api_key, const std::string& api_url, const std::string& title,
                    const CreateProjectOptions& options) {
  Json body = Json::object();
  body["title"] = title;
  body["description"] = options.description;
  body["connectionType"] = "cli";
  if (!options.repository_remote.empty()) body["repositoryRemote"] = options.repository_remote;
  // Tested for being set, not for being empty, unlike the strings around it.
  if (options.clone_from_project_id) body["cloneFromProjectId"] = *options.clone_from_project_id;
  if (!options.clone_customization_hint.empty()) body["cloneCustomizationHint"] = options.clone_customization_hint;
  return project_answer(_post_json(api_url + "/api/agent/projects", api_key, body, {.error_context = " creating project"}));
}

// Sends no team, which is the same as passing a null team_id to the other overload.
Json resolve_project(const std::string& api_key, const std::string& api_url, const std::string& repository_remote) {
  return resolve(api_key, api_url, repository_remote, Json());
}

Json resolve_project(const std::string& api_key, const std::string& api_url, const std::string& repository_remote,
                     const Json& team_id) {
  return resolve(api_key, api_url, repository_remote, team_id);
}

}  // namespace vorbix::protocol::http_client
