#pragma once
// What the server's parts share: the check of a call's arguments against
// the tool's input schema, and the argument rules of the commands the tools
// stand for.
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::mcp_server::server::detail {

// Throws ToolError when `arguments` is no object, lacks a required member,
// has a member the schema does not list, or a member (or an array's item,
// by the schema's `items`) of another type ("string", "integer", "boolean",
// "array", "object", or a list of types), outside its `enum`, or below its
// `minimum` or above its `maximum`; a choice or range error names what is
// allowed.
void check_arguments(const Json& schema, const Json& arguments);

// Schema members: an integer from `minimum` up to the largest `int`; one
// string of `choices`; a list of strings, each one of `choices`.
Json integer_property(const char* description, long long minimum);
Json choice_property(const char* description, const std::vector<std::string_view>& choices);
Json choices_property(const char* description, const std::vector<std::string_view>& choices);

// The change histories' `since` as `vorbix log` sends it: a duration
// converted to the ISO 8601 time that far back from now, an ISO 8601 time
// unchanged, "" when absent; any other text throws ToolError naming both forms.
std::string changes_since(const Json& arguments);
// The findings' `since`: a duration, unchanged ("" when absent); any other
// text throws ToolError naming the form.
std::string findings_since(const Json& arguments);
// `system_id` as given when it is "auto", a digit string or a non-negative
// integer; otherwise throws ToolError naming what is allowed.
Json system_id_argument(const Json& arguments);

}  // namespace vorbix::mcp_server::server::detail
