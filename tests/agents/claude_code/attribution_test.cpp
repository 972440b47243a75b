// Which sessions mention a batch of commits, and the `git commit` calls of
// the transcripts.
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

// A transcript past the cap is searched in its newest 50 MB only: a call
// among its last lines is found, one before them is never read.
TEST(ClaudeCommitCalls, PastTheCapOnlyTheNewestPartIsRead) {
  testing::TempHome home;
  ClaudeCodeAdapter adapter;
  const std::string call =
      R"({"cwd": "/w/repo", "timestamp": "2025-03-01T10:00:00.000Z", "message": {"content": [{"type": "tool_use",)"
      R"( "id": "toolu_1", "name": "Bash", "input": {"command": "git commit -m y"}}]}})";
  const std::string filler = R"({"type": "progress", "note": ")" + std::string(64 * 1024, 'x') + R"("})";
  const std::size_t past_cap = _MAX_SESSION_BYTES / filler.size() + 8;
  struct Case {
    const char* what;
    std::size_t before, after;  // filler lines around the call
    bool found;
  };
  for (const Case& c : {Case{"a small transcript", 0, 0, true},
                        Case{"past the cap, the call among the newest lines", past_cap, 4, true},
                        Case{"past the cap, the call before the newest part", 4, past_cap, false}}) {
    const std::string id = store::new_session_id();
    store::Transcript transcript(id, "/w/repo");
    for (std::size_t i = 0; i < c.before; ++i) transcript.raw(filler);
    transcript.raw(call);
    for (std::size_t i = 0; i < c.after; ++i) transcript.raw(filler);
    const auto file = store::write_session(home.path(), "-w-repo", transcript);
    EXPECT_EQ(adapter.commit_calls("/w/repo", 0).size(), c.found ? 1u : 0u) << c.what;
    stdfs::remove(file);
  }
}

// Which transcript lines are `git commit` calls, where they ran and what
// ends them: one transcript per case, read through commit_calls.
TEST(ClaudeCommitCalls, ABashCommitBeganByItsToolUseAndEndedByItsResult) {
  testing::TempHome home;
  ClaudeCodeAdapter adapter;
  const double t = *base::parse_iso_time(std::string_view("2025-03-01T10:00:00.000Z"));
  const std::string use_head = R"({"cwd": "/w/repo", "timestamp": "2025-03-01T10:00:00.000Z", "message": {"content": )";
  const std::string result =
      R"({"cwd": "/w/repo", "timestamp": "2025-03-01T10:00:03.000Z", "message": {"content": [{"type": "tool_result",)"
      R"( "tool_use_id": "toolu_1", "content": "[main 1234567] y"}]}})";
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    struct Want {
      double start;
      std::optional<double> end;
      std::string directory = "/w/repo";
      bool made_no_commit = false;
    };
    std::vector<Want> calls;
  };
  const std::string failed =
      R"({"cwd": "/w/repo", "timestamp": "2025-03-01T10:00:03.000Z", "message": {"content": [{"type": "tool_result",)"
      R"( "tool_use_id": "toolu_1", "is_error": true, "content": "Exit code 1"}]}})";
  const std::string refused =
      R"({"cwd": "/w/repo", "timestamp": "2025-03-01T10:00:03.000Z", "message": {"content": [{"type": "tool_result",)"
      R"( "tool_use_id": "toolu_1", "content": "vorbix: attestation required before this commit.\nhash: 1"}]}})";
  const std::vector<Case> cases = {
      {"a Bash commit and its result",
       {use_head + R"([{"type": "text", "text": "x"}, {"type": "tool_use", "id": "toolu_1", "name": "Bash", "input": {"command": "git commit --amend -m y"}}]}})",
        result},
       {{t, t + 3}}},
      {"still running: no result yet, committing where it cds to",
       {use_head + R"([{"type": "tool_use", "id": "toolu_1", "name": "X", "input": {"command": "cd a && git commit -m y"}}]}})"},
       {{t, std::nullopt, "/w/repo/a"}}},
      {"a failed commit made none",
       {use_head + R"([{"type": "tool_use", "id": "toolu_1", "input": {"command": "git commit -m y"}}]}})", failed},
       {{t, t + 3, "/w/repo", true}}},
      {"a commit the gate refused made none",
       {use_head + R"([{"type": "tool_use", "id": "toolu_1", "input": {"command": "git commit -m y; true"}}]}})", refused},
       {{t, t + 3, "/w/repo", true}}},
      {"a result for another call ends nothing",
       {use_head + R"([{"type": "tool_use", "id": "toolu_2", "input": {"command": "git commit -m y"}}]}})", result},
       {{t, std::nullopt}}},
      {"a commit spelled with an escape",
       {use_head + R"([{"type": "tool_use", "id": "toolu_1", "input": {"command": "git\u0020commit -m y"}}]}})"},
       {{t, std::nullopt}}},
      {"the word commit itself spelled with an escape",
       {use_head + R"([{"type": "tool_use", "id": "toolu_1", "input": {"command": "git \u0063ommit -m y"}}]}})"},
       {{t, std::nullopt}}},
      {"options between git and commit",
       {use_head + R"([{"type": "tool_use", "input": {"command": "git -C a commit -m y"}}]}})"},
       {{t, std::nullopt, "/w/repo/a"}}},
      {"a command that only mentions a commit",
       {use_head + R"([{"type": "tool_use", "input": {"command": "echo 'git commit' && git log --grep commit"}}]}})"}, {}},
      {"no command", {use_head + R"([{"type": "tool_use", "input": {}}]}})"}, {}},
      {"no timestamp", {R"({"message": {"content": [{"type": "tool_use", "input": {"command": "git commit"}}]}})"}, {}},
      {"tool_use only in text", {use_head + R"("\"tool_use\" git commit"}})"}, {}},
      {"broken JSON", {R"({"type": "tool_use", "input": {"command": "git commit")"}, {}},
  };
  for (const auto& c : cases) {
    const std::string id = store::new_session_id();
    store::Transcript transcript(id, "/w/repo");
    for (const auto& line : c.lines) transcript.raw(line);
    const auto file = store::write_session(home.path(), "-w-repo", transcript);
    std::vector<base::CommitCall> want;
    for (const auto& w : c.calls) want.push_back({id, w.directory, w.start, w.end, w.made_no_commit});
    EXPECT_EQ(adapter.commit_calls("/w/repo", t - 10), want) << c.what;
    EXPECT_TRUE(adapter.commit_calls("/w/repo", t + 1).empty()) << c.what << ": began before since";
    stdfs::remove(file);
  }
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

TEST_F(ClaudeAttributionTest, MentionsListNewestFirst) {
  const auto older = mentioning(sha);
  const auto newer = mentioning(sha);
  session("-a", older, kCommitTime + 10);
  session("-b", newer, kCommitTime + 20);
  EXPECT_EQ(adapter.sessions_mentioning("/unused", {sha}),
            (base::ShaSessions{{sha, {newer.session_id(), older.session_id()}}}));
}

TEST_F(ClaudeAttributionTest, SkipsTranscriptsOlderThanSinceAndAnEmptyBatch) {
  session("-a", mentioning(sha), kCommitTime - 100);
  EXPECT_TRUE(adapter.sessions_mentioning("/unused", {sha}, kCommitTime).empty());
  EXPECT_EQ(adapter.sessions_mentioning("/unused", {sha}, kCommitTime - 100).size(), 1u);
  EXPECT_TRUE(adapter.sessions_mentioning("/unused", {}).empty());
}

}  // namespace
}  // namespace vorbix::agents::claude_code
