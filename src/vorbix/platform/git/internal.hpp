#pragma once
// What the parts of the git module share: how a file git reads is read, and
// git's configuration syntax.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbix::platform::git::detail {

using Path = std::filesystem::path;

// Thrown where the files cannot answer as git would: the caller asks git.
struct Unsure {};

// A file's bytes; none when it does not exist; Unsure when it exists but
// cannot be read (git would stop there).
std::optional<std::string> read_file(const Path& path);

// The path a ".git" file names ("gitdir: <path>", as written); none when
// `dot_git` is absent; Unsure for any other text.
std::optional<std::string> read_gitfile(const Path& dot_git);
// The path a git directory's "commondir" names (as written); none when it
// has none; Unsure when it cannot be read or names nothing.
std::optional<std::string> read_commondir(const Path& git_dir);

// One `key = value` of a configuration file, as git's parser reads it.
struct ConfigEntry {
  std::string section;                    // lower case
  std::optional<std::string> subsection;  // as written; lower case in the old [a.b] form
  std::string key;                        // lower case
  std::optional<std::string> value;       // none: a key without "=" (git's true)
  bool escaped = false;                   // the value held a backslash
};
// The entries of one configuration file, in order. Unsure for what could
// bring in other files (include, includeIf), change the repository's shape
// (extensions) or is not well formed.
std::vector<ConfigEntry> parse_config(std::string_view bytes);

// The configuration files git reads for a repository whose common git
// directory is `common_dir`, in git's order (system, XDG, ~/.gitconfig, the
// repository's own). Unsure when the environment changes what git reads, or
// the git on PATH is not the system's own (its files cannot be known).
std::vector<Path> config_files(const Path& common_dir);

// Whether `text` is a full object name, SHA-1 or SHA-256, in lower case.
bool is_sha(std::string_view text);

// Whether `name` is set in the environment at all.
bool env_has(const char* name);

}  // namespace vorbix::platform::git::detail
