#pragma once
// Devin's session store as the agent writes it, built for tests and
// benchmarks: one sessions.db in write-ahead mode with a `sessions` row per
// session and a `message_nodes` row per stored message. Devin re-records the
// whole chain on every model request, so one message stands in many rows.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::testing::devin_store {

namespace stdfs = std::filesystem;

// The metrics of one model request.
struct Metrics {
  std::int64_t input_tokens = 0;  // the uncached part of the prompt
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_creation_tokens = 0;
  std::int64_t output_tokens = 0;
  Json json() const;
};

// Chat messages as Devin serialises them into `chat_message`.
Json user_message(const std::string& message_id, const std::string& text);
Json assistant_message(const std::string& message_id, const std::string& request_id,
                       const std::optional<Metrics>& metrics, const std::vector<Json>& tool_calls = {},
                       const std::string& content = "");
Json tool_call(const std::string& id, const std::string& name, Json arguments);
Json tool_result(const std::string& message_id, const std::string& tool_call_id, const std::string& content);

// One connection that writes the store; the file and its tables are created
// when missing.
class Store {
 public:
  explicit Store(stdfs::path file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const stdfs::path& path() const { return path_; }
  sqlite3* handle() const { return db_; }

  void add_session(const std::string& id, const std::string& working_directory,
                   const std::optional<std::string>& model = "claude-sonnet-4-6", std::optional<double> last_activity_at = 0,
                   const std::string& title = "session");
  // One message_nodes row.
  void add_row(const std::string& session_id, const Json& chat_message, double created_at);
  // A row whose chat_message and created_at are written as given: SQL
  // literals ("NULL", "42", "'text'").
  void add_raw_row(const std::string& session_id, const std::string& chat_message_sql, const std::string& created_at_sql);
  // Runs SQL; throws std::runtime_error with SQLite's message.
  void exec(const std::string& sql) const;

 private:
  stdfs::path path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_row_ = nullptr;
  std::int64_t next_node_ = 1;
};

// A conversation recorded the way Devin stores it: every request() appends
// the assistant message and then writes every message so far, one row each,
// all stamped with the request's time.
class Chain {
 public:
  Chain(Store& store, std::string session_id, double start = 1.7e9);

  Chain& user(const std::string& text);
  Chain& tool_result(const std::string& tool_call_id, const std::string& content);
  // The model's answer to one request; writes the whole chain.
  Chain& request(const std::string& request_id, const std::optional<Metrics>& metrics,
                 const std::vector<Json>& tool_calls = {}, const std::string& content = "");
  // Writes the whole chain again at the current time (a retried request).
  Chain& rerecord();
  // Sets the time of the next write (seconds since the epoch).
  Chain& at(double seconds);
  std::size_t rows_written() const { return rows_; }

 private:
  void record();

  Store& store_;
  std::string session_id_;
  double clock_;
  std::vector<Json> messages_;
  std::size_t rows_ = 0;
  int next_id_ = 1;
};

}  // namespace vorbix::testing::devin_store
