#pragma once
// What the server's parts share: the check of a call's arguments against
// the tool's input schema.
#include "vorbix/platform/json.hpp"

namespace vorbix::mcp_server::server::detail {

// Throws ToolError when `arguments` is no object, lacks a required member,
// has a member the schema does not list, or a member of another type
// ("string", "integer", "boolean", arrays of strings, or a list of types).
void check_arguments(const Json& schema, const Json& arguments);

}  // namespace vorbix::mcp_server::server::detail
