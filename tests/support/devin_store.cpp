/*
 * Writes chat sessions into a SQLite database the way a recording agent would, repeating earlier
 * messages on each request. The free functions shape single messages as JSON, Store owns the
 * connection and turns each message into a row, and Chain keeps a conversation in memory on top of
 * a Store. Chain's user() and tool_result() only queue a message; rows appear when request() or
 * rerecord() writes the whole list. A Chain holds a reference to its Store, so the Store must
 * outlive it.
 */
#include "support/devin_store.hpp"

#include <stdexcept>
#include <utility>

namespace vorbix::testing::devin_store {

Json Metrics::json() const {
  return Json{{"input_tokens", input_tokens},
              {"cache_read_tokens", cache_read_tokens},
              {"cache_creation_tokens", cache_creation_tokens},
              {"output_tokens", output_tokens}};
}

Json user_message(const std::string& message_id, const std::string& text) {
  return Json{{"message_id", message_id}, {"role", "user"}, {"content", text}};
}

// Absent metrics and an empty tool call list leave their keys out altogether instead of writing
// null or an empty array.
Json assistant_message(const std::string& message_id, const std::string& request_id,
                       const std::optional<Metrics>& metrics, const std::vector<Json>& tool_calls,
                       const std::string& content) {
  Json metadata{{"request_id", request_id}};
  if (metrics) metadata["metrics"] = metrics->json();
  Json message{{"message_id", message_id}, {"role", "assistant"}, {"content", content}, {"metadata", metadata}};
  if (!tool_calls.empty()) message["tool_calls"] = tool_calls;
  return message;
}

Json tool_call(const std::string& id, const std::string& name, Json arguments) {
  return Json{{"id", id}, {"name", name}, {"arguments", std::move(arguments)}};
}

Json tool_result(const std::string& message_id, const std::string& tool_call_id, const std::string& content) {
  return Json{{"message_id", message_id}, {"role", "tool"}, {"tool_call_id", tool_call_id}, {"content", content}};
}

// Opening an existing file keeps its rows, since the tables are created only when missing. Node
// numbering still starts at 1 for each Store, so node ids are unique only within one Store object.
Store::Store(stdfs::path file) : path_(std::move(file)) {
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot create " + path_.string());
  }
  exec("PRAGMA journal_mode=WAL");
  exec("CREATE TABLE IF NOT EXISTS sessions(id TEXT, working_directory TEXT, model TEXT, created_at REAL, "
       "last_activity_at REAL, title TEXT)");
  exec("CREATE TABLE IF NOT EXISTS message_nodes(row_id INTEGER PRIMARY KEY, session_id TEXT, node_id TEXT, "
       "parent_node_id TEXT, chat_message TEXT, created_at REAL)");
}

Store::~Store() {
  sqlite3_finalize(insert_row_);
  sqlite3_close_v2(db_);
}

void Store::exec(const std::string& sql) const {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The message is copied first because SQLite allocated the buffer and it must be freed before
    // the throw.
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error(message + " in: " + sql.substr(0, 200));
  }
}

namespace {

// Finalizes the statement on every way out, including when check() throws.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

}  // namespace

