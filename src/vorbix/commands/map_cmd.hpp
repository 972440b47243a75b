#pragma once
// What has changed in a working tree (paths, change codes, diff text), read
// offline from git and never raising, and user paths made repository-relative.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorbix::commands::map_cmd {

// Repository-relative path ("/" separators) -> "M", "A" or "D", in the order
// the paths first appeared (tracked changes in git's order, then untracked).
using StatusMap = std::vector<std::pair<std::string, std::string>>;

// Paths changed against HEAD (staged or not, deleted included) plus the
// untracked files, sorted; empty when git fails.
std::vector<std::string> get_uncommitted_files(const std::filesystem::path& repo_root);

// The change code of every path changed against HEAD, then untracked files as "A".
StatusMap get_uncommitted_files_with_status(const std::filesystem::path& repo_root);

// The change code of every staged path; untracked files are not listed.
StatusMap get_staged_files_with_status(const std::filesystem::path& repo_root);

// `git diff HEAD` / `git diff --staged` as text (CR LF made LF, outer white
// space trimmed); nullopt when empty or when git fails.
std::optional<std::string> get_uncommitted_diff(const std::filesystem::path& repo_root);
std::optional<std::string> get_staged_diff(const std::filesystem::path& repo_root);

// A path as the user gave it made repository-relative (when absolute and at or
// under repo_root), normalised lexically, with "/" separators.
std::string _normalize_filepath(const std::string& filepath, const std::filesystem::path& repo_root);

}  // namespace vorbix::commands::map_cmd
