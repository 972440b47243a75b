#pragma once
// The product's MCP server: newline-delimited JSON-RPC 2.0 on standard input
// and output, offering the tools of one list, which the context makeup also
// sizes without opening any transport.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::mcp_server::server {

struct ToolInfo {
  std::string name;
  std::optional<std::string> description;
  Json parameters;  // the tool's input schema
};

// Every tool the server registers, in registration order. No side effects.
std::vector<ToolInfo> list_tools();

// What a tool reports as a failed call: one line for the agent, never a
// secret. Any other std::exception is reported the same way, by its text.
class ToolError : public Error {
 public:
  explicit ToolError(const std::string& message) : Error(message, "ToolError") {}
};

// One tool: its listing, and the call that turns checked arguments into the
// text content of the result.
struct Tool {
  ToolInfo info;
  std::function<std::string(const Json& arguments)> call;
};

// The tool list, in registration order; each tool module adds its entry in
// server/tools.cpp.
const std::vector<Tool>& tools();

// The answer to one protocol line (a request, a notification or garbage),
// or none when nothing is to be sent.
std::optional<std::string> handle_line(std::string_view line);

// Serves over `transport` ("stdio") until standard input closes, then
// returns. While serving, only protocol lines reach standard output; other
// output goes to standard error. Throws ValueError for another transport.
void run(std::string_view transport);

}  // namespace vorbix::mcp_server::server
