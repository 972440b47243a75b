// Refused answers become errors a person can act on and a program can
// branch on: a failure code from the body or the status, and fixed wordings.
#include <map>

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/protocol/http_client/internal.hpp"

namespace vorbix::protocol::http_client {

namespace {

// Consulted by code_for_response after the body has supplied no usable text. A status missing from
// the table falls to that method's last rule, so 502 gives "server_error" and 418 gives
// "unexpected". The map is built on the first call, not at program start.
const std::map<int, std::string>& status_fallback_codes() {
  static const std::map<int, std::string> codes{
      {400, "bad_request"}, {401, CODE_KEY_REJECTED}, {403, "access_denied"},
      {404, "not_found"},   {409, "conflict"},        {429, "rate_limited"},
  };
  return codes;
}

// Swallows every exception because the method is noexcept, where an escaping one would end the
// process. Callers therefore see an unreadable body as an empty optional and still report the
// refusal itself.
std::optional<Json> decoded_body(const platform::http::Response& response) noexcept {
  try {
    return platform::json::try_loads(platform::text::decode_lossy(response.body));
  } catch (...) {
    return std::nullopt;
  }
}

// The colon comes with the reason, so an empty body leaves "Bad request (HTTP 400)" with nothing
// dangling after it.
std::string detail(const platform::http::Response& response) {
  std::string reason = _extract_error_body(response);
  return reason.empty() ? "" : ": " + reason;
}

// The fixed wordings for 401, 403 and 429 ignore the body. Only the 404 text uses the project id,
// so callers may pass null for it with other statuses.
std::string refusal_message(const platform::http::Response& response, int status, const Json& project_id) {
  switch (status) {
    case 401:
      return "API key was rejected (HTTP 401). Run `vorbix auth login` to re-authenticate, or check your API key "
             "in Settings > Agent API.";
    case 403:
      return "Access denied (HTTP 403). If you're using a project-scoped key, the project may not be in its "
             "allowlist. If you're using a user-scoped key, your account doesn't have access to this resource. "
             "Run `vorbix auth login` to re-authenticate as a different user, or contact a project owner.";
    case 404: {
      // A null, empty or zero id counts as no project and reads "Resource not found", while id 42
      // reads "Project 42 not found".
      std::string target = internal::truthy(project_id) ? "Project " + internal::id_text(project_id) : "Resource";
      return target +
             " not found or not accessible with current API key (HTTP 404). If you expected access, verify your "
             "key has permission for this project or run `vorbix auth login` to re-authenticate.";
    }
    case 409: {
      // For a conflict the service's own reason replaces the whole message, without the status
      // number; the fixed sentence appears when no reason can be read.
      std::string reason = _extract_error_body(response);
      return reason.empty() ? "Request conflicts with existing state (HTTP 409)." : reason;
    }
    case 429: return "API rate limit exceeded (HTTP 429). Try again shortly.";
    case 400: return "Bad request (HTTP 400)" + detail(response);
    default:
      if (status >= 500 && status <= 599) return "Server error (HTTP " + std::to_string(status) + ")" + detail(response);
      return "Unexpected response (HTTP " + std::to_string(status) + ")" + detail(response);
  }
}

}  // namespace

AgentApiError::AgentApiError(const std::string& message, int status_, std::string code_)
    : Error(message, "AgentApiError"), status(status_), code(std::move(code_)) {}

// The list sits behind a shared pointer to const, so copies of the exception share one
// unchangeable value instead of duplicating the JSON.
SystemAmbiguityError::SystemAmbiguityError(const std::string& message, Json candidate_systems)
    : Error(message, "SystemAmbiguityError"), candidates_(std::make_shared<const Json>(std::move(candidate_systems))) {}

// Tries "message" before "error" and skips either one when it is not a string or is empty.
// Anything else falls back to the start of the raw text, so {"error": {"x": 1}} is quoted as it
// was sent.
std::string _extract_error_body(const platform::http::Response& response) noexcept {
  try {
    std::string text = platform::text::decode_lossy(response.body);
    if (auto body = platform::json::try_loads(text); body && body->is_object()) {
      for (const char* member : {"message", "error"}) {
        auto it = body->find(member);
        if (it != body->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
      }
    }
    return platform::text::prefix(text, 500);
  } catch (...) {
    return "";
  }
}

// Picks one candidate from the body, then falls back to the status. A truthy "code" shuts out
// "error" even when it is not text: {"code": 7, "error": "x"} with status 404 gives "not_found",
// not "x".
std::string code_for_response(int status, const Json& body) noexcept {
  try {
    Json taken;
    if (body.is_object()) {
      auto code = body.find("code");
      if (code != body.end() && internal::truthy(*code)) {
        taken = *code;
      } else if (auto error = body.find("error"); error != body.end()) {
        taken = *error;
      }
    }
    if (taken.is_string() && !taken.get<std::string>().empty()) {
      const auto& text = taken.get_ref<const std::string&>();
      // This is the one service code that is translated; other non-empty text reaches the caller
      // unchanged.
      return text == "ACCOUNT_NOT_ACTIVATED" ? CODE_ACCOUNT_INACTIVE : text;
    }
    const auto& table = status_fallback_codes();
    if (auto it = table.find(status); it != table.end()) return it->second;
    return status >= 500 ? "server_error" : "unexpected";
  } catch (...) {
    return "unexpected";
  }
}

// Returns quietly for other statuses and for a 409 without an object body, leaving the response to
// its caller. Any object body on a 409 throws, with the fallback message and an empty list
// standing in for members that are absent or of the wrong type.
void _raise_on_409_ambiguity(const platform::http::Response& response) {
  if (response.status != 409) return;
  auto body = decoded_body(response);
  if (!body || !body->is_object()) return;
  auto message = body->find("message");
  auto candidates = body->find("candidate_systems");
  throw SystemAmbiguityError(
      message != body->end() && message->is_string() ? message->get<std::string>() : _AMBIGUITY_FALLBACK_MSG,
      candidates != body->end() && candidates->is_array() ? *candidates : Json::array());
}

// With a null project id, a 404 speaks of a "Resource".
void _handle_agent_error(const platform::http::Response& response) { _handle_agent_error(response, Json()); }

// Does not return: each path ends in the throw. A body that is missing or not an object is passed
// on as null, which sends code_for_response straight to the status rules.
void _handle_agent_error(const platform::http::Response& response, const Json& project_id) {
  int status = static_cast<int>(response.status);
  auto body = decoded_body(response);
  std::string code = code_for_response(status, body && body->is_object() ? *body : Json());
  throw AgentApiError(refusal_message(response, status, project_id), status, std::move(code));
}

}  // namespace vorbix::protocol::http_client
