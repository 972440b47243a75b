// `vorbix setup` subcommands and the promptless path, run as the built
// binary in real repositories against the fake service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "hooks/hook_fixture.hpp"
#include "support/fake_agent.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/pty_session.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/config/settings.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"

namespace vorbix::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be read comes back as an empty string rather than an error. A
// Not(HasSubstr(...)) check on it therefore also passes when the file does not exist, while a
// HasSubstr or a comparison with known text fails.
std::string slurp(const fs::path& p) {
  const auto text = platform::fs::read_text_lossy(p);
  return text ? *text : std::string();
}

// One bed per test: a temporary home, a fake service and a git repository. The tests act on them
// in two ways, by running the binary and by calling the config and setup-record functions in this
// process, so both must resolve to the same home. The constructor sets the environment before any
// run; a test that needs another value changes it afterwards.
struct SetupBed {
  TempHome home;
  FakeService fake;
  TempRepo repo;

  SetupBed() {
    // Runs start signed out, whatever the developer's shell exports. Tests that need a key either
    // set the variable again or pass one to setup auth.
    home.unsetenv("VORBIX_API_KEY");
    home.setenv("VORBIX_API_URL", fake.url());
    // The doctor names a vorbix that comes first on PATH: one the developer
    // installed (the README's ~/.local/bin or /usr/local/bin) would add its
    // row to every count here.
    home.setenv("PATH", HookRepo::path_without_vorbix());
  }
  // An empty cwd means the repository root. The default input is a string with no characters
  // rather than nullopt, so a plain call still sets stdin_data; a test that needs an answer or a
  // key on standard input passes its own text.
  RunResult vorbix(const std::vector<std::string>& args, const fs::path& cwd = {},
                   std::optional<std::string> input = std::string()) const {
    RunOptions options;
    options.cwd = cwd.empty() ? repo.root() : cwd;
    options.stdin_data = std::move(input);
    return run_vorbix(args, options);
  }
  // Standard output comes first, then standard error. Use it when the stream does not matter;
  // checks on r.out or r.err alone also pin down which stream carries the message.
  std::string all(const RunResult& r) const { return r.out + r.err; }
};

// CLAUDE.md is the trace that gets claude-code detected, and the saved list must then hold exactly
// that one agent. With no project linked, the report reads "no project yet", and with no key in
// the environment the run ends in a hint to sign in instead of failing.
TEST(SetupPromptless, WiresDetectedAgentsRecordsThemAndHintsAtSignIn) {
  SetupBed s;
  s.repo.write("CLAUDE.md", "# notes\n");
  const auto r = s.vorbix({"setup"});
  ASSERT_EQ(r.status, 0) << s.all(r);
  EXPECT_THAT(s.all(r), HasSubstr("non-interactive shell detected — running promptless setup"));
  EXPECT_THAT(s.all(r), HasSubstr("claude-code: instructions (no project yet), session-start hook, git hooks, mcp"));
  EXPECT_THAT(s.all(r), HasSubstr("vorbix auth login"));
  const Json cfg = shared_services::shared::load_local_config(s.repo.root());
  EXPECT_EQ(cfg["agents"], Json::array({"claude-code"}));
  EXPECT_TRUE(fs::exists(s.repo.root() / "scripts/vorbix-attestation-check.sh"));

  // A rerun with nothing new leaves the configuration file alone.
  const auto config_file = s.repo.root() / ".vorbix/.platform/config.yaml";
  // Both the time and the text are kept because each catches something different: rewriting the
  // same bytes would leave the text equal but move the write time.
  const auto before = fs::last_write_time(config_file);
  const std::string text = slurp(config_file);
  ASSERT_EQ(s.vorbix({"setup"}).status, 0);
  EXPECT_EQ(fs::last_write_time(config_file), before);
  EXPECT_EQ(slurp(config_file), text);
}

// Here .vorbix starts as a regular file and must end as a directory of the same name, so its
// content has to be carried over, not dropped. The id, the name and the newly detected agent must
// then sit together in the new configuration.
TEST(SetupPromptless, MigratesTheOldSingleFileLayoutThenGoesOn) {
  SetupBed s;
  s.repo.write("CLAUDE.md", "# notes\n");
  s.repo.write(".vorbix", "project_id: 42\nproject_name: shop\n");
  const auto r = s.vorbix({"setup"});
  ASSERT_EQ(r.status, 0) << s.all(r);
  EXPECT_THAT(s.all(r), HasSubstr("claude-code: instructions (project 42), session-start hook, git hooks, mcp"));
  // An assertion, because the configuration loaded next lives inside this directory.
  ASSERT_TRUE(fs::is_directory(s.repo.root() / ".vorbix"));
  const Json cfg = shared_services::shared::load_local_config(s.repo.root());
  EXPECT_EQ(cfg["project_id"], 42);
  EXPECT_EQ(cfg["project_name"], "shop");
  EXPECT_EQ(cfg["agents"], Json::array({"claude-code"}));
}

// The flag covers git hooks alone: the report loses "git hooks" but keeps the session-start hook
// and mcp. The pre-commit check holds whether that file is absent or merely free of vorbix lines.
TEST(SetupPromptless, NoHooksWritesNoScriptsAndNoGitBlocks) {
  SetupBed s;
  s.repo.write("CLAUDE.md", "# notes\n");
  const auto r = s.vorbix({"setup", "--no-hooks"});
  ASSERT_EQ(r.status, 0) << s.all(r);
  EXPECT_THAT(s.all(r), HasSubstr("claude-code: instructions (no project yet), session-start hook, mcp"));
  EXPECT_FALSE(fs::exists(s.repo.root() / "scripts"));
  EXPECT_THAT(slurp(s.repo.root() / ".git/hooks/pre-commit"), Not(HasSubstr("vorbix")));
}

TEST(SetupEnsure, WritesTheInstructionBlockWithTheLinkedProject) {
  SetupBed s;
  s.repo.write("CLAUDE.md", "# notes\n");
  // Seeding the configuration by hand links the project without a key or a call to the service, so
  // the report says "project 42" where an unlinked repository gets "no project yet".
  s.repo.write(".vorbix/.platform/config.yaml", "project_id: 42\n");
  const auto r = s.vorbix({"setup", "ensure", "--agent", "claude-code"});
  ASSERT_EQ(r.status, 0) << s.all(r);
  EXPECT_THAT(s.all(r), HasSubstr("claude-code: instructions (project 42), session-start hook, git hooks, mcp"));
  const std::string block = s.repo.read("CLAUDE.md");
  // The user's own text must survive next to the inserted block, which carries a start marker.
  EXPECT_THAT(block, HasSubstr("# notes\n"));
  EXPECT_THAT(block, HasSubstr("<!-- vorbix-start -->"));
  EXPECT_THAT(block, HasSubstr("Project ID: 42"));
  // An agent without an instruction file yet gets one, with the same project.
  const auto cursor = s.vorbix({"setup", "ensure", "--agent", "cursor", "--dir", s.repo.root().string()});
  ASSERT_EQ(cursor.status, 0) << s.all(cursor);
  EXPECT_THAT(s.repo.read(".cursor/rules/vorbix.mdc"), HasSubstr("Project ID: 42"));
}

