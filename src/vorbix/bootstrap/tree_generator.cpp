/*
 * Draws a directory as indented text lines, one per entry, by a depth-first walk that sorts each
 * directory by name. Two ways of leaving entries out exclude each other: without caller patterns
 * the shared hiding rule judges each entry, and with them the patterns and the root's ignore files
 * do. The root is resolved and stripped of trailing slashes before the walk, because the test for
 * links leaving it compares text prefixes.
 */
#include "vorbix/bootstrap/tree_generator.hpp"

#include <algorithm>
#include <system_error>

#include "vorbix/bootstrap/hidden_files.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::bootstrap::tree_generator {

namespace stdfs = std::filesystem;
namespace regex = platform::regex;

// hidden_files turns these into globs for git as well, which works only for anchored literals with
// escaped dots and a ".+": "^\.env\..+$" becomes ".env.?*". A pattern using other syntax would
// still hide names in the tree but would be missing from the git pathspecs.
const std::vector<std::string> DEFAULT_IGNORE_PATTERNS = {
    "^node_modules$", "^__pycache__$", "^venv$", "^env$", "^dist$", "^build$", "^target$", "^out$",
    "^output$", "^coverage$", "^bower_components$", "^vendor$", "^tmp$", "^temp$", "^logs$", "^log$",
    R"(^\.git$)", R"(^\.svn$)", R"(^\.hg$)", R"(^\.DS_Store$)", R"(^\.env$)", R"(^\.env\..+$)",
    R"(^\.venv$)", R"(^\.idea$)", R"(^\.vscode$)", R"(^\.next$)", R"(^\.nuxt$)", R"(^\.cache$)",
    R"(^\.coverage$)", R"(^\.pytest_cache$)", R"(^\.mypy_cache$)", R"(^\.ruff_cache$)", R"(^\.tox$)",
    R"(^\.eggs$)", R"(^\.yarn$)", R"(^\.pnp$)",
};

std::optional<platform::gitignore::IgnoreSpec> _load_ignore_spec(const stdfs::path& root_path) {
  std::vector<std::string> lines;
  for (const char* name : {".gitignore", ".vorbixignore"}) {
    std::error_code ec;
    stdfs::path file = root_path / name;
    if (!stdfs::exists(file, ec)) continue;
    std::string content;
    try {
      content = platform::fs::read_bytes(file);
    } catch (const std::exception&) {
      continue;
    }
    // Half a file's lines could expose what the other half hides: a file
    // that is not text counts as absent.
    if (!platform::text::is_valid_utf8(content)) continue;
    // The lines of .vorbixignore follow those of .gitignore; order counts in gitignore rules,
    // where a later match overrides an earlier one.
    for (std::string& line : platform::text::splitlines(content)) lines.push_back(std::move(line));
  }
  if (lines.empty()) return std::nullopt;
  return platform::gitignore::IgnoreSpec(lines);
}

namespace {

constexpr const char* kBranch = "|-- ";
constexpr const char* kLast = "+-- ";
constexpr const char* kBar = "|   ";
constexpr const char* kBlank = "    ";

// State of one walk. Either hiding is set, or compiled and ignore_spec are used; lines collects
// the output in print order.
struct Walker {
  std::vector<regex::Regex> compiled;
  stdfs::path root_path;
  std::string root_prefix;
  std::optional<platform::gitignore::IgnoreSpec> ignore_spec;
  // With the default patterns the tree hides what the agent's tools hide.
  std::optional<hidden_files::HidingRule> hiding;
  int max_depth = 0;
  std::vector<std::string> lines;

  bool should_ignore(const std::string& name) const {
    return std::any_of(compiled.begin(), compiled.end(), [&](const regex::Regex& re) { return re.search(name).has_value(); });
  }

  static bool is_directory(const stdfs::path& p) {
    std::error_code ec;
    return stdfs::is_directory(p, ec);
  }

  void walk(const stdfs::path& current, const std::string& prefix, int depth, const std::string& rel_dir) {
    if (depth >= max_depth) return;
    std::vector<std::string> names;
    std::error_code ec;
    stdfs::directory_iterator it(current, ec), end;
    // An error part way drops the names read so far, and the directory gets the single
    // "[Permission denied]" line.
    for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    if (ec) {
      lines.push_back(prefix + kLast + "[Permission denied]");
      return;
    }
    std::sort(names.begin(), names.end());  // byte order of UTF-8 is code-point order

    // Filtering comes before drawing because the closing connector belongs to the last entry kept,
    // not the last one found.
    std::vector<std::string> kept;
    for (const std::string& name : names) {
      if (hiding) {
        if (hiding->classify(current / name) != hidden_files::Visibility::hidden) kept.push_back(name);
        continue;
      }
      if (should_ignore(name)) continue;
      if (ignore_spec && !ignore_spec->empty()) {
        if (ignore_spec->matches(rel_dir + name, is_directory(current / name))) continue;
      }
      kept.push_back(name);
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
      const std::string& name = kept[i];
      bool last = i + 1 == kept.size();
      const char* connector = last ? kLast : kBranch;
      stdfs::path full_path = current / name;
      if (!is_directory(full_path)) {
        lines.push_back(prefix + connector + name);
        continue;
      }
      if (platform::fs::is_symlink(full_path)) {
        std::error_code rec;
        stdfs::path resolved = stdfs::canonical(full_path, rec);
        if (rec) continue;
        // The prefix ends in a slash, so with root /repo a link to /repo-old does not pass as
        // inside. A link to the root itself fails the test too and is named without being entered.
        if (resolved.string().rfind(root_prefix, 0) != 0) {
          lines.push_back(prefix + connector + name + "/ -> [symlink]");
          continue;
        }
      }
      lines.push_back(prefix + connector + name + "/");
      walk(full_path, prefix + (last ? kBlank : kBar), depth + 1, rel_dir + name + "/");
    }
  }
};

}  // namespace

std::string generate_directory_tree(const stdfs::path& root_dir, int max_depth,
                                    const std::optional<std::vector<std::string>>& ignore_patterns) {
  Walker w;
  // The group keeps the anchor on each alternative: "\Aa|b" would find a "b" anywhere in the name.
  if (ignore_patterns)
    for (const std::string& text : *ignore_patterns) w.compiled.emplace_back("\\A(?:" + text + ")");
  std::error_code ec;
  stdfs::path absolute = stdfs::absolute(root_dir, ec);
  w.root_path = stdfs::weakly_canonical(absolute, ec);
  if (ec) w.root_path = absolute;
  // With a trailing slash, filename() would be empty and the first line would lose the root's
  // name.
  std::string text = w.root_path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  w.root_path = text;
  w.root_prefix = text == "/" ? text : text + "/";
  if (ignore_patterns) {
    w.ignore_spec = _load_ignore_spec(w.root_path);
  } else {
    w.hiding.emplace(w.root_path);
  }
  w.max_depth = max_depth;
  w.lines.push_back(w.root_path.filename().string() + "/");
  w.walk(w.root_path, "", 0, "");
  std::string out;
  for (std::size_t i = 0; i < w.lines.size(); ++i) {
    if (i) out += '\n';
    out += w.lines[i];
  }
  return out;
}

}  // namespace vorbix::bootstrap::tree_generator
