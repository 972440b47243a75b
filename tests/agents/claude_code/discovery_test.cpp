// Which transcripts belong to a repository: candidate project directories
// by name, then the recorded cwd as proof.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/claude_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/claude_code.hpp"
#include "vorbix/platform/fs.hpp"

namespace vorbix::agents::claude_code {
namespace {

namespace store = testing::claude_store;
namespace stdfs = std::filesystem;

// Checks how the adapter goes from a repository root to its session transcripts. The root is
// folded into a directory key, the key selects candidate directories in the store, and the working
// directory recorded in a transcript then decides whether it belongs. Tests build their store in a
// temporary home with explicit modification times, since the newest matching transcript wins.
// Later tests cover lookup by id, the machine-wide listing, failure reasons and stores named
// through the environment.
class ClaudeDiscoveryTest : public ::testing::Test {
 protected:
  // The initializer uses work, so work must stay declared before root. Resolving it first keeps
  // the directory key and the recorded cwd in line with the real path.
  ClaudeDiscoveryTest() : root(platform::fs::resolve(work.path()) / "repo") { stdfs::create_directories(root); }

  std::string key(const std::string& suffix = "") const { return store::project_dir_name(root) + suffix; }

  // A transcript whose first line records `cwd` (none: no cwd at all).
  stdfs::path transcript(const std::string& dir, const std::optional<std::string>& cwd, double mtime = 1.7e9,
                         std::string id = store::new_session_id()) const {
    store::Transcript t(id, cwd.value_or(""));
    if (cwd) {
      t.user("hello");
    } else {
      t.summary("no cwd here");
    }
    const auto file = store::write_session(home.path(), dir, t);
    // Files written in quick succession could share a timestamp, so the time is set explicitly to
    // make the newest-first order predictable.
    store::set_mtime(file, mtime);
    return file;
  }

