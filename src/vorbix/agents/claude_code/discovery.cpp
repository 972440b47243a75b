// From a repository to its Claude Code transcripts. Claude Code names a
// project directory after the launch directory in a way it does not
// document, so names only nominate candidates; a transcript's recorded cwd
// decides whether it belongs to the repository.
#include <dirent.h>
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "vorbix/agents/claude_code.hpp"
#include "vorbix/agents/claude_code/internal.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/json_lines.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::claude_code {

namespace stdfs = std::filesystem;
using internal::logger;

namespace internal {

std::vector<Path> projects_dirs() {
  std::vector<Path> dirs;
  std::vector<std::string> seen;
  for (const Path& config : claude_config_dirs()) {
    Path projects = config / "projects";
    const auto real = resolved(projects);
    const std::string key = real ? *real : projects.string();
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    dirs.push_back(std::move(projects));
  }
  return dirs;
}

ConfigOf config_of(const Path& transcript) {
  Path dir = transcript.parent_path().parent_path().parent_path();
  const char* named = std::getenv("CLAUDE_CONFIG_DIR");
  const bool from_variable = named && !platform::text::strip(named).empty();
  Path user_file = from_variable ? dir / ".claude.json" : platform::fs::home_dir() / ".claude.json";
  return {std::move(dir), std::move(user_file)};
}

std::optional<std::string> resolved(const Path& p) {
  std::error_code ec;
  const Path absolute = stdfs::absolute(p, ec);
  if (ec) return std::nullopt;
  Path out = stdfs::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  std::string text = out.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool is_session_id(std::string_view text) {
  return platform::text::is_uuid(text);
}

}  // namespace internal

std::vector<Path> claude_config_dirs() {
  std::vector<Path> dirs;
  if (const char* named = std::getenv("CLAUDE_CONFIG_DIR")) {
    for (const std::string& part : platform::text::split(named, ",")) {
      const std::string dir = platform::text::strip(part);
      if (!dir.empty()) dirs.emplace_back(dir);
    }
  }
  if (dirs.empty()) dirs.push_back(platform::fs::home_dir() / ".claude");
  return dirs;
}

namespace {

constexpr char kSep = '/';

bool is_dir(const Path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

// (modification time, transcript) of every `<uuid>.jsonl` directly in
// `dir`, appended in listing order; an unlistable directory adds nothing.
// A busy store holds hundreds of transcripts and the commit road lists them
// all, so names are tested in place and each file is stat'ed relative to the
// open directory; only a transcript gets a path.
void collect_transcripts(const Path& dir, std::vector<std::pair<double, Path>>& entries) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  const int dir_fd = ::dirfd(listing);
  constexpr std::string_view kSuffix = ".jsonl";
  std::vector<std::pair<double, Path>> found;
  bool failed = false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      failed = errno != 0;
      break;
    }
    const std::string_view name(entry->d_name);
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    if (!internal::is_session_id(name.substr(0, name.size() - kSuffix.size()))) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0) continue;
    found.emplace_back(static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9,
                       dir / std::string(name));
  }
  ::closedir(listing);
  if (failed) return;
  entries.insert(entries.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
}

void newest_first(std::vector<std::pair<double, Path>>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
}

// The project directories directly under one projects directory, in
// listing order; none when the listing fails anywhere.
std::optional<std::vector<Path>> project_dirs(const Path& projects) {
  std::vector<Path> dirs;
  std::error_code ec;
  stdfs::directory_iterator it(projects, ec);
  if (ec) return std::nullopt;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    // An entry that cannot be tested is no directory.
    std::error_code entry_ec;
    if (it->is_directory(entry_ec)) dirs.push_back(it->path());
  }
  return dirs;
}

// The project directories of every store, store by store; a store that
// cannot be listed gives none.
std::vector<Path> all_project_dirs() {
  std::vector<Path> dirs;
  for (const Path& projects : internal::projects_dirs()) {
    if (auto found = project_dirs(projects)) dirs.insert(dirs.end(), found->begin(), found->end());
  }
  return dirs;
}

// The candidates of one projects directory; empty when it fails anywhere.
std::vector<Path> candidates_in(const Path& projects, const std::string& root_key) {
  if (!is_dir(projects)) return {};
  const auto real_projects = internal::resolved(projects);
  if (!real_projects) return {};
  const std::string inside = *real_projects + kSep;
  std::vector<Path> matches;
  std::error_code ec;
  stdfs::directory_iterator it(projects, ec);
  if (ec) return {};
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return {};
    const bool dir = it->is_directory(ec);
    if (ec) return {};
    if (!dir) continue;
    const std::string key = ClaudeCodeAdapter::_project_key(it->path().filename().string());
    if (key != root_key && !platform::text::starts_with(key, root_key + "-")) continue;
    // A project directory that is a link leading out of the store is not one.
    const auto real_entry = internal::resolved(it->path());
    if (!real_entry) return {};
    if (!platform::text::starts_with(*real_entry, inside)) continue;
    matches.push_back(it->path());
  }
  return matches;
}

}  // namespace

std::string ClaudeCodeAdapter::_project_key(std::string_view text) {
  std::string key;
  key.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      key += c;
      ++i;
      continue;
    }
    platform::text::next_code_point(text, i);
    key += '-';
  }
  return key;
}

