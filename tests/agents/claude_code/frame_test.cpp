// The adapter's frame: detection, hook rows, the commit-capture filter run
// by a real sh, attention mapping and the npx coverage test.
#include <gtest/gtest.h>

#include <fstream>

#include "support/log_capture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/claude_code.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"

namespace vorbix::agents::claude_code {
namespace {

namespace stdfs = std::filesystem;

// Each variable counts for one exact value: CLAUDECODE and CLAUDE_CODE for 1,
// CLAUDE_CODE_ENTRYPOINT for cli in lower case. One match is enough, and a variable that is merely
// set, such as CLAUDECODE=true, does not count.
TEST(ClaudeFrame, DetectsFromItsThreeVariablesExactly) {
  struct Case {
    std::map<std::string, std::string> env;
    bool detected;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"CLAUDECODE", "1"}}, true},
      {{{"CLAUDECODE", "true"}, {"CLAUDE_CODE_ENTRYPOINT", "sdk-ts"}}, false},
      {{{"CLAUDE_CODE_ENTRYPOINT", "cli"}}, true},
      {{{"CLAUDE_CODE_ENTRYPOINT", "CLI"}}, false},
      {{{"CLAUDE_CODE", "1"}}, true},
  };
  for (const auto& c : cases) {
    // The detect call takes no argument and reads the environment, so a row sets its variables
    // through a home of its own before the adapter is asked.
    testing::TempHome home;
    for (const auto& [name, value] : c.env) home.setenv(name, value);
    EXPECT_EQ(ClaudeCodeAdapter().detect(), c.detected) << c.env.size();
  }
}

TEST(ClaudeFrame, IdentityAndCapabilities) {
  const ClaudeCodeAdapter adapter;
  EXPECT_EQ(adapter.name(), "claude-code");
  EXPECT_EQ(adapter.provider(), "anthropic");
  EXPECT_EQ(adapter.session_id_env_vars(), std::vector<std::string>{"CLAUDE_CODE_SESSION_ID"});
  // The dump fixes the order of the keys too, so reordering the capabilities fails this test even
  // when the values stay the same.
  EXPECT_EQ(platform::json::dumps(adapter.session_context_capabilities().to_json()),
            R"j({"tokens": true, "trace": true, "writes": true, "steps": true, "makeup": true})j");
}

