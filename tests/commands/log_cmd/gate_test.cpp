// Behaviour sheet of the command's own decisions: the --fail-on gate, the
// window's `since` text, and which project a repository is linked to.
#include <gtest/gtest.h>

#include "support/temp_dirs.hpp"
#include "vorbix/commands/log_cmd.hpp"
#include "vorbix/platform/time.hpp"

namespace lc = vorbix::commands::log_cmd;
using vorbix::Json;

TEST(LogGate, BlockingFindingsPerThreshold) {
  struct Case {
    const char* runs;
    const char* threshold;
    bool blocks;
  };
  // A run blocks through a non-zero summary count or through a listed finding at or above the
  // threshold. An empty summary does not hide the list, severity names match in either case, and
  // one blocking run among several is enough. In the last row a number for a category, a bare
  // string as finding or run, and a numeric severity are passed over.
  const Case cases[] = {
      {R"([{"findings_summary": {"rules": {"warning": 2}}}])", "warning", true},
      {R"([{"findings_summary": {"rules": {"info": 5, "warning": 0}}}])", "warning", false},
      {R"([{"findings_summary": {"rules": {"Error": 1}}}])", "warning", true},
      {R"([{"findings": [{"severity": "Error"}]}])", "warning", true},
      {R"([{"findings_summary": {}, "findings": [{"severity": "error"}]}])", "warning", true},
      {R"([{"findings_summary": {"rules": {"info": 9}}, "findings": [{"severity": "info"}]}])", "warning", false},
      {R"([{"findings_summary": {"rules": {"warning": 3}}, "findings": [{"severity": "WARNING"}]}])", "error", false},
      {R"([{"findings_summary": {"rules": {"warning": 0}}}, {"findings": [{"severity": "error"}]}])", "error", true},
      {R"([{"findings_summary": {"rules": 4}, "findings": ["error", {"severity": 0}]}, "x"])", "warning", false},
  };
  for (const auto& c : cases) {
    const Json response = {{"runs", Json::parse(c.runs)}};
    EXPECT_EQ(lc::_has_blocking_finding(response, c.threshold), c.blocks) << c.runs << " --fail-on " << c.threshold;
  }
  // A response that is not an object, or whose `runs` is not a list, blocks nothing and does not
  // throw.
  EXPECT_FALSE(lc::_has_blocking_finding(Json::array({{{"findings", {{{"severity", "error"}}}}}}), "error"));
  EXPECT_FALSE(lc::_has_blocking_finding({{"runs", "error"}}, "error"));
}

TEST(LogGate, SinceIsTheWindowStartInUtcWithMicroseconds) {
  using namespace std::chrono;
  const auto now = vorbix::platform::time::parse_iso("2025-03-08T09:12:44Z").value();
  // The fraction is left out when it is zero.
  EXPECT_EQ(lc::_since_iso(now, days(7)), "2025-03-01T09:12:44+00:00");
  // 500 microseconds are padded to six digits, `.000500`.
  EXPECT_EQ(lc::_since_iso(now + microseconds(500), hours(24)), "2025-03-07T09:12:44.000500+00:00");
  // 1999 ns is cut to 1 microsecond, not rounded to 2.
  EXPECT_EQ(lc::_since_iso(now + nanoseconds(1999), seconds(0)), "2025-03-08T09:12:44.000001+00:00");
}

TEST(LogGate, ProjectFromTheFlagOrTheLocalConfiguration) {
  vorbix::testing::TempRepo repo;
  // Rewrites the configuration and resolves without a flag, so the file is the only source of the
  // id.
  auto linked = [&](const std::string& yaml) {
    repo.write(".vorbix/.platform/config.yaml", yaml);
    return lc::_resolve_project_id(std::nullopt, repo.root());
  };
  EXPECT_EQ(linked("project_id: 7\nproject_name: payments\n"), std::make_pair(7LL, Json("payments")));
  // A quoted number still counts as an id, and a missing name comes back as JSON null.
  EXPECT_EQ(linked("project_id: '42'\n"), std::make_pair(42LL, Json()));
  // The file still says 42 here, so 9 shows that the flag wins. The next call shows that a flag
  // needs no repository at all.
  EXPECT_EQ(lc::_resolve_project_id(9, repo.root()), std::make_pair(9LL, Json()));
  EXPECT_EQ(lc::_resolve_project_id(9, std::nullopt), std::make_pair(9LL, Json()));

  // Zero, null, text that is no number and an absent key all count as unlinked, with the same
  // message.
  for (const char* unlinked : {"project_id: 0\n", "project_id: null\n", "project_id: 'abc'\n", "project_name: x\n"}) {
    repo.write(".vorbix/.platform/config.yaml", unlinked);
    try {
      lc::_resolve_project_id(std::nullopt, repo.root());
      ADD_FAILURE() << unlinked;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "No project linked. Pass --project-id or run `vorbix setup` in the repo.") << unlinked;
    }
  }
  EXPECT_THROW(lc::_resolve_project_id(std::nullopt, std::nullopt), std::exception);
}
