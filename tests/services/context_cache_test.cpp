/*
 * Exercises the context cache end to end: each writer test hands a `CacheUpdate` to
 * `write_cache_files` against a temporary root and reads the resulting files and the
 * configuration's `cache` block back from disk. The clock is pinned wherever a sync time is
 * asserted, so stamps can be compared as exact strings. Artifacts and the `cache` block follow
 * separate rules: an unchanged or rejected artifact leaves its file alone, while the block is
 * merged with what was saved before. The last two tests need no files and check the architecture
 * formatter and the staleness answer through tables of inputs.
 */
#include "support/record_road.hpp"
#include "vorbix/services/context_cache.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/temp_dirs.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/services/monitor_data.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace cc = vorbix::services::context_cache;
namespace paths = vorbix::paths;
namespace shared = vorbix::shared_services::shared;
namespace ptime = vorbix::platform::time;
namespace stdfs = std::filesystem;
using vorbix::Json;

namespace {

// Dereferences the parse result unchecked, so pass only timestamps that are known to parse.
ptime::TimePoint at(const char* iso) { return *ptime::parse_iso(iso); }

std::string slurp(const stdfs::path& p) { return vorbix::platform::fs::read_bytes(p); }

// The parent directory is made first because an ofstream does not create one. Binary mode keeps
// line ends exactly as given, which the "\r\n" check relies on, and the temporary stream closes
// within the statement, so a caller may set the file's time right afterwards.
void put(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The members initialise in declaration order and build on each other: `root` reads `dir`, and
// `platform` reads `root`. Keep that order when adding fields.
class CacheWriter : public ::testing::Test {
 protected:
  vorbix::testing::TempDir dir;
  stdfs::path root = dir.path();
  stdfs::path platform = paths::platform_dir(root);

  void SetUp() override { vorbix::testing::mark_set_up(root); }
  // Runs even when a test body stops at a failed ASSERT, so a pinned clock does not carry over
  // into the next test.
  void TearDown() override { ptime::set_now_for_tests(std::nullopt); }

  // Reads the configuration from disk on every call, so the tests judge what was saved rather than
  // a copy in memory. Gives null when there is no `cache` block.
  Json cache_block() { return shared::load_local_config(root).value("cache", Json()); }

  // Runs `fn` with stderr captured and returns the warning lines.
  static std::string warnings_of(const std::function<void()>& fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }
};

const Json kContext = {{"architecture", Json::array({{{"name", "api"}, {"type", "service"}}})}};

// One update that fills the artifact maps, validators and fetch statuses together. Tests that
// share it depend on its exact text, so a change here means changing the expected strings and the
// file count below.
cc::CacheUpdate full_update() {
  cc::CacheUpdate u;
  // The values vary in shape on purpose: `member_projects` mixes a string with a number, and the
  // mapping gives a name for element A but just an id for element B. The expected output shows "a,
  // 2" and "elementB: y-id".
  u.system_context = {{"systems", Json::array({{{"id", 3},
                                                 {"name", "Core"},
                                                 {"context", "ctx"},
                                                 {"member_projects", Json::array({"a", 2})},
                                                 {"mappings", Json::array({{{"elementAName", "x"},
                                                                            {"elementBId", "y-id"},
                                                                            {"protocol", "grpc"}}})}}})}};
  u.declarative_state = {{"vorbixstate", "architecture:\n  api: {}\n"}, {"vorbixmap", "nodes: []\n"}};
  u.specs = {{"billing", "# Billing\n"}};
  u.canonical_docs = {{"architecture", "# Doc\n"}};
  u.etags = {{"vorbixstate", "\"s1\""}};
  u.fetch_statuses = {{"vorbixstate", 200}};
  return u;
}

}  // namespace

TEST_F(CacheWriter, WritesEveryFileInItsFormat) {
  ptime::set_now_for_tests(at("2025-03-01T09:30:00Z"));
  cc::write_cache_files(root, kContext, full_update());

  // The backslash before "[service]" keeps the element type as literal text, since square brackets
  // also mark styles such as [dim] in this format.
  EXPECT_EQ(slurp(platform / "architecture.txt"),
            "Architecture Overview\n\n[bold]Elements:[/bold]\n  [dim]\\[service][/dim] api\n");
  EXPECT_EQ(slurp(platform / "system-context.md"), "# System: Core\n\nMember projects: a, 2\n\nctx\n\n");
  EXPECT_EQ(slurp(platform / "system-mappings.yaml"),
            "system: Core\nsystem_id: 3\nmappings:\n  - elementA: x\n    elementB: y-id\n    protocol: grpc\n\n");
  EXPECT_EQ(slurp(paths::state_yaml(root)), "architecture:\n  api: {}\n");
  EXPECT_EQ(slurp(platform / "vorbixmap.yaml"), "nodes: []\n");
  EXPECT_TRUE(vorbix::services::monitor_data::map_index_fresh(platform / "vorbixmap.yaml")) << "the map's index beside it";
  EXPECT_EQ(slurp(paths::specs_dir(root) / "billing" / "spec.md"), "# Billing\n");
  EXPECT_EQ(slurp(paths::canonical_docs_dir(root) / "architecture.md"), "# Doc\n");
  // The dump is compared as text, so key order counts as well as the values. The update gives no
  // staleness limit, so the 24 comes from the writer's default.
  EXPECT_EQ(cache_block().dump(),
            R"({"last_synced":"2025-03-01T09:30:00Z","stale_after_hours":24,"etags":{"vorbixstate":"\"s1\""},)"
            R"("fetch_status":{"vorbixstate":200}})");
}

