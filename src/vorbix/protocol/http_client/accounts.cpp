// What an API key may reach: the key check, the three listings and a
// project's metadata. Every failure here is a plain result, never an error.
#include "vorbix/platform/http.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/protocol/http_client/internal.hpp"

namespace vorbix::protocol::http_client {

namespace {

using platform::http::Failure;

// The service's own words for a status the key check has no text for.
std::string server_detail(const std::string& body) {
  // An answer that is not a JSON object, such as a proxy's HTML page, is still worth showing. It
  // is decoded first, so that the cut to 200 is made on text and not on raw bytes.
  auto parsed = platform::json::try_loads(body);
  if (!parsed || !parsed->is_object()) return platform::text::prefix(platform::text::decode_lossy(body), 200);
  Json detail;
  // `error` wins by being present, whatever its value: with {"error": null, "message": "x"} the
  // message is never looked at.
  if (auto error = parsed->find("error"); error != parsed->end()) {
    detail = *error;
  } else if (auto message = parsed->find("message"); message != parsed->end()) {
    detail = *message;
  }
  // A string is returned as it is, because dumps would wrap it in quotes. Structured details are
  // serialised, and an empty one becomes "", which the caller takes as nothing to add.
  if (detail.is_string()) return detail.get<std::string>();
  return internal::truthy(detail) ? platform::json::dumps(detail) : "";
}

// `why`, when given, receives the reason of an answer that was too large or
// too slow to take, or of a TLS handshake that failed.
Json listing(const std::string& api_key, const std::string& url, const char* field, std::string* why = nullptr) {
  auto response = internal::send("GET", url, internal::authenticated_headers(api_key));
  // `why` is left untouched for the other failures and for a non-200 status, so the caller should
  // pass in an empty string and read it only after a null result.
  if (why && (response.failure == Failure::too_large || response.failure == Failure::timeout ||
              response.failure == Failure::tls))
    *why = response.failure_detail;
  if (response.failure != Failure::none || response.status != 200) return nullptr;
  auto body = platform::json::try_loads(response.body);
  if (!body || !body->is_object()) return nullptr;
  auto it = body->find(field);
  // Null means that no usable answer came, while an empty array means that the service answered
  // without this field. Callers can tell the two apart.
  return it != body->end() ? *it : Json::array();
}

}  // namespace

// Tries the key on the same path that list_projects reads. The flag tells whether the key was
// accepted, and the text is a sentence ready for the user, empty on success.
std::pair<bool, std::string> verify_api_key(const std::string& api_key, const std::string& api_url) {
  auto response = internal::send("GET", api_url + "/api/agent/projects", make_api_headers(api_key));
  // Transport failures are settled first, since the status below is only read once an answer has
  // arrived.
  switch (response.failure) {
    case Failure::none: break;
    case Failure::connect:
      return {false, "Could not connect to " + platform::http::shown_url(api_url) + ". Check your network and API URL."};
    case Failure::timeout: return {false, "Request to " + platform::http::shown_url(api_url) + " timed out."};
    case Failure::tls:
      return {false, "Could not connect to " + platform::http::shown_url(api_url) + ": " + response.failure_detail + "."};
    case Failure::too_large:
    case Failure::other: return {false, "Network error: " + response.failure_detail};
  }
  switch (response.status) {
    case 200: return {true, ""};
    case 401:
      return {false,
              "API key was rejected by the server (HTTP 401 Unauthorized). The stored key may be expired or "
              "revoked. Run `vorbix auth login` to re-authenticate via browser and get a user-scoped key."};
    case 403:
      return {false,
              "API key lacks permission to access projects (HTTP 403 Forbidden). If you're using a project-scoped "
              "key, the project may not be in its allowlist. Run `vorbix auth login` to get a user-scoped key that "
              "inherits your full account access."};
    default: break;
  }
  // Any other status is reported with the service's own words: a 500 with body {"error": "db
  // down"} gives "Server returned HTTP 500: db down."
  std::string detail = server_detail(response.body);
  std::string status = std::to_string(response.status);
  if (detail.empty()) return {false, "Server returned HTTP " + status + "."};
  return {false, "Server returned HTTP " + status + ": " + detail + "."};
}

// `why` may be null; listing fills it only for the failures it singles out.
Json list_projects(const std::string& api_key, const std::string& api_url, std::string* why) {
  return listing(api_key, api_url + "/api/agent/projects", "projects", why);
}

Json list_teams(const std::string& api_key, const std::string& api_url) {
  return listing(api_key, api_url + "/api/agent/teams", "teams");
}

Json list_systems(const std::string& api_key, const std::string& api_url) {
  return listing(api_key, api_url + "/api/agent/systems", "systems");
}

Json get_project_metadata(const std::string& api_key, const std::string& api_url, const Json& project_id) {
  std::string url = api_url + "/api/agent/projects/" + _path_id(project_id, "project") + "/metadata";
  // An Error from the request becomes null, so the caller sees absent metadata and not the reason.
  // Other exception types pass through.
  try {
    return _get_json(url, api_key, project_id, {.error_context = " fetching project metadata"});
  } catch (const Error&) {
    return nullptr;
  }
}

}  // namespace vorbix::protocol::http_client