TEST(ClaudeFrame, HookRowsAreTheGoldenRows) {
  const ClaudeCodeAdapter adapter;
  EXPECT_EQ(platform::json::dumps(*adapter.get_session_start_config()),
            R"j({"type": "claude-code-hook", "event": "SessionStart", "command": "vorbix sync --session-start", )j"
            R"j("phase": "session_sync"})j");
  // The backslashes are part of this text: it is spliced into expected JSON, where the command's
  // double quotes appear escaped. Unescaped, the command reads the payload into p, looks for "git
  // commit", or "git" with "commit" somewhere after it, and pipes a matching payload to the CLI.
  const std::string capture =
      R"j(sh -c 'p=$(cat); case \"$p\" in *\"git commit\"*|*\"git\"*\"commit\"*) printf %s \"$p\" | )j"
      R"j(vorbix attest add --from-hook --agent claude-code --user 2>/dev/null || true;; esac')j";
  Json rows = Json::array();
  // Gathering the rows into one array lets a single comparison cover their number, their order and
  // each key.
  for (auto& row : adapter.get_hook_configs()) rows.push_back(row);
  EXPECT_EQ(platform::json::dumps(rows),
            "["
            R"j({"type": "claude-code-hook", "event": "SessionStart", "matcher": "", )j"
            R"j("command": "vorbix rules context --phase session_start --event SessionStart", "phase": "session_start"}, )j"
            R"j({"type": "claude-code-hook", "event": "PreToolUse", "matcher": "Bash", "if": "Bash(git *)", )j"
            R"j("command": "vorbix rules context --phase pre_commit --event PreToolUse", "phase": "pre_commit"}, )j"
            R"j({"type": "claude-code-hook", "event": "PreToolUse", "matcher": "Bash", "if": "Bash(git *)", )j"
            R"j("command": "vorbix rules context --phase pre_push --event PreToolUse", "phase": "pre_push"}, )j"
            R"j({"type": "claude-code-hook", "event": "PreToolUse", "matcher": "Bash", )j"
            R"j("command": "vorbix rules context --event PreToolUse --agent claude-code", "phase": "enforcement"}, )j"
            R"j({"type": "claude-code-hook", "event": "PostToolUse", "matcher": "ExitPlanMode", )j"
            R"j("command": "vorbix ledger mark spec-approved --from-hook --agent claude-code", )j"
            R"j("phase": "auto_mark_spec_approved"}, )j"
            R"j({"type": "claude-code-hook", "event": "Notification", "matcher": "", )j"
            R"j("command": "vorbix attention record --from-hook --agent claude-code", "phase": "attention"}, )j"
            R"j({"type": "claude-code-hook", "event": "PostToolUse", "matcher": "Bash", "command": ")j" +
                capture + R"j(", "phase": "commit_capture", "user_level": true})j"
            "]");
  // Callers may change what they receive.
  auto first = adapter.get_hook_configs();
  // The change is made to the received rows, and a second call must still give the original
  // command. Handing out shared rows would let one caller alter the hooks another one installs.
  first[0]["command"] = "changed";
  EXPECT_EQ(adapter.get_hook_configs()[0]["command"], "vorbix rules context --phase session_start --event SessionStart");
}

// The capture row's command run by a real sh, as Claude Code runs it, with a
// stub `vorbix` first on PATH that records its arguments and input.
class CaptureFilterTest : public ::testing::Test {
 protected:
  // Both files land beside the stub, found through $0. The format puts a space after each
  // argument, so the recorded argument text ends in a space.
  void SetUp() override { stub("printf '%s ' \"$@\" > \"$(dirname \"$0\")/args\"; cat > \"$(dirname \"$0\")/stdin\""); }

  // Writing to the same path replaces the earlier stub, which is how a test swaps the recording
  // one from SetUp for a failing one.
  void stub(const std::string& body, int status = 0) const {
    const auto file = bin.path() / "vorbix";
    // The stream is a temporary and closes at the end of this statement, so the script is complete
    // on disk before it is made executable and run.
    std::ofstream(file) << "#!/bin/sh\n" << body << "\nexit " << status << "\n";
    // Without the execute permission the shell could not run the stub as a command.
    stdfs::permissions(file, stdfs::perms::owner_all);
  }
  platform::process::RunResult run(const std::string& payload) const {
    platform::process::RunOptions options;
    options.stdin_data = payload;
    // The stub's directory goes first so that it wins over an installed CLI; the real PATH stays
    // behind it because the filter and the stub need cat and dirname.
    options.env_set["PATH"] = bin.path().string() + ":" + platform::process::getenv("PATH").value_or("/usr/bin:/bin");
    // Two shells are involved: this one parses the command line, and the sh -c inside the command
    // runs the filter. The quoting is thus tested along with the pattern.
    return platform::process::run({"sh", "-c", std::string(COMMIT_CAPTURE_COMMAND)}, options);
  }
  // A file that was not written reads as nullopt, which the tests use as proof that the stub did
  // not run.
  std::optional<std::string> recorded(const char* name) const {
    return platform::fs::read_text_lossy(bin.path() / name);
  }
  testing::TempDir bin;
};

// Here "git" and "commit" are apart, with -C sub between them, so the payload gets through by the
// second pattern and not by the first.
TEST_F(CaptureFilterTest, HandsAGitCommitPayloadOverUnchanged) {
  const std::string payload = R"j({"tool_input": {"command": "git -C sub commit -m x"}})j";
  const auto result = run(payload);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(recorded("stdin"), payload);
  EXPECT_EQ(recorded("args"), "attest add --from-hook --agent claude-code --user ");
}

