// The adapter's frame: identity, detection, the stores and their schema
// probe, the session-id lookup and skills.
#include <algorithm>
#include <system_error>

#include "vorbix/agents/opencode.hpp"
#include "vorbix/agents/catalogue.hpp"
#include "vorbix/agents/opencode/internal.hpp"
#include "vorbix/agents/skill_files.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/process.hpp"

namespace vorbix::agents::opencode {

namespace stdfs = std::filesystem;
namespace sqlite = platform::sqlite;
using internal::logger;

namespace internal {

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.agents.opencode"); }

sqlite::Database open_store(const Path& file) { return sqlite::Database::open_readonly(file, 1000); }

// Made absolute first, so that a relative root is taken from the working directory; the result is
// compared as plain text with the directories stored in the sessions.
std::string resolved_root(const Path& repo_root) { return platform::fs::resolve(stdfs::absolute(repo_root)).string(); }

Path data_dir() {
  const auto xdg = platform::process::getenv("XDG_DATA_HOME");
  // An empty XDG_DATA_HOME counts as unset.
  const Path base = xdg && !xdg->empty() ? Path(*xdg) : platform::fs::home_dir() / ".local" / "share";
  return base / "opencode";
}

// Strings that begin with "<root>/" sort from "<root>/" up to, not
// including, "<root>0", '0' being the byte after '/'.
RepositoryFilter repository_filter(const Path& repo_root) {
  RepositoryFilter filter;
  filter.root = resolved_root(repo_root);
  // The outer parentheses keep the OR together when a caller adds further conditions, and the
  // three parameters below must stay in placeholder order. For root /srv/app, /srv/app/api falls
  // inside the range, while /srv/app-old sorts before it and /srv/app2 after it.
  filter.sql = "(directory = ? OR (directory >= ? AND directory < ?))";
  filter.params = {filter.root, filter.root + "/", filter.root + "0"};
  return filter;
}

// Completes the SQL filter, which compares text only and cannot see checkouts on disk. Callers
// must therefore select the directory column and pass each row through here.
bool RepositoryFilter::holds(const std::string& directory) const {
  if (directory == root) return true;
  if (directory.size() <= root.size() + 1 || directory.compare(0, root.size() + 1, root + "/") != 0) return false;
  // A worktree, clone or submodule below the root is a repository of its own.
  return !platform::git::checkout_between(Path(directory), Path(root));
}

// Files ending in .db come before those ending in .sqlite; within each group the order is that of
// the directory iterator, which is unspecified. File system errors are thrown to the caller.
std::vector<Path> legacy_candidates(const Path& repo_root) {
  const Path dir = repo_root / ".opencode";
  if (!stdfs::is_directory(dir)) return {};
  std::vector<Path> db, lite;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    const Path& path = entry.path();
    if (path.extension() == ".db") db.push_back(path);
    if (path.extension() == ".sqlite") lite.push_back(path);
  }
  db.insert(db.end(), lite.begin(), lite.end());
  return db;
}

}  // namespace internal

Json token_record(std::int64_t stored_input, std::int64_t output, std::int64_t cache_read, std::int64_t cache_write) {
  // With 100 stored input, 300 cache read and 50 cache write, input is 450 and input_uncached
  // stays 100.
  return Json{{"input", stored_input + cache_read + cache_write},
              {"output", output},
              {"cache_read", cache_read},
              {"cache_creation", cache_write},
              {"input_uncached", stored_input}};
}

OpenCodeAdapter::OpenCodeAdapter() {
  name_ = "opencode";
  provider_ = "opencode";
  capabilities_ = {true, true, true, true, false};
}

bool OpenCodeAdapter::detect() const {
  try {
    // Throws when the working directory is gone, which the catch turns into false; the two checks
    // below report errors through ec instead.
    const Path here = stdfs::current_path();
    std::error_code ec;
    if (stdfs::is_regular_file(here / ".opencode.json", ec)) return true;
    return stdfs::is_directory(here / ".opencode", ec);
  } catch (...) {
    return false;
  }
}

