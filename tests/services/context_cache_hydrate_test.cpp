/*
 * Exercises the on-demand fill of the context cache: artifacts, specs or docs are fetched from a
 * service and written to cache files, and a failed attempt is stamped so that the same target is
 * held back for a minute. Each test sets up the fake service, calls hydrate functions, then counts
 * the requests and reads the files left behind. The pinned clock, the local config and the marker
 * file carry state from one call to the next, so the order of calls within a test matters. The
 * fixture builds all of it anew for every test.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/record_road.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/context_cache.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace cc = vorbix::services::context_cache;
namespace paths = vorbix::paths;
namespace routes = vorbix::testing::routes;
namespace shared = vorbix::shared_services::shared;
namespace ptime = vorbix::platform::time;
namespace stdfs = std::filesystem;
using vorbix::Json;
using vorbix::testing::json_answer;

namespace {

constexpr long long kProject = 42;

ptime::TimePoint at(const char* iso) { return *ptime::parse_iso(iso); }

class Hydrate : public ::testing::Test {
 protected:
  vorbix::testing::TempHome home;
  vorbix::testing::TempDir dir;
  vorbix::testing::FakeService fake;
  // Initialised from dir, so it has to stay declared after it.
  stdfs::path root = dir.path();

  void SetUp() override {
    home.setenv("VORBIX_API_KEY", "key-1");
    home.setenv("VORBIX_API_URL", fake.url());
    vorbix::testing::mark_set_up(root);
    // The earlier sync time and the specs validator are there so that tests can see whether a
    // hydrate changes them.
    shared::save_local_config(root, {{"project_id", kProject},
                                     {"cache", {{"last_synced", "2025-01-01T00:00:00Z"}, {"etags", {{"specs", "S"}}}}}});
    now("2025-03-01T09:30:00Z");
  }
  // The pinned time outlives the fixture object, so it is cleared here for the tests that follow.
  void TearDown() override { ptime::set_now_for_tests(std::nullopt); }

  void now(const char* iso) { ptime::set_now_for_tests(at(iso)); }
  std::size_t gets(const std::string& path) { return fake.requests_to("GET", path).size(); }
  // A missing marker file gives null, while one whose entries are all gone gives an empty object;
  // the tests tell these two apart.
  Json markers() {
    const auto file = paths::hydrate_attempts_yaml(root);
    return stdfs::exists(file) ? vorbix::platform::yaml::load(vorbix::platform::fs::read_bytes(file)) : Json();
  }
  std::string read(const stdfs::path& p) { return vorbix::platform::fs::read_bytes(p); }
  static void put(const stdfs::path& p, const std::string& content) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
};

const std::string kDiagram = routes::state_project(kProject) + "/diagram";
const std::string kSpecs = routes::state_project(kProject) + "/specs";

// Mixes good rows with rows to be skipped: a path-like name, empty content and a bare string.
// billing comes twice and the later row wins; architecture is both a spec and a doc, with
// different text to show which one was used.
const Json kBatch = {
    {"specs", Json::array({{{"domain", "billing"}, {"content", "# Billing v1\n"}},
                           {{"domain", "architecture"}, {"content", "# Arch spec\n"}},
                           {{"domain", "../escape"}, {"content", "x"}},
                           {{"domain", "empty"}, {"content", ""}},
                           "not a row",
                           {{"domain", "billing"}, {"content", "# Billing v2\n"}}})},
    {"canonical_docs", Json::array({{{"name", "architecture"}, {"content", "# Arch doc\n"}},
                                    {{"name", "a/b"}, {"content", "x"}}})},
};

}  // namespace

TEST_F(Hydrate, AMissingArtifactIsAskedForAtMostOncePerMinute) {
  fake.on("GET", kDiagram, {404, R"({"error":"not found"})"});
  EXPECT_FALSE(cc::hydrate_declarative_cache(root, "vorbixdiagram"));
  EXPECT_EQ(gets(kDiagram), 1u);
  EXPECT_EQ(markers(), (Json{{"declarative:vorbixdiagram", "2025-03-01T09:30:00Z"}}));

  now("2025-03-01T09:30:59Z");
  // 59 seconds after the stamp nothing is sent, and the stamp itself stays, so repeated calls do
  // not lengthen the wait.
  EXPECT_FALSE(cc::hydrate_declarative_cache(root, "vorbixdiagram"));
  EXPECT_EQ(gets(kDiagram), 1u);
  EXPECT_EQ(markers().at("declarative:vorbixdiagram"), "2025-03-01T09:30:00Z");

  // The hold-back is strict: exactly 60 seconds later the next attempt runs.
  now("2025-03-01T09:31:00Z");
  EXPECT_FALSE(cc::hydrate_declarative_cache(root, "vorbixdiagram"));
  EXPECT_EQ(gets(kDiagram), 2u);
  EXPECT_EQ(markers().at("declarative:vorbixdiagram"), "2025-03-01T09:31:00Z");

  // `force` ignores the stamp; its success removes the entry.
  routes::declarative(fake, kProject, "diagram", "layout:\n  nodes: []\n", "\"d1\"");
  // The clock still stands at the last stamp, so without force this call would be held back.
  EXPECT_TRUE(cc::hydrate_declarative_cache(root, "vorbixdiagram", true));
  EXPECT_EQ(gets(kDiagram), 3u);
  // An empty object and not null: the file stays once its last entry is removed.
  EXPECT_EQ(markers(), Json::object());
}

TEST_F(Hydrate, AnArtifactArrivesAloneAndLeavesTheRestOfTheCacheAlone) {
  put(paths::platform_dir(root) / "architecture.txt", "the real summary\n");
  put(paths::state_yaml(root), "old: state\n");
  routes::declarative(fake, kProject, "diagram", "layout:\n  nodes: []\n", "\"d1\"");

  EXPECT_TRUE(cc::hydrate_declarative_cache(root, "vorbixdiagram"));
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(read(paths::diagram_yaml(root)), "layout:\n  nodes: []\n");
  EXPECT_EQ(read(paths::state_yaml(root)), "old: state\n");
  EXPECT_EQ(read(paths::platform_dir(root) / "architecture.txt"), "the real summary\n");
  EXPECT_FALSE(stdfs::exists(paths::rules_yaml(root)));
  // The validator is merged, the sync time stays: one item is no full refresh.
  EXPECT_EQ(shared::load_local_config(root).at("cache").dump(),
            R"({"last_synced":"2025-01-01T00:00:00Z","stale_after_hours":24,)"
            R"("etags":{"specs":"S","vorbixdiagram":"\"d1\""}})");
  // A success with no entry to remove creates no marker file.
  EXPECT_FALSE(stdfs::exists(paths::hydrate_attempts_yaml(root)));
}

TEST_F(Hydrate, WithoutAKeyOrALinkNothingIsAskedAndTheTargetIsHeldBack) {
  routes::declarative(fake, kProject, "declarative", "a: 1\n");
  home.unsetenv("VORBIX_API_KEY");
  EXPECT_FALSE(cc::hydrate_declarative_cache(root, "vorbixstate"));
  // The stamp is set even though no request was made, so a missing key holds the target back just
  // as a failed fetch does.
  EXPECT_TRUE(markers().contains("declarative:vorbixstate"));

  home.setenv("VORBIX_API_KEY", "key-1");
  shared::save_local_config(root, {{"project_id", nullptr}});
  EXPECT_FALSE(cc::hydrate_specs_cache(root, "billing"));
  EXPECT_TRUE(markers().contains("specs:billing"));
  EXPECT_TRUE(fake.requests().empty());

  // A name that could never be a cache file is refused before anything else.
  shared::save_local_config(root, {{"project_id", kProject}});
  EXPECT_FALSE(cc::hydrate_declarative_cache(root, "../../etc"));
  EXPECT_FALSE(cc::hydrate_canonical_docs_cache(root, "../x"));
  EXPECT_TRUE(fake.requests().empty());
  // Two entries, from the first two calls: refused names leave no stamp.
  EXPECT_EQ(markers().size(), 2u);
}

TEST_F(Hydrate, AnUnknownDomainWritesTheOthersButStampsOnlyItsOwnMarker) {
  routes::specs_batch(fake, kProject, kBatch);
  // False because the batch has no row for nope, although its usable rows are written all the
  // same.
  EXPECT_FALSE(cc::hydrate_specs_cache(root, "nope"));
  EXPECT_EQ(gets(kSpecs), 1u);
  EXPECT_EQ(read(paths::specs_dir(root) / "billing" / "spec.md"), "# Billing v2\n");
  EXPECT_EQ(read(paths::specs_dir(root) / "architecture" / "spec.md"), "# Arch spec\n");
  EXPECT_FALSE(stdfs::exists(paths::specs_dir(root) / "empty"));
  EXPECT_EQ(markers(), (Json{{"specs:nope", "2025-03-01T09:30:00Z"}}));

  EXPECT_FALSE(cc::hydrate_specs_cache(root, "nope"));
  EXPECT_EQ(gets(kSpecs), 1u);
  // Other targets are not held back by that stamp.
  EXPECT_TRUE(cc::hydrate_specs_cache(root, "billing"));
  EXPECT_TRUE(cc::hydrate_specs_cache(root));
  // One request for nope, one for billing and one for the whole set; the call during the hold-back
  // added none.
  EXPECT_EQ(gets(kSpecs), 3u);
  EXPECT_EQ(markers(), (Json{{"specs:nope", "2025-03-01T09:30:00Z"}}));

  // Specs and docs share the batch but never each other's files.
  EXPECT_FALSE(stdfs::exists(paths::canonical_docs_dir(root)));
  EXPECT_FALSE(stdfs::exists(paths::platform_dir(root) / "architecture.txt"));
  // The specs batch validator stays: a hydrate asks without one.
  EXPECT_EQ(shared::load_local_config(root).at("cache").at("etags"), (Json{{"specs", "S"}}));
  EXPECT_FALSE(fake.requests_to("GET", kSpecs).back().header("If-None-Match"));
}

TEST_F(Hydrate, CanonicalDocsComeOnlyFromTheDocsRows) {
  routes::specs_batch(fake, kProject, kBatch);
  EXPECT_TRUE(cc::hydrate_canonical_docs_cache(root, "architecture"));
  EXPECT_EQ(read(paths::canonical_docs_dir(root) / "architecture.md"), "# Arch doc\n");
  EXPECT_FALSE(stdfs::exists(paths::specs_dir(root)));

  EXPECT_FALSE(cc::hydrate_canonical_docs_cache(root, "api_catalog"));
  EXPECT_TRUE(markers().contains("canonical_docs:api_catalog"));

  // A docs value that isn't a list counts as a failure, and a call without a name is stamped under
  // *.
  routes::specs_batch(fake, kProject, {{"specs", Json::array()}, {"canonical_docs", "not a list"}});
  EXPECT_FALSE(cc::hydrate_canonical_docs_cache(root));
  EXPECT_TRUE(markers().contains("canonical_docs:*"));
}

TEST_F(Hydrate, MarkerFileQuirksNeverStopAnAttempt) {
  // With a 500 the result is false whether the call was held back or not, so the request count is
  // what tells the cases apart.
  fake.on("GET", kDiagram, {500, R"({"error":"boom"})"});
  const auto file = paths::hydrate_attempts_yaml(root);
  struct Case {
    std::string content;
    bool held_back;
  };
  // A stamp holds back when now minus stamp is under 60 seconds. At 09:30:00 a stamp of 09:31:00
  // gives -60 and so still holds; content that yields no time holds nothing back.
  const std::vector<Case> cases = {
      {"- a list\n", false},
      {"{broken\n", false},
      {"declarative:vorbixdiagram: 12\n", false},
      {"declarative:vorbixdiagram: 'garbage'\n", false},
      {"declarative:vorbixdiagram: '2025-03-01T09:29:01Z'\n", true},   // 59 s old
      {"declarative:vorbixdiagram: '2025-03-01T09:29:00Z'\n", false},  // 60 s old
      {"declarative:vorbixdiagram: '2025-03-01T09:31:00Z'\n", true},   // clock set back
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    put(file, c.content);
    fake.clear_requests();
    EXPECT_FALSE(cc::hydrate_declarative_cache(root, "vorbixdiagram")) << c.content;
    EXPECT_EQ(gets(kDiagram), c.held_back ? 0u : 1u) << c.content;
    if (!c.held_back) {
      // The attempt replaces what the file held with a proper map, even a list or broken YAML.
      EXPECT_EQ(markers(), (Json{{"declarative:vorbixdiagram", "2025-03-01T09:30:00Z"}})) << c.content;
    }
  }
  ::testing::internal::GetCapturedStderr();

  cc::clear_all_hydrate_attempts(root);
  EXPECT_FALSE(stdfs::exists(file));
  // Clearing again with no file must not fail.
  cc::clear_all_hydrate_attempts(root);
}
