#pragma once
// zlib streams (RFC 1950), as git stores its loose objects.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorbix::platform::inflate {

// The bytes a zlib stream holds; nullopt when it is not one, is cut short,
// or would inflate to more than `limit` bytes. The Adler-32 trailer is not
// checked: callers check what they read by its own hash.
std::optional<std::string> zlib(std::string_view stream, std::size_t limit);

}  // namespace vorbix::platform::inflate
