// The OpenCode adapter against stores built through SQLite in WAL mode,
// with their writing connections open: identity, session ids, the session
// list, legacy token telemetry, session facts and skills. No store file
// changes under any of it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/opencode_store.hpp"
#include "support/in_directory.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/opencode.hpp"
#include "vorbix/agents/session_facts.hpp"
#include "vorbix/agents/tool_histogram.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/sqlite.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::opencode {
namespace {

namespace stdfs = std::filesystem;
namespace store = testing::opencode_store;

using testing::InDirectory;

// Fixture shared by the tests below. A test builds its stores in SQLite, calls freeze once the
// rows are in, reads through the adapter, and ends with expect_unchanged while the store objects
// are still in scope. The current store sits under the temporary home and legacy stores sit inside
// the repository, so both can exist at once. A row written after freeze needs another freeze, or
// the final check reports the test's own write as a change.
class OpenCodeTest : public ::testing::Test {
 protected:
  // The path is resolved before "repo" is appended because sessions are matched by resolved
  // directory. With a symlinked temporary directory, the rows built from repo.string() would
  // otherwise not match.
  OpenCodeTest() : repo(platform::fs::resolve(work.path()) / "repo") { stdfs::create_directories(repo); }
  // Checked while the writing connections are still open, as they are
  // while OpenCode runs: closing the last one checkpoints the WAL.
  void expect_unchanged() {
    // Runs over the frozen stores only; a store that was never passed to freeze is not checked.
    for (const auto& [file, before] : footprints) {
      EXPECT_EQ(store::footprint(file), before) << file << " changed under a reader";
    }
    // Emptied so that a test can check twice. A store that goes out of scope after the first check
    // may have its files changed by the closing checkpoint, and the second check must not compare
    // those.
    footprints.clear();
  }
  // Records what a store looks like once the test has written it.
  void freeze(const store::Connection& s) { footprints[s.path()] = store::footprint(s.path()); }
  // A session row that belongs to the repository unless another directory is given. Its token
  // fields are left at the store helper's defaults, so tests about usage build the row themselves.
  store::Session session(const std::string& id, std::int64_t updated, const std::string& dir = "") const {
    return {.id = id, .directory = dir.empty() ? repo.string() : dir, .time_updated = updated};
  }

