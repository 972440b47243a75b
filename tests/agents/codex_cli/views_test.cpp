// The uploaded telemetry and the local session facts of one rollout, and
// why there are no facts.
#include <gtest/gtest.h>

#include "support/claude_store.hpp"
#include "support/codex_store.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/agents/session_facts.hpp"
#include "vorbix/platform/fs.hpp"

namespace vorbix::agents::codex_cli {
namespace {

namespace stdfs = std::filesystem;
namespace store = testing::codex_store;
using store::Usage;
using testing::claude_store::new_session_id;

// The adapter is given no store path: it finds the rollouts under the current home, so the store
// must sit in that home's .codex directory. Members initialise in declaration order, and repo and
// codex_home are built from work and home, so those two have to stay declared first.
class CodexViewsTest : public ::testing::Test {
 protected:
  // The repository path is resolved before it is used, because the same string goes into each
  // rollout as its working directory and into the adapter calls as the repository to look for.
  CodexViewsTest() : repo(platform::fs::resolve(work.path()) / "repo"), codex_home(home.path() / ".codex") {
    stdfs::create_directories(repo);
  }
  // Each rollout starts with its meta line and one turn context. That is why "gpt-5-codex" turns
  // up in the expected telemetry of tests that never mention a model.
  store::Rollout rollout(const std::string& id = new_session_id()) const {
    store::Rollout r(id, repo.string());
    r.meta().turn_context("gpt-5-codex");
    return r;
  }
  void write(const store::Rollout& r) const { store::write_rollout(codex_home, r); }

  testing::TempHome home;
  testing::TempDir work;
  stdfs::path repo;
  stdfs::path codex_home;
  CodexCliAdapter adapter;
};

// A rollout longer than the window: the tokens are still the session's
// (the last report's totals, found before the window, with the usage
// records after it), while the counts and the histogram are the window's,
// and the record says so. The same lines without the filler are complete.
TEST_F(CodexViewsTest, PastTheWindowTheTotalsStandAndTheRestIsMarkedPartial) {
  // One filler line is a reasoning event of a little over 64 KiB. It holds neither a tool call nor
  // token numbers, so it moves the earlier lines out of the window without changing a count
  // itself.
  const std::string filler = Json{{"timestamp", "2025-09-18T10:00:00.000Z"},
                                  {"type", "event_msg"},
                                  {"payload", {{"type", "agent_reasoning"}, {"text", std::string(64 * 1024, 'x')}}}}
                                 .dump();
  for (const bool past : {false, true}) {
    auto r = rollout();
    // The usage record and the report that follows the tool state the same 5000 input tokens. They
    // describe one response, so the expected totals count them once and not as 10000.
    r.token_usage_record("resp_0", Usage{5000, 1000, 80})
        .exec_command("c0", "git diff")
        .token_count(Usage{5000, 1000, 80}, Usage{5000, 1000, 80});
    if (past) {
      // The division rounds down, so the four extra lines make the filler exceed the window by
      // more than three lines. Everything written before it is then out of the window, whatever
      // the remainder.
      for (std::size_t i = 0; i < _ROLLOUT_WINDOW_BYTES / filler.size() + 4; ++i) r.raw(filler);
    }
    // These two come after the filler, so they are inside the window in both runs: one git call
    // and one usage record.
    r.exec_command("c1", "git status").token_usage_record("resp_9", Usage{100, 40, 10});
    write(r);
    const auto telemetry = adapter.get_telemetry_for_session(repo, r.session_id());
    ASSERT_TRUE(telemetry) << past;
    EXPECT_EQ(telemetry->completeness, past ? "partial" : "complete");
    // Both runs must agree: 5000 + 100 input, 80 + 10 output and 1000 + 40 cached, which leaves
    // 5100 - 1040 = 4060 uncached. Past the window the 5000 comes from the earlier report,
    // otherwise from the record of resp_0.
    EXPECT_EQ(telemetry->tokens, Json({{"input", 5100},
                                       {"output", 90},
                                       {"cache_read", 1040},
                                       {"cache_creation", 0},
                                       {"input_uncached", 4060}}))
        << past;
    // Before the window: one call and one usage record.
    EXPECT_EQ(telemetry->tool_breakdown, Json({{"sh:git", past ? 1 : 2}}));
    // Calls are counted by usage record here: resp_0 and resp_9 give 2, and the token report
    // between them does not make a third.
    EXPECT_EQ(telemetry->api_call_count, past ? 1 : 2);
    const auto facts = adapter.get_session_facts(repo, r.session_id());
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->tokens, telemetry->tokens) << past;
  }
}

TEST_F(CodexViewsTest, TelemetryCarriesTheLastTotalsAndTheMovingReports) {
  auto r = rollout();
  // The third report repeats the totals of the second, so it is not another API call: three
  // reports, a count of 2. The totals are cumulative, so the last one stands as it is and is not
  // added to the first.
  r.token_count(Usage{1000, 200, 50}, Usage{1000, 200, 50})
      .exec_command("c1", "git status")
      .token_count(Usage{3000, 2500, 120}, Usage{2000, 2300, 70})
      .token_count(Usage{3000, 2500, 120}, Usage{2000, 2300, 70});
  write(r);
  const auto telemetry = adapter.get_telemetry_for_session(repo);
  ASSERT_TRUE(telemetry);
  // Uncached input is 3000 - 2500 = 500, taken from the session totals and not from the last
  // turn's 2000 and 2300.
  EXPECT_EQ(telemetry->to_dict(),
            Json::parse(R"({"tokens": {"input": 3000, "output": 120, "cache_read": 2500, "cache_creation": 0,
                                       "input_uncached": 500},
                            "model": "gpt-5-codex", "api_call_count": 2, "completeness": "complete",
                            "tool_breakdown": {"sh:git": 1}})"));
}

