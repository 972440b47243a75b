#pragma once
// The bootstrap session: opens a session on the service, sends the directory
// tree over a WebSocket and serves the analysis agent's tool calls locally.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vorbix/platform/json.hpp"

namespace vorbix::bootstrap::ws_client {

// Seconds the message loop may run in all.
inline constexpr double SESSION_TIMEOUT = 600;

struct BootstrapRequest {
  std::int64_t project_id = 0;
  std::string api_key;
  std::string api_url;
  std::filesystem::path repo_root;
  bool refresh = false;
  std::optional<Json> clone_context;
  double session_timeout = SESSION_TIMEOUT;
  // Tests only: a PEM certificate authority trusted instead of the system's.
  std::string trusted_ca_pem;
};

struct BootstrapResult {
  bool ok = false;         // the service reported the bootstrap complete
  bool persisted = true;   // and stored everything it wrote
};

// Runs one session on the caller's thread, printing its progress and
// failure lines. Never throws except Interrupted (Ctrl-C), after closing
// the connection.
BootstrapResult run_bootstrap(const BootstrapRequest& request);

namespace detail {
// The one-line summary of a tool call's arguments ("path=src/a.ts, n=5").
std::string _summarize_args(const Json& args);
}  // namespace detail

}  // namespace vorbix::bootstrap::ws_client
