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
#include <string>
#include <string_view>
#include <vector>

namespace vorbix::agents::commit_command {

// The git command that makes the commit: `git commit`, or a merge or `git
// am` that makes one (a fast-forward-only or `--no-commit` merge makes none).
enum class Road { commit, merge, am };

// What the index a `git commit` commits from is made of, where its own
// words tell it plainly.
enum class Takes {
  staged,  // the index as staged
  all,     // -a: that index with every tracked file's change (git add -u)
  paths,   // a pathspec or --only: HEAD's tree with the named paths as the
           // work tree holds them, whatever else is staged
  other,   // something only running the line tells: -i, -p, --interactive,
           // --pathspec-from-file, an index written earlier on the line, a
           // word with an expansion, a word git would refuse, `-c` or a
           // pathspec mode handed to git
  refused,  // -a with paths or --only, which git refuses
};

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
  Takes takes = Takes::staged;
  // The pathspecs as git receives them, for `Takes::paths`; read where git
  // runs (`directory`).
  std::vector<std::string> pathspecs;
  // --amend; none where a word could not be read without running the line.
  std::optional<bool> amend = false;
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

// Whether the `git commit` of the command line `argv` (git's own, as a
// process holds it: "git", git's options, "commit", its words) amends
// HEAD; none for any other git command (an alias among them) or a word
// git would refuse. Never throws.
std::optional<bool> commit_argv_amends(const std::vector<std::string>& argv);

// Whether the `git commit` whose hook this process runs under amends HEAD:
// the nearest git among this process's ancestors, read by
// commit_argv_amends. None where there is no such git or its command line
// cannot be read. Never throws.
std::optional<bool> hooked_commit_amends();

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
