// The cached rule count and whether it can be trusted, from the rules file
// and the last recorded fetch status.
#include <gtest/gtest.h>
#include "support/temp_dirs.hpp"
#include "vorbix/services/sync_service.hpp"

#include <fstream>

namespace vorbix::testing {
namespace {

namespace sync = vorbix::services::sync_service;

// One row is the two input files and the state expected from them. A count of none means that no
// number could be read, which differs from a count of 0.
struct Case {
  const char* name;
  std::optional<std::string> config;  // config.yaml, none: absent
  std::optional<std::string> rules;   // vorbixrules.yaml, none: absent
  std::optional<std::int64_t> count;
  std::optional<std::int64_t> status;
  bool unreadable;
  bool trustworthy;
  const char* describe;
};

// An absent value writes no file, while an empty one creates an empty file; the table needs both,
// as they give none and 0.
void write(const stdfs::path& file, const std::optional<std::string>& text) {
  if (!text) return;
  std::ofstream(file, std::ios::binary) << *text;
}

// The code is written unquoted, so YAML reads it as a number. The row with a quoted '200' shows
// that text is not accepted as a status.
std::string status(int code) { return "cache:\n  fetch_status:\n    vorbixrules: " + std::to_string(code) + "\n"; }

TEST(RulesCacheState, CountAndTrust) {
  // Entries are added up over the sections: 2 + 1 + 2 = 5.
  const std::string five = "principles: {a: 1, b: 2}\nadrs: {c: 3}\nchecks: {d: 4, e: 5}\n";
  // Only sections that are maps and belong to the rules count, so a list of principles and a
  // process map add nothing and guardrails gives 1. A count with no readable status is still
  // trusted; a recorded failure makes it stale but keeps the number, and an unreadable rules file
  // is distrusted even after a 200.
  const std::vector<Case> cases = {
      {"nothing cached", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, false,
       "not cached \u2014 run 'vorbix sync'"},
      {"no rules, network error", status(0), std::nullopt, std::nullopt, 0, false, false,
       "unavailable \u2014 last sync could not reach vorbix"},
      {"empty rules file, 200", status(200), "", 0, 200, false, true, "0"},
      {"two sections as maps", std::nullopt, "principles: {a: 1, b: 2}\nconstraints: {c: 1}\n", 3, std::nullopt, false,
       true, "3"},
      {"a list section and a process section", std::nullopt,
       "principles: [a, b]\nprocess: {x: 1}\nguardrails: {g: 1}\n", 1, std::nullopt, false, true, "1"},
      {"invalid YAML, whatever the status", status(200), "principles: [unclosed\n", std::nullopt, 200, true, false,
       "unreadable \u2014 run 'vorbix sync' to repair the cache"},
      {"top-level list", std::nullopt, "- a\n- b\n", std::nullopt, std::nullopt, true, false,
       "unreadable \u2014 run 'vorbix sync' to repair the cache"},
      {"not UTF-8", std::nullopt, "principles: {caf\xe9: 1}\n", std::nullopt, std::nullopt, true, false,
       "unreadable \u2014 run 'vorbix sync' to repair the cache"},
      {"304 is a success", status(304), five, 5, 304, false, true, "5"},
      {"401 makes it stale", status(401), five, 5, 401, false, false, "5 (stale \u2014 last sync could not reach vorbix)"},
      {"status as text", "cache:\n  fetch_status:\n    vorbixrules: '200'\n", five, 5, std::nullopt, false, true, "5"},
      {"configuration not YAML", "cache: [unclosed\n", five, 5, std::nullopt, false, true, "5"},
      {"fetch_status not a map", "cache:\n  fetch_status: [1]\n", five, 5, std::nullopt, false, true, "5"},
      {"cache null", "cache:\n", five, 5, std::nullopt, false, true, "5"},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh directory, so a file from one cannot stand in for an absent one in the
    // next.
    TempDir dir;
    write(dir.path() / "config.yaml", c.config);
    write(dir.path() / "vorbixrules.yaml", c.rules);
    const sync::RulesCacheState state = sync::read_rules_cache_state(dir.path());
    EXPECT_EQ(state.count, c.count) << c.name;
    EXPECT_EQ(state.last_fetch_status, c.status) << c.name;
    EXPECT_EQ(state.unreadable, c.unreadable) << c.name;
    EXPECT_EQ(state.trustworthy(), c.trustworthy) << c.name;
    EXPECT_EQ(state.describe(), c.describe) << c.name;
  }
}

TEST(RulesCacheState, FetchFailedOnlyForARecordedFailure) {
  // The extra parentheses are needed because the preprocessor would split the macro's argument at
  // the comma inside the braces. No recorded status is not a failure, while 0, the network error,
  // is.
  EXPECT_FALSE((sync::RulesCacheState{1, std::nullopt}).fetch_failed());
  EXPECT_FALSE((sync::RulesCacheState{1, 200}).fetch_failed());
  EXPECT_FALSE((sync::RulesCacheState{1, 304}).fetch_failed());
  EXPECT_TRUE((sync::RulesCacheState{1, 0}).fetch_failed());
  EXPECT_TRUE((sync::RulesCacheState{1, 500}).fetch_failed());
}

}  // namespace
}  // namespace vorbix::testing