  testing::TempHome home;
  // Declared before repo, because members are initialised in declaration order and the constructor
  // derives repo from this path.
  testing::TempDir work;
  stdfs::path repo;
  OpenCodeAdapter adapter;
  // Keyed by store path, then by a name within that store's footprint, with a pair of numbers for
  // each. Freezing the same store again replaces its entry.
  std::map<stdfs::path, std::map<std::string, std::pair<std::uintmax_t, std::int64_t>>> footprints;
};

TEST_F(OpenCodeTest, IdentityAndDetection) {
  EXPECT_EQ(adapter.name(), "opencode");
  EXPECT_EQ(adapter.provider(), "opencode");
  EXPECT_TRUE(adapter.session_id_env_vars().empty());
  EXPECT_TRUE(adapter.get_hook_configs().empty());
  EXPECT_FALSE(adapter.get_session_start_config());
  struct Case {
    const char* what;
    const char* file = nullptr;
    const char* dir = nullptr;
    bool detected;
  };
  // The last two cases differ only in kind: .opencode.json counts as a file, not as a directory of
  // that name.
  const std::vector<Case> cases = {
      {.what = "nothing", .detected = false},
      {.what = ".opencode.json file", .file = ".opencode.json", .detected = true},
      {.what = ".opencode directory", .dir = ".opencode", .detected = true},
      {.what = ".opencode.json directory", .dir = ".opencode.json", .detected = false},
  };
  for (const auto& c : cases) {
    testing::TempDir here;
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // detection runs.
    if (c.file) std::ofstream(here.path() / c.file) << "{}";
    if (c.dir) stdfs::create_directories(here.path() / c.dir);
    // detect() takes no path, so the case has to be the working directory. Declared after the
    // temporary directory, this guard is destroyed first, and the directory is no longer in use
    // when it is removed.
    InDirectory in(here.path());
    EXPECT_EQ(adapter.detect(), c.detected) << c.what;
  }
}

TEST_F(OpenCodeTest, SessionIdFromTheCurrentStoreElseTheLegacyOne) {
  {
    // The session in the .sqlite file is newer (9 against 2), so the expected answer shows that
    // the file's extension decides before recency does.
    const store::LegacyStore lite(repo, "old.sqlite");
    lite.add_session("ses_lite", 9);
    const store::LegacyStore legacy(repo, "legacy.db");
    // Two sessions in one legacy store: the one updated last, 2 rather than 1, is the answer.
    legacy.add_session("ses_legacy_old", 1);
    legacy.add_session("ses_legacy", 2);
    freeze(lite);
    freeze(legacy);
    EXPECT_EQ(adapter.get_session_id(repo), "ses_legacy") << "*.db before *.sqlite";
    expect_unchanged();
  }
  const store::CurrentStore current(home.path());
  // The only session of the current store ran elsewhere. The lookup must then give nothing instead
  // of falling back to a legacy session.
  current.add(session("ses_other", 50, "/work/elsewhere"));
  freeze(current);
  EXPECT_EQ(adapter.get_session_id(repo), std::nullopt) << "the current store's answer stands";
  current.add(session("ses_a", 7));
  current.add(session("ses_b", 9));
  // Frozen again because two rows were added since the last freeze; the new footprint replaces the
  // old one.
  freeze(current);
  // ses_b wins with 9 over 7. ses_other has the highest time, 50, but is filtered out by directory
  // before the times are compared.
  EXPECT_EQ(adapter.get_session_id(repo), "ses_b");
  stdfs::create_directory_symlink(repo, work.path() / "link");
  EXPECT_EQ(adapter.get_session_id(work.path() / "link"), "ses_b") << "matched by the resolved path";
  expect_unchanged();
}

// A session started below the root belongs to the repository, unless the
// directory it ran in is a checkout of its own; a sibling whose name extends
// the root's does not.
TEST_F(OpenCodeTest, SessionsStartedBelowTheRootBelongToIt) {
  stdfs::create_directories(repo / "wt");
  // A .git file, as a linked work tree has, is enough to make wt a checkout of its own; its target
  // need not exist.
  std::ofstream(repo / "wt" / ".git") << "gitdir: elsewhere\n";
  const store::CurrentStore current(home.path());
  // The two sessions that belong to the root have the lowest times, 1 and 2. The four that do not
  // have 3 to 6, so any of them let through would come out as the newest.
  current.add({.id = "ses_root", .directory = repo.string(), .time_updated = 1, .tokens_input = 5});
  current.add({.id = "ses_src", .directory = (repo / "src").string(), .time_updated = 2, .tokens_input = 7});
  // The session ran in wt/pkg, which has no .git itself. The checkout is found only by looking at
  // the directories between it and the root.
  current.add(session("ses_wt", 3, (repo / "wt" / "pkg").string()));
  current.add(session("ses_sibling", 4, repo.string() + "-x"));
  // In ASCII "0" is the character right after "/". A range over paths from "repo/" up to "repo0"
  // must therefore leave out its upper end.
  current.add(session("ses_zero", 5, repo.string() + "0"));
  current.add(session("ses_parent", 6, repo.parent_path().string()));
  freeze(current);
  EXPECT_EQ(adapter.get_session_id(repo), "ses_src");
  EXPECT_EQ(adapter.list_session_ids(repo), (std::vector<std::string>{"ses_src", "ses_root"}));
  ASSERT_TRUE(adapter.get_session_facts(repo, "ses_src"));
  // 7 is the usage of ses_src alone; ses_root's 5 is not added, although both belong to the
  // repository.
  EXPECT_EQ((*adapter.get_session_facts(repo, "ses_src")->tokens)["input_uncached"], 7);
  EXPECT_FALSE(adapter.get_session_facts(repo, "ses_wt"));
  EXPECT_EQ(adapter.session_facts_failure_reason(repo, "ses_wt"), "session-missing");
  // The reason is worked out without regard to whether facts could be read: with the store and the
  // session both found, "parse-error" is what remains.
  EXPECT_EQ(adapter.session_facts_failure_reason(repo, "ses_src"), "parse-error");
  // Asked about the checkout itself, the same row does belong, as wt/pkg lies below wt.
  EXPECT_EQ(adapter.list_session_ids(repo / "wt"), (std::vector<std::string>{"ses_wt"}));
  expect_unchanged();
}

// OpenCode's database: OPENCODE_DB (absolute, or relative to the data
// directory; ":memory:" is none), else opencode.db under $XDG_DATA_HOME, else
// under ~/.local/share.
TEST_F(OpenCodeTest, TheStoreIsWhereOpenCodeKeepsIt) {
  struct Case {
    const char* what;
    // "HOME" inside a value stands for the case's temporary home, whose path is known only when
    // the case runs.
    std::map<std::string, std::string> env;  // "" unsets
    std::optional<std::string> file;         // relative to the home; none: no store
  };
  const std::vector<Case> cases = {
      {"the default", {{"XDG_DATA_HOME", ""}, {"OPENCODE_DB", ""}}, ".local/share/opencode/opencode.db"},
      {"an XDG data home", {{"XDG_DATA_HOME", "HOME/xdg"}, {"OPENCODE_DB", ""}}, "xdg/opencode/opencode.db"},
      {"an absolute OPENCODE_DB", {{"XDG_DATA_HOME", "HOME/xdg"}, {"OPENCODE_DB", "HOME/dbs/mine.db"}}, "dbs/mine.db"},
      {"a relative OPENCODE_DB", {{"XDG_DATA_HOME", "HOME/xdg"}, {"OPENCODE_DB", "other.db"}}, "xdg/opencode/other.db"},
      {"an in-memory OPENCODE_DB", {{"XDG_DATA_HOME", ""}, {"OPENCODE_DB", ":memory:"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh home for each case, so neither a store nor a variable carries over from the previous
    // one.
    testing::TempHome scoped;
    for (const auto& [name, value] : c.env) {
      if (value.empty()) {
        scoped.unsetenv(name);
      } else {
        scoped.setenv(name, platform::text::replace_all(value, "HOME", scoped.path().string()));
      }
    }
    // The in-memory case still builds a store, at the default path. Getting no answer there shows
    // that ":memory:" does not fall back to the default file.
    const stdfs::path where = scoped.path() / c.file.value_or(".local/share/opencode/opencode.db");
    const store::CurrentStore current(store::CurrentStore::File{where});
    current.add(session("ses_here", 1));
    EXPECT_EQ(OpenCodeAdapter::_current_db(), c.file ? std::optional<stdfs::path>(where) : std::nullopt) << c.what;
    EXPECT_EQ(adapter.get_session_id(repo), c.file ? std::optional<std::string>("ses_here") : std::nullopt) << c.what;
  }
}

// The commit's telemetry from the current store: the session's tokens with
// reasoning counted as output, one call per step-finish part, the model, and
// the tool parts as the histogram. The legacy store is read only for a
// session the current one holds no usage of.
TEST_F(OpenCodeTest, TelemetryOfTheCurrentStoresSession) {
  const store::LegacyStore legacy(repo);
  // Large numbers for a session that the current store has usage of: if the legacy store were read
  // or added in, the totals below would be far off.
  legacy.add_message("ses_a", 1000, 1000, 1000, 1000);
  legacy.add_message("ses_old", 4, 20, 300, 100);
  const store::CurrentStore current(home.path());
  // The reported input is the sum of uncached, cache read and cache write: 190 + 1750 + 12 = 1952.
  // The output is 43 + 22 = 65, with the reasoning tokens included.
  current.add({.id = "ses_a", .directory = repo.string(), .time_updated = 9, .tokens_input = 190,
               .tokens_output = 43, .tokens_cache_read = 1750, .tokens_cache_write = 12, .tokens_reasoning = 22,
               .model = R"({"id":"fake-model","providerID":"fake","variant":"default"})"});
  current.add_tool("ses_a", "bash", {{"command", "git status"}});
  current.add_step_finish("ses_a");
  current.add_tool("ses_a", "read", {{"filePath", repo.string() + "/a.txt"}});
  // A call still running counts in the histogram, as the committing call itself is in that state
  // while its commit is recorded.
  current.add_tool("ses_a", "bash", {{"command", "git commit -m x"}}, "running");
  current.add_step_finish("ses_a");
  // A part that is not valid JSON is skipped and does not spoil the rest of the telemetry.
  current.add_part("ses_a", "{broken");
  current.add(session("ses_old", 1));
  freeze(current);
  freeze(legacy);

  const auto telemetry = adapter.get_telemetry_for_session(repo, "ses_a");
  ASSERT_TRUE(telemetry);
  // The key is computed, not spelled out, so the test follows the histogram's own naming. Both git
  // commands fall under it, which gives the expected 2.
  const std::string git = *tool_histogram::histogram_key_for_tool_call("Bash", std::string_view("git status"));
  EXPECT_EQ(telemetry->to_dict(), Json::parse(R"({"tokens": {"input": 1952, "output": 65, "cache_read": 1750,
      "cache_creation": 12, "input_uncached": 190}, "model": "fake-model", "api_call_count": 2,
      "completeness": "complete", "tool_breakdown": {")" + git + R"(": 2, "Read": 1}})"));
  const auto facts = adapter.get_session_facts(repo, "ses_a");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->tokens, telemetry->tokens) << "reasoning is output in the facts too";

  const auto old = adapter.get_telemetry_for_session(repo, "ses_old");
  ASSERT_TRUE(old) << "no usage in the current store: the legacy one's";
  EXPECT_EQ((*old->tokens)["output"], 20);
  // The legacy rows give tokens only, so the model stays unset.
  EXPECT_FALSE(old->model);
  expect_unchanged();
}

TEST_F(OpenCodeTest, SchemaProbing) {
  // The second argument names columns to leave out of the session table, which stands in for a
  // store with a different schema.
  const store::CurrentStore current(home.path(), {"time_updated"});
  current.add(session("ses_a", 1));
  freeze(current);
  const auto conn = platform::sqlite::Database::open_readonly(current.path());
  EXPECT_TRUE(OpenCodeAdapter::_has_columns(conn, "session", {"id", "directory"}));
  EXPECT_FALSE(OpenCodeAdapter::_has_columns(conn, "session", {"id", "time_updated"}));
  // sqlite_master does have a name column, so the refusal comes from the list of allowed tables
  // and not from the probe.
  EXPECT_FALSE(OpenCodeAdapter::_has_columns(conn, "sqlite_master", {"name"})) << "not an allowed table";
  EXPECT_FALSE(OpenCodeAdapter::_has_columns(conn, "message", {"id"})) << "no such table";
  // Without time_updated the newest session cannot be told, and the lookup gives nothing instead
  // of failing on the query.
  EXPECT_EQ(adapter.get_session_id(repo), std::nullopt);
  expect_unchanged();
}

TEST_F(OpenCodeTest, ListsTheRepositorysSessionsNewestFirst) {
  EXPECT_TRUE(adapter.list_sessions(repo).empty());
  const store::CurrentStore current(home.path());
  current.add(session("ses_5", 5));
  auto untitled = session("ses_9", 9);
  // A NULL title is listed as an empty string; the session is not dropped.
  untitled.title = std::nullopt;
  current.add(untitled);
  current.add(session("ses_7", 7));
  // A row with an empty id is left out, although its time of 8 would place it second.
  current.add(session("", 8));
  current.add(session("ses_x", 10, "/work/elsewhere"));
  freeze(current);
  EXPECT_EQ(Json(adapter.list_sessions(repo)), Json::parse(R"([
      {"id": "ses_9", "title": "", "updated_at": 9},
      {"id": "ses_7", "title": "a session", "updated_at": 7},
      {"id": "ses_5", "title": "a session", "updated_at": 5}])"));
  EXPECT_EQ(adapter.list_session_ids(repo), (std::vector<std::string>{"ses_9", "ses_7", "ses_5"}));
  expect_unchanged();

  // While this second home is alive the adapter looks for its store here, not under the fixture's
  // home.
  testing::TempHome other;
  // A NULL title is tolerated, but a missing title column makes the whole list empty.
  const store::CurrentStore without_title(other.path(), {"title"});
  without_title.add(session("ses_1", 1));
  freeze(without_title);
  EXPECT_TRUE(adapter.list_sessions(repo).empty());
  expect_unchanged();
}

TEST_F(OpenCodeTest, TelemetrySumsTheLegacyMessagesOfTheSession) {
  const store::CurrentStore current(home.path());
  current.add(session("ses_old", 1));
  // Calls without a session id take the repository's newest session from the current store, here
  // ses_a with 9, and the legacy messages are then summed for that id.
  current.add(session("ses_a", 9));
  freeze(current);
  EXPECT_FALSE(adapter.get_telemetry_for_session(repo)) << "no legacy store";
  const store::LegacyStore legacy(repo);
  legacy.add_message("ses_a", 4, 20, 30000, 100);
  legacy.add_message("ses_old", 1000, 1000, 1000, 1000);
  legacy.add_message("ses_a", 2, 10, 19775, 20);
  // This message and the next have tokens that are not a JSON object. They add nothing and are not
  // counted as calls, so api_call_count stays 2.
  legacy.run("INSERT INTO messages (id, session_id, tokens) VALUES ('m_null', 'ses_a', NULL)", {});
  legacy.run("INSERT INTO messages (id, session_id, tokens) VALUES ('m_list', 'ses_a', '[1]')", {});
  // The flat spelling of the cache counts: 500 + 100 + 50 = 650. The plain "cache" number is not
  // an object with read and write in it and adds nothing.
  legacy.run(R"(INSERT INTO messages (id, session_id, tokens) VALUES ('m_flat', 'ses_b', '{"input": 500,
             "cache": 3, "cache.read": 100, "cache.write": 50}'))",
             {});
  freeze(legacy);
  const auto a = adapter.get_telemetry_for_session(repo);
  ASSERT_TRUE(a);
  // Two messages summed: uncached 4 + 2 = 6, cache read 30000 + 19775 = 49775, cache creation 100
  // + 20 = 120, and input 6 + 49775 + 120 = 49901.
  EXPECT_EQ(a->to_dict(), Json::parse(R"({"tokens": {"input": 49901, "output": 30, "cache_read": 49775,
      "cache_creation": 120, "input_uncached": 6}, "api_call_count": 2, "completeness": "complete"})"));
  const auto b = adapter.get_telemetry_for_session(repo, "ses_b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->tokens, Json::parse(R"({"input": 650, "output": 0, "cache_read": 100, "cache_creation": 50,
      "input_uncached": 500})"));
  EXPECT_FALSE(adapter.get_telemetry_for_session(repo, "ses_none"));
  expect_unchanged();
}

TEST_F(OpenCodeTest, LegacyTablesAndColumnsAreProbed) {
  struct Case {
    const char* what;
    const char* schema;
    std::optional<std::int64_t> calls;  // api_call_count for the session "s1"
  };
  const std::vector<Case> cases = {
      {"messages before message", "CREATE TABLE messages (session_id TEXT, tokens TEXT);"
                                  "CREATE TABLE message (session_id TEXT, tokens TEXT);", 2},
      {"tokens before usage", "CREATE TABLE message (session_id TEXT, usage TEXT, tokens TEXT);", 2},
      {"sessionID", "CREATE TABLE message (sessionID TEXT, token_usage TEXT);", 2},
      {"no session column sums all", "CREATE TABLE message (tokens TEXT);", 3},
      {"no token column", "CREATE TABLE message (session_id TEXT, cost TEXT);", std::nullopt},
      {"no message table", "CREATE TABLE other (tokens TEXT);", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const store::Connection db(dir.path() / ".opencode" / "opencode.db");
    db.exec(c.schema);
    // Where both tables exist, rows go into messages only. A count of 2 then shows that messages
    // was read, since message is empty.
    const std::string table = std::string(c.schema).find("TABLE messages") != std::string::npos ? "messages" : "message";
    const auto conn = platform::sqlite::Database::open_readonly(db.path());
    const auto columns = conn.columns(table);
    // Two rows for s1 and one for s2: a query filtered by session counts 2, an unfiltered one 3.
    for (const char* sid : {"s1", "s1", "s2"}) {
      std::vector<std::string> names;
      std::vector<Json> values;
      for (const auto& column : columns) {
        names.push_back(column);
        // Session columns, in either spelling, get the id; the others get the same token JSON,
        // even a cost column, which must still not be taken for usage.
        values.push_back(column.rfind("session", 0) == 0 ? Json(sid) : Json(R"({"input": 1})"));
      }
      // The schema without a message table yields no columns, so there is nothing to insert into.
      if (names.empty()) continue;
      std::string sql = "INSERT INTO " + table + " (" + platform::text::join(names, ", ") + ") VALUES (?";
      for (std::size_t i = 1; i < names.size(); ++i) sql += ", ?";
      db.run(sql + ")", values);
    }
    const auto telemetry = OpenCodeAdapter::_query_token_usage(conn, "s1");
    EXPECT_EQ(telemetry ? telemetry->api_call_count : std::nullopt, c.calls) << c.what;
  }
  testing::TempDir dir;
  stdfs::create_directories(dir.path() / ".opencode");
  // A file that is not SQLite must give no telemetry, not an exception.
  std::ofstream(dir.path() / ".opencode" / "opencode.db") << "not a database";
  EXPECT_FALSE(adapter.get_telemetry_for_session(dir.path(), "s1"));
}

TEST_F(OpenCodeTest, FactsOfASession) {
  const store::CurrentStore current(home.path());
  // Input is 100 + 80 + 40 = 220, as in the telemetry.
  current.add({.id = "ses_a", .directory = repo.string(), .time_updated = 9, .tokens_input = 100,
               .tokens_output = 7, .tokens_cache_read = 80, .tokens_cache_write = 40});
  current.add(session("ses_elsewhere", 9, "/work/elsewhere"));
  current.add_text("ses_a", "Looking at it");
  current.add_tool("ses_a", "read", {{"filePath", repo.string() + "/src/a.py"}});
  current.add_tool("ses_a", "write", {{"filePath", repo.string() + "/src/new.py"}, {"content", "x"}});
  current.add_tool("ses_a", "edit", {{"filePath", repo.string() + "/src/a.py"}, {"oldString", "a"}});
  // This call names its file under "path", not "filePath". It gets no row of its own name in the
  // trace, and new.py, already written above, is still listed once among the written files.
  current.add_tool("ses_a", "patch", {{"path", repo.string() + "/src/new.py"}});
  // The error status is what the expected step reports as "last failed".
  current.add_tool("ses_a", "bash", {{"command", "pytest -q"}}, "error");
  current.add_part("ses_a", "{not json");
  // A pending call has no input yet. Like the broken part before it, it adds no row to the trace.
  current.add_part("ses_a", R"({"type": "tool", "tool": "read", "state": {"status": "pending"}})");
  freeze(current);

  const auto facts = adapter.get_session_facts(repo, "ses_a");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->session_id, "ses_a");
  std::vector<std::string> rows;
  for (const auto& row : facts->trace) rows.push_back(row["tool"]);
  EXPECT_EQ(rows, (std::vector<std::string>{"Read", "Write", "Edit", "Bash"}));
  EXPECT_EQ(facts->trace[0]["children"][0]["label"], "a.py");
  EXPECT_TRUE(facts->trace_supported);
  EXPECT_TRUE(facts->writes_in_trace);
  EXPECT_EQ(Json(facts->written_files), Json::parse(R"([{"path": ")" + repo.string() + R"(/src/new.py",
      "change": "modified"}, {"path": ")" + repo.string() + R"(/src/a.py", "change": "modified"}])"));
  EXPECT_EQ(facts->tokens, Json::parse(R"({"input": 220, "output": 7, "cache_read": 80, "cache_creation": 40,
      "input_uncached": 100})"));
  bool failed_tests = false;
  // The step may stand at any position, but its text must match exactly.
  for (const auto& step : facts->steps) failed_tests |= step["text"] == "Ran tests/checks (1\u00d7, last failed)";
  EXPECT_TRUE(failed_tests) << Json(facts->steps).dump();
  EXPECT_EQ(facts->context_window, Json({{"used", nullptr}, {"window", nullptr}}));

