// Seeding a folder for chosen agents: blocks for the agents of the table,
// the project line each file already declares, personal skills over platform
// skills of the same slug, and one agent's failure costing only that agent.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_npm.hpp"
#include "support/file_io.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/config/personal_context.hpp"
#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/services/sync_service.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::testing {
namespace {

namespace guidance = vorbix::hooks::agent_guidance;
namespace stdfs = std::filesystem;
using Agents = std::vector<std::string>;

bool has_block(const stdfs::path& file) { return read_file(file).find("<!-- vorbix-start -->") != std::string::npos; }

struct Seeding : ::testing::Test {
  TempHome home;
  TempDir dir;
  const stdfs::path& root() const { return dir.path(); }
};

TEST_F(Seeding, OnlyAgentsOfTheTableInTheOrderGiven) {
  EXPECT_EQ(guidance::seed_local_workspace(root(), {"zed"}), Agents{});
  EXPECT_TRUE(stdfs::is_empty(root()));
  EXPECT_EQ(guidance::seed_local_workspace(root(), {"zed", "claude-code", "gemini-cli", "claude-code"}),
            (Agents{"claude-code", "gemini-cli", "claude-code"}));
  EXPECT_TRUE(has_block(root() / "CLAUDE.md"));
  EXPECT_TRUE(has_block(root() / "GEMINI.md"));
  // No skills: no skill file anywhere, the adapters not asked to write.
  EXPECT_FALSE(stdfs::exists(root() / ".claude"));
  EXPECT_FALSE(stdfs::exists(root() / ".gemini"));
}

TEST_F(Seeding, AFilesOwnProjectLineWinsOverTheConfiguration) {
  // The configuration counts only in a repository set up on this machine.
  const TempRepo repo;
  const stdfs::path& root = repo.root();
  guidance::write_agent_guidance(root, "claude-code", std::string("7"));
  shared_services::shared::save_local_config(root, Json{{"project_id", 42}});
  const Json memory = {{"contextType", "memory:secret-fact"}, {"content", "the memory body"}};
  EXPECT_EQ(guidance::seed_local_workspace(root, {"claude-code", "gemini-cli"}, {}, {memory}),
            (Agents{"claude-code", "gemini-cli"}));
  EXPECT_NE(read_file(root / "CLAUDE.md").find("Project ID: 7"), std::string::npos);
  EXPECT_EQ(read_file(root / "CLAUDE.md").find("Project ID: 42"), std::string::npos);
  EXPECT_NE(read_file(root / "GEMINI.md").find("Project ID: 42"), std::string::npos);
  for (const char* file : {"CLAUDE.md", "GEMINI.md"}) {
    EXPECT_EQ(read_file(root / file).find("the memory body"), std::string::npos) << file;
  }
}

TEST_F(Seeding, AnAgentsFileThatCannotBeReadCostsOnlyItsAgents) {
  write_file(root() / "AGENTS.md", "caf\xE9\n");
  EXPECT_EQ(guidance::seed_local_workspace(root(), {"claude-code", "codex", "opencode", "windsurf", "devin", "cursor"}),
            (Agents{"claude-code", "cursor"}));
  EXPECT_EQ(read_file(root() / "AGENTS.md"), "caf\xE9\n");
}

TEST_F(Seeding, AnAgentsFileSharedByFourIsWrittenOnceWithTheLastAgentsBlock) {
  // opencode's block has no skills section, the others' have one: written in
  // turn, the file would change on every run and end where it began.
  const Json skill = {{"contextType", "skill:review"}, {"content", "Review steps"}, {"metadata", {{"name", "Review"}}}};
  const Agents agents{"codex", "opencode", "windsurf"};
  EXPECT_EQ(guidance::seed_local_workspace(root(), agents, {skill}), agents);
  const std::string first = read_file(root() / "AGENTS.md");
  EXPECT_NE(first.find("(`review`)"), std::string::npos);  // windsurf's block, the last one
  const auto old_time = stdfs::last_write_time(root() / "AGENTS.md") - std::chrono::hours(1);
  stdfs::last_write_time(root() / "AGENTS.md", old_time);
  EXPECT_EQ(guidance::seed_local_workspace(root(), agents, {skill}), agents);
  EXPECT_EQ(read_file(root() / "AGENTS.md"), first);
  EXPECT_EQ(stdfs::last_write_time(root() / "AGENTS.md"), old_time);
  // When the last sharer cannot be written (an unsafe slug in its skills
  // section), the block of the last one that can stands.
  const Json unsafe = {{"contextType", "skill:../x"}, {"content", "x"}};
  EXPECT_EQ(guidance::seed_local_workspace(root(), agents, {unsafe}), Agents{"opencode"});
  EXPECT_EQ(read_file(root() / "AGENTS.md").find("Available Skills"), std::string::npos);
}

TEST_F(Seeding, PersonalSkillsWinOverPlatformSkillsOfTheSameSlug) {
  {
    // The platform skill "review" as the pinned tool installs it.
    FakeNpm npm(home);
    ASSERT_TRUE(services::sync_service::install_platform_skills(root()));
  }
  ASSERT_NE(read_file(root() / ".agents/skills/vorbix-review/SKILL.md").find("Review body"), std::string::npos);
  config::personal_context::SaveSkillArgs mine;
  mine.name = "Review";
  mine.slug = "review";
  mine.content = "My own review steps";
  config::personal_context::save_personal_skill(mine);
  stdfs::create_directories(root() / ".cursor");

  EXPECT_EQ(guidance::seed_agents(root(), {"gemini-cli"}), (Agents{"gemini-cli"}));
  const std::string gemini = read_file(root() / ".gemini/skills/vorbix-review/SKILL.md");
  EXPECT_NE(gemini.find("My own review steps"), std::string::npos);
  EXPECT_EQ(gemini.find("Review body"), std::string::npos);
  EXPECT_NE(read_file(root() / ".cursor/skills/vorbix-review/SKILL.md").find("My own review steps"),
            std::string::npos);
  EXPECT_NE(read_file(root() / "GEMINI.md").find("(`review`)"), std::string::npos);
}

}  // namespace
}  // namespace vorbix::testing
