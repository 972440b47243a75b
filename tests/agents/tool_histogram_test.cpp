// Histogram keys, the subcommand and memory-key allowlists, and the capped
// accumulator.
#include "vorbix/agents/tool_histogram.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/cli/root/cli.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/services/sync_service.hpp"
#include "vorbix/services/sync_service/upload.hpp"

namespace th = vorbix::agents::tool_histogram;
using vorbix::Json;

namespace {

vorbix::cli::CommandNode node(std::string name, std::vector<vorbix::cli::CommandNode> children = {}) {
  return vorbix::cli::CommandNode{std::move(name), false, std::move(children)};
}

// A tree with a nested group and a hidden command.
class HistogramKeys : public ::testing::Test {
 protected:
  HistogramKeys() {
    vorbix::cli::CommandNode hidden = node("internal");
    hidden.hidden = true;
    th::detail::set_command_tree_for_tests(
        node("vorbix", {node("sync"), node("memory", {node("show"), node("add")}), hidden}));
  }
  ~HistogramKeys() override { th::detail::set_command_tree_for_tests(std::nullopt); }
};

TEST_F(HistogramKeys, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> command;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"Bash", "vorbix sync --hook", "vorbix:cli:sync"},
      {"Bash", "vorbix memory show k", "vorbix:cli:memory show"},
      {"Bash", "vorbix sync && git push", "vorbix:cli:sync"},
      {"Bash", "vorbix internal", "vorbix:cli:internal"},
      {"Bash", "vorbix setup /private/path", "Bash"},
      {"Bash", "vorbix --help", "Bash"},
      {"Bash", " vorbix sync", "Bash"},
      {"Bash", "vorbix sync;", "Bash"},
      {"Bash", "VORBIX sync", "Bash"},
      {"Bash", "git status", "sh:git"},
      {"Bash", "npm run build", "sh:npm"},
      {"Bash", "/usr/bin/git status", "Bash"},
      {"Bash", "FOO=1 git status", "Bash"},
      {"Bash", "cd x && git status", "Bash"},
      {"Bash", std::nullopt, "Bash"},
      {"Shell", "git status", "Shell"},
      {"Skill", "anything", "Skill"},
      {"mcp__vorbix__get_context", std::nullopt, "vorbix:mcp:get_context"},
      {"MCP_VORBIX-dev_Get_Context", std::nullopt, "vorbix:mcp:Get_Context"},
      {"mcp__vorbix___x", std::nullopt, std::nullopt},
      {"mcp__vorbix__", std::nullopt, std::nullopt},
      {"mcp__vorbixer__x", std::nullopt, "mcp__vorbixer__x"},
      {"mcp__vorbix", std::nullopt, "mcp__vorbix"},
      {"mcp__github__create_issue", std::nullopt, "mcp__github__create_issue"},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto command = c.command ? std::optional<std::string_view>(*c.command) : std::nullopt;
    EXPECT_EQ(th::histogram_key_for_tool_call(c.name, command), c.key) << c.name << " " << c.command.value_or("-");
  }
  EXPECT_EQ(th::histogram_key_for_tool_call("Shell", "git status", std::nullopt, {"Shell"}), "sh:git");
}

TEST(HistogramSubcommands, FallBackToTheStaticListWithoutCommands) {
  th::detail::set_command_tree_for_tests(node("vorbix"));
  EXPECT_EQ(th::detail::_extract_vorbix_subcommand("vorbix findings"), "findings");
  EXPECT_EQ(th::detail::_extract_vorbix_subcommand("vorbix memory show"), "memory");
  EXPECT_EQ(th::detail::_extract_vorbix_subcommand("vorbix frobnicate"), std::nullopt);
}

TEST(HistogramSubcommands, TheRealTreeIsTheAllowlist) {
  th::detail::set_command_tree_for_tests(std::nullopt);
  EXPECT_EQ(th::histogram_key_for_tool_call("Bash", "vorbix log --json"), "vorbix:cli:log");
}

TEST(BashFirstTokens, ProgramOrScriptRun) {
  EXPECT_EQ(th::bash_first_tokens("  \t "), "");
  EXPECT_EQ(th::bash_first_tokens("yarn run"), "yarn");
  EXPECT_EQ(th::bash_first_tokens("pnpm run test --watch"), "pnpm run test");
  EXPECT_EQ(th::bash_first_tokens("npm install"), "npm");
  EXPECT_TRUE(th::is_vorbix_memory_tool("mcp__vorbix__get_memories"));
  EXPECT_FALSE(th::is_vorbix_memory_tool("mcp__vorbix__Get_Memories"));
}