// Codex 0.169 and later: the usage records, on disk before a response's
// tools run, cover the response that ran a commit; the token report that
// follows its tool is not yet written then. Cache writes are input that is
// neither cached nor uncached.
TEST_F(CodexViewsTest, UsageRecordsCoverTheResponseThatRunsTheTool) {
  auto r = rollout();
  // Usage takes input, cached input, output, reasoning output and cache writes, in that order. The
  // only report still says 1000 input when the commit runs, so reading it alone would miss the
  // whole of resp_1.
  r.token_usage_record("resp_0", Usage{1000, 200, 50, 10, 300})
      .exec_command("c1", "git status")
      .token_count(Usage{1000, 200, 50, 10, 300}, Usage{1000, 200, 50, 10, 300})
      .token_usage_record("resp_1", Usage{2000, 1200, 70, 20, 100})
      .exec_command("c2", "git commit -m x");
  write(r);
  const auto telemetry = adapter.get_telemetry_for_session(repo);
  ASSERT_TRUE(telemetry);
  // The two records add up to 3000 input, 1400 cached and 400 written to the cache, so 3000 - 1400
  // - 400 = 1200 is uncached.
  EXPECT_EQ(telemetry->tokens, Json({{"input", 3000},
                                     {"output", 120},
                                     {"cache_read", 1400},
                                     {"cache_creation", 400},
                                     {"input_uncached", 1200}}));
  EXPECT_EQ(telemetry->api_call_count, 2);
  const auto facts = adapter.get_session_facts(repo);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->tokens, telemetry->tokens);

  // Without records, the last report's totals, cache writes included.
  auto old = rollout();
  // The same split from a report: 5000 - 1000 - 700 = 3300 uncached. The API call count then comes
  // from the reports, of which there is one.
  old.token_count(Usage{5000, 1000, 80, 0, 700}, Usage{5000, 1000, 80, 0, 700});
  write(old);
  // The store now holds two rollouts for this repository, so the id has to say which one is meant.
  const auto reported = adapter.get_telemetry_for_session(repo, old.session_id());
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->tokens, Json({{"input", 5000},
                                    {"output", 80},
                                    {"cache_read", 1000},
                                    {"cache_creation", 700},
                                    {"input_uncached", 3300}}));
  EXPECT_EQ(reported->api_call_count, 1);
}

