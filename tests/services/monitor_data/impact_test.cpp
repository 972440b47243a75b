// Behaviour sheet of the change-impact engine: what a list of paths touches,
// the never-failing impact map over the cached documents, and the staged
// impact read through a real git repository.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dirs.hpp"
#include "support/tool_path.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/monitor_data.hpp"

namespace md = vorbix::services::monitor_data;
using vorbix::Json;
using vorbix::testing::TempDir;
using vorbix::testing::TempHome;
using vorbix::testing::TempRepo;
using Paths = std::vector<std::string>;

namespace {

// The path src/api/a.ts stands under two elements, so touching it must report both. The entry
// src/cmd/ ends in a slash and works as a directory key, which covers files the map does not name.
// The accented name checks that non-ASCII paths come through git and the lookup unchanged.
constexpr const char* kMap = R"(
architecture.api: [pkg/commands/foo.ts, src/api/a.ts]
architecture.shared: [src/api/a.ts]
architecture.cmd: [src/cmd/]
architecture.cafe: [café.ts]
)";
// The two rules are reached by different routes: typed through a file pattern, api through the
// element named in its scope.
constexpr const char* kRules = R"(
principles:
  typed: {applicable_files: ["*.ts"], description: Typed code}
guardrails:
  api: {scope: [architecture.api]}
)";

// The members are filled by position: a null first document, then the map, then the rules.
// Swapping the last two would make the engine read rules as a map.
md::CachedDocuments documents(const char* map, const char* rules = "") {
  return {Json(), vorbix::platform::yaml::load(map), vorbix::platform::yaml::load(rules)};
}

void write_cache(const TempRepo& repo, const char* map, const char* rules) {
  repo.write(".vorbix/.platform/vorbixmap.yaml", map);
  repo.write(".vorbix/.platform/vorbixrules.yaml", rules);
}

// The output is stripped because the commands end it with a newline, which would spoil a
// comparison with a bare hash.
std::string shell(const TempRepo& repo, const std::string& script) {
  vorbix::platform::process::RunOptions options;
  options.cwd = repo.root();
  return vorbix::platform::text::strip(vorbix::platform::process::run({"sh", "-c", script}, options).out);
}

}  // namespace

// The path commands/foo.ts is a short form and finds pkg/commands/foo.ts by its ending, while
// api/a.ts finds src/api/a.ts and so both of that file's elements. No key equals src/cmd/new.ts or
// ends with it, so it falls back to the directory src/cmd/. For b.ts and a.js there is neither a
// key nor a directory, which leaves them unmapped.
TEST(MonitorImpact, AnalyzePlanImpactFilesPathsUnderElementsRulesAndUnmapped) {
  const Json map = vorbix::platform::yaml::load(kMap);
  const auto elements = md::build_file_to_elements(map);
  const auto rules = md::build_file_to_rules(vorbix::platform::yaml::load(kRules), elements);

  const auto none = md::analyze_plan_impact({}, elements, rules);
  EXPECT_TRUE(none.touched.empty() && none.triggered_rules.empty() && none.unmapped.empty());

  const auto found = md::analyze_plan_impact(
      {"commands/foo.ts", "src/api/a.ts", "src/cmd/new.ts", "b.ts", "a.js", "api/a.ts"}, elements, rules);
  // Copied into a vector, the elements are compared in order as well as by content: api is touched
  // first, then shared, then cmd. The paths inside each element are a sorted set, so api/a.ts
  // precedes commands/foo.ts whatever the input order.
  std::vector<std::pair<std::string, std::set<std::string>>> touched(found.touched.begin(), found.touched.end());
  EXPECT_EQ(touched, (std::vector<std::pair<std::string, std::set<std::string>>>{
                         {"architecture.api", {"api/a.ts", "commands/foo.ts", "src/api/a.ts"}},
                         {"architecture.shared", {"api/a.ts", "src/api/a.ts"}},
                         {"architecture.cmd", {"src/cmd/new.ts"}}}));
  EXPECT_EQ(found.unmapped, (std::set<std::string>{"a.js", "b.ts"}));
  std::vector<std::string> slugs;
  for (const auto& [slug, rule] : found.triggered_rules) slugs.push_back(slug + ":" + rule.type);
  EXPECT_EQ(slugs, (Paths{"typed:principle", "api:guardrail"}));  // each rule once
}

TEST(MonitorImpact, ImpactForFilesNeverFails) {
  int loads = 0;
  // The loader keeps its own copy of the documents but refers to the outer counter, so calls made
  // inside the engine show up in loads.
  auto counting = [&](const md::CachedDocuments& docs) {
    return [&loads, docs](const std::filesystem::path&) {
      ++loads;
      return docs;
    };
  };
  // Results are compared as dumped text, so the order of the keys is part of what is checked.
  const std::string empty_impact = R"({"affected_elements":{},"applicable_rules":{},"unmapped_files":[],"has_map":false})";

  EXPECT_EQ(md::detail::impact_for_files("/nowhere", {}, counting(documents(kMap, kRules))).dump(), empty_impact);
  EXPECT_EQ(loads, 0);  // nothing to look up: the cache is not read

  // A map that parses to a list or to an empty mapping counts as no map. The path asked for is
  // then not even reported as unmapped.
  for (const char* map : {"[src/a.ts]", "", "{}"})
    EXPECT_EQ(md::detail::impact_for_files("/nowhere", {"src/api/a.ts"}, counting(documents(map))).dump(), empty_impact)
        << map;
  // An ordinary exception from the loader becomes the same empty result, in contrast to the
  // interrupt further down, which must pass through.
  auto throwing = [](const std::filesystem::path&) -> md::CachedDocuments { throw std::runtime_error("broken"); };
  EXPECT_EQ(md::detail::impact_for_files("/nowhere", {"src/api/a.ts"}, throwing).dump(), empty_impact);

  // With a usable map, paths without an element are listed in sorted order, so z.ts and b.ts come
  // back as b.ts, z.ts. No rules are supplied here, and has_map is still true because it depends
  // on the map alone.
  EXPECT_EQ(md::detail::impact_for_files("/nowhere", {"src/api/a.ts", "z.ts", "b.ts"}, counting(documents(kMap))).dump(),
            R"({"affected_elements":{"architecture.api":["src/api/a.ts"],"architecture.shared":["src/api/a.ts"]},)"
            R"("applicable_rules":{},"unmapped_files":["b.ts","z.ts"],"has_map":true})");

  // The user's interrupt is never swallowed.
  auto interrupted = [](const std::filesystem::path&) -> md::CachedDocuments { throw vorbix::Interrupted{}; };
  EXPECT_THROW(md::detail::impact_for_files("/nowhere", {"a.ts"}, interrupted), vorbix::Interrupted);
}