TEST(ToolHistogram, AdmitsFortyNineKeysThenCountsOther) {
  th::ToolHistogram fresh;
  EXPECT_EQ(fresh.result().tool_breakdown, std::nullopt);
  EXPECT_EQ(fresh.result().vorbix_tool_usage, std::nullopt);
  EXPECT_EQ(fresh.skill_calls(), Json::object());

  th::ToolHistogram h;
  for (int i = 0; i < 55; ++i) h.observe("tool" + std::to_string(i));
  h.observe("tool3");
  const Json breakdown = *h.result().tool_breakdown;
  ASSERT_EQ(breakdown.size(), 50u);
  EXPECT_EQ(breakdown.begin().key(), "tool0");
  EXPECT_EQ(breakdown["tool3"], 2);
  EXPECT_EQ((--breakdown.end()).key(), "other");
  EXPECT_EQ(breakdown["other"], 6);
}

TEST(ToolHistogram, MergedBreakdownKeepsFiftyHighestAndTheTotal) {
  th::ToolHistogram main;
  for (int i = 0; i < 6; ++i) {
    th::ToolHistogram sub;
    for (int k = 0; k < 10; ++k) {
      const int key = i * 10 + k;
      for (int n = 0; n <= key % 7; ++n) sub.observe("k" + std::to_string(key));
    }
    main.merge_subagent(sub);
  }
  const Json breakdown = *main.result().tool_breakdown;
  std::int64_t total = 0;
  for (const auto& [key, count] : breakdown.items()) total += count.get<std::int64_t>();
  std::int64_t expected = 0;
  for (int key = 0; key < 60; ++key) expected += key % 7 + 1;
  EXPECT_EQ(breakdown.size(), 51u);
  EXPECT_EQ(total, expected);
  EXPECT_EQ(breakdown.begin().key(), "k6");  // the first of the sevens
  EXPECT_EQ((--breakdown.end()).key(), "other");
}

TEST(ToolHistogram, SkillsAndMemoryReads) {
  th::ToolHistogram h(th::MemoryKeys{"deploy"});
  h.observe("Skill");
  h.observe("Skill", std::nullopt, "vorbix-review");
  h.observe("Skill", std::nullopt, "vorbix-review");
  h.observe("Skill", std::nullopt, "pdf");
  h.observe("mcp__vorbix__get_memories", std::nullopt, std::nullopt, "deploy");
  h.observe("mcp__vorbix__get_memories", std::nullopt, std::nullopt, "secret-plan");
  h.observe("", std::nullopt, std::nullopt, "deploy");
  EXPECT_EQ(*h.result().tool_breakdown, (Json{{"Skill", 4}, {"vorbix:mcp:get_memories", 2}}));
  EXPECT_EQ(*h.result().vorbix_tool_usage, (Json{{"skills", {"vorbix-review"}}}));
  EXPECT_EQ(h.skill_calls(), (Json{{"vorbix-review", 2}, {"pdf", 1}}));
  EXPECT_EQ(h.memory_reads(), (Json{{"deploy", 2}}));

  th::ToolHistogram many;
  for (int i = 0; i < 35; ++i) {
    for (int n = 0; n <= i; ++n) many.observe("Skill", std::nullopt, "s" + std::to_string(i));
  }
  EXPECT_EQ(many.skill_calls().size(), 30u);
  EXPECT_EQ(many.skill_calls().begin().key(), "s34");
}

TEST(GovernedMemoryKeys, ReadTheCacheTheRefreshWrote) {
  vorbix::testing::TempHome home;
  vorbix::testing::TempRepo repo;
  EXPECT_EQ(th::governed_memory_keys(repo.root()), std::nullopt);

  std::filesystem::create_directories(vorbix::paths::platform_dir(repo.root()));
  vorbix::testing::FakeService fake;
  vorbix::testing::routes::project_memories(
      fake, 42,
      Json::array({{{"contextType", "memory:deploy"}, {"content", "c"}}, {{"key", "style"}, {"content", "s"}},
                   {{"content", "no key"}}}));
  vorbix::services::sync_service::detail::_cache_memories(repo.root(), Json(42), "k", fake.url());
  ASSERT_TRUE(std::filesystem::exists(vorbix::paths::memories_file(repo.root())));
  EXPECT_EQ(th::governed_memory_keys(repo.root()), (th::MemoryKeys{"deploy", "style"}));

  std::ofstream(vorbix::paths::memories_file(repo.root()), std::ios::trunc) << "[1, \"x\", {\"content\": \"c\"}]";
  EXPECT_EQ(th::governed_memory_keys(repo.root()), std::nullopt);
}

}  // namespace
