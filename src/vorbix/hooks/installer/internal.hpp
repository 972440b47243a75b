#pragma once
// What the parts of the hook installer share: where git runs hooks for a
// repository (resolved once per call), the block writers that take that
// answer, and the quiet form of the agent-file transaction.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/hooks/installer.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/utils/filelock.hpp"

namespace vorbix::hooks::installer::detail {

// Where the hooks are, and how the blocks must be written there.
struct Location {
  Path hooks_dir;
  Path block_dir;
  // The directory serves other repositories too (a global core.hooksPath),
  // so the block must not run where the script is missing.
  bool shared = false;
};

// What `git rev-parse --git-path hooks --git-common-dir` prints in
// `repo_path`: each relative to `repo_path` or absolute.
using GitPaths = platform::git::HookPaths;
// The same answer read from the files git reads, without starting git; none
// when anything there could make git answer otherwise.
std::optional<GitPaths> git_paths_from_files(const Path& repo_path) noexcept;
// git's own answer; none when git fails.
std::optional<GitPaths> git_paths_from_git(const Path& repo_path) noexcept;

// husky 9 points core.hooksPath at "<dir>/_", where "h" runs "<dir>/<hook>".
bool is_husky_shim_dir(const Path& hooks_dir);

// Where the hooks are for `repo_path` (from the files, else from git);
// `.git/hooks` when git cannot tell.
Location locate(const Path& repo_path) noexcept;
HookInstallResult install_hook_at(const Path& repo_path, const Location& loc, std::string_view command) noexcept;
HookInstallResult install_post_commit_hook_at(const Path& repo_path, const Location& loc,
                                              std::string_view command) noexcept;

// Which of the other hooks a heal puts its block in: `hook` with the block
// `marker` would have there. Empty: all of them.
using HookFilter = std::function<bool(const Path& hook, std::string_view marker)>;
// The blocks of pre-merge-commit (the gate's command), post-merge,
// post-rewrite and post-applypatch (the capture's), each a hook of its own.
void install_history_hooks_at(const Path& repo_path, const Location& loc, std::string_view pre_commit_command,
                              std::string_view post_commit_command, const HookFilter& wanted = {}) noexcept;

const platform::log::Logger& logger();

// _apply_rows_to_file with the transaction's options.
TransactionOutcome apply_rows(const Path& path, std::string_view htype, const std::vector<Json>& rows,
                              const TransactionOptions& options);
// The rows of _install_session_start_hook and install_user_session_start_hooks;
// the agents whose file could not be used, each named in one warning line.
std::vector<std::string> install_repo_rows(const Path& repo_path, const AgentNames& agents);
std::vector<std::string> install_user_rows(const std::vector<std::string>& agents, const std::optional<Path>& home);

// The removers and the Entire strip own no row they could fail to install:
// a file they cannot use is passed over without a warning.
inline TransactionOptions quietly() {
  TransactionOptions options;
  options.quiet = true;
  return options;
}

// One session-start run while it is in scope: its agent-file locks share
// one wait budget, and the agent files it rewrote are noted, so that the
// heal fingerprint records the state it left rather than one it never read.
struct HookRoadRun {
  utils::filelock::WaitBudget locks{utils::filelock::DEFAULT_TIMEOUT};
  std::vector<Path> written;
  HookRoadRun() noexcept;
  ~HookRoadRun();
  HookRoadRun(const HookRoadRun&) = delete;
  HookRoadRun& operator=(const HookRoadRun&) = delete;
};
// The run in scope, or null.
HookRoadRun* current_run() noexcept;

// The files that decide where git runs hooks when the files alone answer
// it (none when git must be asked), and that answer.
struct LocationInputs {
  Location location;
  std::vector<Path> files;
};
std::optional<LocationInputs> locate_from_files(const Path& repo_path) noexcept;

}  // namespace vorbix::hooks::installer::detail
