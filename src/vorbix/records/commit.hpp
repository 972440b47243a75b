#pragma once
// The commit a record is filed under, read as cheaply as git allows: HEAD
// from the repository's own files, and one `git show` kept for the run.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vorbix::records {

// HEAD as the repository's own files tell it, each part only where that is
// exactly what git would answer (a .git directory, no environment moving the
// repository, HEAD a sha or a loose branch ref); none where git must be asked.
struct HeadFromFiles {
  std::optional<std::string> commit;  // the sha HEAD names
  std::optional<std::string> branch;  // what `git rev-parse --abbrev-ref HEAD` prints
};
HeadFromFiles head_from_files(const std::filesystem::path& repo_root);

// One commit as a single `git show` tells it; kept for the rest of the run,
// so that each step of a capture inside `git commit` asks git nothing more.
struct ShownCommit {
  std::string sha;
  std::string first_parent;  // "" for a root commit
  std::size_t parent_count = 0;
  std::optional<double> commit_time;  // the committer's
  std::array<std::string, 4> facts;   // author date, author name, author e-mail, subject
  bool patch_read = false;
  // The patch hashed as the staged diff was hashed (a root commit's is its
  // whole tree); none for a merge.
  std::optional<std::string> patch_hash;
};
// `revision` ("HEAD" is looked up by the sha its files name) shown once per
// run, with its patch when `with_patch`; none when git fails or does not
// plainly answer with a commit.
std::optional<ShownCommit> show_commit(const std::filesystem::path& repo_root, const std::string& revision,
                                       bool with_patch);
// What this run was shown of a full sha; none when nothing. Never starts
// git.
std::optional<ShownCommit> shown_commit(const std::filesystem::path& repo_root, const std::string& sha);
// Starts reading HEAD (with its patch when `with_patch`) beside the caller's
// own first steps, for the hook modes that read it anyway; the reads of
// commits below wait for it. Never raises.
void prefetch_head(const std::filesystem::path& repo_root, bool with_patch) noexcept;

}  // namespace vorbix::records
