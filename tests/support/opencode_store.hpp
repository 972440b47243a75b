#pragma once
// OpenCode's SQLite stores as the agent writes them, built for tests and
// benchmarks through the SQLite API in WAL mode: the user-wide current store
// and a repository's legacy .opencode store. Each store keeps its writing
// connection open, as OpenCode does while it runs.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::testing::opencode_store {

namespace stdfs = std::filesystem;

struct Session {
  std::string id;
  std::string directory;
  std::optional<std::string> title = "a session";
  std::int64_t time_updated = 0;
  std::int64_t tokens_input = 0;
  std::int64_t tokens_output = 0;
  std::int64_t tokens_cache_read = 0;
  std::int64_t tokens_cache_write = 0;
  std::int64_t tokens_reasoning = 0;
  // The `model` column's JSON text, as OpenCode 1.x writes it:
  // {"id", "providerID", "variant"}.
  std::optional<std::string> model = std::nullopt;
};

// One open connection to a store file; statements run at once, in
// autocommit.
class Connection {
 public:
  explicit Connection(const stdfs::path& file);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Runs statements without parameters; throws on error.
  void exec(const std::string& sql) const;
  // Runs one statement with text, integer or null parameters.
  void run(const std::string& sql, const std::vector<Json>& params) const;
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
  sqlite3* db_ = nullptr;
};

// <home>/.local/share/opencode/opencode.db with `session` and `part`.
// `columns_left_out` drops columns of `session` from the schema.
class CurrentStore : public Connection {
 public:
  explicit CurrentStore(const stdfs::path& home, const std::vector<std::string>& columns_left_out = {});
  // The same store at another file (an XDG_DATA_HOME or OPENCODE_DB).
  struct File {
    stdfs::path path;
  };
  explicit CurrentStore(const File& file, const std::vector<std::string>& columns_left_out = {});
  void add(const Session& session) const;
  // A part row with `data` as given (any JSON text, or malformed text).
  void add_part(const std::string& session_id, const std::string& data, std::int64_t created_ms = 1) const;
  // A tool part {type: "tool", callID, tool, state: {status, input, output}}.
  // With `started_ms` (epoch milliseconds, as OpenCode keeps time) the state
  // carries time {start, end} and the part that time_created.
  void add_tool(const std::string& session_id, const std::string& tool, const Json& input,
                const std::string& status = "completed",
                std::optional<std::int64_t> started_ms = std::nullopt) const;
  // A text part and a step-finish part, as around every response.
  void add_text(const std::string& session_id, const std::string& text) const;
  // The step-finish part OpenCode writes once a response and its tools are
  // done: {type, reason, tokens: {input, output, reasoning, cache}}.
  void add_step_finish(const std::string& session_id, const Json& tokens = Json::object()) const;

 private:
  std::vector<std::string> left_out_;
};

// <repo>/.opencode/<name> with sessions(id, created_at) and
// messages(id, session_id, tokens).
class LegacyStore : public Connection {
 public:
  explicit LegacyStore(const stdfs::path& repo, const std::string& name = "opencode.db");
  void add_session(const std::string& id, std::int64_t created_at) const;
  // `tokens` as JSON text: {input, output, cache: {read, write}}.
  void add_message(const std::string& session_id, std::int64_t input, std::int64_t output, std::int64_t cache_read,
                   std::int64_t cache_write) const;
};

// Size and modification time of each store file, its -wal and its
// directory, and whether a -journal exists: what a reader must not change.
std::map<std::string, std::pair<std::uintmax_t, std::int64_t>> footprint(const stdfs::path& store);

}  // namespace vorbix::testing::opencode_store