// An agent with no hook rows or no MCP entry in vorbix is not reported as
// wired: the line says what it lacks.
TEST(SetupEnsure, TheLineNamesOnlyWhatIsInPlace) {
  // The three agents are wired one after another in the same repository, so files from earlier
  // rounds are already present in later ones. Each report line has to describe its own agent and
  // not what a neighbour left behind.
  SetupBed s;
  s.repo.write(".vorbix/.platform/config.yaml", "project_id: 42\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"copilot", "copilot: instructions (project 42), no session-start hook, git hooks, no MCP entry"},
      {"windsurf", "windsurf: instructions (project 42), no session-start hook, git hooks, mcp"},
      {"cursor", "cursor: instructions (project 42), session-start hook, git hooks, mcp"},
  };
  for (const auto& [agent, line] : cases) {
    const auto r = s.vorbix({"setup", "ensure", "--agent", agent});
    ASSERT_EQ(r.status, 0) << s.all(r);
    // The added newline anchors the end of the line. Without it, "windsurf: … git hooks, mcp"
    // would also match a line that went on to claim something more.
    EXPECT_THAT(s.all(r), HasSubstr(line + "\n"));
  }
  // Windsurf's MCP entry goes to a file under the home directory, not into the repository. Copilot
  // gets an instruction file in the repository but no hooks folder, which matches its "no
  // session-start hook".
  EXPECT_THAT(slurp(s.home.path() / ".codeium/windsurf/mcp_config.json"), HasSubstr("\"vorbix\""));
  EXPECT_TRUE(fs::exists(s.repo.root() / ".github/copilot-instructions.md"));
  EXPECT_FALSE(fs::exists(s.repo.root() / ".github/hooks"));

  // Outside a repository the same agent gets the same truth, without git hooks.
  TempDir folder;
  // The plain folder has no .vorbix configuration, so project 42 from the repository must not leak
  // into this report, and the git hooks item is left out altogether.
  const auto outside = s.vorbix({"setup", "ensure", "--agent", "copilot"}, folder.path());
  ASSERT_EQ(outside.status, 0) << s.all(outside);
  EXPECT_THAT(s.all(outside), HasSubstr("copilot: instructions (no project yet), no session-start hook, no MCP entry\n"));
}

TEST(SetupEnsure, AFailedGitStepStillWritesTheAgentRows) {
  SetupBed s;
  // A regular file named scripts makes it impossible to create a directory of that name, so the
  // git step fails while the agent steps can still go through. The report then drops "git hooks",
  // and the run still exits with 0.
  s.repo.write("scripts", "a file where the scripts directory goes\n");
  const auto r = s.vorbix({"setup", "ensure", "--agent", "claude-code"});
  ASSERT_EQ(r.status, 0) << s.all(r);
  EXPECT_THAT(s.all(r), HasSubstr("claude-code: instructions (no project yet), session-start hook, mcp"));
  EXPECT_THAT(slurp(s.repo.root() / ".claude/settings.json"), HasSubstr("vorbix"));
  // Two separate rows are expected: one in the repository's settings and one in the home
  // directory's, the latter recognisable by its --user flag.
  EXPECT_THAT(slurp(s.home.path() / ".claude/settings.json"), HasSubstr("--user"));
  EXPECT_THAT(slurp(s.repo.root() / ".git/hooks/pre-commit"), Not(HasSubstr("vorbix")));
}

