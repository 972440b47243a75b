// Guardrail setup run as a user runs it: in a child process with the answer
// on its stdin, then a real `git commit` through the installed gate.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "hooks/hook_fixture.hpp"
#include "support/file_io.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/services/guardrails.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::testing {
namespace {

namespace guardrails = vorbix::services::guardrails;
namespace stdfs = std::filesystem;

// Runs install_guardrails in a child process and checks what it printed and what it left in the
// repository. run_forked passes the answer in through a file, points the child's output at two
// more, and returns exit status and texts in a Forked. Nothing the child changes in memory reaches
// the parent, so the tests read the saved agents and the written files back from disk. The fixture
// gives each test its own home and repository, and its commit helper drives the installed hook
// through git.
struct Forked {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `body` in a forked child with `answer` as its whole stdin and its
// output captured, undecorated.
Forked run_forked(const std::string& answer, const std::function<void()>& body) {
  // The directory must outlive the child, since the parent reads the captured output from it after
  // the wait.
  TempDir io("vorbix-forked");
  write_file(io.path() / "in", answer);
  // Text still buffered at the fork is copied into the child, whose own flush would then write it
  // into the captured output.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open((io.path() / "in").c_str(), O_RDONLY), 0);
    ::dup2(::open((io.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    ::dup2(::open((io.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    int code = 0;
    try {
      display::output::ConsoleScope scope{display::output::Console(stdout, false)};
      body();
    } catch (...) {
      // An exception must not leave this block, or the child would unwind into the test runner and
      // carry on as a second copy of it. It shows up in the parent as status 3, without its
      // message.
      code = 3;
    }
    // _exit flushes no stdio buffers, so this is done by hand. It also runs no destructors, which
    // keeps the child from removing the temp directories the parent still uses.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and is reported as -1, so a check for status 0
  // fails for it too.
  return Forked{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(io.path() / "out"),
                read_file(io.path() / "err")};
}

// The lines, without the glyph the success, info and warning printers put
// before their text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string line : platform::text::split(text, "\n")) {
    // The size is in bytes, as substr needs: each glyph takes three in UTF-8, plus one for the
    // space. Only the start of a line is stripped, so the indentation of the menu rows is kept and
    // compared.
    for (const char* glyph : {"\u2713 ", "\u203a ", "\u26a0 "})
      if (line.rfind(glyph, 0) == 0) line = line.substr(std::string(glyph).size());
    lines.push_back(line);
  }
  return lines;
}

// The whole line has to be equal. Where only the start of a line is known, the tests search the
// raw text instead.
bool has_line(const std::string& text, const std::string& line) {
  const auto lines = lines_of(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class Guardrails : public ::testing::Test {
 public:
  Json agents() const { return platform::json::member(shared_services::shared::load_local_config(repo.root()), "agents"); }
  // Makes and stages a change but writes no attestation, so a non-zero status is what the gate
  // should produce.
  Outcome commit_without_attestation() const {
    repo.write("change.txt", "change\n");
    repo.stage({"change.txt"});
    platform::process::RunOptions options;
    options.cwd = repo.root();
    options.timeout = 60;
    // The hook is started by git and inherits its environment, so the search path has to be set on
    // the git command.
    options.env_set["PATH"] = HookRepo::path_with_vorbix();
    const auto r = platform::process::run({"git", "commit", "-q", "-m", "change"}, options);
    return Outcome{r.exit_code, r.out, r.err};
  }

  TempHome home;
  TempRepo repo;
};

TEST_F(Guardrails, TheAnswerChoosesAgentsByNumberAndTheGateHolds) {
  // This file makes Claude Code show as detected. It is not chosen below, so its content must come
  // through unchanged.
  repo.write("CLAUDE.md", "# Notes\n");
  // Only 2 and 4 are usable. "x" is no number, 9 is past the eight entries, 0 is below the first,
  // and "1-3" is not expanded into a range; these are skipped without spoiling the rest.
  const Forked run = run_forked("2, 4,x,9,0,1-3\n", [&] { guardrails::install_guardrails(repo.root()); });
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  for (const char* line : {"Created .vorbix/example-attestation.yaml", "Created scripts/vorbix-attestation-check.sh",
                           "Created scripts/vorbix-post-commit-upload.sh", "Agent instruction files",
                           "Select which coding agents you use \u2014 guidance will be installed on next sync.",
                           "  1. Claude Code (detected)  \u2192  CLAUDE.md", "  2. Gemini CLI  \u2192  GEMINI.md",
                           "  4. Codex/OpenAI  \u2192  AGENTS.md", "  7. GitHub Copilot  \u2192  .github/copilot-instructions.md",
                           "  8. devin  \u2192  AGENTS.md", "Agent registered: Gemini CLI \u2192 GEMINI.md",
                           "Agent registered: Codex/OpenAI \u2192 AGENTS.md", "Agent guidance installed: gemini-cli, codex",
                           "MCP server registered for configured agents"}) {
    EXPECT_TRUE(has_line(run.out, line)) << line << "\n" << run.out;
  }
  EXPECT_NE(run.out.find("Added to .gitignore: "), std::string::npos);
  EXPECT_NE(run.out.find("Pre-commit hook: "), std::string::npos);
  // The question goes to stderr, apart from the menu on stdout.
  EXPECT_NE(run.err.find("Which agents? (comma-separated numbers, or 'none' to skip)"), std::string::npos);
  EXPECT_NE(run.err.find("Codex hooks are trust-gated: open Codex once and approve them via /hooks"), std::string::npos);
  EXPECT_EQ(agents(), Json::array({"gemini-cli", "codex"}));

  // The chosen agents are seeded, their hook rows and MCP entries in place.
  EXPECT_NE(read_file(repo.root() / "GEMINI.md").find("<!-- vorbix-start -->"), std::string::npos);
  EXPECT_NE(read_file(repo.root() / "AGENTS.md").find("<!-- vorbix-start -->"), std::string::npos);
  EXPECT_EQ(read_file(repo.root() / "CLAUDE.md"), "# Notes\n");
  const std::string gemini = read_file(repo.root() / ".gemini" / "settings.json");
  EXPECT_NE(gemini.find("vorbixPhase"), std::string::npos);
  EXPECT_NE(gemini.find("mcpServers"), std::string::npos);
  EXPECT_NE(read_file(repo.root() / ".codex" / "config.toml").find("vorbix"), std::string::npos);

  const Outcome refused = commit_without_attestation();
  EXPECT_NE(refused.status, 0) << refused.all();
}

TEST_F(Guardrails, YesWithNothingDetectedTakesEveryAgent) {
  // The stdin is empty, so the agents have to be settled without asking; the checks below confirm
  // that neither the menu nor the question was printed.
  const Forked run = run_forked("", [&] { guardrails::install_guardrails(repo.root(), true, true); });
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // The saved order is the menu order: gemini-cli is second, codex fourth and devin eighth, as in
  // the numbered rows above.
  EXPECT_EQ(agents(), Json::array({"claude-code", "gemini-cli", "cursor", "codex", "opencode", "windsurf", "copilot",
                                   "devin"}));
  EXPECT_EQ(run.out.find("Agent instruction files"), std::string::npos);
  EXPECT_EQ(run.err.find("Which agents?"), std::string::npos);
  EXPECT_TRUE(has_line(run.out, "Agent registered: devin \u2192 AGENTS.md"));
  EXPECT_NE(run.err.find("Codex hooks are trust-gated"), std::string::npos);
}

TEST_F(Guardrails, WithoutHooksTheChoiceIsStillSavedAndNoHookIsWritten) {
  // Planted before the run so that the clean-up of the older file name has something to remove.
  write_file(repo.root() / ".vorbix" / "example-attestation.md", "old");
  const Forked run = run_forked("1\n", [&] { guardrails::install_guardrails(repo.root(), false, false); });
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(has_line(run.out, "Removed obsolete .vorbix/example-attestation.md"));
  // Without the rstrip, the final newline would make the last split element empty and back() would
  // not see the message.
  EXPECT_EQ(lines_of(platform::text::rstrip(run.out)).back(), "Skipping hook installation (--no-hooks)");
  EXPECT_EQ(agents(), Json::array({"claude-code"}));
  // Guidance files do not depend on the hooks: this one is created while the git hook and the
  // agent's settings file are not.
  EXPECT_TRUE(stdfs::exists(repo.root() / "CLAUDE.md"));
  EXPECT_FALSE(stdfs::exists(repo.root() / ".git" / "hooks" / "pre-commit"));
  EXPECT_FALSE(stdfs::exists(repo.root() / ".claude" / "settings.json"));
}

TEST_F(Guardrails, NoUsableAnswerSavesNothing) {
  // A saved choice has to exist beforehand, or an untouched configuration could not be told from
  // one overwritten with nothing. All three answers run against this same repository.
  shared_services::shared::save_local_config(repo.root(), Json{{"agents", {"cursor"}}});
  // "none" is accepted in any case and with spaces around it, and has its own message; answers
  // with no usable number share the other one.
  for (const auto& [answer, line] : std::vector<std::pair<std::string, std::string>>{
           {"  NONE \n", "No agents selected \u2014 you can add them later in .vorbix/.platform/config.yaml"},
           {"x\n", "No valid agents selected"},
           {"0\n", "No valid agents selected"}}) {
    const Forked run = run_forked(answer, [&] { guardrails::install_guardrails(repo.root(), false, false); });
    EXPECT_TRUE(has_line(run.out, line)) << answer << run.out;
    EXPECT_EQ(agents(), Json::array({"cursor"})) << answer;
  }
}

}  // namespace
}  // namespace vorbix::testing