// The payload has "commit" but no "git" before it, so neither pattern matches. A case without a
// match leaves status 0, and the absent args file shows that no CLI process was started.
TEST_F(CaptureFilterTest, NeverStartsTheCliForOtherPayloads) {
  const auto result = run(R"j({"tool_input": {"command": "echo commit"}})j");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(recorded("args"), std::nullopt);
}

TEST_F(CaptureFilterTest, AFailingCliStillExitsZeroAndSaysNothing) {
  // This stub fails in both ways at once: its message must vanish in the redirect to /dev/null,
  // and its status 3 must be turned into 0 by the || true.
  stub("echo broken >&2", 3);
  const auto result = run(R"j({"tool_input": {"command": "git commit -m x"}})j");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
}

// An empty or zero hook_event_name falls back to event, while a real name such as PreToolUse rules
// the payload out. The message must be a string with something besides whitespace, yet its text is
// passed on untrimmed. Words asking for leave, matched without regard to case, make it a
// permission; other messages become a question.
TEST(ClaudeFrame, MapsNotificationPayloadsToAttentionItems) {
  struct Case {
    Json payload;
    std::optional<Json> item;
  };
  const std::vector<Case> cases = {
      {Json::array(), std::nullopt},
      {{{"hook_event_name", ""}, {"event", "Notification"}, {"message", "Claude needs your Permission to use Bash"}},
       Json{{"kind", "permission"}, {"text", "Claude needs your Permission to use Bash"}}},
      {{{"hook_event_name", "Notification"}, {"message", "  Claude is waiting for your input  "}},
       Json{{"kind", "question"}, {"text", "  Claude is waiting for your input  "}}},
      {{{"hook_event_name", "Notification"}, {"message", "Disallowed? approve it"}},
       Json{{"kind", "permission"}, {"text", "Disallowed? approve it"}}},
      {{{"hook_event_name", "Notification"}, {"message", " \t\n"}}, std::nullopt},
      {{{"hook_event_name", "Notification"}, {"message", 42}}, std::nullopt},
      {{{"hook_event_name", "Notification"}}, std::nullopt},
      {{{"hook_event_name", "PreToolUse"}, {"message", "allow?"}}, std::nullopt},
      {{{"hook_event_name", 0}, {"event", "Notification"}, {"message", "hi"}},
       Json{{"kind", "question"}, {"text", "hi"}}},
  };
  const ClaudeCodeAdapter adapter;
  for (const auto& c : cases) EXPECT_EQ(adapter.map_attention_event(c.payload), c.item) << c.payload.dump();
}

