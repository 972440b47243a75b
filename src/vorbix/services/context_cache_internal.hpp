#pragma once
// Pieces the context cache's writer, readers and hydrates share; not part of
// the module's interface.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorbix/platform/json.hpp"

namespace vorbix::services::context_cache::internal {

// Atomic replacement with the mode of a repository file (0644 when new).
void write_cache_text(const std::filesystem::path& path, std::string_view content, bool make_parents);
using platform::json::member;

}  // namespace vorbix::services::context_cache::internal
