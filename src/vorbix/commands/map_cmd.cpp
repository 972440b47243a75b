#include "vorbix/commands/map_cmd.hpp"

#include <algorithm>
#include <set>

#include "vorbix/platform/git.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/tools/git_tools.hpp"

namespace vorbix::commands::map_cmd {

namespace {

namespace stdfs = std::filesystem;
namespace process = platform::process;
namespace text = platform::text;

// Standard output of a read-only git run in cwd, whatever the exit status
// (a failing run prints nothing there); nullopt when git could not run or
// ran past its time-out.
std::optional<std::string> git_stdout(const std::vector<std::string>& args, const stdfs::path& cwd) {
  try {
    std::error_code ec;
    if (!stdfs::is_directory(cwd, ec)) return std::nullopt;
    // The work tree is read through no filter program of the repository's.
    std::vector<std::string> argv = platform::git::filters_off(cwd);
    argv.insert(argv.end(), args.begin(), args.end());
    const process::RunResult r = tools::git_tools::run_git_read(cwd, argv);
    if (!r.started || r.timed_out) return std::nullopt;
    return text::decode_lossy(r.out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The paths a git listing prints with -z: NUL-separated and never quoted,
// so names with spaces, tabs, newlines, quotes or non-ASCII letters arrive as
// they are on disk. Quoting is switched off as well for the listings that
// would otherwise escape non-ASCII bytes even under -z.
std::vector<std::string> _git_paths(const std::vector<std::string>& args, const stdfs::path& cwd) {
  std::vector<std::string> argv{"-c", "core.quotePath=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("-z");
  const std::optional<std::string> out = git_stdout(argv, cwd);
  if (!out || out->empty()) return {};
  std::vector<std::string> fields = text::split(*out, std::string_view("\0", 1));
  if (!fields.empty() && fields.back().empty()) fields.pop_back();  // the terminator of the last entry
  return fields;
}

std::vector<std::string> _untracked_files(const stdfs::path& repo_root) {
  return _git_paths({"ls-files", "--others", "--exclude-standard"}, repo_root);
}

// A name as this platform spells its separators: where the backslash is a
// separator it becomes "/", elsewhere it is part of the name and stays.
std::string slashed(const std::string& path) { return stdfs::path(path).generic_string(); }

void set_status(StatusMap& map, const std::string& path, const std::string& code) {
  const auto it = std::find_if(map.begin(), map.end(), [&](const auto& entry) { return entry.first == path; });
  if (it != map.end()) {
    it->second = code;
  } else {
    map.emplace_back(path, code);
  }
}

StatusMap _files_with_status(const stdfs::path& repo_root, const std::vector<std::string>& ref, bool include_untracked) {
  std::vector<std::string> args{"diff", "--name-status"};
  args.insert(args.end(), ref.begin(), ref.end());
  const std::vector<std::string> fields = _git_paths(args, repo_root);
  StatusMap map;
  // Each entry is a code followed by one path, or by two (source, then
  // destination) for renames and copies.
  for (std::size_t i = 0; i + 1 < fields.size();) {
    const std::string& code = fields[i];
    const bool two_paths = !code.empty() && (code.front() == 'R' || code.front() == 'C');
    if (two_paths && i + 2 >= fields.size()) break;
    const std::string& path = fields[two_paths ? i + 2 : i + 1];
    i += two_paths ? 3 : 2;
    if (path.empty()) continue;
    if (code == "M" || code == "A" || code == "D") {
      set_status(map, slashed(path), code);
    } else {
      // Renames, copies, type changes and unmerged paths count as a change of the last path.
      set_status(map, slashed(path), "M");
    }
  }
  if (include_untracked)
    for (const std::string& file : _untracked_files(repo_root))
      if (!file.empty()) set_status(map, slashed(file), "A");
  return map;
}

std::optional<std::string> _diff_text(const stdfs::path& repo_root, const std::vector<std::string>& ref) {
  std::vector<std::string> args{"diff"};
  args.insert(args.end(), platform::git::patch_options().begin(), platform::git::patch_options().end());
  args.insert(args.end(), ref.begin(), ref.end());
  const std::optional<std::string> out = git_stdout(args, repo_root);
  if (!out) return std::nullopt;
  std::string diff = text::strip(text::replace_all(*out, "\r\n", "\n"));
  if (diff.empty()) return std::nullopt;
  return diff;
}

// posixpath.normpath: "." parts and repeated separators drop out, ".." removes
// the part before it, a leading "//" (and only two) is kept.
std::string normpath(const std::string& path) {
  if (path.empty()) return ".";
  std::size_t initial = 0;
  if (path.front() == '/') initial = (path.rfind("//", 0) == 0 && path.rfind("///", 0) != 0) ? 2 : 1;
  std::vector<std::string> parts;
  for (const std::string& part : text::split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part != ".." || (initial == 0 && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
      parts.push_back(part);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  const std::string joined = std::string(initial, '/') + text::join(parts, "/");
  return joined.empty() ? "." : joined;
}

// Path parts as a pure path reads them: empty and "." parts dropped.
std::vector<std::string> pure_parts(const std::string& path) {
  std::vector<std::string> parts;
  for (const std::string& part : text::split(path, "/"))
    if (!part.empty() && part != ".") parts.push_back(part);
  return parts;
}

}  // namespace

std::vector<std::string> get_uncommitted_files(const std::filesystem::path& repo_root) {
  std::set<std::string> files;
  for (const std::string& f : _git_paths({"diff", "--name-only", "HEAD"}, repo_root))
    if (!f.empty()) files.insert(slashed(f));
  for (const std::string& f : _untracked_files(repo_root))
    if (!f.empty()) files.insert(slashed(f));
  return {files.begin(), files.end()};
}

StatusMap get_uncommitted_files_with_status(const std::filesystem::path& repo_root) {
  return _files_with_status(repo_root, {"HEAD"}, true);
}

StatusMap get_staged_files_with_status(const std::filesystem::path& repo_root) {
  return _files_with_status(repo_root, {"--staged"}, false);
}

std::optional<std::string> get_uncommitted_diff(const std::filesystem::path& repo_root) {
  return _diff_text(repo_root, {"HEAD"});
}

std::optional<std::string> get_staged_diff(const std::filesystem::path& repo_root) {
  return _diff_text(repo_root, {"--staged"});
}

std::string _normalize_filepath(const std::string& filepath, const std::filesystem::path& repo_root) {
  std::string path = filepath;
  if (!path.empty() && path.front() == '/' && repo_root.is_absolute()) {
    const std::vector<std::string> parts = pure_parts(path);
    const std::vector<std::string> root = pure_parts(repo_root.string());
    if (parts.size() >= root.size() && std::equal(root.begin(), root.end(), parts.begin()))
      path = text::join(std::vector<std::string>(parts.begin() + long(root.size()), parts.end()), "/");
  }
  // A path the user typed may use either separator.
  return text::replace_all(normpath(path), "\\", "/");
}

}  // namespace vorbix::commands::map_cmd