// The second run must print the same output and leave both files byte for byte as they were. The
// bad inputs that follow must exit with 1.
TEST(SetupEnsure, IsIdempotentAndRefusesBadInput) {
  SetupBed s;
  const auto first = s.vorbix({"setup", "ensure", "--agent", "claude-code"});
  ASSERT_EQ(first.status, 0) << s.all(first);
  const std::string settings = slurp(s.repo.root() / ".claude/settings.json");
  const std::string mcp = slurp(s.repo.root() / ".mcp.json");
  const auto second = s.vorbix({"setup", "ensure", "--agent", "claude-code"});
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(slurp(s.repo.root() / ".claude/settings.json"), settings);
  EXPECT_EQ(slurp(s.repo.root() / ".mcp.json"), mcp);

  const auto unknown = s.vorbix({"setup", "ensure", "--agent", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(s.all(unknown), HasSubstr("Unknown agent 'nope'. Valid: claude-code, codex, copilot, cursor, devin, "
                                        "gemini-cli, opencode, windsurf"));
  s.repo.write("plain.txt", "x");
  // The relative path is resolved against the working directory, here the repository root. The
  // error shows the resolved path, which is why the expectation canonicalises the root first: a
  // temporary directory may be reached through a symbolic link.
  const auto file = s.vorbix({"setup", "ensure", "--agent", "codex", "--dir", "plain.txt"});
  EXPECT_EQ(file.status, 1);
  EXPECT_THAT(s.all(file), HasSubstr("Not a directory: " + fs::canonical(s.repo.root()).string() + "/plain.txt"));
  // The refusal has to come before codex is wired, so no instruction file for it may appear at the
  // root.
  EXPECT_FALSE(fs::exists(s.repo.root() / "AGENTS.md"));
}

TEST(SetupEnsure, KnownAdvisoryWorkspaceStaysWithoutGitHooks) {
  SetupBed s;
  TempRepo advisory;
  advisory.write("CLAUDE.md", "# notes\n");
  // The setup record and the entry in the projects map, keyed by path with the id as a string,
  // make this second repository known to the machine without giving it git hooks. An ensure run
  // elsewhere may refresh its agent rows but must not add scripts or a pre-commit block.
  shared_services::shared::record_set_up(advisory.root());
  config::settings::save_config(Json{{"projects", {{advisory.root().string(), "7"}}}});
  const auto r = s.vorbix({"setup", "ensure", "--agent", "claude-code"});
  ASSERT_EQ(r.status, 0) << s.all(r);
  // The directory name in the output shows that the run did reach the other workspace; without
  // this, the absence checks below would also pass if it had been skipped.
  EXPECT_THAT(r.out, HasSubstr(advisory.root().filename().string()));
  EXPECT_FALSE(fs::exists(advisory.root() / "scripts"));
  EXPECT_THAT(slurp(advisory.root() / ".git/hooks/pre-commit"), Not(HasSubstr("vorbix")));
  EXPECT_TRUE(fs::exists(s.repo.root() / "scripts/vorbix-attestation-check.sh"));
}

TEST(SetupEnsure, ABrokenKnownWorkspaceWarnsOnceAndTheRunSucceeds) {
  SetupBed s;
  TempRepo broken;
  broken.write("CLAUDE.md", "# notes\n");
  shared_services::shared::record_set_up(broken.root());
  // The invalid JSON is written after the workspace is recorded, so the run meets a known
  // workspace whose settings it cannot parse. It must warn, leave those bytes alone and still
  // finish the repository it was started in.
  broken.write(".claude/settings.json", "{ not json");
  config::settings::save_config(Json{{"projects", {{broken.root().string(), "7"}}}});
  const auto r = s.vorbix({"setup", "ensure", "--agent", "claude-code"});
  ASSERT_EQ(r.status, 0) << s.all(r);
  const std::string file = (fs::canonical(broken.root()) / ".claude/settings.json").string();
  std::size_t warnings = 0;
  // Counts occurrences of the path in standard error, resuming one character past each hit. Two
  // warnings, or one warning that names the file twice, would give 2 and fail.
  for (auto at = r.err.find(file); at != std::string::npos; at = r.err.find(file, at + 1)) ++warnings;
  EXPECT_EQ(warnings, 1u) << r.err;
  EXPECT_EQ(slurp(broken.root() / ".claude/settings.json"), "{ not json");
  EXPECT_TRUE(fs::exists(s.repo.root() / "scripts/vorbix-attestation-check.sh"));
}

TEST(SetupEnsure, AForeignHookSwitchedOffInTheGlobalHooksFolderStaysOffAndDoctorSaysSo) {
  SetupBed s;
  const fs::path hooks = s.home.path() / "git-hooks";
  fs::create_directories(hooks);
  // A global core.hooksPath sends git to this folder instead of .git/hooks, so setup has to work
  // there too, next to a hook that belongs to someone else. The temporary stream closes at the end
  // of the statement, so the file is complete before the binary runs.
  std::ofstream(s.home.path() / ".gitconfig") << "[core]\n\thooksPath = " << hooks.string() << "\n";
  const fs::path foreign = hooks / "pre-commit";
  std::ofstream(foreign) << "#!/bin/sh\nnpm run lint\n";
  // Git does not run a hook that lacks the execute bit, so mode 0644 stands for a hook its owner
  // has switched off. Setting the bit while adding a block would silently start "npm run lint"
  // again.
  fs::permissions(foreign, fs::perms(0644));
  // Masking with 0777 keeps the nine permission bits and drops set-id and sticky bits, so the
  // result compares directly with 0644 and 0755.
  const auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777; };

  const auto r = s.vorbix({"setup", "ensure", "--agent", "claude-code"});
  ASSERT_EQ(r.status, 0) << s.all(r);
  EXPECT_THAT(slurp(foreign), HasSubstr("npm run lint"));
  EXPECT_EQ(mode(foreign), 0644u);
  // The hook the tool created there is its own and runs.
  EXPECT_EQ(mode(hooks / "post-commit"), 0755u);
  const auto doctor = s.vorbix({"setup", "doctor"});
  // The table wraps its cells; the words are what count.
  std::string words;
  // Splitting on whitespace and joining with single spaces makes a phrase match even when the
  // table broke it across lines: "not" and "executable" on two lines become "not executable".
  for (const auto& word : platform::text::split_whitespace(s.all(doctor))) words += word + " ";
  EXPECT_THAT(words, HasSubstr("pre-commit hook not executable (fix below)"));
  // The fix is one line of its own, whatever the terminal's width: copied, it runs.
  EXPECT_THAT(doctor.out, HasSubstr("\n    → chmod +x " + foreign.string() + "\n")) << doctor.out;
  // Doctor reports the fix but does not apply it.
  EXPECT_EQ(mode(foreign), 0644u);
}

TEST(SetupAuth, RejectedKeyWritesNothingAndEmptyInputIsRefused) {
  SetupBed s;
  // The 401 is the service's verdict on the key. The failure message must not repeat the key,
  // because that text lands in terminals and logs.
  s.fake.on("GET", "/api/agent/projects", Scripted{401, R"({"detail":"bad key"})"});
  const auto rejected = s.vorbix({"setup", "auth", "vbx_wrong"});
  EXPECT_EQ(rejected.status, 1);
  EXPECT_THAT(s.all(rejected), HasSubstr("API key verification failed — "));
  EXPECT_THAT(s.all(rejected), Not(HasSubstr("vbx_wrong")));
  // A dash makes the command take the key from standard input. "  \n" is nothing but whitespace,
  // so it is refused like no key at all, and after both refusals there must still be no
  // configuration file in the home directory.
  const auto empty = s.vorbix({"setup", "auth", "-"}, {}, std::string("  \n"));
  EXPECT_EQ(empty.status, 1);
  EXPECT_FALSE(fs::exists(s.home.path() / ".vorbix/config.yaml"));

  // The route now answers with an empty list. A key that reaches no projects yet is still
  // accepted, and "  vbx_good \n" is stored trimmed as "vbx_good".
  routes::projects(s.fake, Json::array());
  const auto ok = s.vorbix({"setup", "auth", "-"}, {}, std::string("  vbx_good \n"));
  ASSERT_EQ(ok.status, 0) << s.all(ok);
  EXPECT_EQ(config::settings::load_config().value("api_key", ""), "vbx_good");
}

// Without a terminal the command cannot ask, so with two projects it lists them, refuses and links
// nothing. With one project there is nothing to choose, and it links that one.
TEST(SetupProject, ChoosesOnlyProjectRefusesSeveralWithoutTerminal) {
  SetupBed s;
  s.home.setenv("VORBIX_API_KEY", "k");
  routes::projects(s.fake, Json::array({{{"id", 5}, {"title", "Alpha"}}, {{"id", 6}, {"title", "Beta"}}}));
  const auto several = s.vorbix({"setup", "project"});
  EXPECT_EQ(several.status, 1);
  EXPECT_THAT(s.all(several), HasSubstr("Beta"));
  EXPECT_THAT(s.all(several), HasSubstr("Not an interactive terminal"));
  EXPECT_FALSE(shared_services::shared::local_config_exists(s.repo.root()));

  routes::projects(s.fake, Json::array({{{"id", 5}, {"title", "Alpha"}}}));
  const auto one = s.vorbix({"setup", "project"});
  ASSERT_EQ(one.status, 0) << s.all(one);
  EXPECT_THAT(s.all(one), HasSubstr("Linking the only project on this account: Alpha"));
  // The default of 0 stands for a missing key, so an unlinked repository fails the comparison with
  // 5 instead of throwing.
  EXPECT_EQ(shared_services::shared::load_local_config(s.repo.root()).value("project_id", 0), 5);

  TempDir outside;
  // An explicit id does not help outside a repository, since the link is stored per repository.
  const auto nowhere = s.vorbix({"setup", "project", "42"}, outside.path());
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_THAT(s.all(nowhere), HasSubstr("Not in a git repository"));
}

TEST(SetupProject, AGivenIdIsOneOfTheKeysProjectsOrNothingIsLinked) {
  SetupBed s;
  s.home.setenv("VORBIX_API_KEY", "k");
  routes::projects(s.fake, Json::array({{{"id", 5}, {"title", "Alpha"}}, {{"id", 6}, {"title", "Beta"}}}));
  const auto unknown = s.vorbix({"setup", "project", "999"});
  EXPECT_EQ(unknown.status, 1);
  // The streams are compared whole here: standard output stays empty and standard error holds just
  // this one line, which names the command that lists the reachable projects.
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "✗ Project 999 is not among the projects this key can reach — list them with vorbix setup "
                         "project --check-access\n");
  // A link leaves traces in two places, the repository's configuration and the projects map in the
  // home configuration. After a refusal neither may exist.
  EXPECT_FALSE(shared_services::shared::local_config_exists(s.repo.root()));
  EXPECT_FALSE(config::settings::load_config().contains("projects"));

  const auto listed = s.vorbix({"setup", "project", "6"});
  ASSERT_EQ(listed.status, 0) << s.all(listed);
  EXPECT_THAT(s.all(listed), HasSubstr("Linked to project 6"));
  EXPECT_EQ(shared_services::shared::load_local_config(s.repo.root()).value("project_id", 0), 6);

  // A service that cannot list: the id is linked as given, and that is said.
  s.fake.on("GET", "/api/agent/projects", Scripted{503, "{}"});
  const auto unchecked = s.vorbix({"setup", "project", "7"});
  ASSERT_EQ(unchecked.status, 0) << s.all(unchecked);
  EXPECT_THAT(s.all(unchecked), HasSubstr("Project 7 not checked with the service"));
  EXPECT_EQ(shared_services::shared::load_local_config(s.repo.root()).value("project_id", 0), 7);
}

