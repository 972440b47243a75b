#pragma once
// The one reading of "this shell line runs `git commit` in repository R",
// shared by the commit gate, the after-call capture and the producer scan.
//
// The line is read, never run: words as the shell splits them (quotes,
// backslashes, comments, here-documents and redirections understood), the
// directory followed through `cd`/`pushd`/`popd`, `git -C`, `env -C`, and
// the git variables assigned or exported on the way. What cannot be known
// without running anything (a `$VAR` or `$(…)` in a directory, `cd -` with
// no earlier `cd`) leaves the directory where it was and clears `exact`.
//
// A line handed to another shell (`sh -c '…'`, `bash -lc "…"`, `eval '…'`)
// is read as its inner line, starting in the directory and with the
// variables the outer line had at that point; its `cd` does not leak out.
// `$PWD` at the head of a word is the directory the line is in there.
// A line that only mentions `git commit` (`echo "git commit"`, `git log
// --grep commit`, a comment) runs none, and neither does one that asks
// `git commit` for its help or a dry run. A git alias for commit is not
// followed: its meaning lives in configuration the line does not show.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vorbix::agents::commit_command {

// The git command that makes the commit: `git commit`, or a merge or `git
// am` that makes one (a fast-forward-only or `--no-commit` merge makes none).
enum class Road { commit, merge, am };

// One `git commit` a shell line runs.
struct GitCommitRun {
  Road road = Road::commit;
  // Where git runs: the line's cwd after `cd DIR`, `git -C DIR`
  // (absolute, lexically normal).
  std::filesystem::path directory;
  // --git-dir=, GIT_DIR= (absolute).
  std::optional<std::filesystem::path> git_dir;
  // --work-tree=, GIT_WORK_TREE= (absolute).
  std::optional<std::filesystem::path> work_tree;
  // The commit takes more than what was staged before the line ran: -a/--all/
  // -am, --include/-i, --only/-o, --patch/--interactive, pathspecs or
  // --pathspec-from-file, or a git command that writes the index (add, rm,
  // mv, reset, restore, stash, apply, ...) earlier in the same line.
  bool stages = false;
  // SKIP_ATTESTATION=1 assigned (or exported) for it.
  bool waived = false;
  // false when a directory on the way could not be read without running
  // anything; `directory` is then the last one that could.
  bool exact = true;
  bool operator==(const GitCommitRun&) const = default;
};

// Every `git commit` the shell line runs, in order; empty when it runs none.
// `cwd` is where the line starts. Never throws.
std::vector<GitCommitRun> git_commits(std::string_view line, const std::filesystem::path& cwd);

// Every directory the line's commands run in, in order and each once: where
// it starts, each `cd`/`pushd` target, `git -C`, `env -C`, `make -C` and
// `--directory`, and each git dir or work tree assigned for a command
// (GIT_DIR, GIT_WORK_TREE, --git-dir, --work-tree). A command that commits
// where the line does not show it (a script, a make target) still runs in
// one of them. Never throws.
std::vector<std::filesystem::path> named_directories(std::string_view line, const std::filesystem::path& cwd);

// The top of the work tree the run commits in, found as git finds it: a
// ".git" in its directory or above, else (for a run naming a git dir or a
// work tree) git's own answer with those set. None outside a repository.
// Never throws.
std::optional<std::filesystem::path> work_tree_of(const GitCommitRun& run);

}  // namespace vorbix::agents::commit_command
