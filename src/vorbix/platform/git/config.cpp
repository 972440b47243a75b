// Git's configuration files, parsed as git parses them, and the few values
// the house reads from them without starting git. Whatever could make git
// read other files or other values is left to git.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vorbix/platform/git.hpp"
#include "vorbix/platform/git/internal.hpp"
#include "vorbix/platform/text.hpp"

// Reads the committer identity, the origin URL and the repository's aliases straight from
// configuration files, or reports that git must be asked. The three public readers get their
// directories from plain_config_dirs, load bytes with read_file and turn them into ordered entries
// with parse_config. read_identity takes its file list from config_files, while the other two read
// only the common directory's config. Doubt met on the way is thrown as Unsure, which the readers
// turn into their "cannot tell" result, so no half-read answer gets out.
extern char** environ;

namespace vorbix::platform::git {

namespace stdfs = std::filesystem;

namespace detail {

bool env_has(const char* name) { return std::getenv(name) != nullptr; }

// nullopt means only that the file is not there, which callers treat as a file that sets nothing.
// Any other failure throws Unsure, so that an unreadable file is never mistaken for an absent one.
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

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Git's grammar: sections, subsections, quotes, escapes, continued lines
// and comments.
class Parser {
 public:
  // Keeps a view, so the bytes must outlive the parser. run() moves the entries out, so a parser
  // serves for one run.
  explicit Parser(std::string_view bytes) : s_(bytes) {}

  std::vector<ConfigEntry> run() {
    if (s_.substr(0, 3) == "\xef\xbb\xbf") i_ = 3;
    if (s_.find('\0') != std::string_view::npos) throw Unsure{};
    bool comment = false;
    for (;;) {
      const int c = next();
      if (c == '\n') {
        if (eof_) return std::move(entries_);
        comment = false;
        continue;
      }
      // After a section header the loop carries on within the same line, so "[user] name = x"
      // yields an entry. An entry, in contrast, consumes its own line end.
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
  std::size_t i_ = 0;
  // Tells the end of the text from a real newline, since next() returns a newline for both. It
  // describes only the latest call.
  bool eof_ = false;
  bool in_section_ = false;
  std::string section_;
  std::optional<std::string> subsection_;
  std::vector<ConfigEntry> entries_;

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

  // Whitespace inside the brackets must lead to a quoted subsection, so "[core ]" throws. The
  // state is set only once the whole header has been accepted.
  void section_header() {
    std::string name;
    std::optional<std::string> quoted;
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
        quoted.emplace();
        for (;;) {
          c = next();
          if (c == '\n') throw Unsure{};
          if (c == '"') break;
          // A backslash here only shields the character after it: \" gives a quote and \t the
          // letter t, unlike in a value.
          if (c == '\\') {
            c = next();
            if (c == '\n') throw Unsure{};
          }
          *quoted += static_cast<char>(c);
        }
        if (next() != ']') throw Unsure{};
        break;
      }
      if (!is_key_char(c) && c != '.') throw Unsure{};
      name += static_cast<char>(std::tolower(c));
    }
    const std::size_t dot = name.find('.');
    section_ = name.substr(0, dot);
    // An include may bring in values from another file and an extension may change how the
    // repository is read, so the mere presence of such a section makes the whole file doubtful.
    if (section_.empty() || section_ == "include" || section_ == "includeif" || section_ == "extensions")
      throw Unsure{};
    if (dot != std::string::npos && quoted) throw Unsure{};
    // A quoted subsection keeps its case and a dotted one has been lowered: [Remote "Origin"]
    // gives remote and Origin, [Remote.Origin] gives remote and origin. An empty pair of quotes
    // gives an empty subsection, which is not the same as none.
    subsection_ = quoted;
    if (dot != std::string::npos) subsection_ = name.substr(dot + 1);
    in_section_ = true;
  }

  void entry(int c) {
    ConfigEntry out;
    out.key.assign(1, static_cast<char>(std::tolower(c)));
    for (;;) {
      c = next();
      if (eof_ || !is_key_char(c)) break;
      out.key += static_cast<char>(std::tolower(c));
    }
    while (c == ' ' || c == '\t') c = next();
    // A key that ends its line without "=" keeps an empty optional, while "key =" gets an empty
    // string. Callers rely on that difference.
    if (c != '\n') {
      if (c != '=') throw Unsure{};
      out.value = parse_value(out.escaped);
    }
    if (!in_section_) throw Unsure{};
    out.section = section_;
    out.subsection = subsection_;
    entries_.push_back(std::move(out));
  }

