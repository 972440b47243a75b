// Where git keeps a work tree's repository and runs its hooks: read from the
// files git itself reads (".git" or its "gitdir:" file, "commondir", the
// configuration) where every one of them is plain, else asked of git.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "vorbix/platform/git.hpp"
#include "vorbix/platform/git/internal.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::platform::git {

namespace stdfs = std::filesystem;
using detail::Unsure;

// ---- ".git" and "commondir" -------------------------------------------------

std::optional<std::string> detail::read_gitfile(const Path& dot_git) {
  std::optional<std::string> data = read_file(dot_git);
  if (!data) return std::nullopt;
  // As git: line ends go, any other blank stays part of the path, and the
  // prefix is exact.
  while (!data->empty() && (data->back() == '\n' || data->back() == '\r')) data->pop_back();
  constexpr std::string_view kPrefix = "gitdir: ";
  // A file holding just the prefix names no path. A NUL byte would cut the path short once it
  // reached a system call as a C string. Both count as malformed, as a missing prefix does.
  // "gitdir: ../r/.git/modules/x\n" yields "../r/.git/modules/x", which the caller resolves
  // against the directory of the ".git" file.
  if (data->rfind(kPrefix, 0) != 0 || data->size() == kPrefix.size() || data->find('\0') != std::string::npos)
    throw Unsure{};
  return data->substr(kPrefix.size());
}

std::optional<std::string> detail::read_commondir(const Path& git_dir) {
  std::optional<std::string> data = read_file(git_dir / "commondir");
  if (!data) return std::nullopt;
  while (!data->empty() && (data->back() == '\n' || data->back() == '\r')) data->pop_back();
  // An empty file is not the same as an absent one: absent means the git directory is its own
  // common directory, while empty leaves the common directory unknown.
  if (data->empty() || data->find('\0') != std::string::npos) throw Unsure{};
  return data;
}