// Setup hooks needs an existing configuration and stops with 1 before writing scripts. Doctor has
// no such precondition and exits with 0 even outside a repository.
TEST(SetupHooksAndDoctor, HooksNeedConfigDoctorRunsAnywhere) {
  SetupBed s;
  const auto hooks = s.vorbix({"setup", "hooks"});
  EXPECT_EQ(hooks.status, 1);
  EXPECT_THAT(s.all(hooks), HasSubstr("No .vorbix config found"));
  EXPECT_FALSE(fs::exists(s.repo.root() / "scripts"));
  // The oldest layout is named, with the way out of it.
  s.repo.write(".vorbix", "project_id: 42\n");
  const auto old_layout = s.vorbix({"setup", "hooks"});
  EXPECT_EQ(old_layout.status, 1);
  EXPECT_THAT(s.all(old_layout), HasSubstr("old single-file .vorbix layout — run vorbix setup once to move it into the "
                                           ".vorbix/ folder, then vorbix setup hooks"));
  // Setup hooks only points to the migration; the old file must still be a regular file
  // afterwards, because plain vorbix setup is what converts it.
  EXPECT_TRUE(fs::is_regular_file(s.repo.root() / ".vorbix"));
  fs::remove(s.repo.root() / ".vorbix");
  TempDir outside;
  const auto doctor = s.vorbix({"setup", "doctor"}, outside.path());
  EXPECT_EQ(doctor.status, 0) << s.all(doctor);
  EXPECT_THAT(doctor.out, HasSubstr("not a git repository — hook checks may not apply"));
  EXPECT_THAT(doctor.out, HasSubstr("not a git repository — nothing to commit into"));
  // Seven checks in total: 3 pass and 4 end as warnings, among them the ones that need a
  // repository. Adding a check to doctor changes this line and the 7/7 and 6/7 counts in the next
  // test.
  EXPECT_THAT(doctor.out, HasSubstr("3/7 passed · 4 warning(s)"));
}

TEST(SetupDoctor, AWiredRepositoryWithItsHarnessStagedPassesEveryCheck) {
  SetupBed s;
  // The configuration names no agents, so they have to be detected from CLAUDE.md and the Cursor
  // rules file. Doctor later confirms exactly these two as verified.
  s.repo.write(".vorbix/.platform/config.yaml", "installed_at: x\n");
  s.repo.write("CLAUDE.md", "# notes\n");
  s.repo.write(".cursor/rules/vorbix.mdc", "rules\n");
  const auto hooks = s.vorbix({"setup", "hooks"});
  ASSERT_EQ(hooks.status, 0) << s.all(hooks);
  // The agent files must be in the index for the full count, and -f adds them even if an ignore
  // rule covers them.
  s.repo.git({"add", "-f", ".mcp.json", ".claude/settings.json", ".cursor/hooks.json"});
  const auto doctor = s.vorbix({"setup", "doctor"});
  EXPECT_EQ(doctor.status, 0);
  EXPECT_THAT(doctor.out, HasSubstr("7/7 passed")) << doctor.out;
  EXPECT_THAT(doctor.out, HasSubstr("verified for claude-code, cursor"));
  EXPECT_THAT(doctor.out, Not(HasSubstr("warning")));

  // A failing row keeps the status at 0 and shows its fix.
  fs::remove(s.repo.root() / ".git/hooks/post-commit");
  const auto broken = s.vorbix({"setup", "doctor"});
  EXPECT_EQ(broken.status, 0);
  EXPECT_THAT(broken.out, HasSubstr("FAIL    " + (s.repo.root() / ".git/hooks").string() + ": post-commit hook"));
  EXPECT_THAT(broken.out, HasSubstr("→ vorbix setup hooks"));
  EXPECT_THAT(broken.out, HasSubstr("6/7 passed · 1 failed"));
}