  // Unquoted blanks are counted and written out only when more text follows, which drops the
  // trailing ones. For "  a  b  # x" the leading two are skipped, the two after a are written
  // before b, and the last two are still pending when the comment starts, so the result is "a  b".
  std::string parse_value(bool& escaped) {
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
      // Runs before the backslash and quote cases, so blanks in front of an escape, a quote or a
      // continued line are kept.
      out.append(space, ' ');
      space = 0;
      if (c == '\\') {
        escaped = true;
        c = next();
        switch (c) {
          // A backslash at the line end joins the next line to the value, but at the end of the
          // text there is no line to join.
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
  // Only looks for a nonzero digit, so "00" is false, "10" is true and a long number cannot
  // overflow.
  if (v.find_first_not_of("0123456789") == std::string::npos) return v.find_first_not_of('0') != std::string::npos;
  return std::nullopt;
}

// A configuration file named by the environment: only a plain absolute path.
Path env_config_path(const char* value) {
  const std::string v(value);
  if (v.empty() || v.front() != '/') throw Unsure{};
  return Path(v);
}

// The files are read only for the system's own git, whose system file is
// /etc/gitconfig; another git may have been built to read any other file,
// or to read them otherwise. Inside git's hooks the first git on PATH is the
// copy in the system git's own exec path, which git puts first.
bool is_system_git(const Path& resolved) {
  static const Path known[] = {Path("/usr/bin/git"), Path("/usr/lib/git-core/git"), Path("/usr/libexec/git-core/git")};
  for (const Path& p : known)
    if (resolved == p) return true;
  return false;
}

// The first executable regular file named git on PATH decides, even when a later one would be the
// system's. Links are resolved before comparing. On platforms other than Linux the answer is
// false, so config_files always throws there.
bool git_is_the_systems() {
#ifdef __linux__
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  for (const auto& dir : text::split(path, ":")) {
    const Path candidate = (dir.empty() ? Path(".") : Path(dir)) / "git";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0) continue;
    std::error_code ec;
    const Path resolved = stdfs::canonical(candidate, ec);
    return !ec && is_system_git(resolved);
  }
#endif
  return false;
}

}  // namespace

// Doubt in any section rejects the whole text, even if the caller wants nothing from that section.
std::vector<ConfigEntry> parse_config(std::string_view bytes) { return Parser(bytes).run(); }

// Returns the files from lowest to highest precedence: system, global, repository. They need not
// exist, as collect passes over missing ones.
std::vector<Path> config_files(const Path& common_dir) {
  // Under sudo git weighs the invoking user's ownership, which the files
  // alone do not show.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || std::getenv("SUDO_UID") != nullptr || !git_is_the_systems()) throw Unsure{};
  bool no_system = false;
  std::optional<Path> system_file;
  std::optional<Path> global_file;
  // Walks the whole environment instead of asking for known names, because an unfamiliar
  // GIT_CONFIG variable must be noticed too.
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
    } else if (name.substr(0, 10) == "GIT_CONFIG" || name == "GIT_TEST_ASSUME_DIFFERENT_OWNER") {
      // Must stay after the three exact names above, which share the prefix and would otherwise be
      // refused here.
      throw Unsure{};
    }
  }
  std::vector<Path> files;
  if (!no_system) files.push_back(system_file.value_or(Path("/etc/gitconfig")));
  // A global file named by the environment replaces both usual ones. Otherwise ~/.gitconfig comes
  // after the XDG file and so overrides it.
  if (global_file) {
    files.push_back(*global_file);
  } else {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    files.push_back(xdg != nullptr && *xdg != '\0' ? Path(xdg) / "git" / "config"
                                                   : Path(home) / ".config" / "git" / "config");
    files.push_back(Path(std::string(home) + "/.gitconfig"));
  }
  files.push_back(common_dir / "config");
  return files;
}

}  // namespace detail