TEST_F(CacheWriter, ASecondIdenticalWriteTouchesNoCacheFileButStampsTheSync) {
  ptime::set_now_for_tests(at("2025-03-01T09:30:00Z"));
  cc::write_cache_files(root, kContext, full_update());

  // Age every file, so that a rewrite would show as a new modification time.
  // The map's index is left out: it follows the map file's own time, which
  // the ageing moves.
  const auto old_time = stdfs::file_time_type::clock::now() - std::chrono::hours(48);
  // The configuration is left out of the list because the second write stamps a new sync time into
  // it.
  std::vector<stdfs::path> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(root / ".vorbix")) {
    if (entry.is_regular_file() && entry.path() != paths::config_yaml(root) && entry.path().extension() != ".index") {
      stdfs::last_write_time(entry.path(), old_time);
      files.push_back(entry.path());
    }
  }
  // One file per artifact in `full_update`: the summary, the two system files, the state, the map,
  // one spec and one canonical doc. An ASSERT, because with an empty list the time check further
  // down would pass without checking anything.
  ASSERT_EQ(files.size(), 7u);
  // A line-end difference alone is no change.
  put(paths::specs_dir(root) / "billing" / "spec.md", "# Billing\r\n");
  // Writing the "\r\n" text has just refreshed the file's time, so it is aged again to match
  // `old_time` like the rest.
  stdfs::last_write_time(paths::specs_dir(root) / "billing" / "spec.md", old_time);

  ptime::set_now_for_tests(at("2025-03-02T10:00:00Z"));
  cc::write_cache_files(root, kContext, full_update());
  for (const auto& f : files) EXPECT_EQ(stdfs::last_write_time(f), old_time) << f;
  // The sync time records that a sync took place, not that something changed, so it moves even
  // when no artifact is rewritten.
  EXPECT_EQ(cache_block().at("last_synced"), "2025-03-02T10:00:00Z");
}

TEST_F(CacheWriter, WriteIfChangedReportsWhetherItWrote) {
  stdfs::create_directories(platform);
  const auto file = platform / "x.txt";
  // A file that does not exist yet counts as changed. The next call, with the same text, returns
  // false.
  EXPECT_TRUE(cc::_write_if_changed(file, "a\nb\n"));
  EXPECT_FALSE(cc::_write_if_changed(file, "a\nb\n"));
  EXPECT_TRUE(cc::_write_if_changed(file, "a\nc\n"));
  EXPECT_EQ(slurp(file), "a\nc\n");
  // The file is replaced, never written through: a hard link elsewhere keeps
  // the old text, so readers never see a half-written file.
  stdfs::create_hard_link(file, platform / "reader-view.txt");
  EXPECT_TRUE(cc::_write_if_changed(file, "new\n"));
  EXPECT_EQ(slurp(platform / "reader-view.txt"), "a\nc\n");
}