TEST(MonitorImpact, ImpactForFilesReadsTheCachedDocuments) {
  TempRepo repo;
  EXPECT_FALSE(md::impact_for_files(repo.root(), {"src/api/a.ts"})["has_map"].get<bool>());  // no cache yet
  write_cache(repo, kMap, kRules);
  const Json impact = md::impact_for_files(repo.root(), {"src/api/a.ts"});
  // The rule typed takes its label from its description. The rule api has neither description nor
  // title, so its slug serves as the label.
  EXPECT_EQ(impact["applicable_rules"].dump(),
            R"({"typed":{"slug":"typed","type":"principle","label":"Typed code"},)"
            R"("api":{"slug":"api","type":"guardrail","label":"api"}})");
  // This is valid YAML with a list at the top, so the file loads but still does not count as a
  // map.
  repo.write(".vorbix/.platform/vorbixmap.yaml", "- a list\n");
  EXPECT_FALSE(md::impact_for_files(repo.root(), {"src/api/a.ts"})["has_map"].get<bool>());
}

TEST(MonitorImpact, StagedImpactOfARealRepository) {
  TempRepo repo;
  write_cache(repo, kMap, kRules);
  repo.write("README", "x\n");
  repo.commit("init");

  // With nothing staged there are no paths to look up, so has_map is false even though a good map
  // lies in the cache, and the hash is null rather than the hash of an empty diff.
  const Json nothing = md::derive_staged_impact(repo.root());
  EXPECT_EQ(nothing["staged_files"], Json::array());
  EXPECT_TRUE(nothing["staged_diff_hash"].is_null());
  EXPECT_FALSE(nothing["has_map"].get<bool>());

  // The CRLF line ends make carriage returns appear in the diff, so the hash comparison below
  // depends on their removal.
  repo.write("café.ts", "export const a = 1;\r\nexport const b = 2;\r\n");
  repo.stage({"café.ts"});
  const Json impact = md::derive_staged_impact(repo.root());
  EXPECT_EQ(impact["staged_files"], Json::array({"café.ts"}));
  EXPECT_EQ(impact["affected_elements"].dump(), R"({"architecture.cafe":["café.ts"]})");
  EXPECT_TRUE(impact["has_map"].get<bool>());
  // The expected value is worked out apart from the engine: the staged diff without carriage
  // returns goes through SHA-256, and cut keeps the 64 hex digits, dropping the file-name column
  // that sha256sum appends.
  const std::string expected = shell(repo, "git diff --staged | tr -d '\\r' | sha256sum | cut -c1-64");
  EXPECT_EQ(impact["staged_diff_hash"], expected);

  // Here the carriage return stands in the middle of a line. The pipeline turns a\rb into ab, so
  // the engine must drop lone carriage returns too, not just those before a newline.
  repo.write("lone.ts", "a\rb\n");
  repo.stage({"lone.ts"});
  const Json lone = md::derive_staged_impact(repo.root());
  EXPECT_EQ(lone["staged_files"], Json::array({"café.ts", "lone.ts"}));
  EXPECT_EQ(lone["staged_diff_hash"], shell(repo, "git diff --staged | tr -d '\\r' | sha256sum | cut -c1-64"));
  // Staging a second file changes the diff, so a hash taken earlier no longer fits the index.
  EXPECT_NE(lone["staged_diff_hash"], impact["staged_diff_hash"]);
  EXPECT_EQ(lone["unmapped_files"], Json::array({"lone.ts"}));
}

TEST(MonitorImpact, StagedImpactOutsideARepositoryOrWithAStuckGit) {
  const std::string empty =
      R"({"affected_elements":{},"applicable_rules":{},"unmapped_files":[],"has_map":false,)"
      R"("staged_files":[],"staged_diff_hash":null})";
  TempDir outside;
  EXPECT_EQ(md::derive_staged_impact(outside.path()).dump(), empty);

  TempRepo repo;
  write_cache(repo, kMap, kRules);
  repo.write("café.ts", "x\n");
  // Staging comes before PATH is changed, while the real git is still the one found.
  repo.stage();
  TempDir bin;
  // The sleep of 30 seconds outlasts each time-out, so this git never answers by itself. With exec
  // the sleep takes the place of the shell, so ending that process leaves no child behind.
  vorbix::testing::write_executable(bin.path() / "git", "#!/bin/sh\nexec sleep 30\n");
  TempHome home;
  // The old PATH is kept after the fake directory because the script still needs to find sleep.
  home.setenv("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  EXPECT_EQ(md::derive_staged_impact(repo.root()).dump(), empty);  // after two 10 s time-outs
}