  // Facts need an explicit session id. Unlike the telemetry, they do not fall back to the newest
  // session.
  EXPECT_FALSE(adapter.get_session_facts(repo));
  EXPECT_EQ(adapter.session_facts_failure_reason(repo, std::nullopt), "session-missing");
  EXPECT_FALSE(adapter.get_session_facts(repo, "ses_elsewhere"));
  EXPECT_EQ(adapter.session_facts_failure_reason(repo, "ses_elsewhere"), "session-missing");
  EXPECT_EQ(adapter.session_facts_failure_reason(repo, "ses_a"), "parse-error");
  expect_unchanged();
}

TEST_F(OpenCodeTest, FactsFailureReasonsOfTheStores) {
  const store::LegacyStore legacy(repo);
  freeze(legacy);
  EXPECT_EQ(adapter.session_facts_failure_reason(repo, "ses_a"), "store-missing") << "a legacy store alone";
  // With one token column left out, the session is found but its facts cannot be read, so the
  // reason is "parse-error" and not "session-missing".
  const store::CurrentStore current(home.path(), {"tokens_cache_write"});
  current.add(session("ses_a", 1));
  freeze(current);
  EXPECT_FALSE(adapter.get_session_facts(repo, "ses_a"));
  EXPECT_EQ(adapter.session_facts_failure_reason(repo, "ses_a"), "parse-error");
  expect_unchanged();
}