TEST_F(CacheWriter, AbsentOrEmptyInputsLeaveFilesAlone) {
  put(platform / "architecture.txt", "real summary\n");
  put(platform / "system-context.md", "old systems\n");
  put(platform / "system-mappings.yaml", "old mappings\n");
  cc::CacheUpdate u;
  // Null and empty text both mean that nothing was delivered: no file is created and, unlike
  // rejected content, no warning is printed.
  u.declarative_state = {{"vorbixstate", nullptr}, {"vorbixmap", ""}};
  // A system with neither context nor mappings still rewrites system-context.md, down to its
  // heading, but gives no reason to touch system-mappings.yaml.
  u.system_context = {{"systems", Json::array({{{"name", "NoMaps"}}})}};
  const std::string err = warnings_of([&] { cc::write_cache_files(root, Json::object(), u); });
  EXPECT_EQ(err, "");
  // No architecture in the context: the real summary stays.
  EXPECT_EQ(slurp(platform / "architecture.txt"), "real summary\n");
  EXPECT_EQ(slurp(platform / "system-context.md"), "# System: NoMaps\n\n");
  EXPECT_EQ(slurp(platform / "system-mappings.yaml"), "old mappings\n");
  EXPECT_FALSE(stdfs::exists(paths::state_yaml(root)));
  EXPECT_FALSE(stdfs::exists(platform / "vorbixmap.yaml"));

  // An empty list is not the same as a missing key. Here the architecture is known to be empty, so
  // the placeholder replaces the earlier summary.
  cc::write_cache_files(root, {{"architecture", Json::array()}});
  EXPECT_EQ(slurp(platform / "architecture.txt"), "Architecture Overview\n\nNo architecture data available.\n");
}

TEST_F(CacheWriter, RejectedArtifactsWarnAndKeepThePreviousFile) {
  // `first_line` leaves out the "! " prefix, which is added when the output is compared.
  struct Case {
    std::string text;
    std::string first_line;
  };
  // The first text fails to parse; the others parse but are not mappings, and the warning names
  // the type found. Plain scalars are typed by their form, so yes is a bool and 2024-01-01 a date,
  // while the same date in quotes is a str. A text holding just a comment parses to nothing and
  // reports NoneType.
  const std::vector<Case> cases = {
      {"a: [unclosed\n", "Skipping vorbixmap.yaml: server returned invalid YAML"},
      {"- a\n- b\n", "Skipping vorbixmap.yaml: expected a YAML mapping, got list"},
      {"hello\n", "Skipping vorbixmap.yaml: expected a YAML mapping, got str"},
      {"5\n", "Skipping vorbixmap.yaml: expected a YAML mapping, got int"},
      {"1.5\n", "Skipping vorbixmap.yaml: expected a YAML mapping, got float"},
      {"yes\n", "Skipping vorbixmap.yaml: expected a YAML mapping, got bool"},
      {"# only a comment\n", "Skipping vorbixmap.yaml: expected a YAML mapping, got NoneType"},
      {"2024-01-01\n", "Skipping vorbixmap.yaml: expected a YAML mapping, got date"},
      {"2024-01-01 10:00:00\n", "Skipping vorbixmap.yaml: expected a YAML mapping, got datetime"},
      {"'2024-01-01'\n", "Skipping vorbixmap.yaml: expected a YAML mapping, got str"},
  };
  for (const auto& c : cases) {
    // The previous round leaves its "good: 1" file behind, so it is removed to let each case start
    // without an earlier map.
    stdfs::remove(platform / "vorbixmap.yaml");
    cc::CacheUpdate u;
    u.declarative_state = {{"vorbixmap", c.text}};
    const std::string fresh = warnings_of([&] { cc::write_cache_files(root, Json::object(), u); });
    EXPECT_EQ(fresh.substr(0, fresh.find('\n')), "! " + c.first_line) << c.text;
    // With no earlier file there is nothing to preserve, so the output must not claim otherwise.
    EXPECT_EQ(fresh.find("Previous"), std::string::npos) << c.text;
    EXPECT_NE(fresh.find("!   If this persists, re-run vorbix sync or contact "), std::string::npos) << c.text;
    EXPECT_FALSE(stdfs::exists(platform / "vorbixmap.yaml"));

    // Second pass with the same rejected text, now over an existing map: the file must survive
    // unchanged and the warning must say so.
    put(platform / "vorbixmap.yaml", "good: 1\n");
    const std::string kept = warnings_of([&] { cc::write_cache_files(root, Json::object(), u); });
    EXPECT_NE(kept.find("\n!   Previous vorbixmap.yaml preserved \u2014 your cache is still usable\n"), std::string::npos)
        << kept;
    EXPECT_EQ(slurp(platform / "vorbixmap.yaml"), "good: 1\n");
  }
}