TEST(ClaudeFrame, NpxCoversSkillsOnlyThroughALiveLinkIntoAgentsSkills) {
  struct Case {
    const char* what;
    // Receives a repository whose .claude/skills directory already exists, except in the first
    // row, and adds the links or directories under test.
    std::function<void(const stdfs::path& repo)> arrange;
    bool covered;
  };
  const std::vector<Case> cases = {
      {"no skills directory", [](const stdfs::path&) {}, false},
      {"a link to a shared skill",
       [](const stdfs::path& r) {
         stdfs::create_directories(r / ".agents/skills/vorbix-a");
         stdfs::create_directory_symlink(r / ".agents/skills/vorbix-a", r / ".claude/skills/vorbix-a");
       },
       true},
      {"a dangling link",
       [](const stdfs::path& r) {
         // Just the parent is created. The link can still be made, as creating a symlink does not
         // require its target to exist, and so it points at nothing.
         stdfs::create_directories(r / ".agents/skills");
         stdfs::create_directory_symlink(r / ".agents/skills/vorbix-a", r / ".claude/skills/vorbix-a");
       },
       false},
      {"a link without the prefix",
       [](const stdfs::path& r) {
         // The target is alive and in the shared directory, so the name of the link is the one
         // thing that can rule this row out.
         stdfs::create_directories(r / ".agents/skills/a");
         stdfs::create_directory_symlink(r / ".agents/skills/a", r / ".claude/skills/a");
       },
       false},
      {"a link to the shared directory itself",
       [](const stdfs::path& r) {
         // The target is the shared directory and not an entry below it, which counts as covered
         // too.
         stdfs::create_directories(r / ".agents/skills");
         stdfs::create_directory_symlink(r / ".agents/skills", r / ".claude/skills/vorbix-all");
       },
       true},
      {"a real directory", [](const stdfs::path& r) { stdfs::create_directories(r / ".claude/skills/vorbix-a"); },
       false},
      {"a link elsewhere",
       [](const stdfs::path& r) {
         // Prefix and live target are both right here; the row fails on where the target lies.
         stdfs::create_directories(r / "other/vorbix-a");
         stdfs::create_directory_symlink(r / "other/vorbix-a", r / ".claude/skills/vorbix-a");
       },
       false},
  };
  for (const auto& c : cases) {
    testing::TempDir repo;
    // The parent has to exist before arrange runs, since the links are created directly inside it.
    stdfs::create_directories(repo.path() / ".claude/skills");
    // The label steers the setup: if the row is renamed without this string, the directory stays
    // and the row tests an empty directory instead of an absent one.
    if (std::string(c.what) == "no skills directory") stdfs::remove(repo.path() / ".claude/skills");
    c.arrange(repo.path());
    EXPECT_EQ(ClaudeCodeAdapter().npx_covers_skills(repo.path()), c.covered) << c.what;
  }
}

TEST(ClaudeFrame, WritesSkillsIntoClaudeSkillsAndNeverFails) {
  testing::TempDir repo;
  const ClaudeCodeAdapter adapter;
  // A link standing where a skill belongs gives way to a real directory.
  stdfs::create_directories(repo.path() / ".agents/skills/vorbix-review");
  stdfs::create_directories(repo.path() / ".claude/skills");
  stdfs::create_directory_symlink(repo.path() / ".agents/skills/vorbix-review", repo.path() / ".claude/skills/vorbix-review");
  // The slug review becomes the directory vorbix-review, the very name the link above already
  // occupies.
  adapter.write_skills(repo.path(), {Json{{"slug", "review"}, {"content", "Look twice"}}});
  const auto file = repo.path() / ".claude/skills/vorbix-review/SKILL.md";
  EXPECT_FALSE(stdfs::is_symlink(file.parent_path()));
  EXPECT_NE(platform::fs::read_text_lossy(file).value_or("").find("Look twice"), std::string::npos);
  // An empty shared directory proves that the link was replaced and not followed; writing through
  // it would have put SKILL.md here.
  EXPECT_TRUE(stdfs::is_empty(repo.path() / ".agents/skills/vorbix-review"));

  testing::TempDir blocked;
  // A plain file named .claude makes it impossible to create directories below it, which forces
  // the write to fail.
  std::ofstream(blocked.path() / ".claude") << "not a directory";
  // The capture has to be in place before the write, or the message would be missed. The failure
  // may surface as one debug message and must not throw out of the call.
  testing::LogCapture log;
  adapter.write_skills(blocked.path(), {Json{{"slug", "review"}, {"content", "x"}}});
  const auto debug = log.messages(platform::log::Level::debug);
  ASSERT_EQ(debug.size(), 1u);
  // Searching backwards from position 0 is a starts-with test, leaving the error detail after the
  // prefix free to vary by platform.
  EXPECT_EQ(debug[0].rfind("Skill distribution to Claude Code failed (best-effort)", 0), 0u) << debug[0];
}

}  // namespace
}  // namespace vorbix::agents::claude_code
