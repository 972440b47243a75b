/*
 * Tries the folders a hook payload names by moving the process into each and asking find_repo_root
 * again, and stays in the first that succeeds.
 */
#include "vorbix/commands/_hook_workspace.hpp"

#include <system_error>

#include "vorbix/agents/cursor.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::_hook_workspace {

namespace stdfs = std::filesystem;

bool enter_hook_workspace(const Json& payload, bool known_cursor) noexcept {
  try {
    if (shared_services::shared::find_repo_root()) return false;
    std::error_code ec;
    const stdfs::path before = stdfs::current_path(ec);
    for (const auto& folder : agents::cursor::hook_workspaces(payload, known_cursor)) {
      if (!folder.is_absolute() || !stdfs::is_directory(folder, ec)) continue;
      stdfs::current_path(folder, ec);
      if (!ec && shared_services::shared::find_repo_root()) return true;
    }
    // Undoes the trial moves; `before` is empty when the starting directory could not be read.
    if (!before.empty()) stdfs::current_path(before, ec);
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace vorbix::commands::_hook_workspace