std::vector<Path> ClaudeCodeAdapter::_candidate_project_dirs(const Path& repo_root) {
  const auto real_repo = internal::resolved(repo_root);
  if (!real_repo) return {};
  const std::string root_key = _project_key(*real_repo);
  std::vector<Path> matches;
  for (const Path& projects : internal::projects_dirs()) {
    for (Path& dir : candidates_in(projects, root_key)) matches.push_back(std::move(dir));
  }
  return matches;
}

std::optional<std::string> ClaudeCodeAdapter::_session_cwd(const Path& transcript) {
  try {
    platform::json_lines::LineReader reader(transcript);
    platform::json_lines::LineParser parser;
    std::string_view line;
    simdjson::dom::element value;
    simdjson::dom::element cwd_value;
    for (std::size_t n = 0; n < _CWD_SCAN_LINES && reader.next(line); ++n) {
      if (parser.parse(line, value) != platform::json_lines::LineKind::object) continue;
      std::string_view cwd;
      if (!platform::json_lines::member(value, "cwd", cwd_value) || cwd_value.get(cwd) != simdjson::SUCCESS) continue;
      if (!cwd.empty()) return std::string(cwd);
    }
  } catch (const OSError&) {
  }
  return std::nullopt;
}

bool ClaudeCodeAdapter::_session_belongs(const Path& transcript, const std::string& real_repo, bool exact_dir) {
  const auto cwd = _session_cwd(transcript);
  if (!cwd) return exact_dir;
  const auto real_cwd = internal::resolved(*cwd);
  if (!real_cwd) return false;
  if (*real_cwd == real_repo) return true;
  if (!platform::text::starts_with(*real_cwd, real_repo + kSep)) return false;
  if (!is_dir(*real_cwd)) return false;
  // A worktree or submodule between them is a checkout of its own.
  return !platform::git::checkout_between(Path(*real_cwd), Path(real_repo));
}

std::optional<Path> ClaudeCodeAdapter::_session_file_by_id(const Path& repo_root, const std::string& session_id) {
  const std::string name = session_id + ".jsonl";
  auto probe = [&name](const Path& dir) -> std::optional<Path> {
    std::error_code ec;
    Path file = dir / name;
    if (stdfs::is_regular_file(file, ec)) return file;
    return std::nullopt;
  };
  const std::vector<Path> candidates = _candidate_project_dirs(repo_root);
  for (const Path& dir : candidates) {
    if (auto file = probe(dir)) return file;
  }
  for (const Path& dir : all_project_dirs()) {
    if (std::find(candidates.begin(), candidates.end(), dir) != candidates.end()) continue;
    if (auto file = probe(dir)) return file;
  }
  return std::nullopt;
}

std::vector<Path> ClaudeCodeAdapter::_all_session_files(std::optional<double> since) {
  std::vector<std::pair<double, Path>> entries;
  for (const Path& dir : all_project_dirs()) collect_transcripts(dir, entries);
  if (since) {
    std::erase_if(entries, [&](const auto& entry) { return entry.first < *since; });
  }
  newest_first(entries);
  std::vector<Path> files;
  for (std::size_t i = 0; i < entries.size() && i < _MAX_SESSIONS_SCANNED; ++i) files.push_back(entries[i].second);
  return files;
}

std::optional<Path> ClaudeCodeAdapter::resolve_session_file(const Path& repo_root,
                                                            const std::optional<std::string>& session_id) const {
  if (session_id) {
    // An explicit id is trusted machine-wide, so it is checked before it
    // becomes part of a path.
    if (!internal::is_session_id(*session_id)) {
      logger().debug("Rejecting non-UUID session_id: {}",
                     platform::text::repr(platform::text::prefix(*session_id, 50)));
      return std::nullopt;
    }
    return _session_file_by_id(repo_root, *session_id);
  }
  const std::vector<Path> candidates = _candidate_project_dirs(repo_root);
  if (candidates.empty()) return std::nullopt;
  const auto real_repo = internal::resolved(repo_root);
  if (!real_repo) return std::nullopt;
  const std::string root_key = _project_key(*real_repo);

  std::vector<std::pair<double, Path>> entries;
  for (const Path& dir : candidates) collect_transcripts(dir, entries);
  newest_first(entries);
  for (std::size_t i = 0; i < entries.size() && i < _MAX_SESSIONS_VERIFIED; ++i) {
    const Path& transcript = entries[i].second;
    const bool exact_dir = _project_key(transcript.parent_path().filename().string()) == root_key;
    if (_session_belongs(transcript, *real_repo, exact_dir)) return transcript;
  }
  if (entries.size() > _MAX_SESSIONS_VERIFIED) {
    logger().debug("No session verified in the {} newest of {} candidates for {}", _MAX_SESSIONS_VERIFIED,
                   entries.size(), repo_root.string());
  }
  return std::nullopt;
}

std::optional<std::string> ClaudeCodeAdapter::get_session_id(const Path& repo_root) const {
  try {
    if (auto transcript = resolve_session_file(repo_root, std::nullopt)) return transcript->stem().string();
  } catch (const std::exception& e) {
    logger().debug("Failed to resolve Claude Code session ID: {}", e.what());
  }
  return std::nullopt;
}

// Worked out afresh from the store, not from why the facts failed: every
// failure after a transcript resolved is a parse error.
std::optional<std::string> ClaudeCodeAdapter::session_facts_failure_reason(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  if (_candidate_project_dirs(repo_root).empty()) return "store-missing";
  if (!resolve_session_file(repo_root, session_id)) return "session-missing";
  return "parse-error";
}

}  // namespace vorbix::agents::claude_code
