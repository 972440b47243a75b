// The uploaded view of a session: one usage per API response, the model, the
// histogram merged over the subagents, and their own token sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "agents/claude_code/session_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/proc_io.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::agents::claude_code {
namespace {

using store::Block;
using testing::bytes_read_so_far;

// An assistant line of response `message_id`, with `tokens` of each kind and
// optionally one Skill call.
std::string response_line(const std::string& message_id, const std::string& request_id, int tokens,
                          const std::string& tool = "") {
  Json line{{"type", "assistant"},
            {"requestId", request_id},
            {"message",
             {{"id", message_id},
              {"model", "claude-opus-4-6"},
              {"usage",
               {{"input_tokens", tokens},
                {"cache_creation_input_tokens", tokens},
                {"cache_read_input_tokens", tokens},
                {"output_tokens", tokens}}},
              {"content", Json::array()}}}};
  if (!tool.empty()) {
    line["message"]["content"].push_back(
        Json{{"type", "tool_use"}, {"id", "t-" + message_id}, {"name", "Skill"}, {"input", {{"skill", tool}}}});
  }
  return line.dump();
}

class ClaudeTelemetryTest : public ClaudeSessionTest {
 protected:
  stdfs::path subagent(const std::string& session_id, const std::string& name, const std::string& bytes) const {
    const auto file = store::project_dir(home.path(), key()) / session_id / "subagents" / name;
    stdfs::create_directories(file.parent_path());
    std::ofstream(file) << bytes;
    return file;
  }
};

TEST_F(ClaudeTelemetryTest, CountsEachApiResponseOnce) {
  const auto t = commit_session(root.string());
  write(t);
  const auto telemetry = adapter.get_telemetry_for_session(root);
  ASSERT_TRUE(telemetry);
  const Json dict = telemetry->to_dict();
  // The per-line rule would give input 284, output 18 and four calls.
  EXPECT_EQ(platform::json::dumps(dict["tokens"]),
            R"({"input": 164, "output": 12, "cache_read": 130, "cache_creation": 20, "input_uncached": 14})");
  EXPECT_EQ(dict["api_call_count"], 2);
  EXPECT_EQ(dict["completeness"], "complete");
  EXPECT_EQ(dict["model"], "claude-opus-4-6");
  EXPECT_EQ(dict["tool_breakdown"], (Json{{"Edit", 1}, {"sh:git", 1}}));
  EXPECT_EQ(dict["skill_calls"], Json::object());
  EXPECT_EQ(dict["skills_used"], Json::array());
  EXPECT_FALSE(dict.contains("subagent_tokens"));
  // Paths and commands stay local.
  EXPECT_EQ(dict.dump().find("hello.txt"), std::string::npos);
  EXPECT_EQ(dict.dump().find("commit -m"), std::string::npos);
}

// A record asks for the calls and for the telemetry of the session whose
// call made its commit, in either order: the transcript is read once for
// both, and each answer is the one a read of its own gives.
TEST_F(ClaudeTelemetryTest, TheCallScanAndTheTelemetryReadTheTranscriptOnce) {
  auto t = commit_session(root.string());
  for (int i = 0; i < 40000; ++i) t.user("a prompt of the session, number " + std::to_string(i));
  const auto file = write(t);
  const auto own_telemetry = adapter.get_telemetry_for_session(root, t.session_id());
  const auto own_calls = adapter.commit_calls(root, 0);
  ASSERT_TRUE(own_telemetry);
  ASSERT_EQ(own_calls.size(), 1u);
  for (const bool calls_first : {true, false}) {
    if (calls_first) {
      adapter.commit_calls(root, 0);
    } else {
      adapter.get_telemetry_for_session(root, t.session_id());
    }
    const auto before = bytes_read_so_far();
    const auto telemetry = calls_first ? adapter.get_telemetry_for_session(root, t.session_id()) : own_telemetry;
    const auto calls = calls_first ? own_calls : adapter.commit_calls(root, 0);
    const auto after = bytes_read_so_far();
    if (before && after) {
      EXPECT_LT(*after - *before, stdfs::file_size(file) / 4) << calls_first << ": the transcript was read again";
    }
    ASSERT_TRUE(telemetry);
    EXPECT_EQ(telemetry->to_dict(), own_telemetry->to_dict());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].start, own_calls[0].start);
    EXPECT_EQ(calls[0].end, own_calls[0].end);
  }
}

// A subagent transcript past the cap is not read: the session's figures
// are then not complete.
TEST_F(ClaudeTelemetryTest, ASubagentPastTheCapMarksTheFiguresPartial) {
  const std::string id = store::new_session_id();
  write_raw(response_line("msg_m1", "r1", 1), id);
  subagent(id, "agent-a.jsonl", response_line("msg_a1", "ra1", 10));
  EXPECT_EQ(adapter.get_telemetry_for_session(root, id)->completeness, "complete");
  const auto large = subagent(id, "agent-b.jsonl", response_line("msg_b1", "rb1", 10));
  stdfs::resize_file(large, _MAX_SESSION_BYTES + 1);  // sparse: never written
  const auto telemetry = adapter.get_telemetry_for_session(root, id);
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(telemetry->completeness, "partial");
  EXPECT_EQ((*telemetry->subagent_tokens)["output"], 10) << "the other subagent still counts";
}