namespace {

// A variable set to the empty string counts as unset here, unlike detail::env_has, which
// hook_paths_from_files uses.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The environment tells git where the repository is, so only git can say.
bool git_environment() { return env_set("GIT_DIR") || env_set("GIT_WORK_TREE") || env_set("GIT_COMMON_DIR"); }

// Resolves links as far as the path exists and keeps the rest in normal form, so a missing tail is
// no error. With base /r/.git/worktrees/w, "../.." becomes /r/.git. The directories of a layout
// all pass through here, which lets `linked` be decided by comparing paths. If resolving fails,
// the result is tidied as text and may stay relative.
Path absolute_normal(const Path& p, const Path& base) {
  const Path joined = p.is_absolute() ? p : base / p;
  std::error_code ec;
  Path out = stdfs::weakly_canonical(joined, ec);
  return ec ? joined.lexically_normal() : out;
}

// Whether a git directory's configuration may name a work tree elsewhere
// (core.worktree), or cannot be read plainly: git must answer then.
bool may_name_work_tree(const Path& config) {
  try {
    const std::optional<std::string> bytes = detail::read_file(config);
    // A configuration that does not exist names nothing. This is the usual case for a linked work
    // tree's git directory, whose settings live in the common one.
    if (!bytes) return false;
    for (const detail::ConfigEntry& entry : detail::parse_config(*bytes))
      if (entry.section == "core" && !entry.subsection && entry.key == "worktree") return true;
    return false;
  } catch (const Unsure&) {
    // Doubt counts as yes: the callers then turn to git, or look further, instead of trusting a
    // partial reading.
    return true;
  }
}

std::optional<RepoLayout> layout_from_git(const Path& cwd) {
  // The answers come one per line in the order of the flags, and the code below indexes them by
  // it. --path-format affects the options after it, so it stays in front. Git fails on
  // --show-toplevel where there is no work tree, which ends in nullopt.
  const auto r = run_git({"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-dir", "--git-common-dir"},
                         cwd);
  if (!r.ok()) return std::nullopt;
  const auto lines = text::splitlines(text::decode_lossy(r.out));
  if (lines.size() < 3 || text::strip(lines[0]).empty()) return std::nullopt;
  RepoLayout out;
  out.work_tree = absolute_normal(Path(text::strip(lines[0])), cwd);
  out.git_dir = absolute_normal(Path(text::strip(lines[1])), cwd);
  out.common_dir = absolute_normal(Path(text::strip(lines[2])), cwd);
  out.linked = out.git_dir != out.common_dir;
  return out;
}

// The layout from the files alone; nullopt when they cannot say plainly.
std::optional<RepoLayout> layout_from_files(const Path& root) {
  const Path dotgit = root / ".git";
  struct stat st {};
  // lstat does not follow links, so a ".git" that is itself a symbolic link is neither a directory
  // nor a regular file below, and the question goes to git.
  if (::lstat(dotgit.c_str(), &st) != 0) return std::nullopt;
  RepoLayout out;
  out.work_tree = absolute_normal(root, stdfs::current_path());
  try {
    if (S_ISDIR(st.st_mode)) {
      out.git_dir = absolute_normal(dotgit, root);
    } else if (S_ISREG(st.st_mode)) {
      const std::optional<std::string> target = detail::read_gitfile(dotgit);
      if (!target) return std::nullopt;
      out.git_dir = absolute_normal(Path(*target), root);
    } else {
      return std::nullopt;
    }
    // This check comes before the common directory is worked out because core.worktree would make
    // `root` the wrong work tree, and then nothing read here could be used.
    if (may_name_work_tree(out.git_dir / "config")) return std::nullopt;
    const std::optional<std::string> common = detail::read_commondir(out.git_dir);
    out.common_dir = common ? absolute_normal(Path(*common), out.git_dir) : out.git_dir;
  } catch (const Unsure&) {
    return std::nullopt;
  }
  // A linked work tree's own configuration may name a work tree too.
  if (out.common_dir != out.git_dir && may_name_work_tree(out.common_dir / "config")) {
    std::error_code ec;
    // Only a definite "not found" lets the files answer. A dangling link, or an entry that cannot
    // be examined, counts as present and leaves the answer to git.
    if (stdfs::symlink_status(out.git_dir / "config.worktree", ec).type() != stdfs::file_type::not_found)
      return std::nullopt;
  }
  out.linked = out.git_dir != out.common_dir;
  return out;
}

// Tries the files first, as that starts no process. Git is run when they are not plain, but not
// when `root` has no ".git", so a plain directory inside a repository gets nullopt rather than the
// enclosing repository's layout. With the environment variables set, git is asked straight away,
// even without a ".git".
std::optional<RepoLayout> compute_layout(const Path& root) {
  if (!git_environment()) {
    if (auto plain = layout_from_files(root)) return plain;
    std::error_code ec;
    if (!stdfs::exists(root / ".git", ec)) return std::nullopt;
  }
  return layout_from_git(root);
}

std::mutex& layouts_mutex() {
  static std::mutex m;
  return m;
}
// Hold layouts_mutex for every use. Keys are compared as spelled, so "/r" and "/r/." have separate
// entries. A nullopt value is a remembered "no repository", not a gap.
std::map<Path, std::optional<RepoLayout>>& layouts() {
  static std::map<Path, std::optional<RepoLayout>> m;
  return m;
}

}  // namespace

std::optional<RepoLayout> repo_layout(const Path& repo_root) noexcept {
  try {
    {
      std::lock_guard lock(layouts_mutex());
      if (auto it = layouts().find(repo_root); it != layouts().end()) return it->second;
    }
    // Computed with the lock released, since git may be run and other roots should not wait for
    // it. Two threads can therefore compute the same root at once; emplace keeps the first result
    // and both return that one. An exception leaves nothing cached, so the next call tries again.
    auto layout = compute_layout(repo_root);
    std::lock_guard lock(layouts_mutex());
    return layouts().emplace(repo_root, std::move(layout)).first->second;
  } catch (...) {
    return std::nullopt;
  }
}

