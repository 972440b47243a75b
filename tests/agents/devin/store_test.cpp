// The session store: where it lies, the repository's sessions through both
// forms of its path, which ids resolve, and a store that Devin keeps writing
// and locking while it is read, never changed by the reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>

#include "agents/devin/devin_fixture.hpp"
#include "vorbix/platform/sha256.hpp"

namespace vorbix::testing {
namespace {

// Exercises how the adapter finds its SQLite store, picks sessions from it and reads it beside a
// live writer. A path is chosen from the environment, the repository root is turned into lookup
// keys, and sessions matching a key are listed newest first or checked against an explicit id. The
// later tests snapshot the store's directory, read through the adapter and snapshot again, so a
// file created or touched by the reader shows as a difference. Where connections matter, the tests
// close the fixture's own store before they go on.
class DevinStoreTest : public DevinTest {};

TEST_F(DevinStoreTest, TheVariableNamesTheStoreElseTheHomeDefault) {
  const stdfs::path fallback = home_.path() / ".local" / "share" / "devin" / "cli" / "sessions.db";
  // Surrounding white space is cut from the value, and a value that is blank after that counts as
  // unset.
  const std::vector<std::pair<std::optional<std::string>, stdfs::path>> cases = {
      {"  /x/sessions.db \n", "/x/sessions.db"},
      {"/missing/sessions.db", "/missing/sessions.db"},
      {"   ", fallback},
      {"", fallback},
      {std::nullopt, fallback},
  };
  for (const auto& [value, expected] : cases) {
    if (value) {
      home_.setenv("CHISEL_SESSION_DB", *value);
    } else {
      home_.unsetenv("CHISEL_SESSION_DB");
    }
    EXPECT_EQ(DevinAdapter::_session_db_path(), expected) << value.value_or("<unset>");
    // Detection is true just where the variable supplied the path. Neither named file exists, so
    // existence plays no part in it.
    EXPECT_EQ(adapter_.detect(), expected != fallback) << value.value_or("<unset>");
  }

  // Outside a Devin process the store is where Devin's XDG data directory
  // puts it; a relative value is no XDG directory at all.
  home_.unsetenv("CHISEL_SESSION_DB");
  // An absolute data directory gets devin/cli/sessions.db appended; a relative or empty one leads
  // back to the default below the home directory.
  const std::vector<std::pair<std::string, stdfs::path>> data_homes = {
      {(home_.path() / "data").string(), home_.path() / "data" / "devin" / "cli" / "sessions.db"},
      {"relative/data", fallback},
      {"", fallback},
  };
  for (const auto& [value, expected] : data_homes) {
    home_.setenv("XDG_DATA_HOME", value);
    EXPECT_EQ(DevinAdapter::_session_db_path(), expected) << value;
  }
  home_.setenv("XDG_DATA_HOME", (home_.path() / "data").string());
  home_.setenv("CHISEL_SESSION_DB", "/x/sessions.db");
  EXPECT_EQ(DevinAdapter::_session_db_path(), stdfs::path("/x/sessions.db")) << "the variable wins";

  // A named store that is missing wins over one at the default place.
  stdfs::create_directories(fallback.parent_path());
  stdfs::copy_file(store_->path(), fallback);
  store_->add_session("s1", repo_);
  home_.setenv("CHISEL_SESSION_DB", (store_dir_ / "nothing.db").string());
  EXPECT_TRUE(adapter_.list_session_ids(repo_).empty());
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::nullopt), "store-missing");
}

TEST_F(DevinStoreTest, SessionsMatchTheRootExactlyInEitherFormNewestFirst) {
  const stdfs::path link = home_.path() / "link";
  stdfs::create_directory_symlink(repo_, link);
  // The path as given comes first, then its resolved form. When both are equal, as for the real
  // directory below, one key remains. A trailing slash or dot is removed without resolving the
  // link.
  EXPECT_EQ(DevinAdapter::_repo_keys(link), (std::vector<std::string>{link.string(), repo_}));
  EXPECT_EQ(DevinAdapter::_repo_keys(repo_ + "/./"), (std::vector<std::string>{repo_}));
  EXPECT_EQ(DevinAdapter::_repo_keys(link / "." / ""), (std::vector<std::string>{link.string(), repo_}));

  store_->add_session("through-link", link.string(), "m", 300);
  store_->add_session("real", repo_, "m", 500);
  store_->add_session("undated", repo_, "m", std::nullopt);
  store_->add_session("older", repo_, "m", 100);
  // This row and the next have the newest dates among the matching candidates, so a prefix match
  // or a loose treatment of the trailing slash would put them at the head of the list.
  store_->add_session("sub", repo_ + "/src", "m", 900);
  store_->add_session("trailing", repo_ + "/", "m", 900);
  store_->add_session("other", home_.path().string() + "/other", "m", 900);
  // A row without an id has to be skipped; with time 999 it would otherwise be the newest session.
  store_->exec("INSERT INTO sessions(id, working_directory, last_activity_at) VALUES (NULL, '" + repo_ + "', 999)");

  // The times 500, 300 and 100 give the order, and the session without a date goes last.
  const std::vector<std::string> all{"real", "through-link", "older", "undated"};
  EXPECT_EQ(adapter_.list_session_ids(link), all);
  // The real path resolves to itself and gives one key, so a session recorded under the link is
  // not found from here.
  EXPECT_EQ(adapter_.list_session_ids(repo_), (std::vector<std::string>{"real", "older", "undated"}));
  EXPECT_EQ(adapter_.get_session_id(link), "real");
  EXPECT_EQ(adapter_.get_session_id(home_.path() / "nowhere"), std::nullopt);
}