// As OpenCode picks its database: OPENCODE_DB (absolute, or relative to the
// data directory; ":memory:" keeps none on disk), else opencode.db in the
// data directory.
std::optional<Path> OpenCodeAdapter::_current_db() {
  Path db = internal::data_dir() / "opencode.db";
  if (const auto named = platform::process::getenv("OPENCODE_DB"); named && !named->empty()) {
    if (*named == ":memory:") return std::nullopt;
    // A relative OPENCODE_DB is resolved against the data directory, not the working directory.
    db = Path(*named).is_absolute() ? Path(*named) : internal::data_dir() / *named;
  }
  std::error_code ec;
  if (!stdfs::is_regular_file(db, ec)) return std::nullopt;
  return db;
}

bool OpenCodeAdapter::_has_columns(const sqlite::Database& conn, const std::string& table,
                                   const std::set<std::string>& required) noexcept {
  static const std::set<std::string> allowed{"session", "message", "part"};
  // Other table names are refused before the database is asked. A failed lookup also gives false,
  // so callers treat an unreadable schema like one that lacks the columns.
  if (!allowed.contains(table)) return false;
  try {
    const auto names = conn.columns(table);
    return std::all_of(required.begin(), required.end(), [&](const std::string& column) {
      return std::find(names.begin(), names.end(), column) != names.end();
    });
  } catch (...) {
    return false;
  }
}

std::optional<std::string> OpenCodeAdapter::_read_session_id(const Path& repo_root) {
  if (const auto current = _current_db()) {
    try {
      const auto conn = internal::open_store(*current);
      // Each way out of this block returns, so once the current store's file exists the legacy
      // store is not consulted, whether the schema does not fit, no session matches or the read
      // fails.
      if (!_has_columns(conn, "session", {"id", "directory", "time_updated"})) return std::nullopt;
      const auto filter = internal::repository_filter(repo_root);
      std::optional<std::string> id;
      conn.query("SELECT id, directory FROM session WHERE " + filter.sql + " ORDER BY time_updated DESC",
                 filter.params, [&](const sqlite::Row& row) {
                   // Returning true moves on to the next older session. The query has no LIMIT
                   // because the newest row may belong to a nested checkout and be turned down
                   // here.
                   if (!filter.holds(row.text("directory").value_or(""))) return true;
                   id = row.text("id");
                   return false;
                 });
      return id;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  // Runs outside the try blocks, so a file system error here reaches get_session_id, which logs it
  // and returns none.
  const auto candidates = internal::legacy_candidates(repo_root);
  if (candidates.empty()) return std::nullopt;
  try {
    const auto conn = internal::open_store(candidates.front());
    std::optional<std::string> id;
    // No directory filter is needed, as this store lies inside the repository itself.
    conn.query("SELECT id FROM sessions ORDER BY created_at DESC LIMIT 1", {}, [&id](const sqlite::Row& row) {
      id = row.text("id");
      return false;
    });
    return id;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> OpenCodeAdapter::get_session_id(const Path& repo_root) const {
  try {
    return _read_session_id(repo_root);
  } catch (const std::exception& e) {
    logger().debug("Failed to read OpenCode session ID: {}", e.what());
    return std::nullopt;
  }
}

std::optional<Path> OpenCodeAdapter::_find_db_for_repo(const Path& repo_root) {
  const Path dir = repo_root / ".opencode";
  if (!stdfs::is_directory(dir)) return std::nullopt;
  // The fixed name is tried first, so the unspecified directory order matters only when it is
  // absent.
  if (stdfs::is_regular_file(dir / "opencode.db")) return dir / "opencode.db";
  const auto candidates = internal::legacy_candidates(repo_root);
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

// Skills go only where OpenCode is already set up: .opencode is never made.
void OpenCodeAdapter::_write_skills_impl(const Path& repo_root, const std::vector<Json>& skills) {
  const Path dir = repo_root / catalogue::by_name("opencode")->skills_dir;
  // Must come before make_dirs, which would otherwise run for a repository that has no OpenCode
  // directory.
  if (!stdfs::is_directory(dir.parent_path())) return;
  platform::fs::make_dirs(dir);
  skill_files::_write_skill_files_to_dir(dir, skills, "skill_md");
}

void OpenCodeAdapter::write_skills(const Path& repo_root, const std::vector<Json>& skills) const {
  try {
    _write_skills_impl(repo_root, skills);
  } catch (const std::exception& e) {
    // A failure is logged and dropped, so the caller cannot tell that skills were not written.
    logger().debug("Skill distribution to OpenCode failed (best-effort): {}", e.what());
  }
}

}  // namespace vorbix::agents::opencode
