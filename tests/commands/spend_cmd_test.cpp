// The spend summary lines of a stats payload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/commands/spend_cmd.hpp"

namespace vorbix::testing {
namespace {

using vorbix::commands::spend_cmd::render_spend_summary;
using ::testing::ElementsAre;

// Checks the spend summary at two levels: first the lines rendered from a JSON payload, then the
// spend command run against a fake service. The renderer returns lines that still hold markup such
// as [dim], and the command prints them with the markup resolved, so the same figures appear in
// both halves with different text around them. The command tests start signed in and linked, and
// read the fake's request log to see which query was sent or that none was. A test that needs
// another state changes the configuration, the environment or the route before its next run.
TEST(SpendSummary, WorkedPayload) {
  // The rows are deliberately out of cost order, and docs has a null cost, so its input tokens
  // must be shown in place of a price. The session has three commits, of which only the first two
  // summaries are printed.
  const Json stats = {
      {"days", 7},
      {"totals", {{"sessions", 12}, {"commits", 34}, {"estimated_cost_usd", 1234.5}, {"backfilled", 2}}},
      {"by_task_type",
       Json::array({{{"task_type", "bugfix"}, {"estimated_cost_usd", 250.5}, {"commits", 10}},
                    {{"task_type", "feature"}, {"estimated_cost_usd", 750}, {"commits", 20}},
                    {{"task_type", "docs"}, {"estimated_cost_usd", nullptr}, {"tokens", {{"input", 123456}}},
                     {"commits", 4}}})},
      {"most_expensive_session",
       {{"estimated_cost_usd", 88.2},
        {"model", "opus"},
        {"commits", Json::array({{{"summary", "Add retry to uploader"}}, {{"summary", "Fix parser"}},
                                 {{"summary", "a third one"}}})}}},
      {"pricing", {{"unpriced_models", Json::array({"local"})}}},
  };
  // The percentages are shares of the priced task types, not of the overall total: 250.5 + 750 =
  // 1000.5, so feature is 750 / 1000.5, about 75%. Measured against 1234.5 it would be 61%. Halves
  // are not rounded up, so 1234.5 shows as $1,234 and 250.5 as $250.
  EXPECT_THAT(render_spend_summary(stats),
              ElementsAre("  [dim]spend · last 7 days[/dim]", "  12 sessions · 34 commits · est. $1,234 · 2 backfilled",
                          "    feature        $750 (75%) · 20 commits", "    bugfix         $250 (25%) · 10 commits",
                          "    docs       123,456 in · 4 commits",
                          "  most expensive session: $88 · opus · Add retry to uploader, Fix parser",
                          "  [dim]token-only (no price table): local[/dim]"));
}

TEST(SpendSummary, DefaultsForMissingAndMistypedFields) {
  EXPECT_THAT(render_spend_summary(Json::object()),
              ElementsAre("  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits"));
  // A payload that is not an object at all gives the same lines as an empty one.
  EXPECT_THAT(render_spend_summary(Json::array()),
              ElementsAre("  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits"));
  // Zero and absent are different for a cost: 0 prints "est. $0", while a missing cost leaves that
  // part out. A backfilled count of 0 is left out too.
  const Json odd = {{"totals", {{"estimated_cost_usd", 0}, {"backfilled", 0}}},
                    {"by_task_type", Json::array({{{"commits", 1}}, {{"task_type", "x"}, {"estimated_cost_usd", 0}}})},
                    {"most_expensive_session", {{"commits", nullptr}}}};
  // No percentage follows $0, because the priced total is zero and there is nothing to divide by.
  // The unpriced row stays ahead of the $0 row, as in the payload, so a missing cost does not sort
  // below a zero one.
  EXPECT_THAT(render_spend_summary(odd),
              ElementsAre("  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits · est. $0",
                          "    ?              0 in · 1 commit", "    x                $0 · 0 commits",
                          "  most expensive session: unpriced · ? · nothing shipped"));
}

TEST(SpendSummary, OneOfACountIsSingular) {
  const Json stats = {{"totals", {{"sessions", 1}, {"commits", 1}}}};
  EXPECT_EQ(render_spend_summary(stats).at(1), "  1 session · 1 commit");
}

// Opening brackets from the payload get a backslash, so they print as text instead of starting a
// style. The commit has no summary, and its sha is shown instead.
TEST(SpendSummary, PayloadTextCannotOpenMarkup) {
  const Json stats = {{"most_expensive_session", {{"model", "[red]x"}, {"commits", Json::array({{{"sha", "[b]"}}})}}}};
  EXPECT_EQ(render_spend_summary(stats).back(), "  most expensive session: unpriced · \\[red]x · \\[b]");
}

// The escaping backslash is not visible on screen and must not count towards the column width.
// "[x]" is three characters, followed by 14 spaces and "$1", which ends at 19 characters after the
// indent, the same place as "$750" in the feature row.
TEST(SpendSummary, WidthsCountTheTextAsShown) {
  const Json stats = {{"by_task_type", Json::array({{{"task_type", "[x]"}, {"estimated_cost_usd", 1}, {"commits", 1}}})}};
  EXPECT_EQ(render_spend_summary(stats).back(), "    \\[x]              $1 (100%) · 1 commit");
}

// Signed in and linked to project 42 from the start, so a test that wants a refusal has to take
// one of the two away.
class SpendCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.setenv("VORBIX_API_URL", fake_.url());
    home_.setenv("VORBIX_API_KEY", "k-1");
    repo_.write(".vorbix/.platform/config.yaml", "project_id: 42\n");
    in_repo_.cwd = repo_.root();
  }
  RunResult spend(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"spend"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_vorbix(argv, in_repo_);
  }
  // Keeps only requests to the stats address, so that positions in the result count stats calls
  // and nothing else.
  std::vector<RecordedRequest> stats_requests() const {
    return fake_.requests_to("GET", "/api/agent/projects/42/attestations/stats");
  }

