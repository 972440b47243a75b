// Commits made with OpenCode and with Aider, recorded through the production
// registry. What lies in the current directory says only that an agent is
// set up here; a commit is OpenCode's when its store shows the `git commit`
// call, and Aider, which keeps no store, is never guessed.
#include <gtest/gtest.h>

#include <fstream>

#include "support/opencode_store.hpp"
#include "support/record_road.hpp"
#include "support/in_directory.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/aider.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/services/sync_service.hpp"

namespace vorbix::agents {
namespace {

namespace stdfs = std::filesystem;
namespace store = testing::opencode_store;
namespace sync = services::sync_service;

using testing::InDirectory;

class AgentRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry::set_adapters_for_tests(std::nullopt);
    testing::prepare_for_records(repo.root());
  }
  std::string commit(const std::string& name) const {
    repo.write(name, name + "\n");
    return repo.commit(name);
  }
  stdfs::path root() const { return platform::fs::resolve(repo.root()); }

  testing::TempHome home;
  testing::TempRepo repo;
};

TEST_F(AgentRoadTest, OpenCodeCommitsCarryTheLegacyStoresTokens) {
  const store::CurrentStore current(home.path());
  for (const auto& [id, updated] : std::vector<std::pair<std::string, int>>{{"ses_c", 3}, {"ses_b", 5}}) {
    current.add({.id = id, .directory = root().string(), .time_updated = updated});
  }
  stdfs::create_directories(repo.root() / ".opencode");
  InDirectory in(repo.root());
  // Set up here, with sessions of this repository, but none ran this commit.
  const std::string first = commit("first.txt");
  ASSERT_EQ(sync::record_commit(repo.root()), first);
  EXPECT_EQ(testing::archived_record(repo.root(), first)["agent"], "unknown");

  const auto called_ms = static_cast<std::int64_t>((platform::time::now_seconds() - 5) * 1000);
  current.add({.id = "ses_a", .directory = root().string(), .time_updated = called_ms});
  // The call is still running when its commit lands.
  current.add_tool("ses_a", "bash", {{"command", "git commit -m a"}}, "running", called_ms);
  {
    const store::LegacyStore legacy(repo.root());
    legacy.add_message("ses_a", 4, 20, 30000, 100);
    legacy.add_message("ses_a", 2, 10, 19775, 20);
    const std::string sha = commit("a.txt");
    ASSERT_EQ(sync::record_commit(repo.root()), sha);
    const Json rec = testing::archived_record(repo.root(), sha);
    EXPECT_EQ(rec["agent"], "opencode");
    EXPECT_EQ(rec["agent_provider"], "opencode");
    EXPECT_EQ(rec["agent_session_id"], "ses_a");
    EXPECT_EQ(rec["telemetry"]["tokens"], Json::parse(R"({"input": 49901, "output": 30, "cache_read": 49775,
        "cache_creation": 120, "input_uncached": 6})"));
    EXPECT_EQ(rec["telemetry"]["api_call_count"], 2);
    EXPECT_EQ(rec["telemetry"]["completeness"], "complete");
  }
  stdfs::remove_all(repo.root() / ".opencode");
  stdfs::create_directories(repo.root() / ".opencode");
  // The session's next call, begun a second after its first commit (git's
  // clock is set, as whole seconds cannot order two calls in one).
  const long long next = std::stoll(repo.git({"log", "-1", "--format=%ct"})) + 2;
  current.add_tool("ses_a", "bash", {{"command", "git commit -m b"}}, "running", (next - 1) * 1000);
  repo.write("b.txt", "b.txt\n");
  repo.git({"add", "b.txt"});
  platform::process::RunOptions at_next;
  at_next.cwd = repo.root();
  at_next.timeout = 30;
  const std::string date = "@" + std::to_string(next) + " +0000";
  at_next.env_set = {{"GIT_COMMITTER_DATE", date}, {"GIT_AUTHOR_DATE", date}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  ASSERT_EQ(platform::process::run({"git", "commit", "-q", "-m", "b.txt"}, at_next).exit_code, 0);
  const std::string sha = repo.head();
  ASSERT_EQ(sync::record_commit(repo.root()), sha);
  const Json rec = testing::archived_record(repo.root(), sha);
  EXPECT_EQ(rec["agent"], "opencode");
  EXPECT_EQ(rec["agent_session_id"], "ses_a");
  EXPECT_FALSE(rec.contains("telemetry"));
}

// AIDER_MODEL may sit in a shell profile and a history file outlives its
// session: neither says who made this commit.
TEST_F(AgentRoadTest, AidersVariableAndHistoryNameNoCommit) {
  home.setenv("AIDER_MODEL", "gpt-4o");
  std::ofstream(repo.root() / ".aider.chat.history.md") << "# aider chat started\n";
  InDirectory in(repo.root());
  const std::string sha = commit("a.txt");
  ASSERT_EQ(sync::record_commit(repo.root()), sha);
  const Json rec = testing::archived_record(repo.root(), sha);
  EXPECT_EQ(rec["agent"], "unknown");
  EXPECT_FALSE(rec.contains("agent_provider"));
  EXPECT_FALSE(rec.contains("agent_session_id"));
  EXPECT_FALSE(rec.contains("telemetry"));
}

TEST(Aider, DetectsItsVariablesAndTheNearestHistoryFile) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    const char* history = nullptr;  // relative to the top of the tree
    bool history_is_dir = false;
    bool detected;
  };
  const std::vector<Case> cases = {
      {.what = "an empty AIDER_MODEL", .env = {{"AIDER_MODEL", ""}}, .detected = false},
      {.what = "AIDER_MODEL", .env = {{"AIDER_MODEL", "gpt-4o"}}, .detected = true},
      {.what = "AIDER_ANALYTICS_LOG", .env = {{"AIDER_ANALYTICS_LOG", "/tmp/a.log"}}, .detected = true},
      {.what = "history in the grandparent", .history = ".aider.chat.history.md", .detected = true},
      {.what = "a directory of that name", .history = ".aider.chat.history.md", .history_is_dir = true,
       .detected = false},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    for (const auto& [name, value] : c.env) home.setenv(name, value);
    testing::TempDir tree;
    const stdfs::path top = platform::fs::resolve(tree.path());
    const stdfs::path here = top / "a" / "b";
    stdfs::create_directories(here);
    if (c.history && c.history_is_dir) stdfs::create_directories(top / c.history);
    if (c.history && !c.history_is_dir) std::ofstream(top / c.history) << "# aider chat started\n";
    InDirectory in(here);
    const aider::AiderAdapter adapter;
    EXPECT_EQ(adapter.detect(), c.detected) << c.what;
    if (c.history && !c.history_is_dir) { EXPECT_EQ(aider::AiderAdapter::_find_history(), top / c.history); }
    EXPECT_EQ(adapter.get_session_id(top), std::nullopt);
  }
}

}  // namespace
}  // namespace vorbix::agents
