// The setup wizard on a pseudo-terminal against the fake service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_npm.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/pty_session.hpp"
#include "support/temp_dirs.hpp"
#include "support/tool_path.hpp"
#include "vorbix/config/settings.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/services/sync_service/platform_skills.hpp"

namespace vorbix::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// One fresh environment per test: a temporary home, a fake service and a repository. The
// constructor body runs after all three members exist, so it can point the home's environment at
// the fake's URL. A test builds its bed first and starts a PtySession later, because the wizard
// has to see these settings when it starts.
struct WizardBed {
  TempHome home;
  FakeService fake;
  TempRepo repo;

  WizardBed() {
    // Clears any key in the tester's own environment. A test that wants the wizard to find a key
    // passes it through options(); the sign-in tests rely on there being none.
    home.unsetenv("VORBIX_API_KEY");
    home.setenv("VORBIX_API_URL", fake.url());
    // Keeps the platform skills step from installing anything by default. The step still prints
    // its line and names this variable, which the clone test checks.
    home.setenv("VORBIX_SKIP_PLATFORM_SKILLS", "1");
    // This file makes Claude Code the detected agent. Its exact text matters too, since the test
    // that selects no agents compares it byte for byte.
    repo.write("CLAUDE.md", "# notes\n");
  }
  // Builds the session options with the repository as working directory. The map is taken by value
  // so that it can be moved into the result.
  PtyOptions options(std::map<std::string, std::string> env = {}) const {
    PtyOptions o;
    o.cwd = repo.root();
    o.env = std::move(env);
    // Set after the caller's map is moved in, so it replaces any ASAN_OPTIONS given there. It
    // turns off leak checking in an AddressSanitizer build, whose leak report could otherwise
    // change the exit status the tests compare.
    o.env["ASAN_OPTIONS"] = "detect_leaks=0";
    return o;
  }
  // The user-wide configuration that holds the API key. Tests of aborted or rejected sign-ins
  // check that it does not exist.
  fs::path global() const { return home.path() / ".vorbix/config.yaml"; }
};