namespace {

using detail::ConfigEntry;
using detail::Unsure;

// The directories, when the repository's own config may be read for git:
// git ignores it where it does not trust its owner, and a per-work-tree
// config may be switched on. Both are left to git.
std::optional<GitDirs> plain_config_dirs(const Path& repo_root) {
  for (const char* name : {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_CONFIG"})
    if (detail::env_has(name)) return std::nullopt;
  const std::optional<GitDirs> dirs = locate(repo_root);
  if (!dirs) return std::nullopt;
  struct stat st {};
  if (::stat(dirs->common_dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  std::error_code ec;
  // Anything but a definite "not found" stops here, including a dangling link or a failed lookup.
  if (stdfs::symlink_status(dirs->git_dir / "config.worktree", ec).type() != stdfs::file_type::not_found)
    return std::nullopt;
  return dirs;
}

// The last value of `section.key` (no subsection) or of
// `section.subsection.key` across `files`; Unsure where a value is not
// plain (a key without "=", an escape).
struct Wanted {
  // The section and key must be given in lower case, as the parser lowers both, and the viewed
  // text must outlive the struct.
  std::string_view section;
  std::optional<std::string_view> subsection;
  std::string_view key;
};

// `values` runs parallel to `wanted` and must have its size. Each match overwrites the slot, so
// with name = A in one file and name = B in a later one, B remains. A value that is not plain
// throws even if a later one would have replaced it.
void collect(const Path& file, const std::vector<Wanted>& wanted, std::vector<std::optional<std::string>>& values) {
  const std::optional<std::string> bytes = detail::read_file(file);
  if (!bytes) return;
  for (const ConfigEntry& entry : detail::parse_config(*bytes)) {
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const Wanted& w = wanted[i];
      if (entry.section != w.section || entry.key != w.key) continue;
      if (w.subsection.has_value() != entry.subsection.has_value()) continue;
      if (w.subsection && *w.subsection != *entry.subsection) continue;
      if (!entry.value || entry.escaped) throw Unsure{};
      values[i] = *entry.value;
    }
  }
}

}  // namespace

// An empty object means the files were read and set neither value, while nullopt means they could
// not tell.
std::optional<Json> read_identity(const Path& repo_root) {
  try {
    const std::optional<GitDirs> dirs = plain_config_dirs(repo_root);
    if (!dirs) return std::nullopt;
    const std::vector<Wanted> wanted{{"user", std::nullopt, "name"}, {"user", std::nullopt, "email"}};
    std::vector<std::optional<std::string>> values(wanted.size());
    for (const Path& file : detail::config_files(dirs->common_dir)) collect(file, wanted, values);
    Json identity = Json::object();
    const std::string name = text::strip(values[0].value_or(""));
    const std::string email = text::strip(values[1].value_or(""));
    // An empty value still overrides: "name =" in the repository's file hides a global name, and
    // the key is then left out.
    if (!name.empty()) identity["name"] = name;
    if (!email.empty()) identity["email"] = email;
    return identity;
  } catch (const Unsure&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A missing config file counts as known with no URL, since collect leaves the slot empty. If
// several URLs are set, the last one is returned.
LocalValue read_origin_url(const Path& repo_root) {
  try {
    const std::optional<GitDirs> dirs = plain_config_dirs(repo_root);
    if (!dirs) return {};
    const std::vector<Wanted> wanted{{"remote", "origin", "url"}};
    std::vector<std::optional<std::string>> values(wanted.size());
    collect(dirs->common_dir / "config", wanted, values);
    if (values[0]) return {true, text::decode_lossy(*values[0])};
    return {true, std::nullopt};
  } catch (const Unsure&) {
    return {};
  } catch (const std::exception&) {
    return {};
  }
}

// A missing config file gives an empty list, not nullopt. An alias set twice appears twice.
std::optional<std::vector<std::pair<std::string, std::string>>> read_local_aliases(const Path& repo_root) {
  try {
    const std::optional<GitDirs> dirs = plain_config_dirs(repo_root);
    if (!dirs) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> aliases;
    const std::optional<std::string> bytes = detail::read_file(dirs->common_dir / "config");
    if (!bytes) return aliases;
    for (const ConfigEntry& entry : detail::parse_config(*bytes)) {
      if (entry.section != "alias") continue;
      // git lists `[alias "x"] y` as alias.x.y; such a name is no alias a
      // line can use, and a key without "=" lists no value.
      if (entry.subsection || !entry.value) continue;
      // Values with escapes are accepted here, already decoded by the parser, whereas collect
      // refuses them.
      aliases.emplace_back(entry.key, *entry.value);
    }
    return aliases;
  } catch (const Unsure&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace vorbix::platform::git
