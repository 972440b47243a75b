// Where Devin's store lies, the read-only connection to it, and which of its
// sessions belong to a repository.
#include <system_error>

#include "vorbix/agents/devin.hpp"
#include "vorbix/agents/devin/internal.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::devin {

namespace stdfs = std::filesystem;
namespace sqlite = platform::sqlite;

namespace {

// The path text with "." components, doubled and trailing separators
// dropped; ".." stays, as nothing is looked up.
std::string lexical_text(const Path& p) {
  const std::string text = p.string();
  const bool absolute = !text.empty() && text.front() == '/';
  std::string out = absolute ? "/" : "";
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view part(text.data() + start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out.empty() ? "." : out;
}

// The absolute form with symbolic links followed and ".." collapsed; none
// when the file system refuses.
std::optional<std::string> resolved_text(const Path& p) {
  std::error_code ec;
  const Path absolute = stdfs::absolute(p, ec);
  if (ec) return std::nullopt;
  const Path canonical = stdfs::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  std::string text = canonical.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::optional<Path> DevinAdapter::_session_db_path() {
  if (const auto value = platform::process::getenv(std::string(_SESSION_DB_ENV))) {
    const std::string stripped = platform::text::strip(*value);
    if (!stripped.empty()) return Path(stripped);
  }
#ifdef _WIN32
  const auto appdata = platform::process::getenv("APPDATA");
  if (!appdata || appdata->empty()) return std::nullopt;
  return Path(*appdata) / "devin" / "cli" / "sessions.db";
#else
  // Devin follows the XDG base directories, which ignore a relative value.
  if (const auto data_home = platform::process::getenv("XDG_DATA_HOME");
      data_home && !data_home->empty() && Path(*data_home).is_absolute()) {
    return Path(*data_home) / "devin" / "cli" / "sessions.db";
  }
  return platform::fs::home_dir() / ".local" / "share" / "devin" / "cli" / "sessions.db";
#endif
}

// The read-only flag on a plain file name: a URI built from the path would
// let a "#" or "?" in it cut off the read-only mode or name another file.
std::optional<sqlite::Database> DevinAdapter::_connect(const Path& db_path) {
  if (!internal::names_regular_file(db_path)) return std::nullopt;
  try {
    return sqlite::Database::open_readonly(db_path, _BUSY_TIMEOUT_MS);
  } catch (const std::exception& e) {
    internal::logger().debug("Devin sessions.db open failed: {}", e.what());
    return std::nullopt;
  }
}

std::vector<std::string> DevinAdapter::_repo_keys(const Path& repo_root) {
  std::vector<std::string> keys{lexical_text(repo_root)};
  if (auto real = resolved_text(repo_root); real && *real != keys.front()) keys.push_back(std::move(*real));
  return keys;
}

std::vector<std::string> DevinAdapter::_query_repo_sessions(const Path& repo_root) const {
  const auto db_path = _session_db_path();
  if (!db_path) return {};
  const auto conn = _connect(*db_path);
  if (!conn) return {};
  const auto keys = _repo_keys(repo_root);
  std::string sql = "SELECT id FROM sessions WHERE working_directory IN (";
  std::vector<sqlite::Value> params;
  for (const auto& key : keys) {
    sql += params.empty() ? "?" : ",?";
    params.emplace_back(key);
  }
  sql += ") ORDER BY last_activity_at DESC";
  std::vector<std::string> ids;
  try {
    conn->query(sql, params, [&](const sqlite::Row& row) {
      if (const auto* id = std::get_if<std::string>(row.get("id"))) ids.push_back(*id);
      return true;
    });
  } catch (const std::exception& e) {
    internal::logger().debug("Devin sessions query failed: {}", e.what());
    return {};
  }
  return ids;
}

std::optional<std::string> DevinAdapter::get_session_id(const Path& repo_root) const {
  try {
    const auto ids = _query_repo_sessions(repo_root);
    if (ids.empty()) return std::nullopt;
    return ids.front();
  } catch (const std::exception& e) {
    internal::logger().debug("Devin session id lookup failed: {}", e.what());
    return std::nullopt;
  }
}

std::vector<std::string> DevinAdapter::list_session_ids(const Path& repo_root) const {
  try {
    return _query_repo_sessions(repo_root);
  } catch (...) {
    return {};
  }
}

// The id may come from a hand-written attestation: only one of this
// repository's own sessions may feed its telemetry or facts.
std::optional<std::string> DevinAdapter::_resolve_session(const Path& repo_root,
                                                          const std::optional<std::string>& session_id) const {
  const auto ids = _query_repo_sessions(repo_root);
  if (!session_id) {
    if (ids.empty()) return std::nullopt;
    return ids.front();
  }
  if (!internal::is_session_id(*session_id)) return std::nullopt;
  for (const auto& id : ids) {
    if (id == *session_id) return id;
  }
  return std::nullopt;
}

}  // namespace vorbix::agents::devin