// Aider commits with --no-verify unless told otherwise: where it works in a
// set-up repository, doctor names the two settings that bring it under the gate.
TEST(SetupDoctor, AiderAtWorkInASetUpRepositoryIsWarnedAboutWithBothSettings) {
  SetupBed s;
  s.repo.write(".aider.chat.history.md", "# aider chat started\n");
  // With the setup record gone, the history file alone must not trigger the warning. fs::remove
  // returns false for a missing file instead of throwing, so this works whether or not a record
  // existed; the dereference relies on the repository having a record path.
  fs::remove(*shared_services::shared::setup_record_path(s.repo.root()));
  const auto not_set_up = s.vorbix({"setup", "doctor"});
  EXPECT_THAT(not_set_up.out, Not(HasSubstr("aider")));

  s.repo.write(".vorbix/.platform/config.yaml", "agents: [codex]\n");
  ASSERT_EQ(s.vorbix({"setup", "hooks"}).status, 0);
  // Turns wrapped table cells into one running text: each run of newlines, spaces, pipes and the
  // three UTF-8 bytes of the vertical box line becomes one space, and separators at the start are
  // dropped. "skip the │\n│ attestation" becomes "skip the attestation". The bytes are matched
  // singly, so other multi-byte characters may lose some of theirs; compare ASCII text only.
  auto flat = [](const std::string& text) {
    std::string out;
    for (const char c : text) {
      if (c == '\n' || c == ' ' || c == '|' || c == '\xe2' || c == '\x94' || c == '\x82') {
        if (!out.empty() && out.back() != ' ') out += ' ';
      } else {
        out += c;
      }
    }
    return out;
  };
  const auto warned = s.vorbix({"setup", "doctor"});
  EXPECT_EQ(warned.status, 0);
  for (const char* part : {"aider commits", "WARN", "skip the attestation gate", "--git-commit-verify",
                           "--read AGENTS.md", "git-commit-verify: true"})
    EXPECT_THAT(flat(warned.out), HasSubstr(part)) << warned.out;

  // A commit recorded as Aider's tells the same without the history file.
  fs::remove(s.repo.root() / ".aider.chat.history.md");
  // With the history file gone the warning must disappear. This is the control for the next step:
  // when the warning returns, the log entry is what brought it back.
  EXPECT_THAT(s.vorbix({"setup", "doctor"}).out, Not(HasSubstr("aider")));
  // Forty characters give the entry the length of a full SHA-1 commit id. No such commit exists in
  // the repository, so the recorded agent name is enough.
  s.repo.write(".vorbix/.platform/log.jsonl", "{\"commit\": \"" + std::string(40, 'a') + "\", \"agent\": \"aider\"}\n");
  EXPECT_THAT(flat(s.vorbix({"setup", "doctor"}).out), HasSubstr("--git-commit-verify"));
}