TEST_F(OpenCodeTest, SkillsOnlyIntoAnExistingOpencodeDirectory) {
  const std::vector<Json> skills = {Json{{"slug", "review"}, {"content", "Look twice."}}};
  adapter.write_skills(repo, skills);
  // The missing directory is taken to mean that the repository does not use OpenCode, so nothing
  // is created.
  EXPECT_FALSE(stdfs::exists(repo / ".opencode"));

  stdfs::create_directories(repo / ".opencode" / "skills" / "vorbix-stale");
  stdfs::create_directories(repo / ".opencode" / "skills" / "theirs");
  adapter.write_skills(repo, skills);
  const stdfs::path file = repo / ".opencode" / "skills" / "vorbix-review" / "SKILL.md";
  ASSERT_TRUE(stdfs::is_regular_file(file));
  // Comparing the modification time shows that an unchanged skill file is not rewritten, which
  // comparing the content would not.
  const auto written = stdfs::last_write_time(file);
  adapter.write_skills(repo, skills);
  EXPECT_EQ(stdfs::last_write_time(file), written) << "a second write changes nothing";
  EXPECT_TRUE(stdfs::exists(repo / ".opencode" / "skills" / "vorbix-stale")) << "no platform skill installed yet";

  // A platform skill counts as installed here with both its SKILL.md and its entry in
  // skills-lock.json present. From then on a write also removes stale skills.
  stdfs::create_directories(repo / ".agents" / "skills" / "vorbix-spec");
  std::ofstream(repo / ".agents" / "skills" / "vorbix-spec" / "SKILL.md") << "x";
  std::ofstream(repo / "skills-lock.json") << R"({"skills": {"vorbix-spec": {}}})";
  adapter.write_skills(repo, skills);
  EXPECT_FALSE(stdfs::exists(repo / ".opencode" / "skills" / "vorbix-stale"));
  // Only directories with the vorbix- prefix are candidates for removal; a user's own skill stays.
  EXPECT_TRUE(stdfs::exists(repo / ".opencode" / "skills" / "theirs"));
}

