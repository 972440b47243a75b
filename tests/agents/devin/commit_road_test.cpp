// Devin sessions on the commit road, through the production registry: the
// record of a real commit carries the session's telemetry, and the catch-up
// credits the session that ran `git commit` just before a commit.
#include <gtest/gtest.h>
#include "agents/devin/devin_fixture.hpp"
#include "services/sync_service/records_fixture.hpp"

namespace vorbix::testing {
namespace {

class DevinCommitRoadTest : public SyncRecordsTest {
 protected:
  void SetUp() override {
    SyncRecordsTest::SetUp();
    agents::registry::set_adapters_for_tests(std::nullopt);
    const stdfs::path dir = home_.path() / "devin #1?x";
    stdfs::create_directories(dir);
    home_.setenv("CHISEL_SESSION_DB", (dir / "sessions.db").string());
    store_ = std::make_unique<ds::Store>(dir / "sessions.db");
    link_ = home_.path() / "repo-link";
    stdfs::create_directory_symlink(root(), link_);
  }

  std::unique_ptr<ds::Store> store_;
  stdfs::path link_;
};

TEST_F(DevinCommitRoadTest, TheCommitRecordCarriesTheSessionsTelemetry) {
  write_working_session(*store_, "devin-session-1", root().string(), 1.75e9);
  const std::string sha = commit_file("a.txt", "a\n", "fix: the failing test");
  ASSERT_EQ(sync::record_commit(link_), sha);

  const Json rec = record(sha);
  EXPECT_EQ(rec["agent"], "devin");
  EXPECT_EQ(rec["agent_provider"], "cognition");
  EXPECT_EQ(rec["agent_session_id"], "devin-session-1");
  EXPECT_EQ(rec["agent_model"], "claude-sonnet-4-6");
  const Json& t = rec["telemetry"];
  EXPECT_EQ(t["tokens"], (Json{{"input", 56350},
                               {"output", 90},
                               {"cache_read", 53000},
                               {"cache_creation", 2050},
                               {"input_uncached", 1300}}));
  EXPECT_EQ(t["api_call_count"], 3);
  EXPECT_EQ(t["tool_breakdown"], (Json{{"sh:pytest", 1}, {"write", 1}, {"edit", 1}, {"sh:git", 1}})) << t.dump();
  EXPECT_TRUE(t["skill_calls"].is_object());
  EXPECT_TRUE(t["memory_reads"].is_object());
  EXPECT_EQ(t["agent_runtime"], "devin");
}

TEST_F(DevinCommitRoadTest, TheCatchUpCreditsTheSessionThatRanGitCommitJustBefore) {
  constexpr long long T = 1735787045;
  ASSERT_TRUE(sync::capture_commit(root(), commit_at("base", T - 1000)).written);
  const std::string sha = commit_at("made in a Devin session", T);
  // The session ran its commit 30 s before the commit's time; another one
  // of the repository's sessions only worked earlier.
  write_working_session(*store_, "earlier", root().string(), T - 2000);
  store_->add_session("producer", root().string(), "claude-sonnet-4-6", T);
  store_->add_row("producer",
                  ds::assistant_message("p1", "r1", ds::Metrics{1, 1, 1, 1},
                                        {ds::tool_call("pc", "exec", {{"command", "git commit -m x"}})}),
                  T - 30);

  const auto results = sync::catch_up_commits(root());
  ASSERT_EQ(results.size(), 1u);
  const Json rec = record(sha);
  EXPECT_EQ(rec["agent"], "devin");
  EXPECT_EQ(rec["agent_session_id"], "producer");
  EXPECT_EQ(rec["telemetry"]["source"], "catch_up");
}

}  // namespace
}  // namespace vorbix::testing