// The first run installs, the second recognises its own entry. A file that does not parse may hold
// the user's servers, so the command fails and leaves the bytes alone instead of starting over
// with a new file.
TEST(SetupMcp, InstallsOnceAndLeavesMalformedFileUntouched) {
  SetupBed s;
  const auto first = s.vorbix({"setup", "mcp"});
  ASSERT_EQ(first.status, 0) << s.all(first);
  EXPECT_THAT(s.all(first), HasSubstr("installed"));
  EXPECT_THAT(s.all(s.vorbix({"setup", "mcp"})), HasSubstr("already configured"));

  s.repo.write(".mcp.json", "{ not json");
  const auto bad = s.vorbix({"setup", "mcp"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(s.all(bad), HasSubstr("not valid JSON"));
  EXPECT_EQ(s.repo.read(".mcp.json"), "{ not json");
}

TEST(SetupRemove, StripsOwnBlocksKeepsForeignLinesAndCanBeDeclined) {
  SetupBed s;
  s.repo.write("CLAUDE.md", "# notes\n");
  // The foreign hook is in place before setup, so vorbix has to add its block to an existing file,
  // and removal has to take out that block without the line beside it.
  s.repo.write(".git/hooks/pre-commit", "#!/bin/sh\necho foreign-check\n");
  ASSERT_EQ(s.vorbix({"setup"}).status, 0);
  ASSERT_THAT(s.repo.read(".git/hooks/pre-commit"), HasSubstr("vorbix-attestation-check"));

  ASSERT_EQ(s.vorbix({"setup", "ensure", "--agent", "codex"}).status, 0);
  // Makes sure a lock sidecar exists before removal; otherwise the search for leftover .lock files
  // further down would prove nothing.
  ASSERT_TRUE(fs::exists(s.repo.root() / ".codex/config.toml.lock"));

  // Off a terminal nothing is asked: whatever the input holds, the run
  // removes nothing, fails, and names the flag that removes without asking.
  for (const char* answer : {"y\n", "n\n", "\n", ""}) {
    const auto declined = s.vorbix({"setup", "remove"}, {}, answer);
    EXPECT_EQ(declined.status, 1) << s.all(declined);
    EXPECT_THAT(s.all(declined), HasSubstr("vorbix setup remove --yes"));
    EXPECT_THAT(s.all(declined), Not(HasSubstr("Aborted")));
    EXPECT_TRUE(fs::exists(s.repo.root() / ".vorbix"));
  }
  // On a terminal "n", an empty answer and the end of input (Ctrl-D) decline.
  for (const char* keys : {"n\r", "\r", "\x04"}) {
    PtyOptions options;
    options.cwd = s.repo.root();
    // In an AddressSanitizer build a leak report would change the exit status and mix into the
    // terminal output, and both are checked below.
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";
    PtySession pty({"setup", "remove"}, options);
    // Keys are sent once the prompt is visible, so they answer this question and not something
    // before it.
    ASSERT_TRUE(pty.wait_for("Continue?")) << pty.output();
    pty.type(keys);
    // Declining on a terminal is a valid outcome and exits with 0, whereas the refusal off a
    // terminal above exits with 1.
    EXPECT_EQ(pty.wait_exit(30), 0) << pty.output();
    EXPECT_THAT(pty.output(), HasSubstr("Cancelled."));
    EXPECT_THAT(pty.output(), Not(HasSubstr("Aborted")));
    EXPECT_TRUE(fs::exists(s.repo.root() / ".vorbix"));
  }

  const auto removed = s.vorbix({"setup", "remove", "--yes"});
  ASSERT_EQ(removed.status, 0) << s.all(removed);
  const std::string hook = s.repo.read(".git/hooks/pre-commit");
  EXPECT_THAT(hook, HasSubstr("echo foreign-check"));
  EXPECT_THAT(hook, Not(HasSubstr("vorbix-attestation-check")));
  EXPECT_FALSE(fs::exists(s.repo.root() / ".vorbix"));
  EXPECT_THAT(slurp(s.repo.root() / ".mcp.json"), Not(HasSubstr("vorbix")));
  // Removal is not a full rollback: the attestation script and .gitignore stay in the working
  // tree, while the hook block that calls the script goes.
  EXPECT_TRUE(fs::exists(s.repo.root() / "scripts/vorbix-attestation-check.sh"));
  EXPECT_TRUE(fs::exists(s.repo.root() / ".gitignore"));
  for (const char* line : {"Git hooks removed", "Agent session-start hooks removed", "User-level agent hooks removed",
                           "MCP entries removed", ".vorbix/ removed", "make uninstall", "sudo apt remove vorbix"})
    EXPECT_THAT(s.all(removed), HasSubstr(line));
  // Nothing of the retired tool was here, so no line says it was cleaned.
  EXPECT_THAT(s.all(removed), Not(HasSubstr("Leftover")));
  // No lock sidecar of an agent file stays behind, nor its ignore line.
  for (auto it = fs::recursive_directory_iterator(s.repo.root()); it != fs::recursive_directory_iterator(); ++it) {
    // The iterator still visits the .git entry itself but does not descend, so git's own lock
    // files cannot fail the check. The exclude file inside .git is therefore read separately after
    // the loop.
    if (it->path().filename() == ".git") it.disable_recursion_pending();
    EXPECT_NE(it->path().extension(), ".lock") << it->path();
  }
  EXPECT_THAT(slurp(s.repo.root() / ".git/info/exclude"), Not(HasSubstr(".lock")));

  // Again: every step still runs, and .vorbix/ is not found.
  const auto again = s.vorbix({"setup", "remove", "--yes"});
  EXPECT_EQ(again.status, 0);
  EXPECT_THAT(s.all(again), HasSubstr("Git hooks removed"));
  EXPECT_THAT(s.all(again), HasSubstr(".vorbix/ — not found"));
}

// The saved list is the user's choice; detection only fills an empty one.
TEST(SetupAgents, EveryPromptlessPathKeepsTheSavedList) {
  const std::vector<std::vector<std::string>> commands = {{"setup", "hooks"}, {"setup"}, {"setup", "ensure"}};
  // Each command gets a new bed, so one path cannot pass thanks to files another one wrote.
  // AGENTS.md is the bait: detection could take it as a sign of further agents, yet the saved list
  // with claude-code must win.
  for (const auto& command : commands) {
    SCOPED_TRACE(platform::text::join(command, " "));
    SetupBed s;
    s.repo.write(".vorbix/.platform/config.yaml", "agents:\n- claude-code\n");
    s.repo.write("AGENTS.md", "# for other agents\n");
    const auto r = s.vorbix(command);
    ASSERT_EQ(r.status, 0) << s.all(r);
    EXPECT_EQ(shared_services::shared::load_local_config(s.repo.root())["agents"], Json::array({"claude-code"}));
    // These are files and folders that wiring other agents would create. Checking them as well as
    // the list catches a run that saves the right agents but wires more.
    for (const char* other : {".codex", ".devin", "opencode.json", ".agents"})
      EXPECT_FALSE(fs::exists(s.repo.root() / other)) << other;
    EXPECT_THAT(slurp(s.repo.root() / ".claude/settings.json"), HasSubstr("vorbix"));
  }
}

// Files vorbix could not read are named per agent, and the summary says
// what was done.
TEST(SetupHooks, NamesTheAgentsItSkippedAndClaimsOnlyWhatItDid) {
  SetupBed s;
  s.repo.write(".vorbix/.platform/config.yaml",
               "agents: [claude-code, codex, cursor, gemini-cli, devin, opencode, windsurf, copilot]\n");
  // Valid apart from the comment, which strict JSON does not allow, so Gemini's file counts as
  // unreadable. Devin's version below also lacks its closing brace.
  const std::string commented = "{\n  // mine\n  \"theme\": \"dark\"\n}\n";
  // Devin reads comments, so its file must be broken even so to be skipped.
  const std::string broken = "{\n  // mine\n  \"theme\": \"dark\"\n";
  s.repo.write(".gemini/settings.json", commented);
  s.repo.write(".devin/config.json", broken);
  const auto r = s.vorbix({"setup", "hooks"});
  ASSERT_EQ(r.status, 0) << s.all(r);
  const std::string root = fs::canonical(s.repo.root()).string();
  for (const char* agent : {"gemini-cli", "devin"}) {
    // The expected message names the canonical path, so the root is resolved before the file name
    // is added.
    const std::string file = root + (std::string(agent) == "devin" ? "/.devin/config.json" : "/.gemini/settings.json");
    EXPECT_THAT(s.all(r), HasSubstr(std::string(agent) + ": " + file +
                                    " could not be read, so vorbix's hooks were not installed (JSONDecodeError: "));
    std::size_t lines = 0;
    // Adds 1 for each output line that contains the path, so a path repeated within one line still
    // counts once. The expected total of 1 means a file is not reported again by a later step.
    for (const auto& line : platform::text::splitlines(s.all(r))) lines += line.find(file) != std::string::npos;
    EXPECT_EQ(lines, 1u) << agent;
  }
  // The two totals differ because the files differ. Gemini's unreadable settings block both its
  // hooks and its MCP entry, so it is missing from both. Devin's MCP entry has its own file, so
  // Devin is skipped for hooks only: 8 - 2 = 6 and 8 - 1 = 7.
  EXPECT_THAT(s.all(r), HasSubstr("Hooks installed for 6 of 8 agents (skipped: gemini-cli, devin)"));
  EXPECT_THAT(s.all(r), HasSubstr("MCP server registered for 7 of 8 agents (skipped: gemini-cli)"));
  EXPECT_THAT(s.all(r), Not(HasSubstr("registered for configured agents")));
  // The newline makes this match the bare summary alone; "Hooks installed for 6 of 8 agents" does
  // not contain it.
  EXPECT_THAT(s.all(r), Not(HasSubstr("Hooks installed\n")));
  EXPECT_EQ(s.repo.read(".gemini/settings.json"), commented);
  EXPECT_EQ(s.repo.read(".devin/config.json"), broken);
  EXPECT_FALSE(fs::exists(s.repo.root() / ".devin/hooks.v1.json"));
  EXPECT_TRUE(fs::exists(s.repo.root() / ".devin/mcp_config.json"));
}

// Devin's configuration is JSON with comments: vorbix never rewrites a
// commented file, and puts its rows into the hooks file Devin reads beside it.
TEST(SetupHooks, ACommentedDevinConfigKeepsItsBytesAndTheRowsLandBesideIt) {
  SetupBed s;
  s.repo.write(".vorbix/.platform/config.yaml", "agents: [devin]\n");
  // The text mixes a line comment, a block comment over two lines and trailing commas, so a strict
  // parser rejects it. It also holds the user's own Stop hook, which must keep firing after vorbix
  // has added its rows elsewhere.
  const std::string commented =
      "// project settings\n{\n  /* the model\n     we like */\n  \"model\": \"swe-1\",\n"
      "  \"hooks\": {\"Stop\": [{\"matcher\": \"\", \"hooks\": [{\"type\": \"command\", \"command\": \"my-stop\"}]},],},\n}\n";
  const std::string home_commented = "{\n  // mine\n  \"theme\": \"dark\",\n}\n";
  s.repo.write(".devin/config.json", commented);
  platform::fs::write_atomic(s.home.path() / ".config/devin/config.json", home_commented);

  const auto hooks = s.vorbix({"setup", "hooks"});
  ASSERT_EQ(hooks.status, 0) << s.all(hooks);
  EXPECT_THAT(s.all(hooks), Not(HasSubstr("could not be read")));
  EXPECT_EQ(s.repo.read(".devin/config.json"), commented);
  EXPECT_EQ(slurp(s.home.path() / ".config/devin/config.json"), home_commented);
  const Json events = platform::json::loads(s.repo.read(".devin/hooks.v1.json"));
  // In the settings file events sit under a "hooks" key; in this separate file they are the top
  // level. A wrapper here would put them one level too deep.
  EXPECT_FALSE(events.contains("hooks")) << "the file is the event map alone";
  for (const char* event : {"SessionStart", "PreToolUse", "PostToolUse", "PermissionRequest"})
    EXPECT_TRUE(events.contains(event)) << event;

  // Devin fires the rows of both files, the user's own one included.
  TempDir stub("vorbix-stub");
  // The rows call vorbix by its bare name, so the PATH handed to fire decides which program they
  // reach. The stub keeps this part about which rows fire, not about what they do.
  const std::string path = recording_vorbix(stub.path() / "bin", stub.path() / "calls.log");
  const FakeAgent devin("devin", s.repo.root(), s.home.path());
  std::vector<std::string> fired;
  for (const auto& run : devin.fire("SessionStart", Json::object(), {{"PATH", path}})) {
    fired.push_back(run.row.level + ": " + run.row.command);
    EXPECT_EQ(run.shape_error, "");
  }
  // ElementsAre also fixes the order: the user-level row first, then the two repository rows. The
  // user-level command carries --user, which sets it apart from the repository's otherwise equal
  // one.
  EXPECT_THAT(fired, ::testing::ElementsAre(
                         "user: vorbix rules context --phase session_start --event SessionStart --agent devin --user",
                         "repo: vorbix sync --session-start",
                         "repo: vorbix rules context --phase session_start --event SessionStart --agent devin"));
  // One row for Stop is the user's my-stop from the commented file: vorbix adds none for this
  // event, and the new hooks file does not hide the old one.
  EXPECT_EQ(devin.fire("Stop", Json::object(), {{"PATH", path}}).size(), 1u);

  const auto doctor = s.vorbix({"setup", "doctor"});
  EXPECT_THAT(doctor.out, HasSubstr("verified for devin")) << doctor.out;

  // A second run changes nothing; removal takes the rows and their file.
  const std::string rows = s.repo.read(".devin/hooks.v1.json");
  ASSERT_EQ(s.vorbix({"setup", "hooks"}).status, 0);
  EXPECT_EQ(s.repo.read(".devin/hooks.v1.json"), rows);
  const auto removed = s.vorbix({"setup", "remove", "--yes"});
  ASSERT_EQ(removed.status, 0) << s.all(removed);
  // Both hooks files were created by setup, one in the repository and one in the home directory,
  // so removal deletes them whole. The commented configurations beside them must still have their
  // original bytes.
  for (const fs::path& gone : {s.repo.root() / ".devin/hooks.v1.json", s.home.path() / ".config/devin/hooks.v1.json"})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_EQ(s.repo.read(".devin/config.json"), commented);
  EXPECT_EQ(slurp(s.home.path() / ".config/devin/config.json"), home_commented);
}

// The user-level rows serve every set-up workspace on the machine.
TEST(SetupRemove, UserLevelRowsStayWhileAnotherWorkspaceIsSetUp) {
  SetupBed s;
  TempRepo second;
  // Canonical paths are used for the projects map, the runs and the expected messages, so a
  // symbolic link in the temporary path cannot make one repository look like two.
  const fs::path first_root = fs::canonical(s.repo.root()), second_root = fs::canonical(second.root());
  config::settings::save_config(Json{{"projects", {{first_root.string(), "7"}, {second_root.string(), "8"}}}});
  const std::string mine = "{\"permissions\": {\"allow\": [\"Bash(ls)\"]}}";
  second.write(".claude/settings.json", mine);
  for (const fs::path& root : {first_root, second_root}) {
    platform::fs::write_atomic(root / ".vorbix/.platform/config.yaml", "agents:\n- claude-code\n");
    const auto hooks = s.vorbix({"setup", "hooks"}, root);
    ASSERT_EQ(hooks.status, 0) << s.all(hooks);
  }
  const FakeAgent claude("claude-code", second_root, s.home.path());
  // Establishes that the user-level capture row exists before the first removal; the checks after
  // it are about this row staying.
  ASSERT_THAT(slurp(claude.user_file()), HasSubstr("commit_capture"));

  const auto first = s.vorbix({"setup", "remove", "--yes"});
  ASSERT_EQ(first.status, 0) << s.all(first);
  EXPECT_THAT(first.out, HasSubstr("User-level agent hooks — kept: " + second_root.string() +
                                   " on this machine still use them"));
  EXPECT_THAT(slurp(claude.user_file()), HasSubstr("commit_capture"));
  // What setup created there and left empty goes, lock sidecars included.
  for (const char* gone : {".claude/settings.json", ".claude/settings.json.lock", ".mcp.json", ".mcp.json.lock"})
    EXPECT_FALSE(fs::exists(first_root / gone)) << gone;

  // A commit in the second workspace is still captured through them.
  second.write("change.txt", "x\n");
  second.stage({"change.txt"});
  // Git's own hooks are switched off for this one commit, so a log entry for it can come only from
  // the user-level row fired below, not from the repository's post-commit hook.
  second.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "agent"});
  const Json payload = {{"tool_name", "Bash"},
                        {"tool_input", {{"command", "git commit -m agent"}}},
                        {"tool_response", {{"stdout", ""}, {"interrupted", false}}},
                        {"cwd", second_root.string()},
                        {"session_id", "s-2"}};
  // Unlike a stub, this PATH must lead to the built vorbix, because the test reads the log it
  // writes. The size is asserted before runs[0] is used.
  const auto runs = claude.fire("PostToolUse", payload, {{"PATH", HookRepo::path_with_vorbix()}});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].row.level, "user");
  EXPECT_THAT(slurp(second_root / ".vorbix/.platform/log.jsonl"), HasSubstr(second.head()));

  // The last set-up workspace takes them along; the user's own file stays.
  const auto last = s.vorbix({"setup", "remove", "--yes"}, second_root);
  ASSERT_EQ(last.status, 0) << s.all(last);
  EXPECT_THAT(last.out, HasSubstr("User-level agent hooks removed"));
  EXPECT_FALSE(fs::exists(claude.user_file()));
  EXPECT_FALSE(fs::exists(claude.user_file().string() + ".lock"));
  // Compares parsed values, not bytes: setup and removal may change the layout of the user's file
  // but not its content.
  EXPECT_EQ(platform::json::loads(second.read(".claude/settings.json")), platform::json::loads(mine));
}

