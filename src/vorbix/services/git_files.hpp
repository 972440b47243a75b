#pragma once
// What a repository's git files state plainly (HEAD, its branch and ref, the
// committer identity), read without starting git; for the commands that run
// inside `git commit`. Each answer is given only where it is exactly git's.
#include <filesystem>
#include <optional>
#include <string>

#include "vorbix/platform/json.hpp"

namespace vorbix::services::git_files {

using Path = std::filesystem::path;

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

}  // namespace vorbix::services::git_files