// The transcript without colour sequences.
std::string plain(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape sequence starts with ESC and '['. The bound is checked before text[i + 1] is read,
    // so an ESC that ends the text is copied like an ordinary character.
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Steps over ESC and '[', then over parameters up to the final byte, which lies between '@'
      // and '~'. The index stays on that byte and the for loop moves past it. For "\x1b[32mOK", i
      // goes 0, 2, 4 ('m'), then 5, and "OK" remains. An unfinished sequence drops the rest of the
      // text.
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Positions of `lines` in `text`, each after the previous one.
bool in_order(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  // Colours are stripped once, before the search, so callers pass the raw transcript and write the
  // expected lines without escapes.
  const std::string shown = plain(text);
  for (const auto& line : lines) {
    at = shown.find(line, at);
    if (at == std::string::npos) {
      // Records the failure here, so callers that ignore the returned bool still fail their test.
      // Returning at once also keeps npos from becoming the next start position.
      ADD_FAILURE() << "missing or out of order: " << line;
      return false;
    }
  }
  return true;
}

// One turn of a wizard dialogue: the prompt awaited (for `seconds` at the
// most), then the keys typed.
struct Turn {
  std::string prompt;
  // Sent as typed, so the "\r" for Enter must be included. A bare "\r" accepts the default of the
  // question.
  std::string keys;
  double seconds = 10.0;
};

// Plays `turns` in order; false (the transcript reported) at the first prompt
// that does not come.
bool converse(PtySession& pty, const std::vector<Turn>& turns) {
  for (const Turn& turn : turns) {
    // Typing waits for the prompt, so that keys are not sent before the wizard has asked. A prompt
    // may be any fragment of the question, such as "Which project".
    if (!pty.wait_for(turn.prompt, turn.seconds)) {
      // The transcript is added because it shows where the dialogue really stopped. A helper
      // cannot end its caller's test, which is why tests wrap this call in ASSERT_TRUE.
      ADD_FAILURE() << "no prompt: " << turn.prompt << "\n" << pty.output();
      return false;
    }
    pty.type(turn.keys);
  }
  return true;
}

// Walks the full path with a key from the environment, then runs setup again in the same
// repository. The second run must recognise what the first one stored, so both share one bed.
TEST(SetupWizard, FreshRepoWithKeyPicksProjectInstallsHooksAndMcpThenRefreshes) {
  WizardBed w;
  routes::projects(w.fake, Json::array({{{"id", 41}, {"title", "Other"}}, {{"id", 42}, {"title", "Road"}}}));
  routes::full_project(w.fake, 42);
  {
    // The inner scope destroys the first session before the rerun starts its own.
    PtySession pty({"setup"}, w.options({{"VORBIX_API_KEY", "vbx_env"}}));
    ASSERT_TRUE(converse(pty, {{"Which project", "2\r"}, {"Enable vorbix commit hooks?", "y\r"}}));
    // This question is handled outside converse() because the transcript must be checked while the
    // prompt is still open. The bare Enter afterwards accepts the detected agent.
    ASSERT_TRUE(pty.wait_for("Which agents?")) << pty.output();
    EXPECT_THAT(plain(pty.output()), HasSubstr("(detected)  →  CLAUDE.md"));
    pty.type("\r");
    ASSERT_TRUE(converse(pty, {{"Enable vorbix MCP server?", "y\r"}}));
    ASSERT_EQ(pty.wait_exit(60), 0) << pty.output();
    const std::string out = pty.output();
    in_order(out, {"Git repository", "API key · from VORBIX_API_KEY", "Project linked · Road (42)", "Config written",
                   "Hooks installed", "MCP server", "Context synced", "Platform skills",
                   "Ready · vorbix rules show · vorbix state show"});
    // The transcript may name the variable the key came from, but must not show the key itself.
    EXPECT_THAT(out, Not(HasSubstr("vbx_env")));
  }
  // The project's file records the name of the variable that holds the key, while the key itself
  // goes to the global file checked below.
  const Json local = shared_services::shared::load_local_config(w.repo.root());
  EXPECT_EQ(local.value("project_id", 0), 42);
  EXPECT_EQ(local.value("api_key_env", ""), "VORBIX_API_KEY");
  EXPECT_EQ(local.value("api_url", ""), w.fake.url());
  const Json global = config::settings::load_config();
  EXPECT_EQ(global.value("api_key", ""), "vbx_env");
  // The global file maps a repository path to its project id, held as the string "42" where the
  // local file has the number 42. The key is the canonical path, so the test resolves symbolic
  // links in the temporary directory as well.
  EXPECT_EQ(global["projects"].value(fs::canonical(w.repo.root()).string(), ""), "42");
  struct stat st {};
  ASSERT_EQ(::stat(w.global().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. 0600 lets the owner alone read
  // and write the file, which matters because it holds the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(w.repo.root() / ".mcp.json"));
  EXPECT_THAT(w.repo.read(".git/hooks/pre-commit"), HasSubstr("vorbix-attestation-check"));

  // A rerun keeping the project refreshes without asking about hooks or MCP.
  PtySession again({"setup"}, w.options({{"VORBIX_API_KEY", "vbx_env"}}));
  // One answer is enough here: an unexpected further question would keep the wizard waiting and
  // wait_exit would not return 0.
  ASSERT_TRUE(converse(again, {{"Keep and refresh hooks + MCP?", "y\r"}}));
  ASSERT_EQ(again.wait_exit(60), 0) << again.output();
  const std::string out = again.output();
  in_order(out, {"Config updated", "Hooks refreshed", "MCP server · already configured"});
  EXPECT_THAT(out, Not(HasSubstr("Which project")));
}

// "none" at the agents' question seeds nothing: no instruction file, no
// agent's hook rows, no MCP entry; git's own hooks are still written.
TEST(SetupWizard, NoAgentsSelectedSeedsNothing) {
  WizardBed w;
  routes::projects(w.fake, Json::array({{{"id", 42}, {"title", "Road"}}}));
  routes::full_project(w.fake, 42);
  PtySession pty({"setup"}, w.options({{"VORBIX_API_KEY", "vbx_env"}}));
  // The hooks question is answered with yes on purpose: git's hooks must appear although no agent
  // is selected, so the two choices are shown to be independent.
  ASSERT_TRUE(converse(pty, {{"Which project", "1\r"}, {"Enable vorbix commit hooks?", "y\r"}, {"Which agents?", "none\r"}}));
  ASSERT_EQ(pty.wait_exit(60), 0) << pty.output();
  const std::string out = plain(pty.output());
  EXPECT_THAT(out, HasSubstr("No agents selected"));
  // Without agents the wizard does not even ask about the MCP server, so the dialogue above ends
  // with the agents' answer.
  EXPECT_THAT(out, Not(HasSubstr("Enable vorbix MCP server?")));
  EXPECT_THAT(out, Not(HasSubstr("MCP server registered")));
  // The bed's CLAUDE.md makes Claude Code the detected agent.
  EXPECT_EQ(w.repo.read("CLAUDE.md"), "# notes\n");
  // Files that wiring an agent could create. The file name is streamed so that a failure tells
  // which of them appeared.
  for (const char* file : {"AGENTS.md", ".mcp.json", ".claude/settings.json"})
    EXPECT_FALSE(fs::exists(w.repo.root() / file)) << file;
  EXPECT_THAT(w.repo.read(".git/hooks/pre-commit"), HasSubstr("vorbix-attestation-check"));
}

TEST(SetupWizard, EnterLinksTheProjectOfTheClonesOwnRepository) {
  WizardBed w;
  // The remote says "Widget" and the project record below says "widget", so the match has to
  // ignore case. Project 41 has the same owner but another repository, which shows that the owner
  // alone is not enough, and 43 has no repository at all.
  w.repo.git({"remote", "add", "origin", "git@github.com:Acme/Widget.git"});
  routes::projects(w.fake, Json::array({{{"id", 41}, {"title", "Other"}, {"githubRepoOwner", "acme"},
                                         {"githubRepoName", "gadget"}},
                                        {{"id", 43}, {"title", "Unlinked"}},
                                        {{"id", 42}, {"title", "Widget"}, {"githubRepoOwner", "Acme"},
                                         {"githubRepoName", "widget"}}}));
  routes::full_project(w.fake, 42);
  PtySession pty({"setup"}, w.options({{"VORBIX_API_KEY", "vbx_env"}}));
  ASSERT_TRUE(converse(pty, {{"Which project", "\r"}, {"Enable vorbix commit hooks?", "n\r"},
                             {"Enable vorbix MCP server?", "n\r"}}));
  ASSERT_EQ(pty.wait_exit(60), 0) << pty.output();
  // The matching project is third in the list, so the prompt offers 3 as its default and the bare
  // Enter above takes it.
  EXPECT_THAT(plain(pty.output()), HasSubstr("link to? [1-3] (3): "));
  in_order(pty.output(), {"Project linked · Widget (42)"});
  EXPECT_EQ(shared_services::shared::load_local_config(w.repo.root()).value("project_id", 0), 42);
}

TEST(SetupWizard, AClonedProjectBootstrapsAndAFailedRunNamesTheRetry) {
  WizardBed w;
  // Project 42 carries a clone_context, which is what makes the wizard run the bootstrap step
  // after linking.
  routes::projects(w.fake, Json::array({{{"id", 41}, {"title", "Other"}},
                                        {{"id", 42}, {"title", "Clone"}, {"clone_context", {{"source", 7}}}}}));
  routes::full_project(w.fake, 42);
  PtySession pty({"setup"}, w.options({{"VORBIX_API_KEY", "vbx_env"}}));
  ASSERT_TRUE(converse(
      pty, {{"Which project", "2\r"}, {"Enable vorbix commit hooks?", "n\r"}, {"Enable vorbix MCP server?", "n\r"}}));
  // The bootstrap fails in this test, yet setup exits with 0 and still reaches "Ready". The
  // failure is reported with the command that repeats it.
  ASSERT_EQ(pty.wait_exit(60), 0) << pty.output();
  in_order(pty.output(), {"Project linked · Clone (42)", "Platform skills",
                          "Running bootstrap to reconcile cloned state with your codebase...",
                          "Bootstrap — failed — run vorbix state bootstrap --refresh to retry", "Ready"});
  // The skip variable is set here: the step says so, and names no way out.
  EXPECT_THAT(plain(pty.output()), HasSubstr("Platform skills — VORBIX_SKIP_PLATFORM_SKILLS is set\n"));
}

TEST(SetupWizard, PlatformSkillsInstallOnceThroughThePinnedTool) {
  WizardBed w;
  FakeNpm npm(w.home);
  routes::projects(w.fake, Json::array({{{"id", 41}, {"title", "Other"}}, {{"id", 42}, {"title", "Road"}}}));
  routes::full_project(w.fake, 42);
  PtySession pty({"setup"}, w.options({{"VORBIX_API_KEY", "vbx_env"}}));
  ASSERT_TRUE(converse(
      pty, {{"Which project", "2\r"}, {"Enable vorbix commit hooks?", "n\r"}, {"Enable vorbix MCP server?", "n\r"}}));
  ASSERT_EQ(pty.wait_exit(60), 0) << pty.output();
  in_order(pty.output(), {"Context synced", "Platform skills · installed by the pinned skills tool", "Ready"});
  // Exactly one npm call is expected for the whole setup run.
  EXPECT_EQ(npm.argv().size(), 1u);
  // The source is pinned to a revision after '#'. The expected text takes that revision from the
  // service's own constant, so moving the pin needs no change here.
  EXPECT_EQ(npm.lines("tool"),
            std::vector<std::string>{"add vorbix/engineering#" +
                                     std::string(services::sync_service::SKILLS_SOURCE_REVISION) + " -y"});
  EXPECT_TRUE(fs::exists(w.repo.root() / ".agents/skills/vorbix-review/SKILL.md"));
}

// Debian's Node is older than the pinned tool needs: the step says which
// Node it needs and which one is here, and installs nothing.
TEST(SetupWizard, PlatformSkillsNameTheNodeThePinnedToolNeeds) {
  WizardBed w;
  FakeNpm npm(w.home);
  // 18.19.0 is below the required 22.20.0, so the step must stop at its version check.
  w.home.setenv("FAKE_NODE_VERSION", "v18.19.0");
  routes::projects(w.fake, Json::array({{{"id", 42}, {"title", "Road"}}}));
  routes::full_project(w.fake, 42);
  PtySession pty({"setup"}, w.options({{"VORBIX_API_KEY", "vbx_env"}}));
  ASSERT_TRUE(converse(
      pty, {{"Which project", "\r"}, {"Enable vorbix commit hooks?", "n\r"}, {"Enable vorbix MCP server?", "n\r"}}));
  // An unsuitable Node does not fail the setup: the step explains itself and the wizard still
  // exits with 0.
  ASSERT_EQ(pty.wait_exit(60), 0) << pty.output();
  EXPECT_THAT(plain(pty.output()), HasSubstr("Platform skills — skills@1.7.4 needs Node 22.20.0 or newer, and node "
                                             "here is v18.19.0 — then run `vorbix sync`"));
  EXPECT_TRUE(npm.argv().empty());
}

TEST(SetupWizard, BlankKeyThenBrowserSignInKeepsTheCredentialScope) {
  WizardBed w;
  const fs::path bin = w.home.path() / "bin";
  // A stub that succeeds and does nothing, so no real browser opens during the test.
  write_executable(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
  // Puts the stub's directory first so it wins over an installed xdg-open. The old PATH stays
  // behind it because other programs must still be found.
  w.home.setenv("PATH", bin.string() + ":" + std::getenv("PATH"));
  w.home.setenv("DISPLAY", ":77");
  // The one-second interval keeps the polling for approval short, and the code stays valid for 60
  // seconds, longer than the 30 seconds allowed below.
  routes::device_init(w.fake, {{"device_code", "d"}, {"user_code", "U 1"}, {"interval", 1}, {"expires_in", 60}});
  routes::device_token(w.fake, 1, routes::device_approval("vbx_minted", "dev@example.com"));
  routes::projects(w.fake, Json::array({{{"id", 42}, {"title", "Road"}}}));
  routes::full_project(w.fake, 42);
  PtySession pty({"setup"}, w.options());
  // The blank answer at the key prompt leads to the browser offer. "Which project" gets 30 seconds
  // instead of 10, since it can appear only after the sign-in has been approved.
  ASSERT_TRUE(converse(pty, {{"Sign in to vorbix", "y\r"},
                             {"Enter your vorbix API key", "\r"},
                             {"Sign in via your browser now?", "y\r"},
                             {"Which project", "\r", 30},
                             {"Enable vorbix commit hooks?", "n\r"},
                             {"Enable vorbix MCP server?", "n\r"}}));
  ASSERT_EQ(pty.wait_exit(60), 0) << pty.output();
  in_order(pty.output(), {"Signed in · dev@example.com", "API key · via browser sign-in", "Project linked · Road (42)"});
  EXPECT_THAT(pty.output(), Not(HasSubstr("vbx_minted")));
  const Json global = config::settings::load_config();
  EXPECT_EQ(global.value("api_key", ""), "vbx_minted");
  // The scope must be stored beside the key, because team commands accept a user-scoped
  // credential.
  EXPECT_EQ(global.value("credential_scope", ""), "user");
}

TEST(SetupWizard, RejectedPastedKeyWritesNothingAndStaysHidden) {
  WizardBed w;
  // The service refuses the key with 401. The key is verified before anything is stored, so
  // neither configuration may exist afterwards.
  w.fake.on("GET", "/api/agent/projects", Scripted{401, R"({"detail":"bad key"})"});
  PtySession pty({"setup"}, w.options());
  ASSERT_TRUE(converse(pty, {{"Sign in to vorbix", "y\r"}, {"Enter your vorbix API key", "vbx_secret_paste\r"}}));
  EXPECT_EQ(pty.wait_exit(30), 1) << pty.output();
  EXPECT_THAT(pty.output(), HasSubstr("API key verification failed — "));
  // Typed input is echoed by a terminal unless the prompt turns that off, so this checks the
  // prompt as well as the error message.
  EXPECT_THAT(pty.output(), Not(HasSubstr("vbx_secret_paste")));
  EXPECT_FALSE(fs::exists(w.global()));
  EXPECT_FALSE(fs::exists(w.repo.root() / ".vorbix"));
}

TEST(SetupWizard, CtrlCAtTheKeyPromptEndsWith130AndWritesNothing) {
  WizardBed w;
  PtySession pty({"setup"}, w.options());
  ASSERT_TRUE(converse(pty, {{"Sign in to vorbix", "y\r"}}));
  // Waits for the prompt first, so the interrupt lands while the key is being read and not at an
  // earlier step.
  ASSERT_TRUE(pty.wait_for("Enter your vorbix API key")) << pty.output();
  pty.interrupt();
  // 130 is the shell convention for an end by SIGINT: 128 plus signal number 2.
  EXPECT_EQ(pty.wait_exit(30), 130) << pty.output();
  EXPECT_FALSE(fs::exists(w.global()));
  EXPECT_FALSE(fs::exists(w.repo.root() / ".vorbix"));
}

TEST(SetupWizard, CtrlCAtTheHooksQuestionLeavesBothConfigurationsWhole) {
  WizardBed w;
  routes::projects(w.fake, Json::array({{{"id", 42}, {"title", "Road"}}}));
  PtySession pty({"setup"}, w.options({{"VORBIX_API_KEY", "vbx_env"}}));
  ASSERT_TRUE(converse(pty, {{"Which project", "1\r"}}));
  // By the time this question appears the key and the project are already stored. The interrupt
  // must therefore leave two complete files, unlike the one at the key prompt, which leaves none.
  ASSERT_TRUE(pty.wait_for("Enable vorbix commit hooks?", 30)) << pty.output();
  pty.interrupt();
  EXPECT_EQ(pty.wait_exit(30), 130) << pty.output();
  EXPECT_EQ(config::settings::load_config_checked().value("api_key", ""), "vbx_env");
  EXPECT_EQ(shared_services::shared::load_local_config_checked(w.repo.root()).value("project_id", 0), 42);
  // A leftover ".tmp" name would mean that a write was cut off or not tidied up. The iterator
  // throws if a directory is missing, so both directories must exist too.
  for (const fs::path& dir : {w.home.path() / ".vorbix", w.repo.root() / ".vorbix/.platform"})
    for (const auto& entry : fs::directory_iterator(dir))
      EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".tmp"))) << entry.path();
}

TEST(SetupWizard, OutsideARepositoryWiresTheFolderWithoutGitHooks) {
  WizardBed w;
  routes::projects(w.fake, Json::array({{{"id", 42}, {"title", "Road"}}}));
  TempDir folder;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the wizard looks for it.
  std::ofstream(folder.path() / "CLAUDE.md") << "# notes\n";
  PtyOptions o = w.options({{"VORBIX_API_KEY", "vbx_env"}});
  // Replaces the bed's repository with a plain folder; the home and the fake service stay in use.
  o.cwd = folder.path();
  PtySession pty({"setup"}, o);
  // One project is listed, so number 2 is the entry after it, which skips linking.
  ASSERT_TRUE(converse(pty, {{"Which project", "2\r"}}));  // skip for now
  ASSERT_EQ(pty.wait_exit(60), 0) << pty.output();
  in_order(pty.output(), {"○ Git repository — not a repo", "○ Project — skipped",
                          "claude-code: instructions (no project yet), session-start hook, mcp",
                          "Ready · vorbix sync to download project context"});
  EXPECT_THAT(plain(pty.output()), Not(HasSubstr("git hooks")));
  const Json global = config::settings::load_config();
  EXPECT_EQ(global.value("api_key", ""), "vbx_env");
  // The key is saved even though no project was chosen, but no path is mapped to a project and the
  // folder gets no .vorbix directory.
  EXPECT_FALSE(global.contains("projects"));
  EXPECT_FALSE(fs::exists(folder.path() / ".vorbix"));
}

TEST(SetupWizard, DecliningSignInKeepsStoredProjectAndSkipsSync) {
  WizardBed w;
  // Stored before the wizard starts, as if an earlier setup had linked the project. The id must
  // survive a run that has no key.
  shared_services::shared::save_local_config(w.repo.root(), Json{{"project_id", 42}});
  PtySession pty({"setup"}, w.options());
  ASSERT_TRUE(converse(pty, {{"Sign in to vorbix", "n\r"},
                             {"Enable vorbix commit hooks?", "n\r"},
                             {"Enable vorbix MCP server?", "n\r"}}));
  ASSERT_EQ(pty.wait_exit(30), 0) << pty.output();
  const std::string out = pty.output();
  in_order(out, {"○ API key", "○ Project", "Config written", "Hooks — run vorbix setup hooks later",
                 "Ready · vorbix auth login · vorbix sync"});
  EXPECT_THAT(out, Not(HasSubstr("Context synced")));
  const Json local = shared_services::shared::load_local_config(w.repo.root());
  EXPECT_EQ(local.value("project_id", 0), 42);
  // The variable's name is written although it is not set now, so a key exported later can be
  // found through it.
  EXPECT_EQ(local.value("api_key_env", ""), "VORBIX_API_KEY");
  // Without a credential the wizard must not contact the service at all, not even to look up the
  // stored project.
  EXPECT_TRUE(w.fake.requests().empty());
}

}  // namespace
}  // namespace vorbix::testing
