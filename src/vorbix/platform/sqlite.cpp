#include "vorbix/platform/sqlite.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "vorbix/platform/errors.hpp"

namespace vorbix::platform::sqlite {

namespace {

[[noreturn]] void throw_operational(sqlite3* db) {
  throw Error(db ? sqlite3_errmsg(db) : "out of memory", "OperationalError");
}

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

void bind(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Value>& params) {
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (expected != static_cast<int>(params.size())) {
    throw Error(fmt::format("incorrect number of bindings supplied: the statement uses {}, and there are {} supplied",
                            expected, params.size()),
                "OperationalError");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const Value& v = params[i];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, index, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, index, *d);
    } else if (auto* b = std::get_if<Blob>(&v)) {
      rc = sqlite3_bind_blob64(stmt, index, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    } else {
      const auto& s = std::get<std::string>(v);
      rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) throw_operational(db);
  }
}

Value column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
    case SQLITE_NULL: return std::monostate{};
    case SQLITE_BLOB: {
      const void* data = sqlite3_column_blob(stmt, i);
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      return Blob{data ? std::string(static_cast<const char*>(data), size) : std::string()};
    }
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
  }
}

// The whole text as a number of type T, else nullopt.
template <typename T>
std::optional<T> parse_number(const std::string& s) {
  T value{};
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (ec != std::errc() || ptr != end || s.empty()) return std::nullopt;
  return value;
}

// Python's str() of a float: shortest round trip, always with a decimal
// part or an exponent.
std::string real_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// True for a database in write-ahead mode whose journal file is absent:
// every connection to it has closed, so its main file holds all of it.
bool closed_wal_database(const std::string& name) {
  struct stat st {};
  if (::stat((name + "-wal").c_str(), &st) == 0 || errno != ENOENT) return false;
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char header[20] = {};
  const ssize_t n = ::pread(fd, header, sizeof header, 0);
  ::close(fd);
  // Bytes 18 and 19 are the write and read format versions: 2 is WAL.
  return n == static_cast<ssize_t>(sizeof header) && std::memcmp(header, "SQLite format 3", 16) == 0 &&
         header[18] == 2 && header[19] == 2;
}

// A path as the path of a "file:" URI: every byte other than an unreserved
// one or "/" percent-encoded, so "?" and "#" stay part of the name.
std::string uri_path(const std::string& path) {
  std::string out;
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

const Value* Row::get(const std::string& column) const {
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    if (names[i] == column) return &values[i];
  }
  return nullptr;
}

std::optional<std::string> Row::text(const std::string& column) const {
  const Value* v = get(column);
  if (!v) return std::nullopt;
  if (auto* s = std::get_if<std::string>(v)) return *s;
  if (auto* b = std::get_if<Blob>(v)) return b->bytes;
  if (auto* n = std::get_if<std::int64_t>(v)) return std::to_string(*n);
  if (auto* d = std::get_if<double>(v)) return real_text(*d);
  return std::nullopt;
}

std::optional<std::int64_t> Row::integer(const std::string& column) const {
  const Value* v = get(column);
  if (!v) return std::nullopt;
  if (auto* n = std::get_if<std::int64_t>(v)) return *n;
  if (auto* d = std::get_if<double>(v)) {
    // Only values that are whole and fit; anything else is not an integer.
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) return static_cast<std::int64_t>(*d);
    return std::nullopt;
  }
  if (auto* s = std::get_if<std::string>(v)) return parse_number<std::int64_t>(*s);
  return std::nullopt;
}

std::optional<double> Row::real(const std::string& column) const {
  const Value* v = get(column);
  if (!v) return std::nullopt;
  if (auto* d = std::get_if<double>(v)) return *d;
  if (auto* n = std::get_if<std::int64_t>(v)) return static_cast<double>(*n);
  if (auto* s = std::get_if<std::string>(v)) return parse_number<double>(*s);
  return std::nullopt;
}

struct Database::Impl {
  sqlite3* db = nullptr;
  ~Impl() { sqlite3_close_v2(db); }
};

Database Database::open_readonly(const std::filesystem::path& file, int busy_timeout_ms) {
  // An absolute name never starts with "file:", so it is never taken as a
  // URI whatever the library's compile-time defaults.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  const std::string name = ec ? file.string() : absolute.string();
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) {
    const int err = errno;
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    const std::string message = "cannot open " + file.string() + ": " + reason;
    if (err == ENOENT) throw FileNotFoundError(message);
    throw OSError(message);
  }
  if (!S_ISREG(st.st_mode)) throw OSError("cannot open " + file.string() + ": not a regular file");

  Database database;
  database.impl_ = std::make_unique<Impl>();
  sqlite3* db = nullptr;
  int rc = SQLITE_OK;
  if (closed_wal_database(name)) {
    // No connection holds the store: all of it is in the main file, and a
    // read-only open would leave an empty journal and shared-memory file
    // beside it. Read it as it stands instead.
    rc = sqlite3_open_v2(("file:" + uri_path(name) + "?immutable=1").c_str(), &db,
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr);
  } else {
    rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  }
  database.impl_->db = db;
  if (rc != SQLITE_OK) {
    throw OSError("cannot open " + file.string() + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(db, busy_timeout_ms);
  return database;
}

Database::~Database() = default;
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;

void Database::query(const std::string& sql, const std::vector<Value>& params,
                     const std::function<bool(const Row&)>& fn) const {
  sqlite3* db = impl_->db;
  Statement st;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()) + 1, &st.stmt, nullptr) != SQLITE_OK) {
    throw_operational(db);
  }
  if (!st.stmt) return;  // only whitespace or comments
  bind(db, st.stmt, params);
  Row row;
  const int count = sqlite3_column_count(st.stmt);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(st.stmt, i);
    row.names.emplace_back(name ? name : "");
  }
  for (;;) {
    const int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_DONE) return;
    if (rc != SQLITE_ROW) throw_operational(db);
    row.values.clear();
    for (int i = 0; i < count; ++i) row.values.push_back(column_value(st.stmt, i));
    if (!fn(row)) return;
  }
}

std::vector<Row> Database::query_all(const std::string& sql, const std::vector<Value>& params) const {
  std::vector<Row> rows;
  query(sql, params, [&](const Row& row) {
    rows.push_back(row);
    return true;
  });
  return rows;
}

bool Database::table_exists(const std::string& table) const {
  bool found = false;
  query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table}, [&](const Row&) {
    found = true;
    return false;
  });
  return found;
}

int Database::max_parameters() const { return sqlite3_limit(impl_->db, SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

std::vector<std::string> Database::columns(const std::string& table) const {
  // The table-valued form of the pragma takes the name as a bound
  // parameter, so no outside text is ever spliced into SQL.
  std::vector<std::string> out;
  query("SELECT name FROM pragma_table_info(?) ORDER BY cid", {table}, [&](const Row& row) {
    out.push_back(row.text("name").value_or(""));
    return true;
  });
  return out;
}

}  // namespace vorbix::platform::sqlite