TEST_F(CacheWriter, NamesThatAreNoSlugsAreRefusedWithoutAPath) {
  cc::CacheUpdate u;
  // Each refused name sits beside or before acceptable ones, which shows that a bad name skips its
  // own entry and not the rest of the update. Lower-case letters, digits and underscores pass, as
  // in ok_1; slashes, dots, spaces and capitals appear in the refused ones.
  u.specs = {{"../escape", "x"}, {"Bad Domain", "x"}, {"ok_1", "# ok\n"}};
  u.canonical_docs = {{"/abs", "x"}, {"api_catalog", "# api\n"}};
  u.declarative_state = {{"../../outside", "a: 1\n"}};
  const std::string err = warnings_of([&] { cc::write_cache_files(root, Json::object(), u); });
  // The warnings come out as declarative artifacts, then specs, then canonical docs, whatever
  // order the fields were assigned in. The refused name is quoted as received.
  EXPECT_EQ(err,
            "! Skipping declarative artifact with unsafe name: '../../outside'\n"
            "! Skipping spec with unsafe domain: '../escape'\n"
            "! Skipping spec with unsafe domain: 'Bad Domain'\n"
            "! Skipping canonical doc with unsafe name: '/abs'\n");
  EXPECT_EQ(slurp(paths::specs_dir(root) / "ok_1" / "spec.md"), "# ok\n");
  EXPECT_EQ(slurp(paths::canonical_docs_dir(root) / "api_catalog.md"), "# api\n");
  // Looks outside the target folders, where the dotted names could have led if they had been
  // joined to a path.
  EXPECT_FALSE(stdfs::exists(paths::repo_dir(root) / "escape"));
  EXPECT_FALSE(stdfs::exists(root / "outside.yaml"));
}

TEST_F(CacheWriter, TheCacheBlockMergesValidatorsAndKeepsHandSetValues) {
  Json config = {{"project_id", 42},
                 {"cache", {{"last_synced", "2025-01-01T00:00:00Z"},
                            {"stale_after_hours", 72},
                            {"hand_added", true},
                            {"etags", {{"vorbixstate", "A"}, {"vorbixmap", "B"}}}}},
                 {"agents", Json::array({"claude-code"})}};
  shared::save_local_config(root, config);
  ptime::set_now_for_tests(at("2025-03-01T09:30:00Z"));
  cc::CacheUpdate u;
  // One validator replaces an existing entry and one is new. Merging with the saved A and B gives
  // A for the state, C for the map and D for specs, so a partial update does not lose validators
  // it does not mention.
  u.etags = {{"vorbixmap", "C"}, {"specs", "D"}};
  cc::write_cache_files(root, Json::object(), u);

  const Json saved = shared::load_local_config(root);
  // The hand-set limit of 72 survives instead of falling back to 24, but `hand_added` is absent
  // from the saved block: an unrecognised key in it is not carried over. No `fetch_status` appears
  // either, as the update gave none.
  EXPECT_EQ(saved.at("cache").dump(),
            R"({"last_synced":"2025-03-01T09:30:00Z","stale_after_hours":72,)"
            R"("etags":{"vorbixstate":"A","vorbixmap":"C","specs":"D"}})");
  EXPECT_EQ(saved.at("project_id"), 42);
  // The block keeps its place among the keys.
  std::vector<std::string> keys;
  for (const auto& [k, v] : saved.items()) keys.push_back(k);
  EXPECT_EQ(keys[0], "project_id");
  EXPECT_EQ(keys[1], "cache");
  EXPECT_EQ(keys[2], "agents");
}

TEST_F(CacheWriter, AHydrateWriteMergesItsValidatorButDoesNotMoveTheSyncTime) {
  shared::save_local_config(root, {{"cache", {{"last_synced", "2025-01-01T00:00:00Z"}, {"etags", {{"specs", "S"}}}}}});
  ptime::set_now_for_tests(at("2025-03-01T09:30:00Z"));
  cc::CacheUpdate u;
  u.declarative_state = {{"vorbixdiagram", "layout: {}\n"}};
  u.etags = {{"vorbixdiagram", "\"d1\""}};
  // Without the sync mark the validator is still merged, but `last_synced` keeps its January value
  // although the clock stands in March.
  u.mark_synced = false;
  cc::write_cache_files(root, Json::object(), u);
  EXPECT_EQ(cache_block().dump(),
            R"({"last_synced":"2025-01-01T00:00:00Z","stale_after_hours":24,)"
            R"("etags":{"specs":"S","vorbixdiagram":"\"d1\""}})");

  // Nothing to merge: the configuration is not rewritten at all.
  const auto before = stdfs::last_write_time(paths::config_yaml(root));
  // Moves the file's time back an hour, so that a rewrite would be visible even if it happened
  // within the clock's resolution.
  stdfs::last_write_time(paths::config_yaml(root), before - std::chrono::hours(1));
  cc::CacheUpdate specs_only;
  specs_only.specs = {{"billing", "# b\n"}};
  specs_only.mark_synced = false;
  cc::write_cache_files(root, Json::object(), specs_only);
  EXPECT_EQ(stdfs::last_write_time(paths::config_yaml(root)), before - std::chrono::hours(1));
}

