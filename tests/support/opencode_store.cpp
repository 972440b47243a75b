/*
 * Builds SQLite files with the tables and rows that tests of a store reader need. A base class
 * owns the database handle and turns SQLite errors into exceptions; the two stores create their
 * tables on construction and then insert through its run method. Part and tool-call contents are
 * serialized to JSON text before they are stored. Rows go in at once, and the handle stays open
 * until the store object is destroyed, so its lifetime decides when the write-ahead log can be
 * folded in. The footprint function works apart from the classes, on the files alone.
 */
#include "support/opencode_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace vorbix::testing::opencode_store {

namespace {

// One counter serves all prefixes and all stores of the process, so numbers are unique but not
// consecutive per prefix: a first add_tool makes call_1 and then prt_2.
std::string next_id(const char* prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(++counter);
}

}  // namespace

Connection::Connection(const stdfs::path& file) : path_(file) {
  stdfs::create_directories(file.parent_path());
  if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
  // In this mode commits go to the -wal file beside the database and stay there until a
  // checkpoint, so a reader must take both files into account.
  exec("PRAGMA journal_mode=WAL");
}

// When the last connection closes, SQLite checkpoints and removes the -wal file; a test that needs
// the log present must keep the store alive.
Connection::~Connection() { sqlite3_close(db_); }

void Connection::exec(const std::string& sql) const {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // SQLite allocated the message, so it is copied before being freed and the exception carries
    // the copy.
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error(message + " in " + sql);
  }
}