  testing::TempHome home;
  testing::TempDir work;
  stdfs::path root;
  ClaudeCodeAdapter adapter;
};

// Runs of dashes are not collapsed: in "/home/u/.cfg" both the slash and the dot turn into a dash,
// giving "u--cfg". The folding loses information, as my_repo and my-repo share a key, so a
// directory name alone cannot prove ownership.
TEST(ClaudeProjectKey, FoldsEveryCharacterButAsciiLettersAndDigits) {
  EXPECT_EQ(ClaudeCodeAdapter::_project_key("/home/u/.cfg/my_repo"), "-home-u--cfg-my-repo");
  EXPECT_EQ(ClaudeCodeAdapter::_project_key("C:\\Users\\u\\repo"), "C--Users-u-repo");
  EXPECT_EQ(ClaudeCodeAdapter::_project_key("/h/r\xc3\xa9po"), "-h-r-po");  // one code point, one dash
}

TEST_F(ClaudeDiscoveryTest, CandidatesAreTheRootKeyAndItsDashExtensions) {
  // The suffix "2" has no dash in front, so that directory belongs to a different name and must be
  // left out, while "-wt" stays a candidate even though it could be a sibling.
  for (const char* suffix : {"", "-packages-api", "-wt", "2"}) {
    stdfs::create_directories(store::project_dir(home.path(), key(suffix)));
  }
  std::string other_case = key();
  other_case[other_case.size() - 4] = 'R';  // ...-Repo
  stdfs::create_directories(store::project_dir(home.path(), other_case));
  // A project directory that is a link out of the store is not one.
  stdfs::create_directories(work.path() / "elsewhere");
  stdfs::create_directory_symlink(work.path() / "elsewhere", store::project_dir(home.path(), key("-link")));

  std::vector<std::string> names;
  for (const auto& dir : ClaudeCodeAdapter::_candidate_project_dirs(root)) names.push_back(dir.filename().string());
  // Directory iteration has no guaranteed order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{key(), key("-packages-api"), key("-wt")}));
}

// The name counts only when no cwd was recorded, and then only for the exact key. An existing
// subdirectory belongs to the root, but one that holds its own .git file is a separate worktree,
// and a path that no longer exists cannot be shown to lie inside the repository.
TEST_F(ClaudeDiscoveryTest, TheRecordedCwdDecidesAndTheDirectoryNameIsOnlyAFallback) {
  stdfs::create_directories(root / "packages" / "api");
  stdfs::create_directories(root / "wt");
  std::ofstream(root / "wt" / ".git") << "gitdir: /elsewhere\n";
  stdfs::create_directory_symlink(root, work.path() / "via-link");
  const std::string real_repo = root.string();
  struct Case {
    const char* what;
    std::string dir;
    std::optional<std::string> cwd;
    bool exact_dir;
    bool belongs;
  };
  const std::vector<Case> cases = {
      {"the root itself", key(), root.string(), true, true},
      {"a sibling whose name extends the root's", key("-wt"), root.string() + "-wt", false, false},
      {"a subdirectory", key("-packages-api"), (root / "packages" / "api").string(), false, true},
      {"a worktree with a .git file", key("-wt"), (root / "wt").string(), false, false},
      {"a removed subdirectory", key("-gone"), (root / "gone").string(), false, false},
      {"the root through a link", key(), (work.path() / "via-link").string(), true, true},
      {"no cwd, exact directory", key(), std::nullopt, true, true},
      {"no cwd, extended directory", key("-wt"), std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    // A fresh id is generated per case, so cases that share a directory do not overwrite each
    // other's transcript.
    const auto file = transcript(c.dir, c.cwd);
    EXPECT_EQ(ClaudeCodeAdapter::_session_belongs(file, real_repo, c.exact_dir), c.belongs) << c.what;
  }
}

TEST_F(ClaudeDiscoveryTest, OnlyTheFirstFiftyLinesAreSearchedForTheCwd) {
  std::ofstream(work.path() / "late.jsonl") << std::string(50, '\n') << "{\"cwd\": \"/x\"}\n";
  // Invalid JSON, a blank line, an array and an empty cwd are passed over without ending the
  // search; "/y" is then the first usable value, and "/z" after it is not considered.
  std::ofstream(work.path() / "early.jsonl") << "not json\n\n[1]\n{\"cwd\": \"\"}\n{\"cwd\": \"/y\"}\n{\"cwd\": \"/z\"}\n";
  EXPECT_EQ(ClaudeCodeAdapter::_session_cwd(work.path() / "late.jsonl"), std::nullopt);
  EXPECT_EQ(ClaudeCodeAdapter::_session_cwd(work.path() / "early.jsonl"), "/y");
  EXPECT_EQ(ClaudeCodeAdapter::_session_cwd(work.path() / "missing.jsonl"), std::nullopt);
}

TEST_F(ClaudeDiscoveryTest, ResolvesTheNewestTranscriptThatVerifies) {
  const auto mine = transcript(key(), root.string(), 1.7e9);
  // The sibling's directory passes the candidate check by name, and its file is 60 seconds newer,
  // so picking by time alone would return it. Its recorded cwd rules it out and the search moves
  // on to the older file.
  transcript(key("-wt"), root.string() + "-wt", 1.7e9 + 60);  // newest, a sibling's
  const auto resolved = adapter.resolve_session_file(root, std::nullopt);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, mine);
  EXPECT_EQ(adapter.get_session_id(root), mine.stem().string());
}

TEST_F(ClaudeDiscoveryTest, GivesUpAfterTheTwentyFiveNewestAndSaysSoOnlyWhenThereWereMore) {
  struct Case {
    int transcripts;
    std::vector<std::string> debug;
  };
  const std::vector<Case> cases = {
      {10, {}},
      {30, {"No session verified in the 25 newest of 30 candidates for " + root.string()}},
  };
  for (const auto& c : cases) {
    // Clearing the store keeps the ten files of the first case from adding to the second, which
    // would otherwise report 40 candidates.
    stdfs::remove_all(home.path() / ".claude");
    // These are all sibling transcripts, so none verifies and the search runs until it has no
    // files left or reaches its limit of 25.
    for (int i = 0; i < c.transcripts; ++i) transcript(key("-wt"), root.string() + "-wt", 1.7e9 + i);
    testing::LogCapture log;
    EXPECT_EQ(adapter.resolve_session_file(root, std::nullopt), std::nullopt);
    EXPECT_EQ(log.messages(platform::log::Level::debug), c.debug) << c.transcripts;
  }
}

// A given id is looked up across project directories without comparing the recorded cwd with the
// root. The spelling must match the file name, so an uppercase id is found as written but not in
// lowercase.
TEST_F(ClaudeDiscoveryTest, AnExplicitIdMustBeAUuidAndIsTrustedWhereverItLies) {
  stdfs::create_directories(store::project_dir(home.path(), key()));
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const auto elsewhere = transcript("-home-u-other", std::string("/home/u/other"), 1.7e9, id);
  const auto upper = transcript(key(), root.string(), 1.7e9, "0F8FAD5B-D9CB-469F-A165-70867728950F");
  EXPECT_EQ(adapter.resolve_session_file(root, id), elsewhere);
  EXPECT_EQ(adapter.resolve_session_file(root, std::string("0F8FAD5B-D9CB-469F-A165-70867728950F")), upper);
  EXPECT_EQ(adapter.resolve_session_file(root, std::string("0f8fad5b-d9cb-469f-a165-70867728950f")), std::nullopt);

  testing::LogCapture log;
  EXPECT_EQ(adapter.resolve_session_file(root, std::string("../../etc/passwd")), std::nullopt);
  // A trailing newline makes the id invalid too, and the log shows it escaped as \n, so the
  // message stays on one line.
  EXPECT_EQ(adapter.resolve_session_file(root, id + "\n"), std::nullopt);
  EXPECT_EQ(log.messages(platform::log::Level::debug),
            (std::vector<std::string>{"Rejecting non-UUID session_id: '../../etc/passwd'",
                                      "Rejecting non-UUID session_id: '" + id + "\\n'"}));
}

TEST_F(ClaudeDiscoveryTest, AllSessionFilesAreTheMachinesNewestUuidTranscripts) {
  for (int i = 0; i < 510; ++i) transcript(i % 2 ? key() : "-home-u-other", std::string("/x"), 1.7e9 + i);
  // These two files are written now and are therefore newer than the numbered ones; if their names
  // were not filtered out, they would lead the list.
  std::ofstream(store::project_dir(home.path(), key()) / "agent-x.jsonl") << "{}\n";
  std::ofstream(store::project_dir(home.path(), key()) / "notes.jsonl") << "{}\n";

  const auto files = ClaudeCodeAdapter::_all_session_files(std::nullopt);
  ASSERT_EQ(files.size(), _MAX_SESSIONS_SCANNED);
  // Offsets run from 0 to 509. Keeping the newest 500 leaves 509 at the front and 10 at the back,
  // so the ten oldest are dropped.
  EXPECT_EQ(platform::fs::mtime(files.front()), 1.7e9 + 509);
  EXPECT_EQ(platform::fs::mtime(files.back()), 1.7e9 + 10);
  // A file changed exactly at `since` is still in.
  EXPECT_EQ(ClaudeCodeAdapter::_all_session_files(1.7e9 + 505).size(), 5u);
}

// The reason follows how far a lookup gets: no store at all, a store without a matching session,
// and finally a session that is found, which leaves parsing as the reason.
TEST_F(ClaudeDiscoveryTest, FailureReasonFollowsTheStore) {
  EXPECT_EQ(adapter.session_facts_failure_reason(root, std::nullopt), "store-missing");
  stdfs::create_directories(store::project_dir(home.path(), key()));
  EXPECT_EQ(adapter.session_facts_failure_reason(root, std::nullopt), "session-missing");
  transcript(key(), root.string());
  EXPECT_EQ(adapter.session_facts_failure_reason(root, std::nullopt), "parse-error");
}

}  // namespace
}  // namespace vorbix::agents::claude_code

