#include "vorbix/mcp_server/server.hpp"

namespace vorbix::mcp_server::server {

namespace {

// The server's one tool list; each tool module registers its entries here.
const std::vector<ToolInfo>& registered_tools() {
  static const std::vector<ToolInfo> tools;
  return tools;
}

}  // namespace

std::vector<ToolInfo> list_tools() { return registered_tools(); }

}  // namespace vorbix::mcp_server::server
