// The managed block in the agents' instruction files: its text, where it
// lands beside the user's text, files left byte for byte, and the project
// line read back from a committed file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>

#include <fstream>

#include "support/temp_dirs.hpp"
#include "vorbix/hooks/agent_guidance.hpp"

namespace vorbix::testing {
namespace {

namespace guidance = vorbix::hooks::agent_guidance;
namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

// Checks the guidance functions through real files: a test puts content down with spit, runs a
// writer or a detector on a temporary folder, and compares the result, mostly byte for byte.
// kLinked is the full expected block for project 42 and unlinked derives the form without a
// project, so a change to the generated text has to be made here as well. The later tests mostly
// go the other way, from files and folders to project ids, agent names and skill records.
std::string slurp(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const stdfs::path& file, const std::string& content) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

const std::string kLinked =
    "<!-- vorbix-start -->\n"
    "## vorbix\n"
    "\n"
    "Project ID: 42\n"
    "\n"
    "vorbix is the durable memory and rules for every coding agent on this team. What one agent learns here, every "
    "agent inherits, across Claude Code, Cursor, Codex, and the rest. It is kept deduplicated and current, so what "
    "you read is what is true. This is especially helpful for working within complex systems or organizations where "
    "context may span across multiple repositories or teams.\n"
    "\n"
    "### Before you start\n"
    "- `vorbix rules show` \u2014 the constraints and conventions that apply here. Run this first.\n"
    "- `vorbix memory show` \u2014 what other agents already learned: gotchas, decisions and why, cross-repo rules. "
    "Check before you rediscover it.\n"
    "- `vorbix state show -c architecture` \u2014 the system you are plugging into, when a change touches more than "
    "one part of it.\n"
    "\n"
    "All of these are available through the vorbix CLI or the vorbix MCP server; use whichever is closer to hand.\n"
    "\n"
    "### Save what you learn\n"
    "When you uncover a durable, non-obvious fact, save it so the next agent doesn't start from zero: `vorbix memory "
    "add \"<the fact>\" -n \"<short-name>\"`.\n"
    "- Save: a convention, a gotcha, a decision and why, a cross-repo or team rule.\n"
    "- Skip: today's task, anything clear from the code, secrets or customer data.\n"
    "\n"
    "### Committing\n"
    "If this repo has the vorbix pre-commit hook, it will require you to write an attestation along with each commit. "
    "`vorbix attest --example` shows the format.\n"
    "A refused commit prints the staged-diff hash in full (`hash: ...`): pass it as it stands, with no `$(...)`: "
    "`vorbix attest --staged-diff-hash <hash> --model <model> --summary \"...\" --provenance '{\"type\": \"ad-hoc\"}' "
    "--task-type feature --rules '{\"checked\": true, \"applicable\": []}' --arch-changes '{\"architecture\": "
    "{\"elements\": []}}'`, or call the MCP tool `prepare_attestation`.\n"
    "<!-- vorbix-end -->\n";

std::string unlinked() {
  std::string s = kLinked;
  // The blank line after the id goes too; otherwise two blank lines would follow the heading.
  s.erase(s.find("Project ID: 42\n\n"), std::string("Project ID: 42\n\n").size());
  return s;
}

struct Workspace : ::testing::Test {
  TempHome home;
  TempDir dir;
  stdfs::path p(const std::string& rel) const { return dir.path() / rel; }
  stdfs::path write(const std::string& agent, const std::optional<std::string>& id) const {
    return guidance::write_agent_guidance(dir.path(), agent, id);
  }
};

TEST_F(Workspace, WhereTheBlockLands) {
  EXPECT_EQ(write("claude-code", "42"), p("CLAUDE.md"));
  EXPECT_EQ(slurp(p("CLAUDE.md")), kLinked);
  // A write without an id takes the project line out of the existing block; the old 42 is not
  // carried over.
  write("claude-code", std::nullopt);
  EXPECT_EQ(slurp(p("CLAUDE.md")), unlinked());

  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::string legacy = "## vorbix System-level Version Control\nold words\n";
  // In the legacy case the old section ends just before the line break that precedes "## Yours".
  // The expected text therefore drops the block's own final newline, and the heading follows on
  // the next line with no blank between. The upper-case VORBIX-START shows that the start tag is
  // matched without regard to case.
  const Case cases[] = {
      {"user text without a final newline", "# Mine\nnotes", "# Mine\nnotes\n\n" + kLinked},
      {"user text with a final newline", "# Mine\nnotes\n", "# Mine\nnotes\n\n" + kLinked},
      {"the legacy section up to the user's next heading", "# Mine\n\n" + legacy + "\n## Yours\nkeep\n",
       "# Mine\n\n" + kLinked.substr(0, kLinked.size() - 1) + "\n## Yours\nkeep\n"},
      {"two blocks: the first is replaced",
       "a\n<!-- VORBIX-START -->\nold\n<!-- vorbix-end -->\nb\n<!-- vorbix-start -->\nsecond\n<!-- vorbix-end -->\n",
       "a\n" + kLinked + "b\n<!-- vorbix-start -->\nsecond\n<!-- vorbix-end -->\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(p("GEMINI.md"), c.before);
    write("gemini-cli", "42");
    EXPECT_EQ(slurp(p("GEMINI.md")), c.after);
    write("gemini-cli", "42");  // and it stays so
    EXPECT_EQ(slurp(p("GEMINI.md")), c.after);
  }
}

TEST_F(Workspace, AStrayStartTagNeverSwallowsTheUsersText) {
  // The stray tag has no end tag. Once a block is appended below it, pairing this tag with that
  // block's end tag would span the notes, and replacing that span would delete them.
  spit(p("AGENTS.md"), "<!-- vorbix-start -->\nmy notes that follow a stray tag\n");
  write("codex", "42");
  // By now the file holds an end tag, so this write is the one that could take the notes along.
  write("codex", "43");
  const std::string text = slurp(p("AGENTS.md"));
  EXPECT_THAT(text, HasSubstr("my notes that follow a stray tag\n"));
  EXPECT_THAT(text, HasSubstr("Project ID: 43"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Project ID: 42")));
}

TEST_F(Workspace, FilesKeepTheirLineEndsLinksAndTimes) {
  spit(p("CLAUDE.md"), "# Mine\r\nnotes\r\n");
  write("claude-code", "42");
  std::string expected = "# Mine\nnotes\n\n" + kLinked;
  std::string crlf;
  // Each newline of the expected text becomes CRLF, the block's included; mixed line ends would
  // fail.
  for (char c : expected) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(slurp(p("CLAUDE.md")), crlf);

  spit(p("shared/AGENTS.md"), "mine\n");
  // Putting a regular file in place of the link would leave shared/AGENTS.md unchanged and cut the
  // two apart.
  stdfs::create_symlink(p("shared/AGENTS.md"), p("AGENTS.md"));
  write("devin", "42");
  EXPECT_TRUE(stdfs::is_symlink(p("AGENTS.md")));
  EXPECT_EQ(slurp(p("shared/AGENTS.md")), "mine\n\n" + kLinked);

  // Access and modification time both go far into the past. The next write has the same agent and
  // id as the first, so a rewrite of identical text would show as a current time.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, p("CLAUDE.md").c_str(), old_times, 0);
  write("claude-code", "42");
  struct stat st {};
  ::stat(p("CLAUDE.md").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
}

TEST_F(Workspace, CursorOwnsItsRuleFile) {
  // Elsewhere the user's text is kept around the block; this file is replaced whole, with front
  // matter ahead of the start tag.
  spit(p(".cursor/rules/vorbix.mdc"), "whatever was here\n");
  write("cursor", "42");
  EXPECT_EQ(slurp(p(".cursor/rules/vorbix.mdc")),
            "---\ndescription: vorbix architecture version control and attestation requirements\nalwaysApply: true\n"
            "---\n" + kLinked);
}

TEST_F(Workspace, ProjectReadBack) {
  write("claude-code", "42");
  EXPECT_EQ(guidance::declared_project_id(dir.path(), "claude-code"), "42");
  EXPECT_EQ(guidance::workspace_declared_project(dir.path()), "42");
  EXPECT_FALSE(guidance::workspace_is_project_linked(dir.path(), "copilot"));
  // An id counts only in a file with a start tag or the legacy heading, and not after the end tag.
  // The end tag may be missing, and the legacy heading may come after the id. "../x" and ".." give
  // nothing, though single dots are fine, as in "p-7.a_b".
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"<!-- vorbix-start -->\nProject ID: ../x\n<!-- vorbix-end -->\n", std::nullopt},
      {"<!-- vorbix-start -->\nProject ID: ..\n", std::nullopt},
      {"<!-- vorbix-start -->\nProject ID:  p-7.a_b\n", std::string("p-7.a_b")},
      {"Project ID: 9\n## vorbix System-level Version Control\n", std::string("9")},
      {"Project ID: 9\n", std::nullopt},
      {"<!-- vorbix-start -->\n<!-- vorbix-end -->\nProject ID: 9\n", std::nullopt},
  };
  for (const auto& [content, id] : cases) {
    spit(p("GEMINI.md"), content);
    EXPECT_EQ(guidance::declared_project_id(dir.path(), "gemini-cli"), id) << content;
  }
  // The id written is sanitised.
  write("copilot", "4 2!");
  // The space and the exclamation mark are dropped, so "4 2!" is written, and read back, as 42.
  EXPECT_EQ(guidance::declared_project_id(dir.path(), "copilot"), "42");
}

TEST_F(Workspace, AgentNames) {
  try {
    write("zed", "42");
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown agent 'zed'. Valid: claude-code, gemini-cli, cursor, codex, opencode, windsurf, "
                           "copilot, devin");
  }
  // Other spellings and another case map to the table's name: "codex-cli" becomes codex and
  // "Claude" becomes claude-code. An unknown name gives nullopt here, where write throws.
  EXPECT_EQ(guidance::resolve_file_map_agent("codex-cli"), "codex");
  EXPECT_EQ(guidance::resolve_file_map_agent("cursor"), "cursor");
  EXPECT_EQ(guidance::resolve_file_map_agent("Claude"), "claude-code");
  EXPECT_EQ(guidance::resolve_file_map_agent("zed"), std::nullopt);
}

TEST_F(Workspace, SkillsSection) {
  const std::vector<Json> skills = {
      {{"contextType", "skill:db-migrations"}, {"metadata", {{"name", "DB migrations"}, {"description", "How to."}}}}};
  EXPECT_EQ(guidance::generate_skills_section(skills),
            "### Available Skills\nRun `vorbix skills show <slug>` for the full body of a skill.\n"
            "- **DB migrations** (`db-migrations`): How to.");
  // Whether the section is added depends on the agent: cursor's guidance gets it, claude-code's
  // does not, even when skills are passed.
  EXPECT_THAT(guidance::generate_agent_guidance("cursor", "42", skills), HasSubstr("\n\n### Available Skills"));
  EXPECT_THAT(guidance::generate_agent_guidance("claude-code", "42", skills), ::testing::Not(HasSubstr("Skills")));
}

}  // namespace
}  // namespace vorbix::testing

namespace vorbix::testing {
namespace {

TEST(AgentGuidanceDetection, RepositoryAndMachine) {
  TempHome home;
  TempDir repo;
  EXPECT_TRUE(guidance::detect_agents(repo.path()).empty());
  spit(repo.path() / "CLAUDE.md", "x");
  spit(repo.path() / "AGENTS.md", "x");
  // A folder named GEMINI.md still counts, so detection asks whether the path exists and not
  // whether it is a file.
  stdfs::create_directories(repo.path() / "GEMINI.md");
  // AGENTS.md alone stands for four agents: codex, opencode, windsurf and devin. The comparison
  // covers the order too.
  EXPECT_EQ(guidance::detect_agents(repo.path()),
            (std::vector<std::string>{"claude-code", "gemini-cli", "codex", "opencode", "windsurf", "devin"}));

  TempDir machine;
  stdfs::create_directories(machine.path() / ".gemini/tmp");
  stdfs::create_directories(machine.path() / ".claude/projects");
  EXPECT_EQ(guidance::detect_agents_global(machine.path()), (std::vector<std::string>{"claude-code", "gemini-cli"}));
  // The agent this process runs under counts once, whatever the home shows.
  home.setenv("CLAUDECODE", "1");
  stdfs::create_directories(machine.path() / ".cursor/chats");
  EXPECT_EQ(guidance::detect_agents_global(machine.path()),
            (std::vector<std::string>{"claude-code", "cursor", "gemini-cli"}));
  // CLAUDECODE is still set, so a home with no agent folders yields claude-code all the same.
  TempDir bare;
  EXPECT_EQ(guidance::detect_agents_global(bare.path()), (std::vector<std::string>{"claude-code"}));
}

}  // namespace
}  // namespace vorbix::testing

namespace vorbix::testing {
namespace {

TEST(PlatformSkills, ReadBackAsRecordsOnlyWhereTheLockVouches) {
  TempHome home;
  TempDir repo;
  const stdfs::path skills = repo.path() / ".agents/skills";
  spit(skills / "vorbix-review/SKILL.md", "---\nname: Review\ndescription: How we review.\ntype: process\n---\nBody\n");
  spit(skills / "vorbix-plain/SKILL.md", "No frontmatter\n");
  spit(skills / "vorbix-blank/SKILL.md", "  \n");
  // One character over the limit and, on the next line, exactly at it: 100001 is dropped, 100000
  // is kept.
  spit(skills / "vorbix-huge/SKILL.md", std::string(100001, 'x'));
  spit(skills / "vorbix-exact/SKILL.md", std::string(100000, 'y'));
  spit(skills / "vorbix-latin1/SKILL.md", "caf\xE9\n");
  spit(skills / "vorbix-unlisted/SKILL.md", "mine\n");
  EXPECT_TRUE(guidance::read_platform_skills_from_npx(repo.path()).empty());  // no lock file yet

  // Empty objects will do, as the names are what counts; vorbix-unlisted has no entry, so its file
  // is ignored.
  spit(repo.path() / "skills-lock.json",
       R"({"skills": {"vorbix-review": {}, "vorbix-plain": {}, "vorbix-blank": {}, "vorbix-huge": {},
                      "vorbix-exact": {}, "vorbix-latin1": {}}})");
  const auto records = guidance::read_platform_skills_from_npx(repo.path());
  // Six skills are listed, but the blank, the oversized and the non-UTF-8 one drop out without an
  // exception. The rest come sorted by slug: exact, plain, review. The test must stop here on a
  // mismatch, as the lines below index three records.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["contextType"], "skill:exact");
  // Without front matter the name falls back to the slug, the description to an empty string and
  // the category to "skill". In the next record the front matter's type gives the category.
  EXPECT_EQ(records[1], platform::json::loads(R"({"contextType": "skill:plain", "content": "No frontmatter\n",
      "source": "platform", "metadata": {"name": "plain", "description": "", "category": "skill"}})"));
  EXPECT_EQ(records[2]["metadata"], platform::json::loads(
      R"({"name": "Review", "description": "How we review.", "category": "process"})"));
}

}  // namespace
}  // namespace vorbix::testing
