// Where git runs hooks for a repository. The answer is read from the files git
// itself reads (the .git directory or "gitdir:" file, "commondir", and
// core.hooksPath in the configuration files) when every one of them is plain;
// anything that could make git answer otherwise (includes, extensions,
// environment overrides, another owner, an unusual git) asks git instead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "vorbix/hooks/installer/internal.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/shared.hpp"
#include "vorbix/services/shared/setup_record.hpp"

extern char** environ;

namespace vorbix::hooks::installer {

namespace fs = vorbix::platform::fs;
namespace process = vorbix::platform::process;
namespace text = vorbix::platform::text;
namespace stdfs = std::filesystem;
using detail::GitPaths;
using detail::Location;

namespace {

constexpr double kGitTimeout = 10.0;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A file's bytes; none when it does not exist; throws when it exists but
// cannot be read (git would stop there, so the files cannot answer).
struct Unsure {};

std::optional<std::string> read_file(const Path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw Unsure{};
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      throw Unsure{};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_dir(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void require_owned(const Path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) throw Unsure{};
}

Path real_path(const Path& p) {
  std::error_code ec;
  Path out = stdfs::canonical(p, ec);
  if (ec) throw Unsure{};
  return out;
}

// HEAD names a branch ("ref: refs/...") or holds an object id.
bool valid_head(const Path& head) {
  struct stat st {};
  if (::lstat(head.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto content = read_file(head);
  if (!content) return false;
  std::string_view s(*content);
  if (s.substr(0, 4) == "ref:") {
    s.remove_prefix(4);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    return s.substr(0, 5) == "refs/";
  }
  if (s.size() < 40) return false;
  for (std::size_t i = 0; i < 40; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// A git directory as git recognises one; its common directory, real path
// when "commondir" names it.
std::optional<Path> common_dir_of(const Path& gitdir) {
  const auto data = read_file(gitdir / "commondir");
  if (!data) return std::nullopt;
  std::string d = *data;
  while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
  if (d.empty() || d.find('\0') != std::string::npos) throw Unsure{};
  const Path p(d);
  return real_path(p.is_absolute() ? p : gitdir / p);
}

bool is_git_directory(const Path& gitdir, const Path& common) {
  return valid_head(gitdir / "HEAD") && ::access((common / "objects").c_str(), X_OK) == 0 &&
         ::access((common / "refs").c_str(), X_OK) == 0;
}

// What one configuration file says about where hooks run. Parses as git does
// (sections, subsections, quotes, escapes, continuations, comments) and gives
// up on whatever could bring in other files or change the repository's shape.
class ConfigScan {
 public:
  std::optional<std::string> hooks_path;
  std::optional<std::string> worktree;  // from the repository's own file only

  void scan(std::string_view bytes, bool repo_file) {
    repo_file_ = repo_file;
    s_ = bytes;
    i_ = 0;
    section_.clear();
    if (s_.substr(0, 3) == "\xef\xbb\xbf") i_ = 3;
    if (s_.find('\0') != std::string_view::npos) throw Unsure{};
    bool comment = false;
    for (;;) {
      const int c = next();
      if (c == '\n') {
        if (eof_) return;
        comment = false;
        continue;
      }
      if (comment || std::isspace(c)) continue;
      if (c == '#' || c == ';') {
        comment = true;
        continue;
      }
      if (c == '[') {
        section_header();
        continue;
      }
      if (!std::isalpha(c)) throw Unsure{};
      entry(c);
    }
  }

 private:
  std::string_view s_;
  bool repo_file_ = false;
  std::size_t i_ = 0;
  bool eof_ = false;
  std::string section_;  // lower-cased; "core" only for a plain [core]

  // Like git: CR LF reads as LF, and the end of the text as a last LF.
  int next() {
    eof_ = false;
    if (i_ >= s_.size()) {
      eof_ = true;
      return '\n';
    }
    int c = static_cast<unsigned char>(s_[i_++]);
    if (c == '\r' && i_ < s_.size() && s_[i_] == '\n') c = static_cast<unsigned char>(s_[i_++]);
    return c;
  }

  static bool is_key_char(int c) { return std::isalnum(c) || c == '-'; }

  void section_header() {
    std::string name;
    bool sub = false;
    for (;;) {
      int c = next();
      if (eof_) throw Unsure{};
      if (c == ']') break;
      if (std::isspace(c)) {
        // [name "subsection"], on one line
        while (std::isspace(c)) {
          if (c == '\n') throw Unsure{};
          c = next();
        }
        if (c != '"') throw Unsure{};
        for (;;) {
          c = next();
          if (c == '\n') throw Unsure{};
          if (c == '"') break;
          if (c == '\\') {
            c = next();
            if (c == '\n') throw Unsure{};
          }
        }
        if (next() != ']') throw Unsure{};
        sub = true;
        break;
      }
      if (!is_key_char(c) && c != '.') throw Unsure{};
      name += static_cast<char>(std::tolower(c));
    }
    const std::string base = name.substr(0, name.find('.'));
    if (base == "include" || base == "includeif" || base == "extensions") throw Unsure{};
    section_ = sub || name.find('.') != std::string::npos ? "." + name : name;
  }

  void entry(int c) {
    std::string key(1, static_cast<char>(std::tolower(c)));
    for (;;) {
      c = next();
      if (eof_ || !is_key_char(c)) break;
      key += static_cast<char>(std::tolower(c));
    }
    while (c == ' ' || c == '\t') c = next();
    std::optional<std::string> value;
    if (c != '\n') {
      if (c != '=') throw Unsure{};
      value = parse_value();
    }
    if (section_.empty()) throw Unsure{};
    if (section_ != "core") return;
    if (key == "hookspath") {
      if (!value || value->empty()) throw Unsure{};
      hooks_path = *value;
    } else if (key == "worktree") {
      if (!repo_file_ || !value || value->empty()) throw Unsure{};
      worktree = *value;
    } else if (key == "bare") {
      const std::string v = value ? ascii_lower(*value) : "true";
      if (v != "false" && v != "no" && v != "off" && v != "0") throw Unsure{};
    } else if (key == "repositoryformatversion") {
      if (!value || (*value != "0" && *value != "1")) throw Unsure{};
    }
  }

  std::string parse_value() {
    std::string out;
    bool quote = false;
    bool comment = false;
    std::size_t space = 0;
    for (;;) {
      int c = next();
      if (c == '\n') {
        if (quote) throw Unsure{};
        return out;
      }
      if (comment) continue;
      if (std::isspace(c) && !quote) {
        if (!out.empty()) ++space;
        continue;
      }
      if (!quote && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      out.append(space, ' ');
      space = 0;
      if (c == '\\') {
        c = next();
        switch (c) {
          case '\n':
            if (eof_) throw Unsure{};
            continue;
          case 't': c = '\t'; break;
          case 'b': c = '\b'; break;
          case 'n': c = '\n'; break;
          case '\\':
          case '"': break;
          default: throw Unsure{};
        }
        out += static_cast<char>(c);
        continue;
      }
      if (c == '"') {
        quote = !quote;
        continue;
      }
      out += static_cast<char>(c);
    }
  }
};

std::optional<bool> env_bool(const char* value) {
  const std::string v = ascii_lower(value);
  if (v.empty() || v == "false" || v == "no" || v == "off") return false;
  if (v == "true" || v == "yes" || v == "on") return true;
  if (v.find_first_not_of("0123456789") == std::string::npos) return v.find_first_not_of('0') != std::string::npos;
  return std::nullopt;
}

// A configuration file named by the environment: only a plain absolute path.
Path env_config_path(const char* value) {
  const std::string v(value);
  if (v.empty() || v.front() != '/') throw Unsure{};
  return Path(v);
}

// The configuration files git reads, in its order (system, XDG, ~/.gitconfig,
// the repository's), or Unsure when the environment changes what git reads.
std::vector<Path> config_files(const Path& common) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || std::getenv("SUDO_UID") != nullptr) throw Unsure{};
  bool no_system = false;
  std::optional<Path> system_file;
  std::optional<Path> global_file;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.substr(0, 4) != "GIT_") continue;
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    const char* value = eq == std::string_view::npos ? "" : *e + eq + 1;
    if (name == "GIT_CONFIG_NOSYSTEM") {
      const auto b = env_bool(value);
      if (!b) throw Unsure{};
      no_system = *b;
    } else if (name == "GIT_CONFIG_SYSTEM") {
      system_file = env_config_path(value);
    } else if (name == "GIT_CONFIG_GLOBAL") {
      global_file = env_config_path(value);
    } else if (name.substr(0, 10) == "GIT_CONFIG" || name == "GIT_DIR" || name == "GIT_WORK_TREE" ||
               name == "GIT_COMMON_DIR" || name == "GIT_OBJECT_DIRECTORY" ||
               name == "GIT_TEST_ASSUME_DIFFERENT_OWNER") {
      throw Unsure{};
    }
  }
  std::vector<Path> files;
  if (!no_system) files.push_back(system_file.value_or(Path("/etc/gitconfig")));
  if (global_file) {
    files.push_back(*global_file);
  } else {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    files.push_back(xdg != nullptr && *xdg != '\0' ? Path(xdg) / "git" / "config"
                                                   : Path(home) / ".config" / "git" / "config");
    files.push_back(Path(std::string(home) + "/.gitconfig"));
  }
  files.push_back(common / "config");
  return files;
}

// The git found on PATH is the system's own, whose system file is /etc/gitconfig.
bool git_is_the_systems() {
#ifdef __linux__
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (const auto& dir : text::split(path, ":")) {
    const Path candidate = (dir.empty() ? Path(".") : Path(dir)) / "git";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0) continue;
    std::error_code ec;
    return stdfs::canonical(candidate, ec) == Path("/usr/bin/git") && !ec;
  }
#endif
  return false;
}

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

namespace {

// The answer from the files, noting in `consulted` (when given) every file
// whose change could change it.
std::optional<GitPaths> paths_from_files(const Path& repo_path, std::vector<Path>* consulted) noexcept {
  const auto note = [consulted](const Path& p) {
    if (consulted) consulted->push_back(p);
  };
  try {
    if (!git_is_the_systems()) return std::nullopt;
    const Path dotgit = repo_path / ".git";
    note(dotgit);
    struct stat st {};
    if (::stat(dotgit.c_str(), &st) != 0) return std::nullopt;
    require_owned(repo_path);
    require_owned(dotgit);
    GitPaths out;
    Path gitdir;
    Path common;
    if (S_ISDIR(st.st_mode)) {
      gitdir = dotgit;
      note(gitdir / "commondir");
      const auto named = common_dir_of(gitdir);
      common = named.value_or(gitdir);
      out.common = named ? named->string() : std::string(".git");
    } else if (S_ISREG(st.st_mode)) {
      // "gitdir: <path>", relative to the file's directory; git takes its real path.
      auto data = read_file(dotgit);
      if (!data || data->substr(0, 8) != "gitdir: ") return std::nullopt;
      std::string target = data->substr(8);
      while (!target.empty() && (target.back() == '\n' || target.back() == '\r')) target.pop_back();
      if (target.empty() || target.find('\0') != std::string::npos) return std::nullopt;
      const Path t(target);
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
    ConfigScan config;
    const auto files = config_files(common);
    for (std::size_t i = 0; i < files.size(); ++i) {
      note(files[i]);
      if (const auto bytes = read_file(files[i])) config.scan(*bytes, i + 1 == files.size());
    }
    // A submodule's git directory names its work tree; git answers the same
    // only when that is where it runs.
    if (config.worktree) {
      if (gitdir == dotgit) return std::nullopt;
      const Path w(*config.worktree);
      if (real_path(w.is_absolute() ? w : gitdir / w) != real_path(repo_path)) return std::nullopt;
    }
    if (!config.hooks_path) {
      out.hooks = out.common + "/hooks";
    } else {
      const std::string& v = *config.hooks_path;
      if (v.front() == '~') {
        if (v.size() > 1 && v[1] != '/') return std::nullopt;
        out.hooks = std::string(std::getenv("HOME")) + v.substr(1);
      } else if (v.substr(0, 2) == "%(" || v.substr(0, 2) == ":(") {
        return std::nullopt;
      } else {
        out.hooks = v;
      }
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<GitPaths> detail::git_paths_from_files(const Path& repo_path) noexcept {
  return paths_from_files(repo_path, nullptr);
}

std::optional<GitPaths> detail::git_paths_from_git(const Path& repo_path) noexcept {
  try {
    process::RunOptions options;
    options.cwd = repo_path;
    options.timeout = kGitTimeout;
    options.env_set = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}};
    const auto r = process::run({"git", "rev-parse", "--git-path", "hooks", "--git-common-dir"}, options);
    const auto lines = text::splitlines(text::decode_lossy(r.out));
    if (!r.ok() || lines.size() < 2 || text::strip(lines[0]).empty()) return std::nullopt;
    return GitPaths{text::strip(lines[0]), text::strip(lines[1])};
  } catch (...) {
    return std::nullopt;
  }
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
    } else if (const auto layout = services::shared::repo_layout(repo_path);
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
    const auto answer = paths_from_files(repo_path, &out.files);
    if (!answer) return std::nullopt;
    out.location = location_from(repo_path, answer);
    out.files.push_back(out.location.hooks_dir / "h");  // husky's shim marker
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vorbix::hooks::installer
