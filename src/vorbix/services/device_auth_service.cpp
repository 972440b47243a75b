/*
 * Signs a user in through the device flow: one request obtains a pair of codes, repeated requests
 * trade the device code for an API key, and a last step stores that key in the configuration. The
 * caller carries the state between steps, passing the device code, interval and lifetime from
 * start_device_flow on to poll_for_token, and the resulting key to save_api_key. Opening the
 * browser is a separate step between the two requests. Server text that ends up in an error
 * message first goes through a small text scanner that cuts out credential-like JSON members.
 */
#include "vorbix/services/device_auth_service.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "vorbix/config/settings.hpp"
#include "vorbix/platform/browser.hpp"
#include "vorbix/platform/http.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/protocol/http_client.hpp"

namespace vorbix::services::device_auth_service {

namespace {

namespace http_client = protocol::http_client;

constexpr const char* kStartContext = " starting device flow";
constexpr const char* kPollContext = " polling device-flow token";
constexpr const char* kIncomplete =
    "Server returned an incomplete device-flow response. Try again later, or check the vorbix status page.";
constexpr const char* kConnectionHint = "Run `vorbix auth login` again once your connection is back.";

// Drops trailing slashes so that the paths appended later do not follow a stray one.
std::string base_of(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A value that is not a string reads as empty text, so callers need only one test for a missing or
// malformed member.
std::string text_member(const Json& body, const char* name) {
  const Json& value = platform::json::member(body, name);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Whole seconds of a numeric member, truncated toward zero; the default for
// an absent or non-numeric one.
int seconds_member(const Json& body, const char* name, int fallback) {
  const Json& value = platform::json::member(body, name);
  if (!value.is_number() || value.is_boolean()) return fallback;
  const double seconds = std::trunc(value.get<double>());
  if (std::isnan(seconds)) return fallback;
  constexpr double kMax = std::numeric_limits<int>::max();
  // The clamp must come before the cast, since converting a double outside the int range is
  // undefined behaviour. 4.9 gives 4, and 1e12 gives 2147483647. NaN is turned away earlier
  // because clamping would not remove it.
  return static_cast<int>(std::clamp(seconds, -kMax, kMax));
}

// Members whose value must never reach a terminal: the device code, the
// minted key and anything that reads like a credential.
// Names are compared in snake case whatever their style: "deviceCode",
// "DeviceCode", "device-code" and "device_code" are one name.
bool secret_member(const std::string& given) {
  std::string name;
  for (std::size_t i = 0; i < given.size(); ++i) {
    const auto c = static_cast<unsigned char>(given[i]);
    const bool upper = std::isupper(c) != 0;
    // An underscore goes in only where a capital follows a lower-case letter or a digit.
    // "oauth2Key" becomes "oauth2_key", while "APIKey" becomes "apikey", which is why the word
    // list below holds that spelling too.
    const bool after_lower = i > 0 && (std::islower(static_cast<unsigned char>(given[i - 1])) ||
                                       std::isdigit(static_cast<unsigned char>(given[i - 1])));
    if (upper && after_lower) name += '_';
    name += c == '-' ? '_' : static_cast<char>(std::tolower(c));
  }
  // "key" must match whole or as the ending "_key", so "user_key" is caught and "monkey" is not.
  if (name == "device_code" || name == "key" || (name.size() > 4 && name.compare(name.size() - 4, 4, "_key") == 0))
    return true;
  // These words match anywhere in the name, so "token_type" is removed along with "access_token".
  for (const char* word : {"token", "secret", "password", "passwd", "credential", "api_key", "apikey", "authorization"})
    if (name.find(word) != std::string::npos) return true;
  return false;
}

// Returns the text's size when only space remains, so callers must check the bound before reading
// at the result.
std::size_t skip_space(const std::string& text, std::size_t i) {
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

// The index after the string literal opening at `i`; npos when it never closes.
std::size_t string_end(const std::string& text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Steps over the escaped character, so an escaped quote does not close the string. A
      // backslash at the very end runs off the text and gives npos.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::string::npos;
}

// The index after the JSON value starting at `i`; the text's end when it is
// cut off (the body a service shows may be shortened).
std::size_t value_end(const std::string& text, std::size_t i) {
  if (i >= text.size()) return i;
  // An unclosed string gives npos, which the minimum turns into the text's end.
  if (text[i] == '"') return std::min(string_end(text, i), text.size());
  if (text[i] != '{' && text[i] != '[') {
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           !std::isspace(static_cast<unsigned char>(text[i])))
      ++i;
    return i;
  }
  int depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // Strings are skipped whole so that brackets inside them do not change the depth: in
      // {"a":"}"} only the last brace ends the value.
      i = string_end(text, i);
      if (i == std::string::npos) return text.size();
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return i;
}

// The text with every credential-like JSON member ("name": value) taken out,
// together with one comma beside it; the rest is kept as it was.
std::string without_secrets(const std::string& text) {
  // Works on plain text instead of parsing, because the message may wrap the JSON in other words
  // or cut it short.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    const std::size_t end = string_end(text, i);
    if (end == std::string::npos) {
      out.append(text, i, std::string::npos);
      break;
    }
    const std::size_t colon = skip_space(text, end);
    // A string counts as a member name only when a colon follows it. The length `end - i - 2`
    // leaves out both quotes: "key" with its quotes spans 5 characters and gives 3.
    if (colon >= text.size() || text[colon] != ':' || !secret_member(text.substr(i + 1, end - i - 2))) {
      out.append(text, i, end - i);
      i = end;
      continue;
    }
    i = value_end(text, skip_space(text, colon + 1));
    const std::size_t next = skip_space(text, i);
    // Exactly one comma goes with the member, so the remaining ones still separate properly. From
    // {"a":1,"token":"x","b":2} the comma after it is dropped, giving {"a":1,"b":2}; when the
    // member is last, the comma already written to `out` is removed instead.
    if (next < text.size() && text[next] == ',') {
      i = skip_space(text, next + 1);
    } else {
      while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
      if (!out.empty() && out.back() == ',') out.pop_back();
    }
  }
  return out;
}

}  // namespace

std::string quote_user_code(const std::string& user_code) { return platform::http::percent_encode(user_code, "/"); }

DeviceFlow start_device_flow(const std::string& api_url, const std::string& client_name) {
  const std::string base = base_of(api_url);
  Json body;
  try {
    http_client::UnauthenticatedOptions options;
    options.error_context = kStartContext;
    body = http_client::_post_json_unauthenticated(base + INIT_PATH, Json{{"client_name", client_name}}, options);
  } catch (const Error& failure) {
    // Rewraps the failure with a filtered message and keeps the original as its cause.
    DeviceFlowNetworkError error(without_secrets(failure.what()));
    error.cause = std::current_exception();
    throw error;
  }
  DeviceFlow flow;
  flow.device_code = text_member(body, "device_code");
  flow.user_code = text_member(body, "user_code");
  flow.interval = seconds_member(body, "interval", DEFAULT_INTERVAL);
  flow.expires_in = seconds_member(body, "expires_in", DEFAULT_EXPIRES_IN);
  // Only the two codes are mandatory, since the interval and lifetime have defaults.
  if (flow.device_code.empty() || flow.user_code.empty()) throw DeviceAuthError(kIncomplete);
  // The page address is built from the caller's server address; none is read from the response.
  flow.verification_uri = base + VERIFICATION_PATH;
  flow.verification_uri_complete = flow.verification_uri + "?code=" + quote_user_code(flow.user_code);
  return flow;
}

bool open_verification_browser(const std::string& uri) noexcept { return platform::browser::open_url(uri); }

// Blocks the calling thread and returns only with a key; every other ending is an exception.
DeviceToken poll_for_token(const std::string& api_url, const std::string& device_code, int interval, int expires_in,
                           const std::function<void()>& on_pending) {
  const std::string url = base_of(api_url) + TOKEN_PATH;
  // The lifetime is counted from this call on a monotonic clock, so changes to the system time do
  // not move the deadline. A zero or negative lifetime times out without sending a request.
  const double deadline = platform::time::monotonic() + expires_in;
  // Keeps the wait at MIN_POLL_WAIT or more, even if the server sent a zero or negative interval.
  const double wait = std::max<double>(interval, MIN_POLL_WAIT);
  while (platform::time::monotonic() < deadline) {
    Json body;
    try {
      http_client::UnauthenticatedOptions options;
      options.error_context = kPollContext;
      // Error replies must come back as a body here, because pending, expired and denied are told
      // apart by its "error" member.
      options.raise_on_error = false;
      body = http_client::_post_json_unauthenticated(url, Json{{"device_code", device_code}}, options);
    } catch (const Error& failure) {
      DeviceFlowNetworkError error(without_secrets(failure.what()), kConnectionHint);
      error.cause = std::current_exception();
      throw error;
    }
    const std::string api_key = text_member(body, "api_key");
    if (!api_key.empty()) return DeviceToken{api_key, text_member(body, "user_email")};
    const std::string code = text_member(body, "error");
    if (code == "authorization_pending") {
      if (on_pending) on_pending();
      // The deadline is not checked during the wait. With a wait of 5 and a lifetime of 12,
      // requests go out at about 0, 5 and 10 seconds, and the timeout is raised at about 15.
      platform::errors::interruptible_sleep(wait);
      continue;
    }
    if (code == "expired_token")
      throw DeviceFlowExpiredError("The device code expired or was never approved.",
                                   "Run `vorbix auth login` again to get a new code.");
    if (code == "access_denied") throw DeviceFlowDeniedError("The authorization request was denied.");
    platform::json::DumpOptions shown;
    shown.ensure_ascii = false;
    // A reply with neither a key nor a code handled above ends the polling; its body is shown
    // after filtering.
    throw DeviceAuthError("Unexpected response from server: " + without_secrets(platform::json::dumps(body, shown)));
  }
  throw DeviceFlowExpiredError("Timed out waiting for approval. Run `vorbix auth login` again.");
}

std::filesystem::path save_api_key(const std::string& api_key) {
  // Key and scope are set in the same update, so the stored scope describes the stored key.
  config::settings::update_config([&](Json& config) {
    config["api_key"] = api_key;
    config["credential_scope"] = "user";
  });
  return config::settings::get_config_file();
}

}  // namespace vorbix::services::device_auth_service
