// The session-start summary: its lines, the cache verdict (by the recorded
// sync time, by file times only without one) and the pending records line.
#include <gtest/gtest.h>
#include <chrono>

#include "services/sync_service/network_fixture.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;

class SyncSummary : public SyncFixture {
 public:
  SyncSummary() {
    // No cache block unless a test writes one.
    stdfs::create_directories(cache_dir());
    spill(cache_dir() / "config.yaml", "project_id: 42\n");
  }
  stdfs::path cache_dir() const { return paths::platform_dir(root()); }
  std::vector<std::string> lines(const Json& project = nullptr,
                                 const std::optional<std::string>& agent = std::nullopt) const {
    return platform::text::split(sync::generate_session_summary(cache_dir(), project, agent), "\n");
  }
  std::string cache_line() const {
    for (const auto& line : lines()) {
      if (line.rfind("  cache: ", 0) == 0) return line;
    }
    return "";
  }
  void age(const stdfs::path& file, std::chrono::seconds by) const {
    stdfs::last_write_time(file, stdfs::file_time_type::clock::now() - by);
  }
};

TEST_F(SyncSummary, NeverSyncedRepository) {
  EXPECT_EQ(lines(), (std::vector<std::string>{"vorbix session context loaded", "  elements: 0",
                                               "  rules: not cached \xE2\x80\x94 run 'vorbix sync'", "  specs: 0",
                                               "  cache: empty \xE2\x80\x94 run 'vorbix sync' to populate"}));
  const std::string text = sync::generate_session_summary(cache_dir(), nullptr, std::nullopt);
  EXPECT_NE(text.back(), '\n');
}

TEST_F(SyncSummary, ProjectAgentElementsSpecsAndPending) {
  spill(cache_dir() / "vorbixstate.yaml", "architecture:\n  elements:\n    a: {type: service}\n    b: {}\n    c: 1\n");
  spill(cache_dir() / "vorbixrules.yaml", "principles: {p1: x, p2: y}\nconstraints: {c1: z}\nprocess: {s: 1}\n");
  spill(paths::specs_dir(root()) / "auth" / "spec.md", "# Auth\n");
  spill(paths::specs_dir(root()) / "billing" / "spec.md", "# Billing\n");
  write_log({sha_of(1), sha_of(2), sha_of(3)});

  EXPECT_EQ(lines(Json(42), "claude-code"),
            (std::vector<std::string>{"vorbix session context loaded", "  project: 42", "  agent: claude-code",
                                      "  elements: 2", "  rules: 3", "  specs: 2", "  cache: fresh",
                                      "  3 attestation(s) pending upload \xE2\x80\x94 run 'vorbix sync'"}));
  EXPECT_EQ(lines(Json(0), "").back(), "  3 attestation(s) recorded locally, waiting for a project");
}

TEST_F(SyncSummary, ElementLayouts) {
  struct Case {
    const char* state;
    std::string elements;
  };
  const std::vector<Case> cases{
      {"architecture:\n  a: {x: 1}\n  b: {x: 2}\n  c: {x: 3}\n  note: text\n", "  elements: 3"},
      {"architecture: [a, b]\n", "  elements: 0"},
      {"architecture: {elements: null}\n", "  elements: 0"},
      {"architecture: [unclosed\n", "  elements: 0"},
      {"", "  elements: 0"},
  };
  for (const auto& c : cases) {
    spill(cache_dir() / "vorbixstate.yaml", c.state);
    EXPECT_EQ(lines().at(1), c.elements) << c.state;
  }
}

TEST_F(SyncSummary, CacheVerdictByFileTimesWithoutASyncRecord) {
  const auto state = cache_dir() / "vorbixstate.yaml", rules = cache_dir() / "vorbixrules.yaml";
  spill(rules, "checks: {}\n");
  EXPECT_EQ(cache_line(), "  cache: fresh");

  spill(state, "architecture: {}\n");
  age(state, std::chrono::hours(25));
  EXPECT_EQ(cache_line(), "  cache: stale \xE2\x80\x94 run 'vorbix sync' to refresh");

  // Stale wins over a failed rules fetch; fresh files show it.
  spill(cache_dir() / "config.yaml", "cache:\n  fetch_status: {vorbixrules: 0}\n");
  EXPECT_EQ(cache_line(), "  cache: stale \xE2\x80\x94 run 'vorbix sync' to refresh");
  age(state, std::chrono::hours(-1));  // in the future: not stale
  EXPECT_EQ(cache_line(), "  cache: incomplete \xE2\x80\x94 run 'vorbix sync' to refresh");
}

TEST_F(SyncSummary, RecordedSyncTimeDecidesOverOldFiles) {
  const auto state = cache_dir() / "vorbixstate.yaml";
  spill(state, "architecture: {}\n");
  age(state, std::chrono::hours(72));  // unchanged content keeps an old file time
  spill(cache_dir() / "config.yaml", "cache:\n  last_synced: '" + platform::time::utc_now_text() + "'\n");
  EXPECT_EQ(cache_line(), "  cache: fresh");

  const auto two_days_ago = platform::time::now() - std::chrono::hours(48);
  spill(cache_dir() / "config.yaml", "cache:\n  last_synced: '" + platform::time::utc_text(two_days_ago) + "'\n");
  EXPECT_EQ(cache_line(), "  cache: stale \xE2\x80\x94 run 'vorbix sync' to refresh");
}

TEST_F(SyncSummary, FreshRightAfterASuccessfulRefresh) {
  routes::full_project(fake, kProject);
  ASSERT_TRUE(sync::refresh_context_cache("key-1", fake.url(), root(), Json(kProject), false));
  for (const char* name : {"vorbixstate.yaml", "vorbixrules.yaml"}) {
    if (stdfs::exists(cache_dir() / name)) age(cache_dir() / name, std::chrono::hours(48));
  }
  const std::string summary = sync::generate_session_summary(cache_dir(), Json(kProject), std::nullopt);
  EXPECT_EQ(summary.find("stale"), std::string::npos) << summary;
  EXPECT_NE(summary.find("  specs: 1"), std::string::npos) << summary;
}

}  // namespace
}  // namespace vorbix::testing
