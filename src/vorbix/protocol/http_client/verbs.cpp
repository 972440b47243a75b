// The JSON request verbs: one request each, and one failure vocabulary for
// the whole client (network error, invalid JSON, refusal).
#include <algorithm>

#include "vorbix/platform/json.hpp"
#include "vorbix/protocol/http_client/internal.hpp"

namespace vorbix::protocol::http_client {

namespace {

using platform::http::Failure;
using platform::http::Response;

// Must run before the status or body is looked at. error_context is appended straight after the
// words, so it brings its own leading space: " for x" gives "Network error for x: ...".
void throw_if_transport_failed(const Response& response, const std::string& error_context) {
  if (response.failure != Failure::none) throw Error("Network error" + error_context + ": " + response.failure_detail);
}

// Turns the parser's exceptions into the client's Error, so callers meet the same type as for a
// network error.
Json parse_body(const Response& response, const std::string& error_context) {
  try {
    return platform::json::loads(response.body);
  } catch (const std::exception& e) {
    throw Error("Invalid JSON response" + error_context + ": " + e.what());
  }
}

bool accepted(const std::vector<int>& statuses, long status) {
  return std::find(statuses.begin(), statuses.end(), static_cast<int>(status)) != statuses.end();
}

// Extra headers are merged last, so a caller's header wins over both the API's and the
// supplemental ones.
Headers verb_headers(const std::string& api_key, const Headers& extra_headers) {
  Headers headers = internal::authenticated_headers(api_key);
  if (!extra_headers.empty()) internal::merge_headers(headers, extra_headers);
  return headers;
}

// Shared body of both _get_json overloads. Success is status 200 alone; other 2xx codes go down
// the refusal branch.
Json get_json(const std::string& url, const std::string& api_key, const Json& project_id, const GetOptions& options) {
  auto response = internal::send("GET", internal::with_query(url, options.params),
                                 verb_headers(api_key, options.extra_headers));
  throw_if_transport_failed(response, options.error_context);
  if (response.status != 200) {
    // The handler sees the refusal first and can throw an error of its own. When it returns, the
    // general handling still follows.
    if (options.status_handler) options.status_handler(response);
    _handle_agent_error(response, project_id);
  }
  return parse_body(response, options.error_context);
}

// The accepted statuses come wholly from the options: 200 is not implied when the caller lists
// others.
Json post_json(const std::string& url, const std::string& api_key, const Json& body, const Json& project_id,
               const PostOptions& options) {
  auto response = internal::send("POST", url, verb_headers(api_key, options.extra_headers),
                                 platform::json::dumps(body));
  throw_if_transport_failed(response, options.error_context);
  if (!accepted(options.accept_statuses, response.status)) _handle_agent_error(response, project_id);
  return parse_body(response, options.error_context);
}

Json delete_json(const std::string& url, const std::string& api_key, const Json& project_id,
                 const std::string& error_context) {
  auto response = internal::send("DELETE", url, verb_headers(api_key, {}));
  throw_if_transport_failed(response, error_context);
  if (response.status != 200 && response.status != 204) _handle_agent_error(response, project_id);
  // A deletion may have nothing to say. 204, or 200 with an empty body, becomes {} so that the
  // parser is not run on empty text and reported as invalid JSON.
  if (response.status == 204 || response.body.empty()) return Json::object();
  return parse_body(response, error_context);
}

}  // namespace

Json _get_json(const std::string& url, const std::string& api_key, const GetOptions& options) {
  // The null Json stands for no project id; it is passed on to _handle_agent_error as it is. The
  // POST and DELETE overloads without an id do the same.
  return get_json(url, api_key, Json(), options);
}

Json _get_json(const std::string& url, const std::string& api_key, const Json& project_id, const GetOptions& options) {
  return get_json(url, api_key, project_id, options);
}

Json _post_json(const std::string& url, const std::string& api_key, const Json& body, const PostOptions& options) {
  return post_json(url, api_key, body, Json(), options);
}

Json _post_json(const std::string& url, const std::string& api_key, const Json& body, const Json& project_id,
                const PostOptions& options) {
  return post_json(url, api_key, body, project_id, options);
}

Json _delete_json(const std::string& url, const std::string& api_key, const std::string& error_context) {
  return delete_json(url, api_key, Json(), error_context);
}

Json _delete_json(const std::string& url, const std::string& api_key, const Json& project_id,
                  const std::string& error_context) {
  return delete_json(url, api_key, project_id, error_context);
}

// Builds its headers by hand instead of through authenticated_headers(), so neither an API key nor
// supplemental headers are sent. It still goes through send(), so an open network budget applies.
Json _post_json_unauthenticated(const std::string& url, const Json& body, const UnauthenticatedOptions& options) {
  Headers headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  auto response = internal::send("POST", url, headers, platform::json::dumps(body));
  throw_if_transport_failed(response, options.error_context);
  if (accepted(options.accept_statuses, response.status)) return parse_body(response, options.error_context);
  // With raise_on_error unset a refusal becomes a return value, and the caller has to tell it from
  // a success by its content.
  if (options.raise_on_error) _handle_agent_error(response);
  // The server's own JSON is preferred as the explanation. A body that does not parse, such as an
  // HTML page with status 503, is replaced by {"error": "http_503"}.
  if (auto parsed = platform::json::try_loads(response.body)) return *parsed;
  return Json{{"error", "http_" + std::to_string(response.status)}};
}

}  // namespace vorbix::protocol::http_client