namespace vorbix::agents::claude_code {
namespace {

// CLAUDE_CONFIG_DIR names one or more configuration directories (comma-
// separated, blanks trimmed), each with a store of its own; unset or blank,
// the store is ~/.claude.
TEST_F(ClaudeDiscoveryTest, EveryConfigurationDirectoryNamedIsAStore) {
  testing::TempDir a{"claude-a"}, b{"claude-b"};
  // Every store gets its session under the same project key, so the configuration directory is
  // what tells them apart.
  auto session_in = [&](const stdfs::path& config, double mtime) {
    const auto file = store::write_config_session(config, key(), store::Transcript(store::new_session_id(), root.string()).user("hi"));
    store::set_mtime(file, mtime);
    return file;
  };
  const auto in_a = session_in(a.path(), 1.7e9 + 1);
  const auto in_b = session_in(b.path(), 1.7e9 + 2);
  // This is the newest of the three, so it would win below if the default store were still
  // searched while the variable names others.
  const auto in_default = session_in(home.path() / ".claude", 1.7e9 + 3);

  // The value mixes padding, an empty entry and a repeated directory. The parsed list drops the
  // empty entry but keeps the repeat; the session listing and the candidate directories count that
  // store once.
  home.setenv("CLAUDE_CONFIG_DIR", " " + a.path().string() + " ,, " + b.path().string() + "," + a.path().string());
  EXPECT_EQ(claude_config_dirs(), (std::vector<stdfs::path>{a.path(), b.path(), a.path()}));
  EXPECT_EQ(adapter.resolve_session_file(root, std::nullopt), in_b) << "the newest of the named stores";
  EXPECT_EQ(adapter.resolve_session_file(root, in_a.stem().string()), in_a);
  // Lookup by id is also limited to the named stores, so a session in the default one is not
  // found.
  EXPECT_EQ(adapter.resolve_session_file(root, in_default.stem().string()), std::nullopt);
  EXPECT_EQ(ClaudeCodeAdapter::_all_session_files(std::nullopt), (std::vector<stdfs::path>{in_b, in_a}))
      << "each store once";
  EXPECT_EQ(ClaudeCodeAdapter::_candidate_project_dirs(root).size(), 2u);

  // A named directory without a store takes nothing from the others.
  home.setenv("CLAUDE_CONFIG_DIR", (work.path() / "missing").string() + "," + a.path().string());
  EXPECT_EQ(adapter.resolve_session_file(root, std::nullopt), in_a);

  // A value made of blanks and commas yields no directory, so it falls back to the default store
  // just like an empty one.
  for (const char* blank : {"", " , "}) {
    home.setenv("CLAUDE_CONFIG_DIR", blank);
    EXPECT_EQ(claude_config_dirs(), (std::vector<stdfs::path>{home.path() / ".claude"}));
    EXPECT_EQ(adapter.resolve_session_file(root, std::nullopt), in_default);
  }
  home.unsetenv("CLAUDE_CONFIG_DIR");
  EXPECT_EQ(ClaudeCodeAdapter::_all_session_files(std::nullopt), (std::vector<stdfs::path>{in_default}));
}

}  // namespace
}  // namespace vorbix::agents::claude_code
