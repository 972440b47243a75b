/*
 * Shapes JSON messages and stores them in a session directory under a chats folder, as a meta.json
 * file and an optional SQLite database. The free functions only build values; Session creates the
 * files when constructed, and its add methods all pass through insert(), sharing one prepared
 * statement and one id counter. Rows need a session built with a store and must be added before
 * close().
 */
#include "support/cursor_store.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace vorbix::testing::cursor_store {

Json text_block(const std::string& text) { return Json{{"type", "text"}, {"text", text}}; }

Json tool_call(const std::string& id, const std::string& name, Json args) {
  return Json{{"type", "tool-call"}, {"toolCallId", id}, {"toolName", name}, {"args", std::move(args)}};
}

Json tool_result(const std::string& id, const std::string& name, const std::string& result) {
  return Json{{"type", "tool-result"}, {"toolCallId", id}, {"toolName", name}, {"result", result}};
}

Json message(const std::string& role, std::vector<Json> content) {
  return Json{{"role", role}, {"content", std::move(content)}};
}

// The two-digit padding keeps the leading zero of small bytes, so 0x0a becomes "0a" and an MD5
// digest gives 32 characters.
std::string workspace_hash(const std::string& workspace) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(workspace.data(), workspace.size(), digest, &size, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

namespace {

std::string hex(const std::string& bytes) {
  std::string out;
  for (const unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// A step reports success as DONE or ROW rather than OK, so all three pass.
void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

}  // namespace

Session::Session(const stdfs::path& home, const std::string& workspace, const std::string& id, const Meta& meta,
                 bool with_store)
    : dir_(home / ".cursor" / "chats" / workspace_hash(workspace) / id) {
  stdfs::create_directories(dir_);
  Json doc{{"schemaVersion", 1}, {"cwd", meta.cwd}};
  if (meta.created_at_ms) doc["createdAtMs"] = *meta.created_at_ms;
  if (meta.updated_at_ms) doc["updatedAtMs"] = *meta.updated_at_ms;
  doc["blobEncryptionKey"] = kDummyKey;
  std::ofstream(dir_ / "meta.json") << doc.dump(2);
  // Without a store db_ stays null, which close() accepts because SQLite ignores a null statement
  // or connection.
  if (!with_store) return;
  check(db_, sqlite3_open_v2(db_path().c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
  exec("PRAGMA journal_mode=WAL");
  exec("CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB)");
  exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT)");
  const Json agent{{"agentId", id}, {"latestRootBlobId", "root"}, {"name", "session"}};
  // The JSON is stored as hex text, which holds no quotes and so can be joined into the SQL
  // unescaped.
  exec("INSERT INTO meta VALUES ('0', '" + hex(agent.dump()) + "')");
}

Session::~Session() { close(); }

// Clearing both pointers lets the destructor call this again after an explicit close.
void Session::close() {
  sqlite3_finalize(insert_);
  insert_ = nullptr;
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Session::exec(const std::string& sql) const {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

void Session::insert(const std::string& bytes, bool blob) {
  if (!insert_) check(db_, sqlite3_prepare_v2(db_, "INSERT INTO blobs VALUES (?, ?)", -1, &insert_, nullptr));
  // Ids are counters padded to 64 hex digits: the first row ends in 1, the tenth in a.
  const std::string id = fmt::format("{:064x}", ++next_);
  // A statement that has been stepped refuses new bindings until it is reset.
  sqlite3_reset(insert_);
  sqlite3_bind_text(insert_, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  // The data column converts nothing, so the bind call alone decides whether the row reads back as
  // BLOB or TEXT.
  if (blob) {
    sqlite3_bind_blob64(insert_, 2, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_text64(insert_, 2, bytes.data(), bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  check(db_, sqlite3_step(insert_));
}

void Session::add_message(const Json& message) { insert(message.dump(), true); }
void Session::add_binary(const std::string& bytes) { insert(bytes, true); }
void Session::add_text(const std::string& text) { insert(text, false); }

}  // namespace vorbix::testing::cursor_store
