#pragma once
// Memories as the memory commands and the MCP server share them: keys,
// the public record and the filter vocabulary.
#include <string>

#include "vorbix/platform/json.hpp"

namespace vorbix::services::memory_service {

// The stable key of a memory row, whatever its producer: the rest of a
// "memory:" contextType (context_type when contextType is empty), else the
// text form of `key`, else "". Never throws for a map; pure.
std::string memory_key(const Json& m);

}  // namespace vorbix::services::memory_service