  TempHome home_;
  FakeService fake_;
  TempRepo repo_;
  RunOptions in_repo_;
};

TEST_F(SpendCommand, ShowPrintsTheSummaryAndIsTheGroupsDefault) {
  routes::attestation_stats(fake_, 42, Json::parse(R"({"days": 7, "totals": {"sessions": 12, "commits": 34,
      "estimated_cost_usd": 1234.5, "backfilled": 2}, "by_task_type": [
      {"task_type": "bugfix", "estimated_cost_usd": 250.5, "commits": 10},
      {"task_type": "feature", "estimated_cost_usd": 750, "commits": 20},
      {"task_type": "docs", "tokens": {"input": 123456}, "commits": 4}],
      "most_expensive_session": {"estimated_cost_usd": 88.2, "model": "opus", "commits": [
        {"summary": "Add retry to uploader"}, {"summary": "Fix parser"}, {"summary": "a third one"}]},
      "pricing": {"unpriced_models": ["local"]}})"));
  const auto shown = spend({"show", "--days", "7"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "  spend · last 7 days\n"
            "  12 sessions · 34 commits · est. $1,234 · 2 backfilled\n"
            "    feature        $750 (75%) · 20 commits\n"
            "    bugfix         $250 (25%) · 10 commits\n"
            "    docs       123,456 in · 4 commits\n"
            "  most expensive session: $88 · opus · Add retry to uploader, Fix parser\n"
            "  token-only (no price table): local\n");
  EXPECT_EQ(stats_requests().back().query, "days=7");

  // The order of these two runs matters, because the queries below are picked by position: the
  // bare run is the last but one, the run with 30 the last.
  const auto bare = spend({});
  const auto thirty = spend({"show", "--days", "30"});
  EXPECT_EQ(bare.status, 0);
  // The route still answers with a payload for 7 days, and the heading follows the payload, so
  // equal output alone would not prove the default. The two queries do.
  EXPECT_EQ(bare.out, thirty.out);
  const auto requests = stats_requests();
  EXPECT_EQ(requests[requests.size() - 2].query, "days=30");
  EXPECT_EQ(requests.back().query, "days=30");

  routes::attestation_stats(fake_, 42, Json::object());
  EXPECT_EQ(spend({"show"}).out, "  spend · last 30 days\n  0 sessions · 0 commits\n");
}

