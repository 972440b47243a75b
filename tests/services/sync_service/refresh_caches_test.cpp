// The refresh's side caches: guardrail constraints merged into the rules
// file, the skills cache, the custom docs and the memories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "services/sync_service/network_fixture.hpp"
#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/yaml.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;
namespace guidance = hooks::agent_guidance;
using Level = platform::log::Level;

class SyncCaches : public SyncFixture {
 public:
  SyncCaches() { stdfs::create_directories(paths::platform_dir(root())); }
  stdfs::path rules_file() const { return paths::rules_yaml(root()); }
  Json rules() const { return platform::yaml::load(slurp(rules_file())); }
};

// ---- guardrails

TEST_F(SyncCaches, GuardrailBecomesAConstraintEntry) {
  sync::detail::_merge_guardrails(
      root(), {{"rules", Json::array({{{"ruleType", "constraint"},
                                       {"name", "no-eval"},
                                       {"description", "d"},
                                       {"checkCondition", ""},
                                       {"invariantCondition", "x"}},
                                      {{"ruleType", "principle"}, {"name", "ignored"}}})}});
  EXPECT_EQ(rules(), (Json{{"constraints",
                            {{"no-eval", {{"description", "d"}, {"status", "active"}, {"condition", "x"},
                                          {"inherited", false}}}}}}));
}

TEST_F(SyncCaches, GuardrailMergeKeepsOtherSectionsAndEntries) {
  spill(rules_file(),
        "principles:\n  p1: {text: a}\nconstraints:\n  old: {description: kept}\n  same: {description: before}\n"
        "checks: {}\n");
  sync::detail::_merge_guardrails(
      root(), {{"rules", Json::array({{{"ruleType", "guardrail"}, {"name", "same"}, {"checkCondition", "c"}},
                                      {{"ruleType", "guardrail"}},
                                      {{"ruleType", "constraint"}, {"description", "later"}}})}});
  const Json merged = rules();
  std::vector<std::string> top;
  for (auto it = merged.begin(); it != merged.end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"principles", "constraints", "checks"}));
  std::vector<std::string> entries;
  for (auto it = merged["constraints"].begin(); it != merged["constraints"].end(); ++it) entries.push_back(it.key());
  EXPECT_EQ(entries, (std::vector<std::string>{"old", "same", "unknown"}));
  EXPECT_EQ(merged["constraints"]["old"], (Json{{"description", "kept"}}));
  EXPECT_EQ(merged["constraints"]["same"]["condition"], "c");
  EXPECT_EQ(merged["constraints"]["unknown"]["description"], "later");
  EXPECT_EQ(merged["constraints"]["unknown"]["condition"], "{}");
}

TEST_F(SyncCaches, GuardrailDataWithoutRules) {
  struct Case {
    const char* what;
    Json data;
    bool existed;
    bool exists_after;
    std::string content_after;
  };
  const std::vector<Case> cases{
      {"empty map creates an empty file", Json::object(), false, true, ""},
      {"empty rules list creates an empty file", {{"rules", Json::array()}}, false, true, ""},
      {"an existing file is left alone", Json::object(), true, true, "checks: {a: 1}\n"},
      {"a failed fetch creates nothing", Json(), false, false, ""},
      {"rules of other types only", {{"rules", Json::array({{{"ruleType", "check"}}})}}, false, false, ""},
  };
  for (const auto& c : cases) {
    stdfs::remove(rules_file());
    if (c.existed) spill(rules_file(), "checks: {a: 1}\n");
    sync::detail::_merge_guardrails(root(), c.data);
    ASSERT_EQ(stdfs::exists(rules_file()), c.exists_after) << c.what;
    if (c.exists_after) { EXPECT_EQ(slurp(rules_file()), c.content_after) << c.what; }
  }
}

TEST_F(SyncCaches, GuardrailMergeOverCorruptAndUnmergeableFiles) {
  const Json data{{"rules", Json::array({{{"ruleType", "constraint"}, {"name", "a"}}})}};
  spill(rules_file(), "constraints: [unclosed\n");
  {
    LogCapture capture;
    sync::detail::_merge_guardrails(root(), data);
    EXPECT_EQ(capture.messages(Level::debug), std::vector<std::string>{"Corrupt vorbixrules.yaml, overwriting"});
  }
  EXPECT_EQ(rules().size(), 1u);
  EXPECT_TRUE(rules()["constraints"].contains("a"));

  spill(rules_file(), "- a list\n");
  EXPECT_THROW(sync::detail::_merge_guardrails(root(), data), std::exception);
  spill(rules_file(), "constraints: [1]\n");
  EXPECT_THROW(sync::detail::_merge_guardrails(root(), data), std::exception);
  EXPECT_THROW(sync::detail::_merge_guardrails(root(), Json::array({1})), std::exception);
  EXPECT_THROW(sync::detail::_merge_guardrails(root(), {{"rules", Json::array({"text"})}}), std::exception);
}

// ---- skills

