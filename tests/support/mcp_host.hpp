#pragma once
// Two ways a test drives `vorbix mcp serve`: a raw JSON-RPC line driver of
// its own, and the official MCP TypeScript SDK (from build/peers) launching
// the server from the entry that `vorbix mcp install` wrote.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::testing {

// The built binary's `mcp serve` as a child with pipes on stdin and stdout.
class JsonRpcDriver {
 public:
  JsonRpcDriver(const std::filesystem::path& cwd, const std::map<std::string, std::string>& env = {});
  ~JsonRpcDriver();
  JsonRpcDriver(const JsonRpcDriver&) = delete;
  JsonRpcDriver& operator=(const JsonRpcDriver&) = delete;

  void send(const std::string& line);
  // The next stdout line, or none when nothing came within `timeout` seconds.
  std::optional<std::string> read_line(double timeout = 10.0);
  // Closes the server's stdin and waits; the exit status, or none when the
  // server had not ended within `timeout` seconds.
  std::optional<int> close_and_wait(double timeout);

 private:
  pid_t pid_ = -1;
  int in_ = -1;   // the server's stdin
  int out_ = -1;  // the server's stdout
  std::string pending_;
};

// The SDK's directory under build/peers, or empty when it is not installed.
std::filesystem::path mcp_sdk_dir();

// Runs tests/support/mcp_client.mjs against the entry in `mcp_json`; the
// object it printed ({"server", "tools", "calls"}), or null with the reason
// in `error`.
Json run_sdk_host(const std::filesystem::path& mcp_json, const Json& calls, const std::map<std::string, std::string>& env,
                  std::string* error = nullptr);

}  // namespace vorbix::testing