void reset_layouts_for_tests() noexcept {
  std::lock_guard lock(layouts_mutex());
  // Callers of repo_layout hold copies, so clearing the map leaves their results intact.
  layouts().clear();
}

std::optional<Path> main_work_tree(const Path& repo_root) noexcept {
  try {
    const auto layout = repo_layout(repo_root);
    if (!layout) return std::nullopt;
    if (!layout->linked) return layout->work_tree;
    // The common directory of a main work tree is its ".git"; elsewhere
    // (a separate git directory) git's list names the main work tree first.
    if (layout->common_dir.filename() == ".git") return layout->common_dir.parent_path();
    const auto r = run_git({"worktree", "list", "--porcelain"}, repo_root);
    if (!r.ok()) return std::nullopt;
    const auto lines = text::splitlines(text::decode_lossy(r.out));
    // The prefix is nine characters long, which is the 9 skipped below. The path is taken
    // unstripped, so blanks at its end survive.
    if (lines.empty() || lines[0].rfind("worktree ", 0) != 0) return std::nullopt;
    // A bare repository heads the list with its own directory, which is no work tree.
    if (lines.size() > 1 && text::strip(lines[1]) == "bare") return std::nullopt;
    return Path(lines[0].substr(9));
  } catch (...) {
    return std::nullopt;
  }
}

