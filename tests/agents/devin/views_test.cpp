// The two views of a walk: the uploaded telemetry and the local session
// facts, and why there are no facts when there are none.
#include <gtest/gtest.h>
#include <fstream>

#include "agents/devin/devin_fixture.hpp"
#include "vorbix/agents/session_facts.hpp"

namespace vorbix::testing {
namespace {

// Reads the same stored sessions through the adapter's two outputs, telemetry and session facts,
// and checks that they agree on the token totals. Most tests fill the store with the shared
// working session, whose numbers the expected values follow from. Others use sparse sessions to
// separate absent data from empty data. The last test damages the store step by step, because the
// reason for missing facts is worked out from the store as it is at the time of the call.
class DevinViewsTest : public DevinTest {};

TEST_F(DevinViewsTest, TelemetryCountsEachRequestAndToolCallOnce) {
  write_working_session(*store_, "s1", repo_);
  const auto t = adapter_.get_telemetry_for_session(repo_);
  ASSERT_TRUE(t);
  const Json d = t->to_dict();
  // Uncached input is 100 + 200 + 1000 = 1300, cache reads 1000 + 2000 + 50000 = 53000 and cache
  // creation 50 + 0 + 2000 = 2050, together 56350. Output is 20 + 30 + 40 = 90. The repeated rows
  // of r2 add nothing.
  EXPECT_EQ(d["tokens"], (Json{{"input", 56350},
                               {"output", 90},
                               {"cache_read", 53000},
                               {"cache_creation", 2050},
                               {"input_uncached", 1300}}));
  EXPECT_EQ(d["api_call_count"], 3);
  EXPECT_EQ(d["model"], "claude-sonnet-4-6");
  EXPECT_EQ(d["completeness"], "complete");
  EXPECT_EQ(d["session_id_match"], "heuristic");
  // Shell calls are counted under the command's first word, so the exec calls appear as sh:pytest
  // and sh:git; other tools keep their own name.
  EXPECT_EQ(d["tool_breakdown"], (Json{{"sh:pytest", 1}, {"write", 1}, {"edit", 1}, {"sh:git", 1}}))
      << d["tool_breakdown"].dump();
  EXPECT_EQ(d["skill_calls"], Json::object());
  EXPECT_EQ(d["memory_reads"], Json::object());
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo_, "s1")->session_id_match, "explicit");
}

TEST_F(DevinViewsTest, TelemetryNeedsTokensOrToolCallsAndAnExplicitIdOfThisRepository) {
  store_->add_session("tools-only", repo_, "m", 30);
  // Without metrics the token fields stay absent instead of becoming zero, and the tool call alone
  // yields telemetry marked partial.
  store_->add_row("tools-only", ds::assistant_message("a", "r1", std::nullopt, {ds::tool_call("c", "read", {})}), 1);
  store_->add_session("tokens-only", repo_, "m", 20);
  store_->add_row("tokens-only", ds::assistant_message("b", "r1", ds::Metrics{1, 2, 3, 4}), 1);
  store_->add_session("nothing", repo_, "m", 10);
  store_->add_row("nothing", ds::user_message("u", "hi"), 1);
  write_working_session(*store_, "theirs", repo_ + "-other");

  const auto tools = adapter_.get_telemetry_for_session(repo_, "tools-only");
  ASSERT_TRUE(tools);
  EXPECT_FALSE(tools->tokens || tools->api_call_count);
  EXPECT_EQ(tools->completeness, "partial");
  const auto tokens = adapter_.get_telemetry_for_session(repo_, "tokens-only");
  ASSERT_TRUE(tokens);
  // With tokens but no tool calls the breakdown is absent, while the skill calls are an empty
  // object.
  EXPECT_FALSE(tokens->tool_breakdown || tokens->vorbix_tool_usage);
  EXPECT_EQ(tokens->completeness, "complete");
  EXPECT_EQ(tokens->skill_calls, Json::object());
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, "nothing"));
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, "theirs")) << "another repository's session";
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_, "absent"));
  // Without an id the newest session of this repository is used. The one in the other directory is
  // far newer but does not count.
  EXPECT_EQ(adapter_.get_telemetry_for_session(repo_)->session_id_match, "heuristic");

  std::ofstream(store_dir_ / "garbage.db") << "garbage that is not a store";
  home_.setenv("CHISEL_SESSION_DB", (store_dir_ / "garbage.db").string());
  EXPECT_FALSE(adapter_.get_telemetry_for_session(repo_));
}

TEST_F(DevinViewsTest, FactsHoldTheWindowTheChangesAndAFailedTestStep) {
  write_working_session(*store_, "s1", repo_);
  const auto facts = adapter_.get_session_facts(repo_);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->session_id, "s1");
  // Used is the input of the last request, 1000 + 50000 + 2000 = 53000, not a total over the
  // session. That it equals the sum of cache reads is a coincidence of these numbers.
  EXPECT_EQ(facts->context_window, (Json{{"used", 53000}, {"window", 1000000}}));
  // The write and the later edit touch the same path and merge into one entry.
  EXPECT_EQ(facts->written_files, (agents::session_facts::JsonList{Json{{"path", repo_ + "/src/app.py"}, {"change", "modified"}}}));
  EXPECT_TRUE(facts->trace_supported);
  EXPECT_TRUE(facts->writes_in_trace);
  EXPECT_EQ(facts->tokens->at("input"), 56350);
  EXPECT_FALSE(facts->context_makeup || facts->context_sources || facts->first_stable_tokens);
  bool failed_test = false;
  for (const auto& step : facts->steps) {
    // The default covers steps that carry no failed key. The failure comes from the result of the
    // pytest call, which reports exit code 1.
    if (step["kind"] == "test" && step.value("failed", false)) failed_test = true;
  }
  EXPECT_TRUE(failed_test) << Json(facts->steps).dump();
  EXPECT_EQ(adapter_.get_session_facts_result(repo_).facts->session_id, "s1");
}

TEST_F(DevinViewsTest, NoFactsComeWithTheReasonFromAFreshLookAtTheStore) {
  store_->add_session("empty", repo_, "gpt-5");
  const auto facts = adapter_.get_session_facts(repo_, "empty");
  ASSERT_TRUE(facts) << "a session without rows still has facts";
  // With no request there is no usage to report, so both keys are present and null.
  EXPECT_EQ(facts->context_window, (Json{{"used", nullptr}, {"window", nullptr}}));
  EXPECT_FALSE(facts->trace_supported || facts->tokens);
  EXPECT_TRUE(facts->steps.empty());

  EXPECT_FALSE(adapter_.get_session_facts(repo_, "missing"));
  EXPECT_EQ(adapter_.get_session_facts_result(repo_, "missing").reason, "session-missing");
  // The session still resolves but its messages cannot be read, which gives "parse-error".
  // Removing the file afterwards changes the answer for the same id to "store-missing".
  store_->exec("DROP TABLE message_nodes");
  EXPECT_FALSE(adapter_.get_session_facts(repo_, "empty"));
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, "empty"), "parse-error");
  // The connection is closed before its file is removed.
  store_.reset();
  stdfs::remove(store_dir_ / "sessions.db");
  EXPECT_EQ(adapter_.session_facts_failure_reason(repo_, "empty"), "store-missing");
}

}  // namespace
}  // namespace vorbix::testing