// Every file under the home directory but vorbix's own that mentions vorbix
// or is a lock sidecar.
std::vector<std::string> vorbix_traces_at_home(const fs::path& home) {
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator(); ++it) {
    // Stops the walk from entering vorbix's own folder at the top of the home. The next line also
    // skips regular files below a .vorbix folder anywhere else in the path.
    if (it->path() == home / ".vorbix") it.disable_recursion_pending();
    if (!it->is_regular_file() || it->path().string().find("/.vorbix/") != std::string::npos) continue;
    // A lock sidecar counts by its name alone, since it may be empty; other files count by
    // content. The paths are returned relative to home, so a failed comparison with an empty list
    // prints what was left behind.
    if (it->path().extension() == ".lock" || slurp(it->path()).find("vorbix") != std::string::npos)
      found.push_back(it->path().lexically_relative(home).string());
  }
  return found;
}

// Removed means forgotten: no ensure elsewhere and no commit there takes the
// repository up again, and a new set-up starts afresh.
TEST(SetupRemove, ARemovedRepositoryStaysRemovedUntilSetUpAgain) {
  SetupBed s;
  TempRepo other;
  const fs::path x = fs::canonical(s.repo.root()), y = fs::canonical(other.root());
  s.repo.write("a.txt", "a\n");
  s.repo.commit("before");
  config::settings::save_config(Json{{"projects", {{x.string(), "7"}, {y.string(), "8"}}}});
  for (const fs::path& root : {x, y}) {
    platform::fs::write_atomic(root / ".vorbix/.platform/config.yaml", "agents:\n- claude-code\n");
    ASSERT_EQ(s.vorbix({"setup", "hooks"}, root).status, 0);
  }
  // The path is worked out while the repository is set up and reused after removal, so the later
  // checks look at the very file that existed here.
  const auto record = shared_services::shared::setup_record_path(x);
  ASSERT_TRUE(record && fs::exists(*record));

  const auto removed = s.vorbix({"setup", "remove", "--yes"}, x);
  ASSERT_EQ(removed.status, 0) << s.all(removed);
  EXPECT_THAT(removed.out, HasSubstr("Forgotten on this machine"));
  EXPECT_FALSE(fs::exists(*record));
  // The entry of the removed repository must go and the other must stay unchanged, so the whole
  // map is compared and not just the missing key.
  EXPECT_EQ(config::settings::load_config()["projects"], Json({{y.string(), "8"}}));

  // Ensure also visits the other workspaces it knows of, which is one way the removed repository
  // could come back. The commit and the session start that follow try two more ways, and
  // afterwards neither the record, the folder nor a hook row may have returned.
  const auto ensured = s.vorbix({"setup", "ensure", "--agent", "claude-code"}, y);
  ASSERT_EQ(ensured.status, 0) << s.all(ensured);
  EXPECT_THAT(ensured.out, Not(HasSubstr(x.string())));
  s.repo.write("b.txt", "b\n");
  s.repo.commit("after removal");
  const auto start = s.vorbix({"sync", "--session-start"}, x, R"({"source":"startup"})");
  EXPECT_EQ(start.status, 0) << s.all(start);
  EXPECT_FALSE(fs::exists(*record));
  EXPECT_FALSE(fs::exists(x / ".vorbix"));
  for (const char* file : {".git/hooks/pre-commit", ".git/hooks/post-commit", ".claude/settings.json"})
    EXPECT_THAT(slurp(x / file), Not(HasSubstr("vorbix"))) << file;

  // Set up again, it starts from the HEAD it has now.
  platform::fs::write_atomic(x / ".vorbix/.platform/config.yaml", "agents:\n- claude-code\n");
  ASSERT_EQ(s.vorbix({"setup", "hooks"}, x).status, 0);
  // The recorded HEAD must be the "after removal" commit. A leftover or restored record would
  // still point to "before".
  EXPECT_EQ(shared_services::shared::recorded_setup_head(x), s.repo.head());
}