// Finds the common directory without running git, reading the configuration or touching the layout
// cache. It therefore does not notice core.worktree or the GIT_* variables, which repo_layout
// takes into account.
std::optional<Path> checkout_common_dir(const Path& root) noexcept {
  try {
    const Path dot_git = root / ".git";
    std::error_code ec;
    const stdfs::file_type type = stdfs::symlink_status(dot_git, ec).type();
    if (ec) return std::nullopt;
    // Returned as joined to `root`, with no links resolved, whereas a path reached through a
    // ".git" file comes back from absolute_normal. Normalise both before comparing them.
    if (type == stdfs::file_type::directory) return dot_git;
    if (type != stdfs::file_type::regular) return std::nullopt;
    const std::optional<std::string> target = detail::read_gitfile(dot_git);
    if (!target) return std::nullopt;
    const Path git_dir = absolute_normal(Path(*target), root);
    if (!stdfs::is_directory(git_dir, ec)) return std::nullopt;
    const std::optional<std::string> common = detail::read_commondir(git_dir);
    return common ? absolute_normal(Path(*common), git_dir) : git_dir;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Path> linked_main_work_tree(const Path& root) noexcept {
  try {
    const Path dotgit = root / ".git";
    struct stat st {};
    if (::lstat(dotgit.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const std::optional<std::string> gitfile = detail::read_gitfile(dotgit);
    if (!gitfile) return std::nullopt;
    const Path named(*gitfile);
    const Path git_dir = (named.is_absolute() ? named : root / named).lexically_normal();
    const std::optional<std::string> common = detail::read_commondir(git_dir);
    // Without "commondir" the checkout is not a linked work tree; a submodule's ".git" file ends
    // here.
    if (!common) return std::nullopt;
    const Path common_named(*common);
    Path common_dir = (common_named.is_absolute() ? common_named : git_dir / common_named).lexically_normal();
    // Normalising as text can leave a trailing slash: /r/.git/worktrees/w joined with "../.."
    // gives "/r/.git/", whose filename is empty. Dropping it gives /r/.git, and the result is /r.
    // Without this step the name test below would fail.
    if (common_dir.filename().empty()) common_dir = common_dir.parent_path();
    if (common_dir.filename() != ".git") return std::nullopt;
    return common_dir.parent_path();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Path> enclosing_work_tree(const Path& dir) noexcept {
  try {
    for (Path probe = dir;; probe = probe.parent_path()) {
      std::error_code ec;
      if (stdfs::exists(probe / ".git", ec)) return probe;
      // Stops after the last candidate has been probed: the root is its own parent, and a relative
      // path shrinks to the empty one. For the empty path the probe was ".git" in the current
      // directory, so an empty path can be returned as a match.
      if (probe.empty() || probe == probe.parent_path()) return std::nullopt;
    }
  } catch (...) {
    return std::nullopt;
  }
}

bool checkout_between(const Path& inner, const Path& outer) noexcept {
  try {
    // Probes `inner` itself but not `outer`: from /r/a/b to /r it looks in /r/a/b and /r/a. The
    // comparison is by spelling, so both paths must be written the same way. If `outer` is not an
    // ancestor, the walk ends at the root.
    for (Path probe = inner; probe != outer && probe.parent_path() != probe; probe = probe.parent_path()) {
      std::error_code ec;
      // A directory that cannot be examined counts as holding a checkout, as does an exception
      // below.
      if (stdfs::exists(probe / ".git", ec) || ec) return true;
    }
    return false;
  } catch (...) {
    return true;
  }
}

// ---- where hooks run --------------------------------------------------------

namespace {

bool is_dir(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void require_owned(const Path& p) {
  struct stat st {};
  // Git by default refuses a repository owned by another user, so a different owner makes the
  // answer depend on more than these files. The link itself is examined, not its target.
  if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) throw Unsure{};
}

Path real_path(const Path& p) {
  std::error_code ec;
  // Unlike absolute_normal, this needs the whole path to exist.
  Path out = stdfs::canonical(p, ec);
  if (ec) throw Unsure{};
  return out;
}

// HEAD names a branch ("ref: refs/...") or holds an object id.
bool valid_head(const Path& head) {
  struct stat st {};
  if (::lstat(head.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto content = detail::read_file(head);
  if (!content) return false;
  std::string_view s(*content);
  if (s.substr(0, 4) == "ref:") {
    s.remove_prefix(4);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    return s.substr(0, 5) == "refs/";
  }
  // Only the first 40 characters are tested, so a line end or the rest of a longer SHA-256 id may
  // follow.
  if (s.size() < 40) return false;
  for (std::size_t i = 0; i < 40; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// A git directory's common directory, real path, when "commondir" names it.
std::optional<Path> common_dir_of(const Path& gitdir) {
  const std::optional<std::string> named = detail::read_commondir(gitdir);
  if (!named) return std::nullopt;
  const Path p(*named);
  return real_path(p.is_absolute() ? p : gitdir / p);
}

bool is_git_directory(const Path& gitdir, const Path& common) {
  // HEAD belongs to each work tree, while objects and refs are shared, so they are looked for in
  // the common directory. X_OK on a directory means it can be entered.
  return valid_head(gitdir / "HEAD") && ::access((common / "objects").c_str(), X_OK) == 0 &&
         ::access((common / "refs").c_str(), X_OK) == 0;
}

// What the configuration files say about where hooks run: core.hooksPath,
// and core.worktree from the repository's own file (anywhere else it is not
// plain). A bare repository or an unknown format is left to git.
struct HookConfig {
  // scan runs once per file on the same object, in git's order, so a later file's value replaces
  // an earlier one's.
  std::optional<std::string> hooks_path;
  std::optional<std::string> worktree;

  void scan(std::string_view bytes, bool repo_file) {
    for (const detail::ConfigEntry& entry : detail::parse_config(bytes)) {
      if (entry.section != "core" || entry.subsection) continue;
      const std::optional<std::string>& value = entry.value;
      if (entry.key == "hookspath") {
        if (!value || value->empty()) throw Unsure{};
        hooks_path = *value;
      } else if (entry.key == "worktree") {
        if (!repo_file || !value || value->empty()) throw Unsure{};
        worktree = *value;
      } else if (entry.key == "bare") {
        // A bare key with no "=" means true. Anything but the four spellings of false below, the
        // empty value included, goes to git.
        std::string v = value ? *value : "true";
        for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (v != "false" && v != "no" && v != "off" && v != "0") throw Unsure{};
      } else if (entry.key == "repositoryformatversion") {
        if (!value || (*value != "0" && *value != "1")) throw Unsure{};
      }
    }
  }
};

}  // namespace

std::optional<HookPaths> hook_paths_from_files(const Path& repo_path, std::vector<Path>* consulted) noexcept {
  const auto note = [consulted](const Path& p) {
    if (consulted) consulted->push_back(p);
  };
  try {
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY"})
      if (detail::env_has(name)) return std::nullopt;
    const Path dotgit = repo_path / ".git";
    // Each path is noted before it is looked at, so the list also names files that do not exist,
    // and it is filled as far as the work got when the result is nullopt.
    note(dotgit);
    struct stat st {};
    if (::stat(dotgit.c_str(), &st) != 0) return std::nullopt;
    require_owned(repo_path);
    require_owned(dotgit);
    HookPaths out;
    Path gitdir;
    Path common;
    if (S_ISDIR(st.st_mode)) {
      gitdir = dotgit;
      note(gitdir / "commondir");
      const auto named = common_dir_of(gitdir);
      common = named.value_or(gitdir);
      // Kept relative to the work tree in the ordinary case, so the hooks default becomes
      // ".git/hooks"; a caller must resolve it against `repo_path`.
      out.common = named ? named->string() : std::string(".git");
    } else if (S_ISREG(st.st_mode)) {
      // "gitdir: <path>", relative to the file's directory; git takes its real path.
      const std::optional<std::string> target = detail::read_gitfile(dotgit);
      if (!target) return std::nullopt;
      const Path t(*target);
      const Path named = t.is_absolute() ? t : repo_path / t;
      if (!is_dir(named)) return std::nullopt;
      gitdir = real_path(named);
      require_owned(gitdir);
      note(gitdir / "commondir");
      common = common_dir_of(gitdir).value_or(gitdir);
      out.common = common.string();
    } else {
      return std::nullopt;
    }
    if (!is_git_directory(gitdir, common)) return std::nullopt;
    HookConfig config;
    const auto files = detail::config_files(common);
    for (std::size_t i = 0; i < files.size(); ++i) {
      note(files[i]);
      // The repository's own file comes last in config_files, and it is the one allowed to set
      // core.worktree.
      if (const auto bytes = detail::read_file(files[i])) config.scan(*bytes, i + 1 == files.size());
    }
    // A submodule's git directory names its work tree; git answers the same
    // only when that is where it runs.
    if (config.worktree) {
      if (gitdir == dotgit) return std::nullopt;
      const Path w(*config.worktree);
      if (real_path(w.is_absolute() ? w : gitdir / w) != real_path(repo_path)) return std::nullopt;
    }
    if (!config.hooks_path) {
      // Hooks default to the common directory, so linked work trees share them.
      out.hooks = out.common + "/hooks";
    } else {
      const std::string& v = *config.hooks_path;
      // scan has turned down an empty value, so front() has a character to read. "~/h" becomes the
      // home directory plus "/h", while "~user/h" needs a lookup that is left to git.
      if (v.front() == '~') {
        if (v.size() > 1 && v[1] != '/') return std::nullopt;
        out.hooks = std::string(std::getenv("HOME")) + v.substr(1);
      } else if (v.substr(0, 2) == "%(" || v.substr(0, 2) == ":(") {
        return std::nullopt;
      } else {
        // A relative value is passed on as written, not resolved here.
        out.hooks = v;
      }
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<HookPaths> hook_paths_from_git(const Path& repo_path) noexcept {
  try {
    // The two output lines follow the order of the options: hooks path, then common directory. Git
    // may print either relative to the directory it runs in, here `repo_path`.
    const auto r = run_git({"rev-parse", "--git-path", "hooks", "--git-common-dir"}, repo_path);
    const auto lines = text::splitlines(text::decode_lossy(r.out));
    if (!r.ok() || lines.size() < 2 || text::strip(lines[0]).empty()) return std::nullopt;
    return HookPaths{text::strip(lines[0]), text::strip(lines[1])};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vorbix::platform::git
