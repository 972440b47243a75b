/*
 * Exercises the read-only SQLite wrapper against database files that the C API writes. The fixture
 * gives each test its own directory and a filled sessions table, and tests call its exec helper
 * when they need another file or table. Reads go through open_readonly and query_all, and rows
 * hand out values through text, integer and real, which convert between column types or give
 * nullopt. Most SQL failures are compared by the kind of the error thrown, which kind_of turns
 * into a plain string.
 */
#include "vorbix/platform/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "vorbix/platform/errors.hpp"

namespace sq = vorbix::platform::sqlite;
namespace stdfs = std::filesystem;

namespace {

// A fixture database written with the C API, as an agent would leave it.
class Sqlite : public ::testing::Test {
 protected:
  // The process id and the test name keep tests that run at the same time out of each other's
  // directories.
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() /
           ("vorbix-sqlite-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left; otherwise CREATE TABLE
    // would fail on the old file.
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    db_path_ = dir_ / "sessions.db";
    // The rows are chosen for the conversions: a NULL integer, a note that is text but numeric, a
    // whole real, a tiny real and a blob starting with a NUL byte.
    exec(db_path_,
         "CREATE TABLE sessions (id TEXT PRIMARY KEY, tokens INTEGER, cost REAL, note TEXT, raw BLOB);"
         "INSERT INTO sessions VALUES ('a', 10, 0.5, 'O''Brien', x'00ff');"
         "INSERT INTO sessions VALUES ('b', NULL, 2.0, '42', NULL);"
         "INSERT INTO sessions VALUES ('c', 7, 1e-07, 'x', NULL);"
         "CREATE TABLE \"my table\" (\"first col\" TEXT, second INTEGER);");
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // The ASSERT returns from this helper alone, so the calling test goes on after a failed open.
  // SQLite allocates the error text, which is why it goes back through sqlite3_free, where null
  // does nothing.
  static void exec(const stdfs::path& file, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  stdfs::path dir_;
  stdfs::path db_path_;
};

// Only vorbix::Error is turned into a string; any other exception passes through and fails the
// test by itself.
std::string kind_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const vorbix::Error& e) {
    return e.kind();
  }
  return "no error";
}

}  // namespace

