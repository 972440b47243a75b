#pragma once
// Pieces the context cache's writer, readers and hydrates share; not part of
// the module's interface.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorbix/platform/json.hpp"

namespace vorbix::services::context_cache::internal {

// Atomic replacement with the mode of a repository file (0644 when new).
void write_cache_text(const std::filesystem::path& path, std::string_view content, bool make_parents);
using platform::json::member;

// Bytes a spec domain or document name may hold, so that the name with the
// longest extension the cache gives it still fits a 255-byte file name.
inline constexpr std::size_t MAX_CACHED_NAME_BYTES = 250;
// A change-spec slug short enough to name a cache file or directory.
bool is_cacheable_name(std::string_view name);

}  // namespace vorbix::services::context_cache::internal
