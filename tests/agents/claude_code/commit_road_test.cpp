// A commit made under Claude Code, recorded by the real commit road with the
// built-in adapters: the record carries the session's telemetry, and the
// catch-up walk finds the session that ran `git commit`.
#include <gtest/gtest.h>

#include <fstream>

#include "agents/claude_code/session_fixture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/sync_service.hpp"

namespace vorbix::agents::claude_code {
namespace {

namespace sync = services::sync_service;

// 2025-01-02T03:04:05Z
constexpr long long kCommitTime = 1735787045;

// Makes commits in a temporary repository, lets the sync service or the built binary record them,
// and checks the YAML record read back. The tests first write a session transcript into the
// temporary home, under the project directory name derived from the resolved repository root,
// because the adapter looks sessions up there. Two tests commit with CLAUDECODE set for the
// recording process and expect that session's telemetry; the third leaves it unset and relies on
// the walk over earlier commits to match a session to a commit.
class ClaudeCommitRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry::set_adapters_for_tests(std::nullopt);
    // Git then ignores the config file below and the records written later, so they do not show up
    // as untracked files in the repository under test.
    write_file(repo.root() / ".git" / "info" / "exclude", ".vorbix/\n");
    write_file(paths::config_yaml(repo.root()), "project_id: p-1\n");
  }

  static void write_file(const stdfs::path& file, const std::string& text) {
    stdfs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
  // Session paths and directory names are built from the resolved root, so a temporary directory
  // reached through a symlink still matches.
  stdfs::path root() const { return platform::fs::resolve(repo.root()); }
  // Reads the record file named after the full sha; a missing file gives a null Json instead of an
  // error.
  Json record(const std::string& sha) const {
    const auto text = platform::fs::read_text_lossy(paths::attestations_dir(repo.root()) / (sha + ".yaml"));
    return text ? platform::yaml::load(*text) : Json();
  }
  // Fixes both git dates so that a commit can be placed relative to transcript timestamps. The
  // leading @ makes git read the number as epoch seconds, so kCommitTime becomes "@1735787045
  // +0000". Empty commits are allowed, so no file has to change first.
  std::string commit_at(const std::string& message, long long epoch) const {
    platform::process::RunOptions options;
    options.cwd = repo.root();
    const std::string date = "@" + std::to_string(epoch) + " +0000";
    options.env_set = {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}};
    const auto r = platform::process::run({"git", "commit", "-q", "--allow-empty", "-m", message}, options);
    EXPECT_TRUE(r.ok()) << r.err;
    return repo.head();
  }

  testing::TempHome home;
  testing::TempRepo repo;
};

TEST_F(ClaudeCommitRoadTest, ACommitUnderClaudeCodeCarriesItsSessionTelemetry) {
  const auto t = commit_session(root().string());
  store::write_session(home.path(), store::project_dir_name(root()), t);
  home.setenv("CLAUDECODE", "1");
  repo.write("hello.txt", "hello\n");
  const std::string sha = repo.commit("x");

  EXPECT_EQ(sync::record_commit(repo.root()), sha);
  const Json rec = record(sha);
  EXPECT_EQ(rec["agent"], "claude-code");
  EXPECT_EQ(rec["agent_provider"], "anthropic");
  EXPECT_EQ(rec["agent_session_id"], t.session_id());
  EXPECT_EQ(rec["agent_model"], "claude-opus-4-6");
  const Json& telemetry = rec["telemetry"];
  // The input total includes the cache traffic: 14 uncached + 130 read + 20 created = 164.
  EXPECT_EQ(telemetry["tokens"], Json::parse(R"({"input": 164, "output": 12, "cache_read": 130, "cache_creation": 20,
                                                 "input_uncached": 14})"));
  EXPECT_EQ(telemetry["api_call_count"], 2);
  EXPECT_EQ(telemetry["completeness"], "complete");
  EXPECT_EQ(telemetry["agent_runtime"], "claude-code");
}

// The built binary opens its JSON parser library on the first parse, with
// the C++ runtime that library brings along.
TEST_F(ClaudeCommitRoadTest, TheBuiltBinaryRecordsTheSessionTelemetry) {
  const auto t = commit_session(root().string());
  store::write_session(home.path(), store::project_dir_name(root()), t);
  repo.write("hello.txt", "hello\n");
  const std::string sha = repo.commit("x");

  testing::RunOptions options;
  options.cwd = repo.root();
  // The variable is handed to the child process through its options, not set in the test's own
  // environment.
  options.env = {{"CLAUDECODE", "1"}};
  const auto run = testing::run_vorbix({"sync", "--record-commit", "unattested"}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const Json rec = record(sha);
  EXPECT_EQ(rec["agent_session_id"], t.session_id());
  EXPECT_EQ(rec["telemetry"]["api_call_count"], 2);
  EXPECT_EQ(rec["telemetry"]["tokens"]["input"], 164);
}

TEST_F(ClaudeCommitRoadTest, CatchUpFindsTheSessionThatRanGitCommit) {
  // Capturing the base commit first leaves just one unrecorded commit for the walk, which is why a
  // single result is expected below.
  ASSERT_TRUE(sync::capture_commit(repo.root(), commit_at("base", kCommitTime - 3600)).written);
  const std::string sha = commit_at("y", kCommitTime);

  store::Transcript producer(store::new_session_id(), root().string());
  // The prompt lies 30 seconds before the commit at 03:04:05, so the session is active around the
  // commit time.
  producer.user("commit it").at("2025-01-02T03:03:35.000Z");
  producer.response({store::Block::tool_use("toolu_c", "Bash", {{"command", "git commit -m y"}})},
                    {.input_tokens = 3, .output_tokens = 2});
  store::write_session(home.path(), store::project_dir_name(root()), producer);
  // Another project's session only talks about the commit.
  store::Transcript talker(store::new_session_id(), "/home/u/other");
  // Quoting the first 12 characters of the sha makes this session mention the commit without
  // having run the command, so a plain text match would pick the wrong one.
  talker.user("What did " + sha.substr(0, 12) + " change?");
  store::write_session(home.path(), "-home-u-other", talker);

  const auto results = sync::catch_up_commits(repo.root());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].written);
  const Json rec = record(sha);
  EXPECT_EQ(rec["agent"], "claude-code");
  EXPECT_EQ(rec["agent_session_id"], producer.session_id());
  EXPECT_EQ(rec["source"], "catch_up");
}

}  // namespace
}  // namespace vorbix::agents::claude_code
