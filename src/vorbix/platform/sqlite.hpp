#pragma once
// Read-only access to agents' SQLite stores: opened with SQLITE_OPEN_READONLY
// and a plain file name, a busy timeout, bound parameters, columns by name.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorbix::platform::sqlite {

// A BLOB column's bytes, told apart from TEXT.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;  // monostate = NULL

struct Row {
  std::vector<std::string> names;
  std::vector<Value> values;
  const Value* get(const std::string& column) const;  // null when no such column
  std::optional<std::string> text(const std::string& column) const;  // numbers as text, blobs as their bytes
  std::optional<std::int64_t> integer(const std::string& column) const;
  std::optional<double> real(const std::string& column) const;
};

// One connection; use it from one thread at a time.
class Database {
 public:
  // Throws OSError when the file is missing or cannot be opened read-only.
  // Never changes the file or its directory: a write-ahead database that no
  // connection holds is read as it stands, without journal files.
  static Database open_readonly(const std::filesystem::path& file, int busy_timeout_ms = 1000);
  ~Database();
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;

  // Runs one statement with bound parameters; throws Error (kind
  // "OperationalError") on SQL errors. fn returns false to stop.
  void query(const std::string& sql, const std::vector<Value>& params,
             const std::function<bool(const Row&)>& fn) const;
  std::vector<Row> query_all(const std::string& sql, const std::vector<Value>& params = {}) const;
  bool table_exists(const std::string& table) const;
  // The most "?" parameters one statement may hold.
  int max_parameters() const;
  std::vector<std::string> columns(const std::string& table) const;

 private:
  Database() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorbix::platform::sqlite