// A parameter left unbound is stored as NULL, which is how a missing model or last activity is
// written. The activity time also serves as created_at: 5 gives 5 in both columns, while no value
// gives created_at 0 and last_activity_at NULL.
void Store::add_session(const std::string& id, const std::string& working_directory,
                        const std::optional<std::string>& model, std::optional<double> last_activity_at,
                        const std::string& title) {
  Statement st;
  check(db_, sqlite3_prepare_v2(db_, "INSERT INTO sessions VALUES (?, ?, ?, ?, ?, ?)", -1, &st.stmt, nullptr));
  sqlite3_bind_text(st.stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st.stmt, 2, working_directory.c_str(), -1, SQLITE_TRANSIENT);
  if (model) sqlite3_bind_text(st.stmt, 3, model->c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_double(st.stmt, 4, last_activity_at.value_or(0));
  if (last_activity_at) sqlite3_bind_double(st.stmt, 5, *last_activity_at);
  sqlite3_bind_text(st.stmt, 6, title.c_str(), -1, SQLITE_TRANSIENT);
  check(db_, sqlite3_step(st.stmt));
}

// Links each row to the one this Store added just before it, whatever its session: the third row
// is node-3 with parent node-2. The first row names node-0, which no row carries.
void Store::add_row(const std::string& session_id, const Json& chat_message, double created_at) {
  if (!insert_row_) {
    check(db_, sqlite3_prepare_v2(db_,
                                  "INSERT INTO message_nodes(session_id, node_id, parent_node_id, chat_message, "
                                  "created_at) VALUES (?, ?, ?, ?, ?)",
                                  -1, &insert_row_, nullptr));
  }
  const std::string node = "node-" + std::to_string(next_node_);
  const std::string parent = "node-" + std::to_string(next_node_ - 1);
  ++next_node_;
  const std::string text = chat_message.dump();
  sqlite3_reset(insert_row_);
  sqlite3_bind_text(insert_row_, 1, session_id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insert_row_, 2, node.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insert_row_, 3, parent.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insert_row_, 4, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  sqlite3_bind_double(insert_row_, 5, created_at);
  check(db_, sqlite3_step(insert_row_));
}

// The two SQL arguments become part of the statement text, so they must be valid SQL expressions.
// Column types still apply: 42 as chat_message is stored as the text "42". Both node id columns
// stay NULL and the node counter does not move.
void Store::add_raw_row(const std::string& session_id, const std::string& chat_message_sql,
                        const std::string& created_at_sql) {
  Statement st;
  const std::string sql = "INSERT INTO message_nodes(session_id, chat_message, created_at) VALUES (?, " +
                          chat_message_sql + ", " + created_at_sql + ")";
  check(db_, sqlite3_prepare_v2(db_, sql.c_str(), -1, &st.stmt, nullptr));
  sqlite3_bind_text(st.stmt, 1, session_id.c_str(), -1, SQLITE_TRANSIENT);
  check(db_, sqlite3_step(st.stmt));
}

Chain::Chain(Store& store, std::string session_id, double start)
    : store_(store), session_id_(std::move(session_id)), clock_(start) {}

// Message ids come from one counter shared by all three kinds of message, so session "s" yields
// s-m1, s-m2 and so on.
Chain& Chain::user(const std::string& text) {
  messages_.push_back(user_message(session_id_ + "-m" + std::to_string(next_id_++), text));
  return *this;
}

Chain& Chain::tool_result(const std::string& tool_call_id, const std::string& content) {
  // The namespace is spelled out because the member of the same name hides the free function.
  messages_.push_back(devin_store::tool_result(session_id_ + "-m" + std::to_string(next_id_++), tool_call_id, content));
  return *this;
}

// The answer is queued before the write, so it is part of its own recording. A user message and a
// request write 2 rows; a tool result and a second request write 4 more, making rows_written() 6.
Chain& Chain::request(const std::string& request_id, const std::optional<Metrics>& metrics,
                      const std::vector<Json>& tool_calls, const std::string& content) {
  messages_.push_back(assistant_message(session_id_ + "-m" + std::to_string(next_id_++), request_id, metrics,
                                        tool_calls, content));
  record();
  return *this;
}

// Adds no message, so the message ids repeat while the rows get new node ids and a later time.
Chain& Chain::rerecord() {
  record();
  return *this;
}

Chain& Chain::at(double seconds) {
  clock_ = seconds;
  return *this;
}

// Writes the list in one transaction, so a reader on another connection sees all of it or none.
// SQLite does not nest BEGIN, so the caller must not have a transaction open on the same Store.
void Chain::record() {
  store_.exec("BEGIN");
  for (const auto& message : messages_) store_.add_row(session_id_, message, clock_);
  store_.exec("COMMIT");
  rows_ += messages_.size();
  // Successive writes are one second apart unless at() intervenes: a start of 100 stamps the first
  // write 100 and the second 101.
  clock_ += 1;
}

}  // namespace vorbix::testing::devin_store
