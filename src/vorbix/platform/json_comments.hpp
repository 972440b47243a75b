#pragma once
// JSON with comments, the dialect some agents keep their settings in: `//`
// and `/* */` comments outside strings and a comma before a closing bracket.
#include <optional>
#include <string_view>

#include "vorbix/platform/json.hpp"

namespace vorbix::platform::json {

// Reads such a text as loads() reads the same text without its comments and
// trailing commas (plain JSON reads exactly as loads() reads it); throws
// ValueError (kind "JSONDecodeError") on bad input, an unclosed comment too.
Json loads_with_comments(std::string_view text);
// The same; nullopt on bad input.
std::optional<Json> try_loads_with_comments(std::string_view text) noexcept;

}  // namespace vorbix::platform::json
