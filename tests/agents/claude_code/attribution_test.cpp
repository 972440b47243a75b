// Which sessions produced or mention a batch of commits.
#include <gtest/gtest.h>

#include <fstream>

#include "support/claude_store.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/claude_code.hpp"
#include "vorbix/agents/base.hpp"

namespace vorbix::agents::claude_code {
namespace {

namespace store = testing::claude_store;
namespace stdfs = std::filesystem;

TEST(ClaudeCommitCallTime, IsTheTimestampOfTheFirstGitCommitToolCall) {
  const double t = *base::parse_iso_time(std::string_view("2025-03-01T10:00:00.000Z"));
  struct Case {
    const char* what;
    std::string line;
    std::optional<double> time;
  };
  const std::vector<Case> cases = {
      {"a Bash commit",
       R"({"timestamp": "2025-03-01T10:00:00.000Z", "message": {"content": [{"type": "text", "text": "x"},)"
       R"( {"type": "tool_use", "name": "Bash", "input": {"command": "git commit --amend -m y"}}]}})",
       t},
      {"any tool name counts",
       R"({"timestamp": "2025-03-01T10:00:00.000Z", "message": {"content": [{"type": "tool_use", "name": "X",)"
       R"( "input": {"command": "cd a && git commit -m y"}}]}})",
       t},
      {"a commit spelled with an escape",
       R"({"timestamp": "2025-03-01T10:00:00.000Z", "message": {"content": [{"type": "tool_use", "name": "Bash",)"
       R"( "input": {"command": "git\u0020commit -m y"}}]}})",
       t},
      {"options between git and commit",
       R"({"timestamp": "2025-03-01T10:00:00.000Z", "message": {"content": [{"type": "tool_use",)"
       R"( "input": {"command": "git -C a commit -m y"}}]}})",
       std::nullopt},
      {"no command", R"({"timestamp": "2025-03-01T10:00:00Z", "message": {"content": [{"type": "tool_use", "input": {}}]}})",
       std::nullopt},
      {"no timestamp", R"({"message": {"content": [{"type": "tool_use", "input": {"command": "git commit"}}]}})",
       std::nullopt},
      {"tool_use only in text",
       R"({"timestamp": "2025-03-01T10:00:00Z", "message": {"content": "\"tool_use\" git commit"}})", std::nullopt},
      {"no tool_use at all", R"({"timestamp": "2025-03-01T10:00:00Z", "git commit": 1})", std::nullopt},
      {"broken JSON", R"({"type": "tool_use", "input": {"command": "git commit")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_commit_call_time(c.line), c.time) << c.what;
}

TEST(ClaudeOlderThan, ComparesTheModificationTimeStrictly) {
  testing::TempDir dir;
  const auto file = dir.path() / "t.jsonl";
  std::ofstream(file) << "{}\n";
  store::set_mtime(file, 1000.0);
  EXPECT_FALSE(_older_than(file, std::nullopt));
  EXPECT_FALSE(_older_than(file, 1000.0));
  EXPECT_TRUE(_older_than(file, 1000.5));
  EXPECT_TRUE(_older_than(dir.path() / "gone.jsonl", 1.0));
  EXPECT_FALSE(_older_than(dir.path() / "gone.jsonl", std::nullopt));
}

class ClaudeAttributionTest : public ::testing::Test {
 protected:
  static constexpr double kCommitTime = 1.74e9;

  stdfs::path session(const std::string& dir, const store::Transcript& t, double mtime) const {
    const auto file = store::write_session(home.path(), dir, t);
    store::set_mtime(file, mtime);
    return file;
  }
  static store::Transcript mentioning(const std::string& sha) {
    store::Transcript t(store::new_session_id(), "/w");
    t.user("please look at " + sha.substr(0, 9));
    return t;
  }

  testing::TempHome home;
  ClaudeCodeAdapter adapter;
  const std::string sha = "4f2a9c1d8e7b6a5f4e3d2c1b0a9f8e7d6c5b4a39";
};

TEST_F(ClaudeAttributionTest, MentionsListNewestFirstAndAProducerWins) {
  const auto older = mentioning(sha);
  const auto newer = mentioning(sha);
  session("-a", older, kCommitTime + 10);
  session("-b", newer, kCommitTime + 20);
  const std::map<std::string, double> times = {{sha, kCommitTime}};
  EXPECT_EQ(adapter.sessions_mentioning("/unused", {sha}, std::nullopt, times),
            (base::ShaSessions{{sha, {newer.session_id(), older.session_id()}}}));

  store::Transcript producer(store::new_session_id(), "/w");
  producer.at("2025-03-01T10:00:00.000Z")
      .response({store::Block::tool_use("toolu_1", "Bash", {{"command", "git commit -m y"}})}, {.output_tokens = 1});
  session("-c", producer, kCommitTime + 5);
  const double call = *base::parse_iso_time(std::string_view("2025-03-01T10:00:00.000Z"));
  EXPECT_EQ(adapter.sessions_mentioning("/unused", {sha}, std::nullopt, std::map<std::string, double>{{sha, call + 30}}),
            (base::ShaSessions{{sha, {producer.session_id()}}}));
}

TEST_F(ClaudeAttributionTest, SkipsTranscriptsOlderThanSinceAndAnEmptyBatch) {
  session("-a", mentioning(sha), kCommitTime - 100);
  EXPECT_TRUE(adapter.sessions_mentioning("/unused", {sha}, kCommitTime).empty());
  EXPECT_EQ(adapter.sessions_mentioning("/unused", {sha}, kCommitTime - 100).size(), 1u);
  EXPECT_TRUE(adapter.sessions_mentioning("/unused", {}).empty());
}

}  // namespace
}  // namespace vorbix::agents::claude_code
