// From a repository or an explicit id to one rollout: the sessions
// directory, the walk that never leaves it, newest first, and the recorded
// cwd as the only proof that a rollout belongs to the repository.
#include <gtest/gtest.h>

#include <fstream>

#include "support/claude_store.hpp"
#include "support/codex_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/platform/fs.hpp"

namespace vorbix::agents::codex_cli {
namespace {

namespace stdfs = std::filesystem;
namespace store = testing::codex_store;
using testing::claude_store::new_session_id;
using testing::claude_store::set_mtime;

// Each test gets its own home and work directory, so rollouts and modification times from one test
// cannot change the order seen by another.
class CodexDiscoveryTest : public ::testing::Test {
 protected:
  CodexDiscoveryTest() : repo(platform::fs::resolve(work.path()) / "repo"), codex_home(home.path() / ".codex") {
    stdfs::create_directories(repo);
  }

  // A rollout recorded for `cwd`, last changed at `mtime`.
  stdfs::path rollout(const std::string& cwd, double mtime, const std::string& id = new_session_id()) const {
    store::Rollout r(id, cwd);
    r.meta().turn_context("gpt-5-codex");
    const auto file = store::write_rollout(codex_home, r);
    // The time is set after the write, because writing would move it to the present and spoil the
    // newest-first order.
    set_mtime(file, mtime);
    return file;
  }
  // Writes the text as given, so a test can store broken lines, blank lines or odd ids that the
  // Rollout builder is not used for.
  stdfs::path raw_rollout(const std::string& rel, const std::string& text, double mtime = 1.7e9) const {
    const auto file = codex_home / "sessions" / rel;
    stdfs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // time is set.
    std::ofstream(file) << text;
    set_mtime(file, mtime);
    return file;
  }

  // Members are initialised in the order of declaration: repo is built from work and codex_home
  // from home, so both must stay below them.
  testing::TempHome home;
  testing::TempDir work;
  stdfs::path repo;
  stdfs::path codex_home;
  CodexCliAdapter adapter;
};

// A missing store is an ordinary state: the lookups answer with nullopt and log no error.
TEST_F(CodexDiscoveryTest, NoStoreGivesNothing) {
  testing::LogCapture logs;
  EXPECT_EQ(adapter.get_session_id(repo), std::nullopt);
  EXPECT_EQ(CodexCliAdapter::_resolve_session_file(repo, std::nullopt), std::nullopt);
  EXPECT_TRUE(logs.messages(platform::log::Level::error).empty());
}

TEST_F(CodexDiscoveryTest, CodexHomeChoosesTheStoreAndAnEmptyOneMeansTheDefault) {
  const std::string mine = new_session_id();
  rollout(repo.string(), 1.7e9, mine);  // under ~/.codex, where TempHome points CODEX_HOME
  const stdfs::path elsewhere = home.path() / "elsewhere";
  const std::string theirs = new_session_id();
  store::Rollout r(theirs, repo.string());
  store::write_rollout(elsewhere, r.meta());

  // The adapter already exists when the variable changes, so this passes only if the directory is
  // worked out at each call and not kept from construction.
  home.setenv("CODEX_HOME", elsewhere.string());
  EXPECT_EQ(CodexCliAdapter::_sessions_dir(), elsewhere / "sessions");
  EXPECT_EQ(adapter.get_session_id(repo), theirs) << "~/.codex/sessions is not seen";

  home.setenv("CODEX_HOME", "");
  EXPECT_EQ(CodexCliAdapter::_sessions_dir(), home.path() / ".codex" / "sessions");
  EXPECT_EQ(adapter.get_session_id(repo), mine);
  home.unsetenv("CODEX_HOME");
  EXPECT_EQ(adapter.get_session_id(repo), mine);
}

// The other rollouts are all newer than the right one at 1010. A looser comparison, by prefix,
// without the trailing slash or without case, would therefore pick a near miss at 3000 and fail
// the test.
TEST_F(CodexDiscoveryTest, TheNewestRolloutRecordedForTheRepositoryExactly) {
  const std::string older = new_session_id(), newer = new_session_id();
  rollout(repo.string(), 1000, older);
  rollout(repo.string(), 1010, newer);
  rollout((work.path() / "other").string(), 2000);
  for (const std::string& near_miss : {repo.string() + "/sub", repo.string() + "/", work.path().string() + "/Repo"}) {
    rollout(near_miss, 3000);
  }
  EXPECT_EQ(adapter.get_session_id(repo), newer);
  // An empty id counts as no id and takes the search by cwd, where an unknown id would give
  // nothing.
  EXPECT_EQ(CodexCliAdapter::_resolve_session_file(repo, ""), CodexCliAdapter::_resolve_session_file(repo, std::nullopt));
}

TEST_F(CodexDiscoveryTest, OnlyTheThreeHundredNewestAreRead) {
  rollout(repo.string(), 1000);
  // These times run from 2000 to 2299, all later than 1000, which pushes the repository's rollout
  // to place 301. The limit counts rollouts of every repository, so it applies before the cwd is
  // compared.
  for (int i = 0; i < 300; ++i) rollout("/work/other", 2000 + i);
  EXPECT_EQ(adapter.get_session_id(repo), std::nullopt) << "301st newest";
}

TEST_F(CodexDiscoveryTest, RecordedCwdAndIdComeFromTheRightLines) {
  const std::string meta =
      R"({"timestamp":"2025-09-18T10:00:00.000Z","type":"session_meta","payload":{"id":"ID","cwd":")" +
      repo.string() + R"("}})";
  // Only the first "ID" is replaced. It stands before the cwd in the line, so a temporary path
  // that happens to hold the same letters stays intact.
  auto with_id = [&](const std::string& id) {
    std::string line = meta;
    line.replace(line.find("ID"), 2, id);
    return line;
  };
  const std::string turn = R"({"timestamp":"t","type":"turn_context","payload":{"model":"m"}})";
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> cwd;
    std::optional<std::string> id;
  };
  // The two readers stop at different places. The cwd is taken from the first line that parses to
  // an object, or not at all: a turn_context there gives nullopt even though a session_meta
  // follows. The id search reads on past other entries and empty ids, so the same file still
  // yields "a3". Blank lines, broken JSON and arrays are passed over by both.
  const std::vector<Case> cases = {
      {"blank first line", "\n   \n" + with_id("a1") + "\n", repo.string(), "a1"},
      {"broken first line", "{not json\n" + with_id("a2") + "\n", repo.string(), "a2"},
      {"another entry first", turn + "\n" + with_id("a3") + "\n", std::nullopt, "a3"},
      {"non-object first", "[1,2]\n" + with_id("a4") + "\n", repo.string(), "a4"},
      {"empty id, then one", with_id("") + "\n" + with_id("a5") + "\n", repo.string(), "a5"},
      {"only an empty id", with_id("") + "\n", repo.string(), std::nullopt},
      {"cwd not text", R"({"type":"session_meta","payload":{"id":"a6","cwd":7}})" "\n", std::nullopt, "a6"},
      {"no object at all", "\n[]\n", std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each case its own file, and both readers are called on that path directly,
    // so earlier cases have no influence.
    const auto file = raw_rollout("rollout-case-" + std::to_string(n++) + ".jsonl", c.text);
    EXPECT_EQ(CodexCliAdapter::_rollout_cwd(file), c.cwd) << c.what;
    EXPECT_EQ(CodexCliAdapter::_extract_session_id_from_file(file), c.id) << c.what;
  }
}

