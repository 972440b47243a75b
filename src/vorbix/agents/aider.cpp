/*
 * Detects Aider from two environment variables, and walks up the directory tree for a history file
 * only when both are unset or empty.
 */
#include "vorbix/agents/aider.hpp"

#include <system_error>

#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"

namespace vorbix::agents::aider {

namespace stdfs = std::filesystem;

AiderAdapter::AiderAdapter() {
  name_ = "aider";
  provider_ = "aider";
}

bool AiderAdapter::detect() const {
  try {
    for (const char* variable : {"AIDER_MODEL", "AIDER_ANALYTICS_LOG"}) {
      const auto value = platform::process::getenv(variable);
      if (value && !value->empty()) return true;
    }
    return _find_history().has_value();
  } catch (...) {
    // The walk throws, for instance, when the working directory was deleted; that counts as not
    // detected.
    return false;
  }
}

std::optional<Path> AiderAdapter::_find_history() {
  for (Path dir = stdfs::canonical(stdfs::current_path());; dir = dir.parent_path()) {
    const Path file = dir / HISTORY_FILE;
    if (stdfs::is_regular_file(file)) return file;
    // The root is its own parent, so the loop ends after testing it.
    if (dir == dir.parent_path()) return std::nullopt;
  }
}

}  // namespace vorbix::agents::aider
