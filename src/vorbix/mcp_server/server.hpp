#pragma once
// The product's MCP server. So far only its one tool list, which the context
// makeup sizes without opening any transport.
#include <optional>
#include <string>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::mcp_server::server {

struct ToolInfo {
  std::string name;
  std::optional<std::string> description;
  Json parameters;  // the tool's input schema
};

// Every tool the server registers, in registration order. No side effects.
std::vector<ToolInfo> list_tools();

}  // namespace vorbix::mcp_server::server