TEST_F(SyncCaches, SkillsCacheWritesKeepsAndPrunes) {
  const stdfs::path dir = paths::skills_dir(root());
  spill(dir / "stale.md", "old\n");
  spill(dir / "big.md", "older big\n");
  spill(dir / "notes.txt", "kept\n");
  spill(paths::platform_dir(root()) / "skills.json", "[]");

  Json big{{"slug", "big"}, {"content", "x"}};
  const std::size_t overhead = platform::text::length(guidance::_build_skill_file(big)) - 1;
  big["content"] = std::string(100000 - overhead + 1, 'x');  // one character over
  Json exact{{"slug", "fit"}, {"content", std::string(100000 - overhead, 'x')}};
  ASSERT_EQ(platform::text::length(guidance::_build_skill_file(exact)), 100000u);

  LogCapture capture;
  const auto list = sync::detail::_cache_skills(
      root(), {{"skills", Json::array({{{"slug", "review"}, {"content", "R"}}, {{"slug", "../evil"}}, big, exact})}});
  EXPECT_EQ(list.size(), 4u);
  EXPECT_TRUE(stdfs::exists(dir / "review.md"));
  EXPECT_TRUE(stdfs::exists(dir / "fit.md"));
  EXPECT_EQ(slurp(dir / "big.md"), "older big\n");
  EXPECT_FALSE(stdfs::exists(dir / "stale.md"));
  EXPECT_TRUE(stdfs::exists(dir / "notes.txt"));
  EXPECT_FALSE(stdfs::exists(paths::platform_dir(root()) / "skills.json"));
  const auto warnings = capture.messages(Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Skipping skill with unsafe slug during sync cache: skill slug '../evil'", 0), 0u)
      << warnings[0];
}

TEST_F(SyncCaches, NoSkillsLeaveTheCacheAsItWas) {
  spill(paths::skills_dir(root()) / "old.md", "old\n");
  spill(paths::platform_dir(root()) / "skills.json", "[]");
  for (const Json& data : {Json(), Json::array(), Json{{"skills", Json::array()}}, Json::object()}) {
    EXPECT_TRUE(sync::detail::_cache_skills(root(), data).empty());
    EXPECT_TRUE(stdfs::exists(paths::skills_dir(root()) / "old.md"));
    EXPECT_TRUE(stdfs::exists(paths::platform_dir(root()) / "skills.json"));
  }
}

// ---- custom docs

TEST_F(SyncCaches, CustomDocsReplaceEachScope) {
  const stdfs::path system = paths::guidance_dir(root()) / "system", project = paths::guidance_dir(root()) / "project";
  spill(system / "old.md", "old\n");
  spill(project / "kept.md", "kept\n");
  LogCapture capture;
  sync::detail::_cache_custom_docs(
      root(), {{"system", Json::array()},
               {"project", Json::array({{{"slug", "../up"}, {"content", "x"}}, {{"slug", "Bad Slug"}, {"content", "y"}}})}});
  EXPECT_FALSE(stdfs::exists(system));
  EXPECT_EQ(slurp(project / "kept.md"), "kept\n");
  EXPECT_EQ(capture.messages(Level::warning).size(), 2u);

  sync::detail::_cache_custom_docs(
      root(), {{"project", Json::array({{{"slug", "empty"}, {"content", ""}},
                                        {{"slug", "number"}, {"content", 5}},
                                        {{"slug", "style"}, {"content", "first"}},
                                        {{"slug", "style"}, {"content", "second"}}})}});
  EXPECT_FALSE(stdfs::exists(project / "kept.md"));
  EXPECT_EQ(slurp(project / "empty.md"), "");
  EXPECT_FALSE(stdfs::exists(project / "number.md"));
  EXPECT_EQ(slurp(project / "style.md"), "second");
}

// A linked scope is the repository's, not the cache's: it is left as it
// stands, named once, and nothing reaches its target.
TEST_F(SyncCaches, CustomDocsLeaveALinkedScopeAndItsTarget) {
  const TempDir outside;
  spill(outside.path() / "keep.md", "outside\n");
  stdfs::create_directories(paths::guidance_dir(root()));
  stdfs::create_directory_symlink(outside.path(), paths::guidance_dir(root()) / "system");
  LogCapture capture;
  platform::log::reset_warnings_for_tests();
  sync::detail::_cache_custom_docs(root(), {{"system", Json::array({{{"slug", "a"}, {"content", "A"}}})},
                                            {"project", Json::array({{{"slug", "b"}, {"content", "B"}}})}});
  EXPECT_TRUE(stdfs::is_symlink(paths::guidance_dir(root()) / "system"));
  EXPECT_EQ(slurp(outside.path() / "keep.md"), "outside\n");
  EXPECT_FALSE(stdfs::exists(outside.path() / "a.md"));
  EXPECT_EQ(slurp(paths::guidance_dir(root()) / "project" / "b.md"), "B");
  const auto warnings = capture.messages(Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::HasSubstr((paths::guidance_dir(root()) / "system").string()));
}

// ---- memories

TEST_F(SyncCaches, MemoriesAreCachedOnlyWhenTheServiceHasSome) {
  const stdfs::path file = paths::memories_file(root());
  spill(file, "[\"good\"]");
  routes::project_memories(fake, kProject, Json::array());
  sync::detail::_cache_memories(root(), Json(kProject), "k", fake.url());
  EXPECT_EQ(slurp(file), "[\"good\"]");

  {
    LogCapture capture;
    sync::detail::_cache_memories(root(), Json(kProject), "k", "http://127.0.0.1:1");
    const auto debug = capture.messages(Level::debug);
    EXPECT_TRUE(std::any_of(debug.begin(), debug.end(), [](const std::string& line) {
      return line.rfind("Memory fetch/cache failed (non-fatal): ", 0) == 0;
    }));
  }
  EXPECT_EQ(slurp(file), "[\"good\"]");

  routes::project_memories(fake, kProject, Json::array({{{"contextType", "memory:k"}, {"content", "caf\xC3\xA9"}}}));
  sync::detail::_cache_memories(root(), Json(kProject), "k", fake.url());
  EXPECT_EQ(slurp(file), "[\n  {\n    \"contextType\": \"memory:k\",\n    \"content\": \"caf\\u00e9\"\n  }\n]");
}

}  // namespace
}  // namespace vorbix::testing
