#pragma once
// Browser sign-in by the device authorization grant: start a flow, open the
// approval page, poll until approval, store the minted key. Prints nothing.
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vorbix/platform/errors.hpp"

namespace vorbix::services::device_auth_service {

// A failure of the flow, with an optional follow-up line for the user. Not an
// Error, so the HTTP client's failures and these never catch each other.
class DeviceAuthError : public Exception {
 public:
  explicit DeviceAuthError(const std::string& message, std::optional<std::string> hint = std::nullopt,
                           std::string kind = "DeviceAuthError")
      : Exception(message, std::move(kind)), hint(std::move(hint)) {}
  std::optional<std::string> hint;
  std::exception_ptr cause;  // the HTTP client's failure, when one led here
};
// The device code expired, timed out or was never approved.
class DeviceFlowExpiredError : public DeviceAuthError {
 public:
  explicit DeviceFlowExpiredError(const std::string& message, std::optional<std::string> hint = std::nullopt)
      : DeviceAuthError(message, std::move(hint), "DeviceFlowExpiredError") {}
};
// The user denied the request.
class DeviceFlowDeniedError : public DeviceAuthError {
 public:
  explicit DeviceFlowDeniedError(const std::string& message, std::optional<std::string> hint = std::nullopt)
      : DeviceAuthError(message, std::move(hint), "DeviceFlowDeniedError") {}
};
// A network failure interrupted the flow.
class DeviceFlowNetworkError : public DeviceAuthError {
 public:
  explicit DeviceFlowNetworkError(const std::string& message, std::optional<std::string> hint = std::nullopt)
      : DeviceAuthError(message, std::move(hint), "DeviceFlowNetworkError") {}
};

inline constexpr int DEFAULT_INTERVAL = 5;      // seconds
inline constexpr int DEFAULT_EXPIRES_IN = 900;  // seconds
inline constexpr const char* INIT_PATH = "/api/auth/device/init";
inline constexpr const char* TOKEN_PATH = "/api/auth/device/token";
inline constexpr const char* VERIFICATION_PATH = "/auth/device";
// The shortest wait between two polls, whatever interval the service sends.
inline constexpr double MIN_POLL_WAIT = 1.0;

struct DeviceFlow {
  std::string device_code;  // never shown, never logged
  std::string user_code;    // never logged
  int interval = DEFAULT_INTERVAL;
  int expires_in = DEFAULT_EXPIRES_IN;
  std::string verification_uri;           // approval page without the code
  std::string verification_uri_complete;  // with "?code=<user code>", percent-encoded
};

struct DeviceToken {
  std::string api_key;  // never shown, never logged
  std::string user_email;
};

// The user code as it goes into the approval address: everything but ASCII
// letters, digits and "_.-~/" as %XX of its UTF-8 bytes (uppercase hex).
std::string quote_user_code(const std::string& user_code);

// Starts a flow without a key. Throws DeviceFlowNetworkError for any failure
// of the request (transport, refusal, undecodable body) and DeviceAuthError
// when the answer lacks a device or user code.
DeviceFlow start_device_flow(const std::string& api_url, const std::string& client_name);

// Best-effort: true when a browser was launched for `uri`. Never throws.
bool open_verification_browser(const std::string& uri) noexcept;

// Polls until approval, the first request at once, then after each pending
// answer a wait of `interval` seconds (at least MIN_POLL_WAIT). Every failure
// is a DeviceAuthError; Ctrl-C ends it at once as Interrupted, untouched.
DeviceToken poll_for_token(const std::string& api_url, const std::string& device_code, int interval, int expires_in,
                           const std::function<void()>& on_pending = {});

// Sets api_key and credential_scope "user" in the global configuration,
// keeping every other key, and returns the file's path. A configuration that
// cannot be read or holds no map is never overwritten (ValueError).
std::filesystem::path save_api_key(const std::string& api_key);

}  // namespace vorbix::services::device_auth_service