// Times in milliseconds, as OpenCode keeps them.
TEST_F(OpenCodeTest, BashCommitCallsWithTheirTimesAndSessionsThatNameACommit) {
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  store::CurrentStore current(home.path());
  const auto tool = [&](const std::string& id, const std::string& name, const std::string& command,
                        const std::string& status, std::int64_t started_ms) {
    // The session's update time equals the start of its call, so one number places both before or
    // after the cutoff.
    current.add(session(id, started_ms));
    current.add_tool(id, name, {{"command", command}}, status, started_ms);
  };
  tool("ses_done", "bash", "git commit -m change", "completed", 995000);
  tool("ses_running", "bash", "git add -A && git commit -m change", "running", 996000);
  // Started at 800 s, before the cutoff of 900 s, so this commit call is left out although it
  // looks like the first one.
  tool("ses_old", "bash", "git commit -m change", "completed", 800000);
  tool("ses_not_bash", "read", "git commit -m change", "completed", 996000);
  tool("ses_log", "bash", "git log --oneline", "completed", 996000);
  // Names the commit by its first seven digits, which is enough to match the full sha.
  tool("ses_mention", "bash", "git show 0123456", "completed", 997000);
  freeze(current);

  const std::string dir = repo.string();
  // Stored milliseconds come back as seconds: 995000 becomes 995.0. A running call has no end time
  // yet. Calls of other tools and git commands other than commit are not listed.
  EXPECT_EQ(adapter.commit_calls(repo, 900.0), (std::vector<base::CommitCall>{{"ses_done", dir, 995.0, 995.4},
                                                                              {"ses_running", dir, 996.0, std::nullopt}}));
  EXPECT_EQ(adapter.sessions_mentioning(repo, {sha}, 900.0)[sha], std::vector<std::string>{"ses_mention"});
  // Sessions and parts older than `since` are not read.
  EXPECT_TRUE(adapter.sessions_mentioning(repo, {sha}, 999.0).empty());
  // The cutoff is later than the newest call, at 997 s, so even the running commit is left out.
  EXPECT_TRUE(adapter.commit_calls(repo, 999.0).empty());
  expect_unchanged();
}

}  // namespace
}  // namespace vorbix::agents::opencode