TEST(ArchitectureSummary, FormatsEachShape) {
  struct Case {
    Json architecture;
    std::string text;
  };
  const std::string head = "Architecture Overview\n\n";
  const std::string none = head + "No architecture data available.\n";
  // A bare array is read as the element list; an object may hold elements, connections and
  // decisions. A missing name prints "unnamed", but an empty element name prints as an empty line.
  // Empty text in other fields falls through: a blank label gives way to the description, "a -> c
  // (calls)", and a blank title to the name, "- n". An empty type or status drops its brackets,
  // and a connection without a source shows "?".
  const std::vector<Case> cases = {
      {Json::array(), none},
      {Json::object(), none},
      {{{"elements", nullptr}, {"connections", Json::array()}, {"decisions", nullptr}}, none},
      {nullptr, none},
      {Json::array({{{"type", "db"}, {"name", "store"}, {"description", "keeps data"}},
                    {{"name", "web"}},
                    Json::object(),
                    {{"name", ""}}}),
       head + "[bold]Elements:[/bold]\n  [dim]\\[db][/dim] store \u2014 keeps data\n  web\n  unnamed\n  \n"},
      {{{"connections", Json::array({{{"source", "a"}, {"target", "b"}},
                                     {{"source", "a"}, {"target", "c"}, {"label", ""}, {"description", "calls"}},
                                     {{"target", "d"}, {"label", "uses"}}})}},
       head + "[bold]Connections:[/bold]\n  a -> b\n  a -> c (calls)\n  ? -> d (uses)\n"},
      {{{"elements", Json::array({{{"name", "x"}, {"type", ""}}})},
        {"decisions", Json::array({{{"name", "adopt"}, {"status", "accepted"}},
                                   {{"title", ""}, {"name", "n"}},
                                   Json::object(),
                                   {{"title", "T"}, {"status", ""}}})}},
       head + "[bold]Elements:[/bold]\n  x\n\n[bold]Decisions:[/bold]\n  - adopt [accepted]\n  - n\n  - unnamed\n  - T\n"},
      {Json::array({{{"name", 7}}}), head + "[bold]Elements:[/bold]\n  7\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(cc::_format_architecture_rich(c.architecture), c.text) << c.architecture.dump();
  EXPECT_EQ(cc::_format_architecture_txt(Json::array()), none);
}

TEST(CacheStaleness, AnswersFromTheCacheBlock) {
  ptime::set_now_for_tests(at("2025-03-02T09:30:00Z"));
  struct Case {
    Json config;
    // Three answers: no value when no sync is recorded, otherwise true or false.
    std::optional<bool> stale;
  };
  // Leaves the limit out altogether when `hours` is null, so those cases run on the default of 24
  // hours.
  auto synced = [](const Json& when, const Json& hours = nullptr) {
    Json cache = {{"last_synced", when}};
    if (!hours.is_null()) cache["stale_after_hours"] = hours;
    return Json{{"cache", cache}};
  };
  // A sync time that cannot be used counts as stale, and so does one without a zone:
  // 2025-03-01T09:30:00 would be exactly 24 hours old and fresh if it ended in Z. The "soon" case
  // is 20 minutes old, well within 24 hours, yet stale, so an unusable limit does not fall back to
  // the default.
  const std::vector<Case> cases = {
      {Json::object(), std::nullopt},
      {{{"cache", Json::object()}}, std::nullopt},
      {synced(""), std::nullopt},
      {synced("not a date"), true},
      {synced("2025-03-01T09:30:00"), true},
      {synced("2025-03-01"), true},
      {synced("2025-03-01T09:30:00Z"), false},         // exactly 24 h
      {synced("2025-03-01T09:29:59Z"), true},          // one second more
      {synced("2025-03-01T11:30:00+02:00"), false},    // the same instant
      {synced("2025-03-03T00:00:00Z"), false},         // in the future
      {synced("2025-03-02T08:50:00Z", 0.5), true},     // 40 minutes, half an hour allowed
      {synced("2025-03-02T09:10:00Z", 0.5), false},
      {synced("2025-03-02T09:10:00Z", "soon"), true},  // a threshold that is no number
      {synced(12345), true},
  };
  for (const auto& c : cases) EXPECT_EQ(cc::_is_cache_stale(c.config), c.stale) << c.config.dump();
  // These tests have no fixture to restore the clock, so it is released by hand.
  ptime::set_now_for_tests(std::nullopt);
}