// The home directory's rows and entries follow the repositories that use
// their agents, and go, sidecars and all, with the last one.
TEST(SetupRemove, HomeRowsGoWithTheLastRepositoryThatUsesTheirAgent) {
  SetupBed s;
  TempRepo other;
  const fs::path x = fs::canonical(s.repo.root()), y = fs::canonical(other.root());
  config::settings::save_config(Json{{"projects", {{x.string(), "7"}, {y.string(), "8"}}}});
  // The first repository uses eight agents and the second just gemini-cli, so the Gemini rows in
  // the home directory have two users and the Windsurf entry has one. Removing the first must take
  // the Windsurf entry and keep Gemini's along with its lock sidecar.
  platform::fs::write_atomic(x / ".vorbix/.platform/config.yaml",
                             "agents: [claude-code, codex, cursor, gemini-cli, devin, opencode, windsurf, copilot]\n");
  platform::fs::write_atomic(y / ".vorbix/.platform/config.yaml", "agents: [gemini-cli]\n");
  for (const fs::path& root : {x, y}) ASSERT_EQ(s.vorbix({"setup", "hooks"}, root).status, 0);
  const fs::path home = s.home.path();
  const fs::path gemini = home / ".gemini/settings.json", windsurf = home / ".codeium/windsurf/mcp_config.json";
  ASSERT_THAT(slurp(gemini), HasSubstr("vorbix"));
  ASSERT_THAT(slurp(windsurf), HasSubstr("vorbix"));

  const auto first = s.vorbix({"setup", "remove", "--yes"}, x);
  ASSERT_EQ(first.status, 0) << s.all(first);
  EXPECT_THAT(slurp(gemini), HasSubstr("vorbix")) << "the other repository still uses Gemini CLI";
  EXPECT_TRUE(fs::exists(gemini.string() + ".lock"));
  EXPECT_THAT(slurp(windsurf), Not(HasSubstr("vorbix")));
  EXPECT_THAT(first.out, HasSubstr("Home files changed"));
  EXPECT_THAT(first.out, HasSubstr("~/.codeium/windsurf/mcp_config.json"));
  // The list of changed home files must be exact in both directions: it names the Windsurf file
  // that was edited and not the Gemini file that was left for the other repository.
  EXPECT_THAT(first.out, Not(HasSubstr("~/.gemini/settings.json")));

  const auto last = s.vorbix({"setup", "remove", "--yes"}, y);
  ASSERT_EQ(last.status, 0) << s.all(last);
  EXPECT_THAT(last.out, HasSubstr("Home files changed"));
  EXPECT_THAT(last.out, HasSubstr("~/.gemini/settings.json"));
  // After the last removal the walk over the home directory must find neither a mention of vorbix
  // nor a lock file outside its own folder, whichever of the eight agents had put it there.
  EXPECT_EQ(vorbix_traces_at_home(home), std::vector<std::string>{});

  // Repeating the removal finds nothing to edit and must say so instead of listing the files
  // again.
  const auto again = s.vorbix({"setup", "remove", "--yes"}, y);
  EXPECT_THAT(again.out, HasSubstr("Home files — none changed"));
}

}  // namespace
}  // namespace vorbix::testing