TEST_F(SpendCommand, UsageErrorsMakeNoRequest) {
  // The first list is spelled out as a vector so that the type of the braced list can be deduced.
  // 0 and 366 lie just outside the range, and 1 and 365, tried at the end, are the limits still
  // accepted.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"show", "--days", "0"}, {"show", "--days", "366"}, {"--days", "7"}}) {
    EXPECT_EQ(spend(args).status, 2) << args.back();
  }
  // Checked before any valid run, since those do send requests.
  EXPECT_TRUE(fake_.requests().empty());
  // The option given to the group: the usage line shows where it belongs.
  EXPECT_EQ(spend({"--days", "7"}).err, "Usage: vorbix spend show --days N\nError: No such option: --days\n");
  routes::attestation_stats(fake_, 42, Json::object());
  EXPECT_EQ(spend({"show", "--days", "1"}).status, 0);
  EXPECT_EQ(spend({"show", "--days", "365"}).status, 0);
}

TEST_F(SpendCommand, JsonPassesThePayloadOnAsReceived) {
  // Scripted as raw text so that the exact spelling of the numbers reaches the program. The large
  // integer is above the signed 64-bit maximum and would lose digits as a floating-point value.
  Scripted raw{200, R"({"z": 0.1, "tiny": 1e-07, "name": "\u00e9t\u00e9 ✓", "big": 12345678901234567890,
                       "days": 30, "nested": {"b": 1, "a": [1.5, null]}})"};
  fake_.on("GET", "/api/agent/projects/42/attestations/stats", raw);
  const auto json = spend({"show", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            R"({"v":1,"data":{"z":0.1,"tiny":1e-07,"name":"\u00e9t\u00e9 \u2713","big":12345678901234567890,)"
            R"("days":30,"nested":{"b":1,"a":[1.5,null]}}})"
            "\n");
}

TEST_F(SpendCommand, FailuresLeaveStandardOutputEmpty) {
  fake_.on("GET", "/api/agent/projects/42/attestations/stats", json_answer({{"message", "down"}}, 500));
  for (const char* form : {"", "--json"}) {
    std::vector<std::string> args{"show"};
    // The empty form stands for the human output and adds no argument, as an empty string would be
    // parsed as one.
    if (*form) args.push_back(form);
    const auto failed = spend(args);
    EXPECT_EQ(failed.status, 1) << form;
    EXPECT_EQ(failed.out, "") << form;
    // Exactly one newline means the error is a single line, in both forms.
    EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
  }
  // A copy, so the fixture's own options keep working. The empty value replaces the key set in
  // SetUp and counts as no key.
  RunOptions keyless = in_repo_;
  keyless.env["VORBIX_API_KEY"] = "";
  fake_.clear_requests();
  const auto unsigned_in = run_vorbix({"spend", "show", "--json"}, keyless);
  EXPECT_EQ(unsigned_in.status, 1);
  EXPECT_EQ(unsigned_in.out, "");
  EXPECT_NE(unsigned_in.err.find("Not signed in — run vorbix auth login"), std::string::npos);
  // A project id of 0 counts as not linked. The key is missing here as well, so this run also
  // shows that the project is checked first.
  repo_.write(".vorbix/.platform/config.yaml", "project_id: 0\n");
  const auto unlinked = run_vorbix({"spend"}, keyless);
  EXPECT_EQ(unlinked.status, 1);
  EXPECT_NE(unlinked.err.find("Spend needs a vorbix project — this repo is not linked to one."), std::string::npos);
  EXPECT_EQ(unlinked.err.find("Not signed in"), std::string::npos);
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace vorbix::testing