TEST_F(DevinStoreTest, AnExplicitIdMustBeOneOfTheRepositorysSessions) {
  store_->add_session("newest", repo_, "m", 900);
  store_->add_session("Older_1-a", repo_, "m", 100);
  // This is the newest session in the store, at 950, but it belongs to another directory. Without
  // an id the answer must be the repository's own newest, at 900.
  store_->add_session("theirs", home_.path().string() + "/other", "m", 950);
  store_->add_session("a.b", repo_, "m", 50);
  store_->add_session("a/b", repo_, "m", 50);
  // An id of 128 characters is accepted and one of 129 is refused, although both are stored for
  // this repository.
  const std::string longest(128, 'x');
  store_->add_session(longest, repo_, "m", 40);
  store_->add_session(longest + "x", repo_, "m", 40);

  // The ids with a dot or a slash exist in the store too, so they are refused for their form and
  // not because they are absent. An empty id is refused as well; it does not mean "take the
  // newest".
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, "newest"},
      {"Older_1-a", "Older_1-a"},
      {longest, longest},
      {"theirs", std::nullopt},
      {"a.b", std::nullopt},
      {"a/b", std::nullopt},
      {"", std::nullopt},
      {longest + "x", std::nullopt},
      {"-leading", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(adapter_._resolve_session(repo_, given), expected) << given.value_or("<none>");
  }
}

TEST_F(DevinStoreTest, AFileThatIsNoDatabaseOrHasNoSessionsTableGivesNothing) {
  const stdfs::path junk = store_dir_ / "junk.db";
  // SQLite does not check the content when it opens a file, so the error appears at the first
  // query. That query is logged as failed, and because the file exists the reason is a missing
  // session, not a missing store.
  std::ofstream(junk) << "this is not a database, only text that is long enough to have a header";
  home_.setenv("CHISEL_SESSION_DB", junk.string());
  EXPECT_TRUE(adapter_.list_session_ids(repo_).empty());
  EXPECT_TRUE(logged("Devin sessions query failed"));
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::nullopt), "session-missing");

  home_.setenv("CHISEL_SESSION_DB", store_dir_.string());
  EXPECT_EQ(adapter_.get_session_id(repo_), std::nullopt) << "a directory is no store";
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, std::nullopt), "store-missing");
}

// Bytes, size and modification time of every file of the store's directory.
std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  // Keyed by file name, so comparing two snapshots also shows files that were added or removed.
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    struct stat st {};
    ::stat(entry.path().c_str(), &st);
    // The time is kept to the nanosecond beside the hash, so rewriting a file with identical bytes
    // still shows up.
    out[entry.path().filename().string()] = std::to_string(st.st_mtim.tv_sec) + "." +
                                            std::to_string(st.st_mtim.tv_nsec) + " " + platform::crypto::sha256_hex(bytes);
  }
  return out;
}

// Every read the adapter makes, over one session with a commit in it.
void read_everything(const DevinAdapter& adapter, const std::string& repo, const std::string& sha) {
  // The results are dropped because the callers look for side effects on the directory. The store
  // should hold a session s1, which one call names directly.
  adapter.list_session_ids(repo);
  adapter.get_telemetry_for_session(repo, std::nullopt);
  adapter.get_session_facts(repo, std::nullopt);
  adapter.session_facts_failure_reason(repo, "s1");
  adapter.sessions_mentioning(repo, {sha});
  adapter.commit_calls(repo, 1.7e9);
}