// The newest rollout with a matching cwd is settled first and its id is read afterwards. The one
// at 2000 wins, has an empty id, and the search does not go back to the one at 1000.
TEST_F(CodexDiscoveryTest, ARolloutWithAnEmptyIdHidesOlderOnes) {
  rollout(repo.string(), 1000);
  raw_rollout("rollout-x-blank.jsonl",
              R"({"type":"session_meta","payload":{"id":"","cwd":")" + repo.string() + "\"}}\n", 2000);
  EXPECT_EQ(adapter.get_session_id(repo), std::nullopt);
}

TEST_F(CodexDiscoveryTest, AnExplicitIdNamesItsRolloutAnywhereOrNothing) {
  const std::string other_repo = new_session_id();
  const auto file = rollout("/work/other", 1000, other_repo);
  // This newer rollout does belong to the repository, so a fallback from an unknown id to the
  // search by cwd would return it and break the checks below.
  rollout(repo.string(), 2000);
  raw_rollout("rollout-flat-" + new_session_id() + ".jsonl", "{}\n");

  EXPECT_EQ(CodexCliAdapter::_resolve_session_file(repo, other_repo), file) << "the id wins over the cwd";
  std::string upper = other_repo;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(CodexCliAdapter::_resolve_session_file(repo, upper), std::nullopt) << "case-sensitive file names";
  EXPECT_EQ(CodexCliAdapter::_resolve_session_file(repo, new_session_id()), std::nullopt) << "no fallback";

  // Capture starts after the lookups above, so the single debug message expected here can only
  // come from the rejected id.
  testing::LogCapture logs;
  EXPECT_EQ(CodexCliAdapter::_resolve_session_file(repo, "../../etc/*"), std::nullopt);
  const auto debug = logs.messages(platform::log::Level::debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0], "Rejecting non-UUID codex session_id: '../../etc/*'");
}

// The file outside is recorded for this very repository, so the cwd check alone would accept it.
// Only the check on where a link leads can keep it out.
TEST_F(CodexDiscoveryTest, ALinkOutOfTheSessionsDirectoryIsNeverReturned) {
  const std::string id = new_session_id();
  store::Rollout r(id, repo.string());
  const auto outside = store::write_rollout(work.path() / "outside", r.meta());
  stdfs::create_directories(codex_home / "sessions" / "2025");
  stdfs::create_symlink(outside, codex_home / "sessions" / "2025" / outside.filename());
  // A link that stays inside counts like the file it names.
  const std::string inner_id = new_session_id();
  const auto inner = rollout("/work/other", 1000, inner_id);
  stdfs::create_symlink(inner, codex_home / "sessions" / ("rollout-link-" + new_session_id() + ".jsonl"));
  // Links to directories are not entered.
  stdfs::create_directory_symlink(outside.parent_path(), codex_home / "sessions" / "linked-day");

  const auto all = CodexCliAdapter::_rollouts_newest_first();
  // The two entries are the inner rollout and the link to it. The link to the outside file and the
  // linked directory add nothing.
  EXPECT_EQ(all.size(), 2u);
  for (const auto& path : all) EXPECT_EQ(path.string().find(outside.filename().string()), std::string::npos);
  EXPECT_EQ(adapter.get_session_id(repo), std::nullopt);
  EXPECT_EQ(CodexCliAdapter::_find_session_file_by_id(id), std::nullopt);
  EXPECT_EQ(CodexCliAdapter::_find_session_file_by_id(inner_id), inner);
}

// The file holds no cwd and is still listed first, at 5000 against 1000: the listing orders by
// time and leaves the content to later steps.
TEST_F(CodexDiscoveryTest, ARolloutDirectlyInTheSessionsDirectoryCounts) {
  const auto flat = raw_rollout("rollout-flat-1.jsonl", "{}\n", 5000);
  rollout(repo.string(), 1000);
  const auto all = CodexCliAdapter::_rollouts_newest_first();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.front(), flat);
}

}  // namespace
}  // namespace vorbix::agents::codex_cli
