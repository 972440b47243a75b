// Where git runs hooks for a repository, and how vorbix's blocks must be
// written there. Where git runs them is the git module's answer, from the
// files when they are plain, else from git.
#include <string>
#include <system_error>

#include "vorbix/hooks/installer/internal.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"

namespace vorbix::hooks::installer {

namespace fs = vorbix::platform::fs;
namespace git = vorbix::platform::git;
namespace stdfs = std::filesystem;
using detail::GitPaths;
using detail::Location;

namespace {

Path without_trailing_separator(Path p) {
  p = p.lexically_normal();
  if (p.filename().empty() && p.has_parent_path()) p = p.parent_path();
  return p;
}

}  // namespace

bool detail::is_husky_shim_dir(const Path& hooks_dir) {
  std::error_code ec;
  return hooks_dir.filename() == "_" && stdfs::is_regular_file(hooks_dir / "h", ec);
}

std::optional<GitPaths> detail::git_paths_from_files(const Path& repo_path) noexcept {
  return git::hook_paths_from_files(repo_path);
}

std::optional<GitPaths> detail::git_paths_from_git(const Path& repo_path) noexcept {
  return git::hook_paths_from_git(repo_path);
}

namespace {

// Where the hooks are, given the answer of the files or of git (none when
// neither could tell).
Location location_from(const Path& repo_path, const std::optional<GitPaths>& answer) noexcept {
  Location loc;
  Path common = repo_path / ".git";
  loc.hooks_dir = common / "hooks";
  try {
    if (answer) {
      // Relative answers are relative to the working directory git ran in.
      loc.hooks_dir = repo_path / Path(answer->hooks);
      if (!answer->common.empty()) common = repo_path / Path(answer->common);
    }
    loc.hooks_dir = without_trailing_separator(loc.hooks_dir);
    loc.block_dir = detail::is_husky_shim_dir(loc.hooks_dir) ? loc.hooks_dir.parent_path() : loc.hooks_dir;
    loc.shared = !fs::is_within(loc.block_dir, repo_path) && !fs::is_within(loc.block_dir, common);
  } catch (...) {
    loc.hooks_dir = repo_path / ".git" / "hooks";
    loc.block_dir = loc.hooks_dir;
    loc.shared = false;
  }
  return loc;
}

}  // namespace

Location detail::locate(const Path& repo_path) noexcept {
  std::optional<GitPaths> answer;
  try {
    // Without its own .git, git would answer for an enclosing repository,
    // unless GIT_DIR or GIT_WORK_TREE name this one.
    if (fs::exists_no_follow(repo_path / ".git")) {
      answer = git_paths_from_files(repo_path);
      if (!answer) answer = git_paths_from_git(repo_path);
    } else if (const auto layout = git::repo_layout(repo_path);
               layout && layout->work_tree == stdfs::weakly_canonical(repo_path)) {
      answer = git_paths_from_git(repo_path);
    }
  } catch (...) {
  }
  return location_from(repo_path, answer);
}

std::optional<detail::LocationInputs> detail::locate_from_files(const Path& repo_path) noexcept {
  try {
    LocationInputs out;
    const auto answer = git::hook_paths_from_files(repo_path, &out.files);
    if (!answer) return std::nullopt;
    out.location = location_from(repo_path, answer);
    out.files.push_back(out.location.hooks_dir / "h");  // husky's shim marker
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vorbix::hooks::installer
