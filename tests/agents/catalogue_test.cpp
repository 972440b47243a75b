// The catalogue against what the tool really writes: each row's files are
// where `setup hooks` and the skill writers put them, in the row's shapes.
#include "vorbix/agents/catalogue.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fake_service.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/hook_phases.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {
namespace {

namespace catalogue = agents::catalogue;
namespace stdfs = std::filesystem;
using catalogue::McpShape;

std::string slurp(const stdfs::path& p) {
  const auto text = platform::fs::read_text_lossy(p);
  return text ? *text : std::string();
}

stdfs::path mcp_file_of(const catalogue::Agent& agent, const stdfs::path& repo, const stdfs::path& home) {
  return (agent.mcp_root == catalogue::McpRoot::home ? home : repo) / agent.mcp_file;
}

TEST(Catalogue, EachRowNamesTheFilesSetupHooksWritesInTheirShapes) {
  TempHome home;
  FakeService fake;
  TempRepo repo;
  home.unsetenv("VORBIX_API_KEY");
  home.setenv("VORBIX_API_URL", fake.url());
  std::string listed;
  for (const auto& agent : catalogue::AGENTS) {
    if (agent.instruction_file.empty()) continue;
    listed += (listed.empty() ? "" : ", ") + std::string(agent.guidance_name);
  }
  repo.write(".vorbix/.platform/config.yaml", "agents: [" + listed + "]\n");
  RunOptions options;
  options.cwd = repo.root();
  const auto run = run_vorbix({"setup", "hooks"}, options);
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  for (const auto& agent : catalogue::AGENTS) {
    if (agent.instruction_file.empty()) continue;
    SCOPED_TRACE(std::string(agent.name));
    EXPECT_NE(slurp(repo.root() / agent.instruction_file).find("<!-- vorbix-start -->"), std::string::npos);

    if (!agent.hook_type.empty()) {
      const std::string rows = slurp(repo.root() / agent.hook_dir / agent.hook_file);
      EXPECT_NE(rows.find("vorbix "), std::string::npos) << "no rows in " << agent.hook_dir << "/" << agent.hook_file;
      for (const std::string_view word : {agent.shell_tool, agent.gate_event, agent.capture_event}) {
        if (!word.empty()) {
          EXPECT_NE(rows.find("\"" + std::string(word) + "\""), std::string::npos) << word;
        }
      }
      const std::string gate_command = "vorbix check --from-hook --agent " + std::string(agent.name);
      const bool gate_row = rows.find(gate_command) != std::string::npos;
      EXPECT_EQ(gate_row, agent.gate == catalogue::Gate::own_rows);
    }

    const stdfs::path mcp = mcp_file_of(agent, repo.root(), home.path());
    switch (agent.mcp_shape) {
      case McpShape::none:
        break;
      case McpShape::toml:
        EXPECT_NE(slurp(mcp).find("[" + std::string(agent.mcp_container) + ".vorbix]"), std::string::npos) << mcp;
        break;
      default: {
        const auto document = platform::json::try_loads(slurp(mcp));
        ASSERT_TRUE(document && document->is_object()) << mcp;
        const Json& entry = platform::json::member(platform::json::member(*document, agent.mcp_container), "vorbix");
        ASSERT_TRUE(entry.is_object()) << mcp;
        EXPECT_EQ(entry.contains("type"), agent.mcp_shape == McpShape::cursor || agent.mcp_shape == McpShape::opencode);
        EXPECT_EQ(entry.contains("env"), agent.mcp_shape == McpShape::zed);
        EXPECT_EQ(entry["command"].is_array(), agent.mcp_shape == McpShape::opencode);
      }
    }
  }
}

// Seeding one agent with one skill puts it in the row's skills folder, and
// an agent without a folder gets none.
TEST(Catalogue, EachRowsSkillsFolderIsWhereItsSkillsLand) {
  const Json skill = {{"contextType", "skill:demo"},
                      {"content", "# Demo\n\nDo the demo.\n"},
                      {"metadata", {{"name", "demo"}, {"description", "A demo skill."}}}};
  for (const auto& agent : catalogue::AGENTS) {
    if (agent.instruction_file.empty()) continue;
    SCOPED_TRACE(std::string(agent.name));
    TempDir dir;
    // Folders that some agents write into only once the agent uses them.
    if (!agent.skills_dir.empty()) stdfs::create_directories(dir.path() / stdfs::path(agent.skills_dir).parent_path());
    hooks::agent_guidance::seed_local_workspace(dir.path(), {std::string(agent.guidance_name)}, {skill});
    if (agent.skills_dir.empty()) {
      for (const auto& entry : stdfs::recursive_directory_iterator(dir.path()))
        EXPECT_NE(entry.path().filename(), "SKILL.md") << entry.path();
    } else {
      EXPECT_EQ(agent.skills_format, catalogue::SkillFormat::skill_md);
      EXPECT_TRUE(stdfs::is_regular_file(dir.path() / agent.skills_dir / "vorbix-demo" / "SKILL.md"));
    }
  }
}

// Names as users and records give them, and the rows the other tables read.
TEST(Catalogue, NamesAdaptersAndDerivedTablesFollowTheRows) {
  for (const auto& agent : catalogue::AGENTS) {
    SCOPED_TRACE(std::string(agent.name));
    EXPECT_EQ(catalogue::by_name(agent.name), &agent);
    EXPECT_EQ(catalogue::by_guidance_name(agent.guidance_name), &agent);
    EXPECT_EQ(agents::registry::get_adapter_by_name(agent.name) != nullptr, agent.adapter);
    for (const std::string_view alias : agent.aliases) {
      if (alias.empty()) continue;
      EXPECT_EQ(agents::registry::normalize_agent_name("  " + platform::text::upper(alias) + " "), agent.name);
      EXPECT_EQ(catalogue::find(alias), &agent);
    }
  }
  EXPECT_EQ(agents::registry::normalize_agent_name("Cursor"), "Cursor");
  EXPECT_EQ(catalogue::find("no-such-agent"), nullptr);

  // The instruction files and the hook files keep the order the installer's
  // and setup's lines follow.
  std::vector<std::string> files;
  for (const auto& [name, file] : hooks::agent_guidance::AGENT_FILE_MAP) files.push_back(std::string(name));
  EXPECT_EQ(files, (std::vector<std::string>{"claude-code", "gemini-cli", "cursor", "codex", "opencode", "windsurf",
                                             "copilot", "devin"}));
  std::vector<std::string> types;
  for (const auto& entry : agents::hook_phases::HOOK_TYPE_FILES) types.push_back(std::string(entry.type));
  EXPECT_EQ(types, (std::vector<std::string>{"claude-code-hook", "codex-hook", "gemini-hook", "cursor-hook",
                                             "devin-hook"}));
}

}  // namespace
}  // namespace vorbix::testing