TEST_F(CodexViewsTest, TelemetryShapes) {
  struct Case {
    const char* what;
    std::function<void(store::Rollout&)> add;
    std::optional<Json> want;  // to_dict() of the result
  };
  // Uncached input stops at 0 when more is cached than was read (100 - 150). A report without
  // totals leaves out both the tokens and the call count, and the record is partial. A local shell
  // call is not in the tool histogram, so a rollout with nothing else has no telemetry.
  const std::vector<Case> cases = {
      {"cached beyond input", [](auto& r) { r.token_count(Usage{100, 150, 5}); },
       Json::parse(R"({"tokens": {"input": 100, "output": 5, "cache_read": 150, "cache_creation": 0,
                                  "input_uncached": 0}, "model": "gpt-5-codex", "api_call_count": 1,
                       "completeness": "complete"})")},
      {"calls without totals", [](auto& r) { r.token_count(std::nullopt, Usage{5, 0, 1}).exec_command("c", "ls"); },
       Json::parse(R"({"model": "gpt-5-codex", "completeness": "partial", "tool_breakdown": {"sh:ls": 1}})")},
      {"only local shell calls", [](auto& r) { r.local_shell_call("c", {"ls"}); }, std::nullopt},
      {"nothing at all", [](auto&) {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new home for each case keeps the earlier rollouts out of a lookup that goes by repository
    // alone. The adapter was built before this home and still reads from it, so it has to look the
    // home up on each call.
    testing::TempHome fresh;
    auto r = rollout();
    c.add(r);
    // The fixture's write() would put the rollout into the fixture's own home, so the store path
    // is given here.
    store::write_rollout(fresh.path() / ".codex", r);
    const auto telemetry = adapter.get_telemetry_for_session(repo);
    EXPECT_EQ(telemetry ? std::optional<Json>(telemetry->to_dict()) : std::nullopt, c.want) << c.what;
  }
}

TEST_F(CodexViewsTest, AnUnknownIdGivesNoTelemetryEvenBesideOtherRollouts) {
  auto r = rollout();
  write(r.token_count(Usage{1, 0, 1}));
  EXPECT_FALSE(adapter.get_telemetry_for_session(repo, new_session_id()));
  // The same store does answer for the right id, so the refusal above is due to the id and not to
  // an unreadable rollout.
  EXPECT_TRUE(adapter.get_telemetry_for_session(repo, r.session_id()));
}

TEST_F(CodexViewsTest, FactsOfASession) {
  auto r = rollout();
  // The numbers are chosen to tell the sources apart: 30000 for the session against 12000 for the
  // last turn, and a first test run that fails before a second that passes.
  r.world_state(std::string(400, 'i'), std::string(80, 's'))
      .exec_command("t1", "pytest -q")
      .function_call_output("t1", 1, "1 failed")
      .exec_command("t2", "pytest -q")
      .function_call_output("t2", 0, "ok")
      .apply_patch("p1", store::patch_text({{"Add", "src/new.py"}}))
      .custom_tool_call_output("p1", "Exit code: 0\nOutput:\nSuccess.")
      .token_count(Usage{30000, 20000, 900}, Usage{12000, 9000, 300}, 272000);
  write(r);
  const auto facts = adapter.get_session_facts(repo);
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->session_id, r.session_id()) << "the rollout's own id";
  // Window use is the last turn's input, not the session total: 12000 used, of which 9000 is
  // cached and 12000 - 9000 = 3000 is new.
  EXPECT_EQ(facts->context_window, Json::parse(R"({"used": 12000, "window": 272000, "segments": [
      {"kind": "cache-read", "label": "Cache read", "tokens": 9000},
      {"kind": "uncached", "label": "New input", "tokens": 3000}]})"));
  // The estimate is four characters to a token: 400 / 4 = 100 for the instructions and 80 / 4 = 20
  // for the skills.
  EXPECT_EQ(facts->context_sources, Json::parse(R"({"rows": [
      {"kind": "instructions", "label": "Instructions", "tokens": 100, "confidence": "approx"},
      {"kind": "skills", "label": "Skills instructions & menu", "tokens": 20, "confidence": "approx"}]})"));
  // The file counts as written because the output for p1 opens with exit code 0; the patch call
  // alone would only be a proposal.
  EXPECT_EQ(Json(facts->written_files), Json::parse(R"([{"path": "src/new.py", "change": "added"}])"));
  EXPECT_TRUE(facts->trace_supported);
  EXPECT_FALSE(facts->writes_in_trace);
  EXPECT_EQ(facts->first_stable_tokens, std::nullopt);
  EXPECT_EQ(facts->context_makeup, std::nullopt);
  EXPECT_EQ(facts->tokens, Json::parse(R"({"input": 30000, "output": 900, "cache_read": 20000, "cache_creation": 0,
                                          "input_uncached": 10000})"));
  bool ran_tests = false;
  for (const auto& step : facts->steps) {
    // Both pytest runs fold into one step whose text carries the count, so the step is found by
    // its full text.
    if (step["text"] == "Ran tests/checks (2\u00d7)") {
      ran_tests = true;
      // The default of true makes a step without the key fail the test. The value must be an
      // explicit false, since the last run passed although the first did not.
      EXPECT_EQ(step.value("failed", true), false) << step.dump();
    }
  }
  // Without this check a missing step would pass unnoticed, as the loop would simply find nothing.
  EXPECT_TRUE(ran_tests) << Json(facts->steps).dump();

  const auto given = adapter.get_session_facts(repo, r.session_id());
  ASSERT_TRUE(given);
  EXPECT_EQ(given->session_id, r.session_id());
}