TEST_F(ClaudeTelemetryTest, NoTelemetryWithoutAnApiCallInTheMainTranscript) {
  const std::string id = store::new_session_id();
  store::Transcript users_only(id, root.string());
  users_only.user("hello").raw(R"({"type": "assistant", "message": {"model": "m", "content": []}})");
  write(users_only);
  subagent(id, "agent-a.jsonl", response_line("msg_s", "r", 1) + "\n");
  EXPECT_FALSE(adapter.get_telemetry_for_session(root));
  EXPECT_FALSE(adapter.get_telemetry_for_session(root, std::string("not-a-uuid")));
}

TEST_F(ClaudeTelemetryTest, SubagentsAddTheirOwnSumsAndMergeIntoTheHistogram) {
  const std::string id = store::new_session_id();
  write_raw(response_line("msg_m1", "r1", 1, "vorbix-main") + "\n" + response_line("msg_m2", "r2", 1), id);
  // Two and three calls; the second file also replays the main session's
  // first message under another request id, and a message of the first file
  // (listing order decides which copy counts, so both carry the same usage).
  subagent(id, "agent-a.jsonl", response_line("msg_a1", "ra1", 10) + "\n" + response_line("msg_a2", "ra2", 10, "vorbix-sub"));
  subagent(id, "agent-b.jsonl",
           response_line("msg_b1", "rb1", 100) + "\n" + response_line("msg_b2", "rb2", 100) + "\n" +
               response_line("msg_b3", "rb3", 100, "plain") + "\n" + response_line("msg_m1", "side", 1000) + "\n" +
               response_line("msg_a1", "side", 10));
  // Neither a link nor a directory nor another name counts.
  const auto outside = work.path() / "agent-z.jsonl";
  std::ofstream(outside) << response_line("msg_z", "rz", 5000);
  stdfs::create_symlink(outside, store::project_dir(home.path(), key()) / id / "subagents" / "agent-x.jsonl");
  stdfs::create_directories(store::project_dir(home.path(), key()) / id / "subagents" / "agent-y.jsonl");
  subagent(id, "notes.jsonl", response_line("msg_n", "rn", 5000));

  const auto telemetry = adapter.get_telemetry_for_session(root, id);
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(telemetry->api_call_count, 2);
  EXPECT_EQ(platform::json::dumps(*telemetry->subagent_tokens),
            R"({"input": 960, "output": 320, "cache_read": 320, "cache_creation": 320, "input_uncached": 320})");
  EXPECT_EQ((*telemetry->tool_breakdown)["Skill"], 3);
  EXPECT_EQ(*telemetry->vorbix_tool_usage, (Json{{"skills", {"vorbix-main", "vorbix-sub"}}}));
  std::vector<std::string> called;
  for (const auto& [skill, count] : telemetry->skill_calls->items()) called.push_back(skill);
  EXPECT_EQ(*telemetry->skills_used, Json(called));
  std::sort(called.begin(), called.end());
  EXPECT_EQ(called, (std::vector<std::string>{"plain", "vorbix-main", "vorbix-sub"}));
}

TEST_F(ClaudeTelemetryTest, SubagentsWithoutCallsOrBehindALinkAddNoTokens) {
  const std::string id = store::new_session_id();
  write_raw(response_line("msg_m1", "r1", 1), id);
  const std::string no_usage =
      R"({"type": "assistant", "message": {"content": [{"type": "tool_use", "id": "t", "name": "Grep", "input": {}}]}})";
  subagent(id, "agent-a.jsonl", no_usage);
  auto telemetry = adapter.get_telemetry_for_session(root, id);
  ASSERT_TRUE(telemetry);
  EXPECT_FALSE(telemetry->subagent_tokens);
  EXPECT_EQ(*telemetry->tool_breakdown, (Json{{"Grep", 1}}));

  // A subagents directory that is a link is not looked into.
  const std::string linked = store::new_session_id();
  write_raw(response_line("msg_l1", "r1", 1), linked);
  const auto real = work.path() / "real-subagents";
  stdfs::create_directories(real);
  std::ofstream(real / "agent-a.jsonl") << response_line("msg_la", "ra", 10);
  stdfs::create_directories(store::project_dir(home.path(), key()) / linked);
  stdfs::create_directory_symlink(real, store::project_dir(home.path(), key()) / linked / "subagents");
  telemetry = adapter.get_telemetry_for_session(root, linked);
  ASSERT_TRUE(telemetry);
  EXPECT_FALSE(telemetry->subagent_tokens);
}

TEST_F(ClaudeTelemetryTest, AnExplicitIdElsewhereOnTheMachineIsTrusted) {
  const std::string id = store::new_session_id();
  write(commit_session("/home/u/other", id), "-home-u-other");
  const auto telemetry = adapter.get_telemetry_for_session(root, id);
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(telemetry->api_call_count, 2);
}

}  // namespace
}  // namespace vorbix::agents::claude_code
