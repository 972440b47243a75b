#pragma once
// Memories as the memory commands and the MCP server share them: keys,
// the public record, the filter vocabulary and the local cache.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorbix/platform/json.hpp"

namespace vorbix::services::memory_service {

// The memory categories, in the order messages list them.
inline constexpr std::array<std::string_view, 4> VALID_MEMORY_CATEGORIES = {"user", "feedback", "project", "reference"};

// A memory key derived from a display name: trimmed, lowercased, runs of
// characters outside a-z 0-9 _ - made one "-", cut to 40 characters, "-"
// and "_" stripped at both ends; "memory" when nothing is left. Pure.
std::string slugify_memory_key(std::string_view text);

// The stable key of a memory row, whatever its producer: the rest of a
// "memory:" contextType (context_type when contextType is empty), else the
// text form of `key`, else "". Never throws for a map; pure.
std::string memory_key(const Json& m);

namespace detail {

// The rows of the repository's memories cache: the array itself, or the
// "memories" member of an object (an empty list when absent), or an empty
// list for any other JSON value; none when the file is missing, unreadable,
// not UTF-8 or not JSON. Reads the local file only; never throws.
std::optional<Json> _read_cache(const std::filesystem::path& repo_root) noexcept;

}  // namespace detail

}  // namespace vorbix::services::memory_service
