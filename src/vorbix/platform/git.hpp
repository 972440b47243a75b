#pragma once
// Git for the whole house: the one way git is run, and what a repository's
// own files state plainly (where its git directories are, HEAD, refs, loose
// objects, the index, the committer identity), read without starting git.
// One rule throughout: the files answer where they answer exactly as git
// would, and git is asked everywhere else.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"

namespace vorbix::platform::git {

using Path = std::filesystem::path;

// ---- running git -----------------------------------------------------------

// How long git may take for anything a caller does not know to be long.
inline constexpr double GIT_TIMEOUT = 10.0;

struct RunOptions {
  double timeout = GIT_TIMEOUT;  // seconds; <= 0: no limit
  // A read takes none of git's optional locks, so it never makes a
  // concurrent `git commit` in the same repository wait or fail.
  bool read_only = true;
  std::optional<std::string> stdin_data;       // nullopt: /dev/null
  std::map<std::string, std::string> env_set;  // added to git's environment
  std::function<void()> started;               // as process::RunOptions::started
};

// Runs `git <args>` in `cwd` (empty: the current directory). git never
// prompts for credentials: nobody may be there to answer, and never starts
// a file-system monitor a repository's configuration names. Never throws for
// git's failures (see process::run).
process::RunResult run_git(const std::vector<std::string>& args, const Path& cwd = {},
                           const RunOptions& options = {});
// The same, streaming git's stdout to `on_chunk` (see process::run_streaming).
process::RunResult run_git_streaming(const std::vector<std::string>& args, const Path& cwd, const RunOptions& options,
                                     const std::function<bool(std::string_view)>& on_chunk);

// What every read of a patch passes, so that no external diff or textconv
// program a repository configures runs and no colour reaches the text.
const std::vector<std::string>& patch_options();
// "-c" pairs that switch off every clean, smudge and process filter the
// configuration in `cwd` names: the filters are programs too, which git runs
// wherever it reads the work tree. Asked of git once per directory and
// process; empty where git names none or cannot tell. Never throws.
std::vector<std::string> filters_off(const Path& cwd);

// ---- where git keeps a repository ------------------------------------------

// Where git keeps a work tree's repository: found as git finds it (GIT_DIR,
// GIT_WORK_TREE, GIT_COMMON_DIR, a "gitdir:" file, core.worktree), from the
// files where they answer plainly, else from git itself.
struct RepoLayout {
  Path work_tree;   // the top of the work tree
  Path git_dir;     // this work tree's git directory
  Path common_dir;  // the repository's git directory, shared by its work trees
  // A work tree added by `git worktree add`: its git directory is not the
  // common one.
  bool linked = false;
};
// The layout of the work tree whose top is `repo_root`; nullopt when git
// knows no repository there. Answered once per process. Never throws.
std::optional<RepoLayout> repo_layout(const Path& repo_root) noexcept;
// The work tree that owns the common git directory of `repo_root`'s
// repository (`repo_root` itself for a main work tree); nullopt when there
// is none (a bare common directory) or git cannot tell. Never throws.
std::optional<Path> main_work_tree(const Path& repo_root) noexcept;
// The main work tree of the linked work tree `root`, from its files alone
// and without following links: its ".git" file names its git directory,
// whose "commondir" names a common directory called ".git". nullopt for any
// other work tree, or where the files do not say it plainly. Never throws.
std::optional<Path> linked_main_work_tree(const Path& root) noexcept;
// The common git directory of the checkout whose top is `root`, from its
// files alone, so that the GIT_DIR a hook runs under cannot move it: its
// ".git" directory, or the directory a linked git directory's "commondir"
// names. nullopt where the files do not say it plainly. Never throws.
std::optional<Path> checkout_common_dir(const Path& root) noexcept;
// The nearest folder at or above `dir` that holds a ".git" (a directory, a
// "gitdir:" file, or a link to one that exists), as git looks for the work
// tree it is in without GIT_DIR or GIT_WORK_TREE; a level that cannot be
// read is passed over. nullopt when no level has one. Never throws.
std::optional<Path> enclosing_work_tree(const Path& dir) noexcept;
// Whether a folder from `inner` up to, not including, `outer` holds a
// ".git": a work tree, clone or submodule of its own lies between them. A
// level that cannot be tested counts as one. Never throws.
bool checkout_between(const Path& inner, const Path& outer) noexcept;
// Forgets the layouts kept for this process (tests).
void reset_layouts_for_tests() noexcept;

// What `git rev-parse --git-path hooks --git-common-dir` prints in
// `repo_path`: each relative to `repo_path` or absolute.
struct HookPaths {
  std::string hooks;
  std::string common;
  bool operator==(const HookPaths&) const = default;
};
// The same answer read from the files git reads, without starting git; none
// when anything there could make git answer otherwise. Each file whose
// change could change the answer is added to `consulted` when given.
std::optional<HookPaths> hook_paths_from_files(const Path& repo_path, std::vector<Path>* consulted = nullptr) noexcept;
// git's own answer; none when git cannot tell.
std::optional<HookPaths> hook_paths_from_git(const Path& repo_path) noexcept;

// ---- the repository's files ------------------------------------------------


// The git directory of the work tree and the directory its refs and config
// are shared in (the same for a main work tree, the main .git for a linked
// one).
struct GitDirs {
  Path git_dir;
  Path common_dir;
};

// The directories `.git` names (a directory, or a file "gitdir: <path>" with
// the linked git directory's "commondir"); nullopt when git's environment
// moves them, or the files do not plainly name a git directory.
std::optional<GitDirs> locate(const Path& repo_root);

// HEAD as git would resolve it. `known` false: the files cannot tell (another
// ref store, a symbolic ref, an odd file), git must be asked.
struct Head {
  bool known = false;
  bool unborn = false;                // on a branch that has no commit yet
  std::optional<std::string> commit;  // the sha HEAD names
  // What `git rev-parse --abbrev-ref HEAD` prints ("HEAD" when detached);
  // nullopt when another ref could make git print a longer name.
  std::optional<std::string> branch;
};
Head read_head(const Path& repo_root);

// The sha of a full ref name ("refs/heads/main"): its loose file, else its
// line in packed-refs. nullopt when it is in neither, or cannot be read
// plainly (`known` false then).
struct Ref {
  bool known = false;
  std::optional<std::string> commit;
};
Ref read_ref(const GitDirs& dirs, const std::string& ref);

// Every local branch's tip by full ref name, as `git for-each-ref
// refs/heads/` lists them: the loose files under refs/heads and the
// packed-refs lines, a loose one before its packed line. nullopt when a
// file is not plainly a sha (a symbolic ref, an unreadable file) or
// packed-refs is not plain: git must be asked.
std::optional<std::map<std::string, std::string>> read_branch_tips(const GitDirs& dirs);

// user.name and user.email as `git config --get` prints them (stripped),
// as the identity map {"name", "email"} with the empty ones left out, read
// from the system, global and repository config files. nullopt when the
// environment passes configuration to git or a file holds anything beyond
// plain sections and values (includes, escapes, a value-less key).
std::optional<Json> read_identity(const Path& repo_root);

// remote.origin.url as `git config --local --includes --get` prints it,
// from the repository's own config file. `known` false where the file (or
// the environment) is not plain and git must be asked; `value` none when no
// origin URL is set.
struct LocalValue {
  bool known = false;
  std::optional<std::string> value;
};
LocalValue read_origin_url(const Path& repo_root);

// The aliases the repository's own config file sets (`alias.<name>`), as
// `git config --local --get-regexp '^alias\.'` lists them: name (lower
// case) and value, in file order. nullopt where the file (or the
// environment) is not plain and git must be asked.
std::optional<std::vector<std::pair<std::string, std::string>>> read_local_aliases(const Path& repo_root);

// The body of a loose object of `type` ("commit") as git would read it
// under `sha` (40 hex digits): inflated and checked against that name.
// nullopt when the object is packed, the name is not SHA-1, or anything
// could make git read another object under it (replace refs, grafts, a
// shallow history, an object directory named by the environment).
std::optional<std::string> read_loose_object(const GitDirs& dirs, const std::string& sha, std::string_view type);

// The index git reads in this work tree: GIT_INDEX_FILE (relative to the
// current directory, as git takes it), else the git directory's "index".
Path index_file(const GitDirs& dirs);

// The tree a commit of the index `file` would have, from its cached trees
// (the "TREE" extension git fills in before a commit's hooks run); nullopt
// when the root's entry is invalidated or the file is not a plain SHA-1
// index.
std::optional<std::string> index_root_tree(const Path& file);

// ---- reflogs -----------------------------------------------------------------

// One line of a reflog file: the ref moved from `old_sha` to `new_sha` at
// `time` (seconds since the epoch, as git stamped it) for `message`.
struct ReflogEntry {
  std::string old_sha;
  std::string new_sha;
  long long time = 0;
  std::string message;
};
// Calls `on_entry` for each well-formed line of the reflog `file`, oldest
// first, streamed; false when the file is no regular file or cannot be read.
bool read_reflog(const Path& file, const std::function<void(const ReflogEntry&)>& on_entry);
// Whether a reflog message records the creation of a commit there: a
// commit (initial, amend, merge), a merge that made one, a cherry-pick, a
// revert, `am`, or a rebase step that wrote one. A fetch, a fast-forward, a
// reset, a checkout, a clone or a rebase's start and finish only moved a ref.
bool creates_commit(std::string_view message);
// The entries of the reflog `file` that lie in its last `max_bytes`,
// oldest first (a line the window cuts is left out); false as read_reflog.
bool read_reflog_tail(const Path& file, std::uintmax_t max_bytes,
                      const std::function<void(const ReflogEntry&)>& on_entry);
// Whether a reflog message records a commit git made again from one that
// exists: a cherry-pick, an amend, or a rebase step that wrote a commit.
bool remakes_commit(std::string_view message);

// The commits git's own reflogs say were created in this repository: those
// of every work tree's HEAD and every local branch. `head_logged`: this work
// tree's HEAD has a reflog with an entry; `complete`: its first entry is
// HEAD's birth, so that every commit HEAD reached since came by a logged
// step; `oldest`: that first entry's time.
struct LocalCommits {
  std::unordered_set<std::string> made;
  bool head_logged = false;
  bool complete = false;
  long long oldest = 0;
};
// Read from the files alone; never starts git. Never throws.
LocalCommits commits_made_here(const RepoLayout& layout) noexcept;

}  // namespace vorbix::platform::git