TEST_F(Sqlite, QueriesWithBoundParametersAndTypedColumns) {
  const auto db = sq::Database::open_readonly(db_path_);
  // The apostrophe in O'Brien needs no quoting because the value is bound. Row a matches by its
  // note and row b by its id.
  const auto rows = db.query_all("SELECT * FROM sessions WHERE note = ? OR id = ? ORDER BY id", {"O'Brien", "b"});
  ASSERT_EQ(rows.size(), 2u);
  const auto& a = rows[0];
  EXPECT_EQ(a.names, (std::vector<std::string>{"id", "tokens", "cost", "note", "raw"}));
  EXPECT_EQ(a.text("id"), "a");
  EXPECT_EQ(a.integer("tokens"), 10);
  EXPECT_EQ(a.real("cost"), 0.5);
  EXPECT_EQ(std::get<sq::Blob>(*a.get("raw")).bytes, std::string("\0\xff", 2));
  EXPECT_EQ(a.text("raw"), std::string("\0\xff", 2));
  // A column that is not in the result gives a null pointer, while a NULL value gives a pointer to
  // monostate, so callers can tell the two apart.
  EXPECT_EQ(a.get("no_such_column"), nullptr);

  const auto& b = rows[1];
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*b.get("tokens")));
  EXPECT_EQ(b.integer("tokens"), std::nullopt);
  EXPECT_EQ(b.text("tokens"), std::nullopt);
  EXPECT_EQ(b.integer("note"), 42);     // numeric text
  EXPECT_EQ(b.integer("cost"), 2);      // a whole real
  EXPECT_EQ(b.text("cost"), "2.0");
  EXPECT_EQ(b.real("tokens"), std::nullopt);

  const auto c = db.query_all("SELECT cost, note, tokens FROM sessions WHERE id = ?", {std::string("c")});
  ASSERT_EQ(c.size(), 1u);
  // Reals turn into text the way Python writes them, hence 2.0 above and 1e-07 here, where
  // SQLite's own conversion gives 1.0e-07.
  EXPECT_EQ(c[0].text("cost"), "1e-07");
  // A real reads as an integer only when it is whole, so this is nullopt and not a rounded 0.
  EXPECT_EQ(c[0].integer("cost"), std::nullopt);
  EXPECT_EQ(c[0].integer("note"), std::nullopt);
  EXPECT_EQ(c[0].text("tokens"), "7");
  EXPECT_EQ(c[0].real("tokens"), 7.0);

  // 1 << 40 does not fit in 32 bits, so binding or reading it through a plain int would lose the
  // value.
  const auto typed = db.query_all("SELECT ? AS n, ? AS r, ? AS z", {std::int64_t{1} << 40, 1.5, std::monostate{}});
  EXPECT_EQ(typed[0].integer("n"), std::int64_t{1} << 40);
  EXPECT_EQ(typed[0].real("r"), 1.5);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*typed[0].get("z")));

  int seen = 0;
  // The callback returns true for the first row and false for the second, which ends the query
  // before the third.
  db.query("SELECT id FROM sessions", {}, [&](const sq::Row&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST_F(Sqlite, SqlErrorsAreOperationalErrors) {
  const auto db = sq::Database::open_readonly(db_path_);
  EXPECT_EQ(kind_of([&] { db.query_all("SELEC nonsense"); }), "OperationalError");
  EXPECT_EQ(kind_of([&] { db.query_all("SELECT * FROM missing"); }), "OperationalError");
  // SQLite itself would treat an unbound placeholder as NULL and quietly find nothing; here too
  // few values is an error, and so is one too many on the next line.
  EXPECT_EQ(kind_of([&] { db.query_all("SELECT * FROM sessions WHERE id = ?"); }), "OperationalError");
  EXPECT_EQ(kind_of([&] { db.query_all("SELECT 1", {std::int64_t{1}}); }), "OperationalError");
  // Read-only for real: no write gets through.
  EXPECT_EQ(kind_of([&] { db.query_all("DELETE FROM sessions"); }), "OperationalError");
  EXPECT_EQ(db.query_all("SELECT id FROM sessions").size(), 3u);
}

TEST_F(Sqlite, TablesAndColumnsNeverSpliceTheName) {
  const auto db = sq::Database::open_readonly(db_path_);
  EXPECT_TRUE(db.table_exists("sessions"));
  EXPECT_TRUE(db.table_exists("my table"));
  EXPECT_FALSE(db.table_exists("missing"));
  // Pasted into a quoted SQL string, this name would make the condition true for any table; taken
  // as data, it is just a name that does not exist.
  EXPECT_FALSE(db.table_exists("x' OR '1'='1"));
  EXPECT_EQ(db.columns("sessions"), (std::vector<std::string>{"id", "tokens", "cost", "note", "raw"}));
  EXPECT_EQ(db.columns("my table"), (std::vector<std::string>{"first col", "second"}));
  // An unknown table gives an empty list and not an error.
  EXPECT_TRUE(db.columns("missing").empty());
  EXPECT_TRUE(db.columns("sessions); DROP TABLE sessions; --").empty());
  EXPECT_TRUE(db.table_exists("sessions"));
}

TEST_F(Sqlite, OpenNeverCreatesAndNeverReadsANameAsAUri) {
  const auto missing = dir_ / "missing.db";
  EXPECT_THROW(sq::Database::open_readonly(missing), vorbix::FileNotFoundError);
  EXPECT_FALSE(stdfs::exists(missing));
  EXPECT_THROW(sq::Database::open_readonly(dir_), vorbix::OSError);

  // A file literally named like a URI is opened as that file.
  exec(dir_ / "file:data.db?mode=rwc", "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  // The name has to be relative, since an absolute path starts with a slash and could not be
  // mistaken for a URI.
  const auto cwd = stdfs::current_path();
  stdfs::current_path(dir_);
  std::vector<sq::Row> rows;
  EXPECT_NO_THROW(rows = sq::Database::open_readonly("file:data.db?mode=rwc").query_all("SELECT x FROM t"));
  // Read as a URI this would mean data.db; read as a file name it is simply absent, and the check
  // further down confirms that the attempt did not create it.
  EXPECT_THROW(sq::Database::open_readonly("file:data.db"), vorbix::FileNotFoundError);
  // Restored before the ASSERT below, which could return early and leave the process in a
  // directory that TearDown deletes.
  stdfs::current_path(cwd);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(stdfs::exists(dir_ / "file:data.db"));

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // file is opened.
  std::ofstream(dir_ / "junk.db") << "this is not a database file at all, just text";
  // Opening succeeds because SQLite does not read the header until the first query, and that is
  // where the error appears.
  const auto junk = sq::Database::open_readonly(dir_ / "junk.db");
  EXPECT_EQ(kind_of([&] { junk.query_all("SELECT 1 FROM sqlite_master"); }), "OperationalError");
}

TEST_F(Sqlite, BusyDatabaseWaitsThenFails) {
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db_path_.c_str(), &writer), SQLITE_OK);
  // The exclusive transaction shuts readers out until the ROLLBACK below.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; UPDATE sessions SET tokens = 1;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const auto db = sq::Database::open_readonly(db_path_, 200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kind_of([&] { db.query_all("SELECT * FROM sessions"); }), "OperationalError");
  // The wait was set to 200 ms; the bound of 150 leaves room for timer differences yet still fails
  // if the query gives up at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  // The same connection works again once the lock is gone, so a busy error does not spoil it.
  EXPECT_EQ(db.query_all("SELECT * FROM sessions").size(), 3u);
}

TEST_F(Sqlite, AClosedWriteAheadDatabaseIsReadWithoutJournalFilesBesideIt) {
  // In a URI, # and ? would end the path, so a wrapper that builds one from this name without
  // escaping it would look for another file.
  const stdfs::path odd = dir_ / "a #b?mode=rw";
  stdfs::create_directories(odd);
  const stdfs::path file = odd / "store.db";
  exec(file, "PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1), (2);");
  ASSERT_FALSE(stdfs::exists(file.string() + "-wal")) << "the last connection removed its journal";
  const auto db = sq::Database::open_readonly(file);
  EXPECT_EQ(db.query_all("SELECT x FROM t").size(), 2u);
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(odd)) names.push_back(entry.path().filename().string());
  // db is still open here. An ordinary reader of a write-ahead database would have put -wal and
  // -shm files beside it.
  EXPECT_EQ(names, std::vector<std::string>{"store.db"});
}

TEST_F(Sqlite, ABlobIsToldFromTextHoldingTheSameBytes) {
  exec(db_path_, "CREATE TABLE blobs (id TEXT, data BLOB); INSERT INTO blobs VALUES ('b', CAST('{}' AS BLOB)), ('t', '{}');");
  const auto db = sq::Database::open_readonly(db_path_);
  const auto rows = db.query_all("SELECT id, data FROM blobs ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  // Value equality compares the type held as well as the bytes, so the blob and the text below
  // differ although both hold {}.
  EXPECT_EQ(*rows[0].get("data"), sq::Value(sq::Blob{"{}"}));
  EXPECT_EQ(*rows[1].get("data"), sq::Value(std::string("{}")));
  EXPECT_EQ(rows[0].text("data"), rows[1].text("data")) << "text() reads both";
  const auto bound = db.query_all("SELECT count(*) AS n FROM blobs WHERE data = ?", {sq::Blob{"{}"}});
  EXPECT_EQ(bound[0].integer("n"), 1) << "a bound blob matches the blob only";
}
