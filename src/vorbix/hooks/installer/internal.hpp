#pragma once
// What the parts of the hook installer share: where git runs hooks for a
// repository (resolved once per call), the block writers that take that
// answer, and the quiet form of the agent-file transaction.
#include <string_view>

#include "vorbix/hooks/installer.hpp"
#include "vorbix/platform/log.hpp"

namespace vorbix::hooks::installer::detail {

// Where the hooks are, and how the blocks must be written there.
struct Location {
  Path hooks_dir;
  Path block_dir;
  // The directory serves other repositories too (a global core.hooksPath),
  // so the block must not run where the script is missing.
  bool shared = false;
};

// One `git rev-parse` in `repo_path`; `.git/hooks` when git cannot tell.
Location locate(const Path& repo_path) noexcept;
HookInstallResult install_hook_at(const Path& repo_path, const Location& loc, std::string_view command) noexcept;
HookInstallResult install_post_commit_hook_at(const Path& repo_path, const Location& loc,
                                              std::string_view command) noexcept;

const platform::log::Logger& logger();

// The removers and the Entire strip own no row they could fail to install:
// a file they cannot use is passed over without a warning.
inline TransactionOptions quietly() {
  TransactionOptions options;
  options.quiet = true;
  return options;
}

}  // namespace vorbix::hooks::installer::detail