TEST_F(CodexViewsTest, ContextWindowSegments) {
  struct Case {
    const char* what;
    std::string last_turn;  // the last_token_usage object, or "" for none
    Json want;
  };
  // The fallback when used tokens cannot be split: one segment that carries the whole 500.
  const Json total = Json::array({{{"kind", "total"}, {"label", "Current window usage"}, {"tokens", 500}}});
  // A cached count of 0 is a real value and gives two segments. A missing count, one above the
  // input (501 of 500) or a float gives the single total. Telemetry differs here: it keeps such a
  // cached count and stops the uncached part at 0.
  const std::vector<Case> cases = {
      {"nothing cached", R"({"input_tokens": 500, "cached_input_tokens": 0})",
       {{"used", 500}, {"window", 1000}, {"segments", Json::array({
            {{"kind", "cache-read"}, {"label", "Cache read"}, {"tokens", 0}},
            {{"kind", "uncached"}, {"label", "New input"}, {"tokens", 500}}})}}},
      {"cached missing", R"({"input_tokens": 500})", {{"used", 500}, {"window", 1000}, {"segments", total}}},
      {"cached beyond used", R"({"input_tokens": 500, "cached_input_tokens": 501})",
       {{"used", 500}, {"window", 1000}, {"segments", total}}},
      {"cached as a float", R"({"input_tokens": 500, "cached_input_tokens": 10.0})",
       {{"used", 500}, {"window", 1000}, {"segments", total}}},
      {"no last turn", "", {{"used", nullptr}, {"window", nullptr}, {"segments", nullptr}}},
  };
  for (const auto& c : cases) {
    testing::TempHome fresh;
    auto r = rollout();
    if (!c.last_turn.empty()) {
      // The line is written as text so that a missing or float count reaches the adapter exactly
      // as the case spells it.
      r.raw(R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":)" + c.last_turn +
            R"(,"model_context_window":1000}}})");
    }
    // The tool call gives the "no last turn" rollout something to report. With only the meta line
    // and the turn context it would be the kind of rollout that FailureReasons expects to be a
    // parse-error.
    r.exec_command("c", "ls");
    store::write_rollout(fresh.path() / ".codex", r);
    const auto facts = adapter.get_session_facts(repo);
    ASSERT_TRUE(facts) << c.what;
    EXPECT_EQ(facts->context_window, c.want) << c.what;
    EXPECT_EQ(facts->context_sources, std::nullopt) << c.what;
  }
}

// The steps build on each other and cannot be reordered: no store, then an empty sessions
// directory, then one rollout. That rollout is well formed but holds only its meta line and turn
// context, and even so the reason is "parse-error", with or without its id.
TEST_F(CodexViewsTest, FailureReasons) {
  EXPECT_EQ(adapter.session_facts_failure_reason(repo, std::nullopt), "store-missing");
  stdfs::create_directories(codex_home / "sessions");
  EXPECT_EQ(adapter.session_facts_failure_reason(repo, std::nullopt), "session-missing");
  auto r = rollout();
  write(r);
  EXPECT_EQ(adapter.session_facts_failure_reason(repo, new_session_id()), "session-missing");
  EXPECT_EQ(adapter.session_facts_failure_reason(repo, r.session_id()), "parse-error");
  EXPECT_EQ(adapter.session_facts_failure_reason(repo, std::nullopt), "parse-error");
}

}  // namespace
}  // namespace vorbix::agents::codex_cli
