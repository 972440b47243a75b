#pragma once
// The MCP registration of services/mcp_entries under the name the commands
// have always used for it.
#include "vorbix/services/mcp_entries.hpp"

namespace vorbix::commands {
namespace mcp = services::mcp_entries;
}
