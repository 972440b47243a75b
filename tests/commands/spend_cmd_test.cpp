// The spend summary lines of a stats payload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vorbix/commands/spend_cmd.hpp"

namespace vorbix::testing {
namespace {

using vorbix::commands::spend_cmd::render_spend_summary;
using ::testing::ElementsAre;

TEST(SpendSummary, WorkedPayload) {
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
  EXPECT_THAT(render_spend_summary(Json::array()),
              ElementsAre("  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits"));
  const Json odd = {{"totals", {{"estimated_cost_usd", 0}, {"backfilled", 0}}},
                    {"by_task_type", Json::array({{{"commits", 1}}, {{"task_type", "x"}, {"estimated_cost_usd", 0}}})},
                    {"most_expensive_session", {{"commits", nullptr}}}};
  EXPECT_THAT(render_spend_summary(odd),
              ElementsAre("  [dim]spend · last 30 days[/dim]", "  0 sessions · 0 commits · est. $0",
                          "    ?              0 in · 1 commits", "    x                $0 · 0 commits",
                          "  most expensive session: unpriced · ? · nothing shipped"));
}

TEST(SpendSummary, PayloadTextCannotOpenMarkup) {
  const Json stats = {{"most_expensive_session", {{"model", "[red]x"}, {"commits", Json::array({{{"sha", "[b]"}}})}}}};
  EXPECT_EQ(render_spend_summary(stats).back(), "  most expensive session: unpriced · \\[red]x · \\[b]");
}

}  // namespace
}  // namespace vorbix::testing