TEST_F(DevinStoreTest, ReadsSeeCommittedRowsWhileAWriterIsMidTransactionAndChangeNothing) {
  const std::string sha(40, 'a');
  store_->add_session("s1", repo_);
  ds::Chain(*store_, "s1").user("go").request("r1", ds::Metrics{1, 2, 3, 4},
                                              {ds::tool_call("c1", "exec", {{"command", "git commit -m " + sha}})});
  // Devin keeps its connection open, so the journal files stay in place.
  ds::Store writer(store_->path());
  // An immediate transaction takes the write lock at once. The session and the row added below
  // stay uncommitted until the COMMIT near the end.
  writer.exec("BEGIN IMMEDIATE");
  writer.add_session("s2", repo_, "m", 9e9);
  // If this uncommitted row leaked into the read, the input would be 1006 instead of 6.
  writer.add_row("s1", ds::assistant_message("late", "r9", ds::Metrics{1000, 0, 0, 0}), 1.7e9 + 9);

  // Taken after the writer's inserts, so a later difference can come only from the reader.
  const auto before = snapshot(store_dir_);
  ASSERT_TRUE(before.count("sessions.db-wal")) << "the store is in write-ahead mode";
  EXPECT_EQ(adapter_.list_session_ids(repo_), (std::vector<std::string>{"s1"}));
  // Input is the sum of the uncached, cache-read and cache-creation tokens: 1 + 2 + 3 = 6. Output
  // is 4.
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo_)->tokens, (Json{{"input", 6},
                                                                      {"output", 4},
                                                                      {"cache_read", 2},
                                                                      {"cache_creation", 3},
                                                                      {"input_uncached", 1}}));
  read_everything(adapter_, repo_, sha);
  EXPECT_EQ(snapshot(store_dir_), before);
  writer.exec("COMMIT");
  // Once committed, s2 is visible to the next read and its time of 9e9 puts it first.
  EXPECT_EQ(adapter_.list_session_ids(repo_), (std::vector<std::string>{"s2", "s1"}));
}

TEST_F(DevinStoreTest, TheReaderCreatesNoFilesBesideAClosedStore) {
  const std::string sha(40, 'b');
  store_->add_session("s1", repo_);
  ds::Chain(*store_, "s1").request("r1", ds::Metrics{1, 2, 3, 4}, {ds::tool_call("c1", "read", {{"path", sha}})});
  const stdfs::path file = store_->path();
  store_.reset();  // the last writer closes: the journal files go away
  const auto before = snapshot(store_dir_);
  // One file means the journal files are gone, so a reader that left any behind would be noticed.
  ASSERT_EQ(before.size(), 1u);
  read_everything(adapter_, repo_, sha);
  // Shows that the store could really be read; an unchanged directory would prove little if every
  // open had failed.
  EXPECT_TRUE(adapter_.get_telemetry_for_session(repo_));
  EXPECT_EQ(snapshot(store_dir_), before);
}

TEST_F(DevinStoreTest, ALockHeldPastTheWaitGivesNothingWithinAFewSeconds) {
  store_->add_session("s1", repo_);
  const stdfs::path file = store_->path();
  store_.reset();  // an exclusive lock needs every other connection gone
  ds::Store locker(file);
  // In write-ahead mode an exclusive transaction alone still lets other connections read.
  // Exclusive locking mode is what shuts the adapter out.
  locker.exec("PRAGMA locking_mode=EXCLUSIVE");
  locker.exec("BEGIN EXCLUSIVE");
  locker.add_session("s2", repo_);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(adapter_.list_session_ids(repo_).empty());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(logged("Devin sessions query failed"));
  // The lower bound shows that the reader waits for a busy store instead of giving up at once; the
  // upper one keeps a stuck lock from blocking the caller for long.
  EXPECT_GE(seconds, 1.5) << "it waits for the lock first";
  EXPECT_LT(seconds, 6.0);
  locker.exec("COMMIT");
}

TEST_F(DevinStoreTest, APathWithHashAndQuestionMarkOpensThatFile) {
  // In an SQLite URI, # starts the fragment and ? the query, so this name must reach the file
  // system unchanged.
  const stdfs::path odd = home_.path() / "odd#dir?mode=rw";
  stdfs::create_directories(odd);
  {
    // The inner block closes the connection before the snapshot, so no journal file of the writer
    // is counted.
    ds::Store other(odd / "sessions.db");
    other.add_session("odd-one", repo_);
  }
  // A decoy where a URI reading of the name would end: "<home>/odd".
  {
    ds::Store decoy(home_.path() / "odd");
    decoy.add_session("decoy", repo_);
  }
  home_.setenv("CHISEL_SESSION_DB", (odd / "sessions.db").string());
  const auto before = snapshot(odd);
  EXPECT_EQ(adapter_.list_session_ids(repo_), (std::vector<std::string>{"odd-one"}));
  EXPECT_EQ(snapshot(odd), before);
}

TEST_F(DevinStoreTest, APlainShellFindsTheSessionsUnderTheDataHome) {
  const stdfs::path data = home_.path() / "data";
  stdfs::create_directories(data / "devin" / "cli");
  {
    ds::Store store(data / "devin" / "cli" / "sessions.db");
    write_working_session(store, "dv-xdg", repo_);
  }
  RunOptions options;
  options.cwd = repo_;
  // The fixture has set the variable to its own store, which has no sessions. Passing it empty
  // makes the child process fall through to the data directory.
  options.env = {{"XDG_DATA_HOME", data.string()}, {"CHISEL_SESSION_DB", ""}};
  const auto r = run_vorbix({"session", "ids", "--agent", "devin", "--cwd", repo_}, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(platform::json::loads(r.out)["session_ids"], Json::array({"dv-xdg"})) << r.out;
}

}  // namespace
}  // namespace vorbix::testing
