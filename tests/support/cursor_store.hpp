#pragma once
// Cursor's chats store as its agent writes it, built for tests and
// benchmarks: ~/.cursor/chats/<md5 of the workspace>/<session uuid>/ with a
// meta.json and a store.db whose blobs table holds JSON message blobs among
// binary index blobs.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::testing::cursor_store {

namespace stdfs = std::filesystem;

// The dummy encryption key every fixture meta.json carries; no log may show it.
inline constexpr const char* kDummyKey = "c2VjcmV0LWtleS1mb3ItdGVzdHMtb25seQ==";

// Message content blocks.
Json text_block(const std::string& text);
Json tool_call(const std::string& id, const std::string& name, Json args);
Json tool_result(const std::string& id, const std::string& name, const std::string& result);
// A message {role, content}.
Json message(const std::string& role, std::vector<Json> content);

// Lower-case hex MD5 of the workspace path, as Cursor names its directory.
std::string workspace_hash(const std::string& workspace);

struct Meta {
  std::string cwd;
  std::optional<Json> created_at_ms = 1700000000000;
  std::optional<Json> updated_at_ms = std::nullopt;
};

// One session directory: meta.json, and store.db when `with_store`.
class Session {
 public:
  Session(const stdfs::path& home, const std::string& workspace, const std::string& id, const Meta& meta,
          bool with_store = true);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const stdfs::path& dir() const { return dir_; }
  stdfs::path db_path() const { return dir_ / "store.db"; }
  // A JSON message stored as a BLOB.
  void add_message(const Json& message);
  // Bytes stored as a BLOB as they are (Cursor's binary index blobs).
  void add_binary(const std::string& bytes);
  // A TEXT row.
  void add_text(const std::string& text);
  void exec(const std::string& sql) const;
  void begin() const { exec("BEGIN"); }
  void commit() const { exec("COMMIT"); }
  // Closes the database.
  void close();

 private:
  void insert(const std::string& bytes, bool blob);
  stdfs::path dir_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::int64_t next_ = 0;
};

}  // namespace vorbix::testing::cursor_store