// Meant for statements that yield no rows: a SELECT that finds one stops at SQLITE_ROW and is
// reported as an error. Values are bound, so quotes in them need no escaping.
void Connection::run(const std::string& sql, const std::vector<Json>& params) const {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in " + sql);
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, the vector from 0.
    const int at = static_cast<int>(i + 1);
    const Json& p = params[i];
    if (p.is_null()) {
      sqlite3_bind_null(stmt, at);
    } else if (p.is_number_integer()) {
      sqlite3_bind_int64(stmt, at, p.get<std::int64_t>());
    } else {
      // A string is bound as its bare characters, without JSON quotes, which lets malformed part
      // data through unchanged. Anything else, such as an object, a boolean or a fraction, is
      // bound as its JSON text.
      const std::string text = p.is_string() ? p.get<std::string>() : p.dump();
      // SQLITE_TRANSIENT makes SQLite take its own copy; `text` is gone at the end of this block,
      // before the statement runs.
      sqlite3_bind_text(stmt, at, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
  }
  const int rc = sqlite3_step(stmt);
  // Finalized before the result is checked, so the statement is released on the throwing path too.
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in " + sql);
}

CurrentStore::CurrentStore(const stdfs::path& home, const std::vector<std::string>& columns_left_out)
    : CurrentStore(File{home / ".local" / "share" / "opencode" / "opencode.db"}, columns_left_out) {}

// The tables are created without IF NOT EXISTS, so opening a second store on the same file throws.
// Names in `columns_left_out` that match no column have no effect.
CurrentStore::CurrentStore(const File& file, const std::vector<std::string>& columns_left_out)
    : Connection(file.path), left_out_(columns_left_out) {
  std::string columns;
  for (const char* column : {"id TEXT PRIMARY KEY", "project_id TEXT", "directory TEXT", "title TEXT",
                             "time_created INTEGER", "time_updated INTEGER", "tokens_input INTEGER",
                             "tokens_output INTEGER", "tokens_reasoning INTEGER", "tokens_cache_read INTEGER",
                             "tokens_cache_write INTEGER", "model TEXT"}) {
    const std::string definition = column;
    // The name is what stands before the first space: "tokens_input INTEGER" gives "tokens_input".
    const std::string name = definition.substr(0, definition.find(' '));
    if (std::find(left_out_.begin(), left_out_.end(), name) != left_out_.end()) continue;
    columns += (columns.empty() ? "" : ", ") + definition;
  }
  exec("CREATE TABLE session (" + columns + ")");
  exec("CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, time_created INTEGER, data TEXT)");
}

// Creation and update time both take time_updated, and the project id is fixed. Adding the same id
// twice throws, as id is the primary key unless it was left out.
void CurrentStore::add(const Session& s) const {
  // Only the columns the schema holds are filled.
  std::vector<std::pair<std::string, Json>> values = {
      {"id", s.id},
      {"project_id", "prj_1"},
      {"directory", s.directory},
      {"title", s.title ? Json(*s.title) : Json(nullptr)},
      {"time_created", s.time_updated},
      {"time_updated", s.time_updated},
      {"tokens_input", s.tokens_input},
      {"tokens_output", s.tokens_output},
      {"tokens_reasoning", s.tokens_reasoning},
      {"tokens_cache_read", s.tokens_cache_read},
      {"tokens_cache_write", s.tokens_cache_write},
      {"model", s.model ? Json(*s.model) : Json(nullptr)},
  };
  std::string names, marks;
  std::vector<Json> params;
  for (const auto& [name, value] : values) {
    // The same filter as in the constructor; an insert naming a dropped column would fail to
    // prepare. Names, marks and parameters grow together, so the nth mark belongs to the nth name:
    // with only id and title kept, the statement ends in "(id, title) VALUES (?, ?)".
    if (std::find(left_out_.begin(), left_out_.end(), name) != left_out_.end()) continue;
    names += (names.empty() ? "" : ", ") + name;
    marks += marks.empty() ? "?" : ", ?";
    params.push_back(value);
  }
  run("INSERT INTO session (" + names + ") VALUES (" + marks + ")", params);
}

// The tables declare no foreign keys, so a part may name a session that was never added. Every
// part gets the same message id.
void CurrentStore::add_part(const std::string& session_id, const std::string& data, std::int64_t created_ms) const {
  run("INSERT INTO part (id, message_id, session_id, time_created, data) VALUES (?, ?, ?, ?, ?)",
      {next_id("prt_"), "msg_1", session_id, created_ms, data});
}

void CurrentStore::add_tool(const std::string& session_id, const std::string& tool, const Json& input,
                            const std::string& status, std::optional<std::int64_t> started_ms) const {
  Json data = {{"type", "tool"},
               {"callID", next_id("call_")},
               {"tool", tool},
               {"state", {{"status", status}, {"input", input}, {"output", "done"}}}};
  // A call still running has begun and not ended.
  if (started_ms) data["state"]["time"] = {{"start", *started_ms}};
  // A finished call lasts a fixed 400 ms: a start of 1000 gives an end of 1400. Without
  // `started_ms` the state has no time at all and the part is created at 1.
  if (started_ms && status != "running" && status != "pending") data["state"]["time"]["end"] = *started_ms + 400;
  add_part(session_id, data.dump(), started_ms.value_or(1));
}

// Both parts get the default creation time of 1, so only their ids tell their order.
void CurrentStore::add_text(const std::string& session_id, const std::string& text) const {
  add_part(session_id, Json{{"type", "text"}, {"text", text}}.dump());
  add_part(session_id, Json{{"type", "step-finish"}, {"tokens", {{"input", 3}, {"output", 9}}}}.dump());
}

void CurrentStore::add_step_finish(const std::string& session_id, const Json& tokens) const {
  add_part(session_id, Json{{"type", "step-finish"}, {"reason", "tool-calls"}, {"tokens", tokens}}.dump());
}

LegacyStore::LegacyStore(const stdfs::path& repo, const std::string& name) : Connection(repo / ".opencode" / name) {
  exec("CREATE TABLE sessions (id TEXT PRIMARY KEY, created_at INTEGER)");
  exec("CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT, tokens TEXT)");
}

void LegacyStore::add_session(const std::string& id, std::int64_t created_at) const {
  run("INSERT INTO sessions (id, created_at) VALUES (?, ?)", {id, created_at});
}

// Arguments 1, 2, 3, 4 are stored as {input: 1, output: 2, cache: {read: 3, write: 4}}.
void LegacyStore::add_message(const std::string& session_id, std::int64_t input, std::int64_t output,
                              std::int64_t cache_read, std::int64_t cache_write) const {
  const Json tokens = {{"input", input}, {"output", output}, {"cache", {{"read", cache_read}, {"write", cache_write}}}};
  run("INSERT INTO messages (id, session_id, tokens) VALUES (?, ?, ?)", {next_id("msg_"), session_id, tokens.dump()});
}

// Meant to be taken before and after a read and compared. The directory is included because its
// modification time changes when a file is created or removed in it, even one that is gone again
// by the second look.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> footprint(const stdfs::path& store) {
  std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> out;
  for (const stdfs::path& p : {store, stdfs::path(store.string() + "-wal"), store.parent_path(),
                               stdfs::path(store.string() + "-journal")}) {
    struct stat st {};
    // An absent file gets no entry, so its appearing or vanishing shows as a difference in keys.
    if (::stat(p.c_str(), &st) != 0) continue;
    const std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out[p.string()] = {static_cast<std::uintmax_t>(st.st_size), mtime_ns};
  }
  return out;
}

}  // namespace vorbix::testing::opencode_store
