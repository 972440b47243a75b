// The local view of a session: the latest turn's context window, written
// files and steps; and why there are no facts when there are none.
#include <gtest/gtest.h>

#include "agents/claude_code/session_fixture.hpp"
#include "vorbix/agents/session_facts.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::agents::claude_code {
namespace {

// Puts session transcripts on disk and checks what the adapter reports about them. A test writes a
// session through the fixture, asks for it by root alone or by root and session id, and compares
// the answer with literal values. The result form of the call carries facts or a reason string,
// and the plain form just the facts. The environment and the transcript must be in place before
// the adapter is asked.
class ClaudeFactsTest : public ClaudeSessionTest {};

TEST_F(ClaudeFactsTest, TheCommitSessionGivesItsWindowWritesAndSteps) {
  const auto t = commit_session(root.string());
  write(t);
  // No session id is passed, so the adapter has to find the session from the root; the id check
  // below proves it found the one just written.
  const auto result = adapter.get_session_facts_result(root);
  ASSERT_TRUE(result.facts) << result.reason.value_or("");
  const auto& facts = *result.facts;
  EXPECT_EQ(facts.session_id, t.session_id());
  // Comparing dumped text pins key order and spacing as well as values. Used is the sum of the
  // segments, 100 + 4 = 104, for the latest turn alone, which is why it is below the session's
  // total input of 164.
  EXPECT_EQ(platform::json::dumps(facts.context_window),
            R"j({"used": 104, "window": 1000000, "segments": [)j"
            R"j({"kind": "stable", "label": "Cached context (system, tools, conversation)", "tokens": 100}, )j"
            R"j({"kind": "conversation", "label": "New input this turn", "tokens": 4}]})j");
  EXPECT_EQ(Json(facts.written_files), Json::parse(R"j([{"path": ")j" + root.string() +
                                                   R"j(/hello.txt", "change": "modified"}])j"));
  // The steps are searched for two texts, not compared whole, so further steps do not fail the
  // test.
  std::vector<std::string> steps;
  for (const auto& step : facts.steps) steps.push_back(step["text"]);
  EXPECT_NE(std::find(steps.begin(), steps.end(), "Edited 1 file"), steps.end()) << Json(facts.steps).dump();
  EXPECT_NE(std::find(steps.begin(), steps.end(), "Committed (1×)"), steps.end()) << Json(facts.steps).dump();
  // Input is the sum of the three kinds of input tokens: 130 read from cache + 20 written to it +
  // 14 uncached = 164.
  EXPECT_EQ(platform::json::dumps(*facts.tokens),
            R"j({"input": 164, "output": 12, "cache_read": 130, "cache_creation": 20, "input_uncached": 14})j");
  EXPECT_EQ(facts.first_stable_tokens, 20);
  EXPECT_TRUE(facts.trace_supported && facts.writes_in_trace);
}

// Under CLAUDE_CONFIG_DIR the session, its facts, its telemetry and the
// makeup's user instruction file all come from that directory.
TEST_F(ClaudeFactsTest, AConfigurationDirectoryHoldsTheSessionAndItsInstructions) {
  testing::TempDir profile{"claude-profile"};
  home.setenv("CLAUDE_CONFIG_DIR", profile.path().string());
  const auto t = commit_session(root.string());
  store::write_config_session(profile.path(), key(), t);
  // The lengths tell which file was read: 40 characters count as 10 tokens, four to a token, so
  // the 400 characters in the home directory would give a figure ten times as large.
  platform::fs::write_atomic(profile.path() / "CLAUDE.md", std::string(40, 'p'));
  platform::fs::write_atomic(home.path() / ".claude" / "CLAUDE.md", std::string(400, 'h'));

  const auto facts = adapter.get_session_facts(root, t.session_id());
  ASSERT_TRUE(facts);
  EXPECT_EQ(platform::json::dumps(*facts->tokens),
            R"j({"input": 164, "output": 12, "cache_read": 130, "cache_creation": 20, "input_uncached": 14})j");
  ASSERT_TRUE(facts->context_makeup);
  const Json& first = (*facts->context_makeup)["rows"][0];
  EXPECT_EQ(first["kind"], "instructions");
  EXPECT_EQ(first["tokens"], 10) << "the profile's CLAUDE.md, not ~/.claude's";
  const auto telemetry = adapter.get_telemetry_for_session(root);
  ASSERT_TRUE(telemetry);
  // Facts and telemetry come from separate calls and must agree on the session's totals.
  EXPECT_EQ(telemetry->tokens, facts->tokens);
  EXPECT_EQ(adapter.get_session_id(root), t.session_id());
}

// Null and zero are different answers here: without any usage all three fields are null, while a
// last usage of zero gives used 0 and an empty segment list. In the synthetic row the window still
// comes from the earlier line, as the last line's model names no real one.
TEST_F(ClaudeFactsTest, WindowEdgesOfTheLatestUsage) {
  struct Case {
    const char* what;
    std::string lines;
    Json window;
  };
  const std::string real =
      R"({"type": "assistant", "message": {"model": "claude-opus-4-6", "usage": {"input_tokens": 5, "cache_read_input_tokens": 900}}})";
  const std::vector<Case> cases = {
      {"a cache-write segment of zero is left out", real,
       Json::parse(R"j({"used": 905, "window": 1000000, "segments": [)j"
                   R"j({"kind": "stable", "label": "Cached context (system, tools, conversation)", "tokens": 900}, )j"
                   R"j({"kind": "conversation", "label": "New input this turn", "tokens": 5}]})j")},
      {"a synthetic all-zero last line keeps the real model's window",
       real + "\n" + R"j({"type": "assistant", "message": {"model": "<synthetic>", "usage": {"input_tokens": 0}}})j",
       Json::parse(R"j({"used": 0, "window": 1000000, "segments": []})j")},
      {"no usage at all", R"j({"type": "user", "message": {"content": "hi"}})j",
       Json::parse(R"j({"used": null, "window": null, "segments": null})j")},
      {"an empty transcript", "", Json::parse(R"j({"used": null, "window": null, "segments": null})j")},
  };
  for (const auto& c : cases) {
    // A new id for each row keeps its transcript apart from those of the rows before it.
    const std::string id = store::new_session_id();
    write_raw(c.lines, id);
    const auto facts = adapter.get_session_facts(root, id);
    ASSERT_TRUE(facts) << c.what;
    EXPECT_EQ(facts->context_window, c.window) << c.what;
  }
}

// The first check must run before anything is written, because the store does not exist yet. Once
// a transcript has been written, an unknown id gives session-missing instead.
TEST_F(ClaudeFactsTest, ReasonsWhenThereAreNoFacts) {
  EXPECT_EQ(adapter.get_session_facts_result(root).reason, "store-missing");

  const std::string broken = store::new_session_id();
  write_raw("not json\n{\"cut", broken);
  auto result = adapter.get_session_facts_result(root, broken);
  EXPECT_FALSE(result.facts);
  EXPECT_EQ(result.reason, "parse-error");

  // One valid line among invalid ones is enough.
  const std::string mixed = store::new_session_id();
  write_raw("not json\n{\"type\": \"summary\"}\n[1]", mixed);
  EXPECT_TRUE(adapter.get_session_facts(root, mixed));

  const std::string missing = store::new_session_id();
  EXPECT_EQ(adapter.get_session_facts_result(root, missing).reason, "session-missing");
}

}  // namespace
}  // namespace vorbix::agents::claude_code
