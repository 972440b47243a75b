// Which rows land in which agent file, at repository and user level, read
// back the way each agent reads them (FakeAgent), and what removal and the
// retired-row sweep leave of the user's own rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>

#include <fstream>

#include "support/fake_agent.hpp"
#include "support/row_adapters.hpp"
#include "hooks/installer/file_bytes.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/cursor.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::testing {
namespace {

namespace installer = vorbix::hooks::installer;
namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using platform::json::loads;
using installer::AgentNames;

// Parsing the file again for each check means a test sees what is on disk, not what the installer
// holds in memory.
Json read(const stdfs::path& file) { return loads(slurp(file)); }

// (phase, command) of every row in file order, either shape.
std::vector<std::pair<std::string, std::string>> rows_in(const stdfs::path& file) {
  // A row without a stamp is listed with an empty phase instead of being left out, so an exact
  // phase list built from this also proves that no unstamped row is in the file.
  std::vector<std::pair<std::string, std::string>> out;
  // The document is kept in a local because items() only refers to it; iterating over a temporary
  // would leave the loop with a dangling reference.
  const Json doc = read(file);
  for (const auto& [event, list] : doc["hooks"].items()) {
    for (const auto& item : list) {
      // A nested entry carries its rows in an inner "hooks" list, while a flat row is the item
      // itself. Wrapping the flat row in a one-element array lets a single loop read both shapes.
      const Json inner = item.contains("hooks") ? item["hooks"] : Json::array({item});
      for (const auto& row : inner) out.emplace_back(row.value("vorbixPhase", ""), row.value("command", ""));
    }
  }
  return out;
}

// Drops the commands but keeps order and duplicates, so a phase registered twice shows up twice
// and fails an ElementsAre check.
std::vector<std::string> phases_in(const stdfs::path& file) {
  std::vector<std::string> out;
  for (const auto& [phase, command] : rows_in(file)) out.push_back(phase);
  return out;
}

// The list mixes agents that get hook files with some for which the tests below expect no rows,
// such as aider. "codex" here and "codex-cli" in other tests both lead to .codex/hooks.json, and
// the rows written there say --agent codex-cli in either case.
const std::vector<std::string> kAllAgents = {"claude-code", "codex",  "devin",  "gemini-cli",
                                             "cursor",      "windsurf", "copilot", "aider"};

// GoogleTest builds a new fixture for each test, so no test sees files or environment changes
// through another's home or repository object. The installer is often called without a home path,
// and its user-level files are still expected under home.path().
struct Agents : ::testing::Test {
  TempHome home;
  TempRepo repo;
  RowAdapters adapters;
  // Project-level files are addressed relative to the repository root, user-level files through
  // h() below. The two often share a relative name, such as .claude/settings.json, so mixing up
  // the helpers checks the wrong level.
  stdfs::path r(const std::string& rel) const { return repo.root() / rel; }
  stdfs::path h(const std::string& rel) const { return home.path() / rel; }
};

// One install for all agents is checked file by file, first in the repository and then in the home
// directory, and is then repeated to show that it settles.
TEST_F(Agents, InstallWritesEachAgentsRowsAtBothLevels) {
  // The two empty strings are the git hook commands. Being empty, they make the pre-commit and
  // post-commit results SKIPPED, while the agents' rows are still written.
  const auto result = installer::install_hooks(repo.root(), "", "", kAllAgents);
  EXPECT_EQ(result.pre_commit.status, installer::InstallStatus::SKIPPED);
  EXPECT_EQ(result.pre_commit.message, "No hook command specified");
  EXPECT_EQ(result.post_commit.status, installer::InstallStatus::SKIPPED);

  // The order is that of the events in the file, then of the rows within an event. For Claude Code
  // that is two rows under SessionStart, three under PreToolUse, one under PostToolUse and one
  // under Notification, which makes seven.
  const std::vector<std::string> seven = {"session_sync", "session_start", "pre_commit", "pre_push",
                                          "enforcement", "auto_mark_spec_approved", "attention"};
  EXPECT_THAT(phases_in(r(".claude/settings.json")), ElementsAreArray(seven));
  EXPECT_THAT(phases_in(r(".devin/config.json")), ElementsAreArray(seven));
  // Codex has no separate pre_commit and pre_push rows, because its single enforcement row is run
  // with --with-gates and covers those phases too.
  EXPECT_THAT(phases_in(r(".codex/hooks.json")),
              ElementsAre("session_sync", "session_start", "enforcement"));
  // Gemini CLI's shell runs git without hooks: its own rows gate and record.
  EXPECT_THAT(phases_in(r(".gemini/settings.json")), ElementsAre("session_start", "pre_commit", "commit_capture"));
  EXPECT_THAT(phases_in(r(".cursor/hooks.json")), ElementsAre("session_start"));
  // The version member belongs to Cursor's flat file shape; the installer has to add it when it
  // creates the file.
  EXPECT_EQ(read(r(".cursor/hooks.json"))["version"], 1);

  // Home: the briefing with " --user", and Claude Code's commit capture as declared.
  const auto claude_home = rows_in(h(".claude/settings.json"));
  // This has to be an ASSERT: the lines below index into the vector, and going on with fewer than
  // two rows would read out of bounds.
  ASSERT_EQ(claude_home.size(), 2u);
  EXPECT_EQ(claude_home[0], std::make_pair(std::string("session_start"),
                                           std::string("vorbix rules context --phase session_start --event "
                                                       "SessionStart --user")));
  EXPECT_EQ(claude_home[1].first, "commit_capture");
  EXPECT_THAT(claude_home[1].second, ::testing::StartsWith("sh -c '"));
  // This command already has --user in front of its redirection, so no second flag is added at the
  // end. UserLevelCommandAndRow below checks that rule by itself.
  EXPECT_THAT(claude_home[1].second, HasSubstr("--agent claude-code --user 2>/dev/null"));
  // Devin's user file lives under .config/devin although its project file lives under .devin, so
  // the two levels cannot share one relative path.
  for (const char* file : {".codex/hooks.json", ".config/devin/config.json", ".gemini/settings.json",
                           ".cursor/hooks.json"}) {
    SCOPED_TRACE(file);
    const auto rows = rows_in(h(file));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first, "session_start");
    EXPECT_THAT(rows[0].second, ::testing::EndsWith(" --user"));
  }
  // For Claude Code the capture row belongs to the user level. A copy in the project file would
  // make a commit fire it twice, once from each level.
  EXPECT_THAT(slurp(r(".claude/settings.json")), Not(HasSubstr("commit_capture")));
  // Guards against the project-level path being reused below the home directory, where Devin's
  // file belongs in .config/devin.
  EXPECT_FALSE(stdfs::exists(h(".devin")));

  // A second install writes nothing.
  const std::vector<stdfs::path> files = {r(".claude/settings.json"), r(".codex/hooks.json"),
                                          r(".devin/config.json"),    h(".claude/settings.json"),
                                          h(".cursor/hooks.json")};
  // Setting the files back to a known old time makes any write visible: even a rewrite with
  // identical bytes would move the modification time away from kAged.
  for (const auto& f : files) age(f);
  installer::install_hooks(repo.root(), "", "", kAllAgents);
  for (const auto& f : files) EXPECT_EQ(mtime_of(f), kAged) << f;
}

// Covers the three ways a home is chosen: an agent's own environment variable, an explicit
// argument, and the default directory, which must stay untouched when a variable is set.
TEST_F(Agents, UserFilesFollowTheAgentsHomes) {
  // Both variables must be set before the install, since they decide which directory it writes to.
  home.setenv("CLAUDE_CONFIG_DIR", h("claude-profile").string());
  home.setenv("CODEX_HOME", h("codex-profile").string());
  installer::install_user_session_start_hooks({"claude-code", "codex-cli"});
  EXPECT_THAT(phases_in(h("claude-profile/settings.json")), ElementsAre("session_start", "commit_capture"));
  EXPECT_THAT(phases_in(h("codex-profile/hooks.json")), ElementsAre("session_start"));
  // The profile directory replaces the default one; the rows are not written to both.
  EXPECT_FALSE(stdfs::exists(h(".claude")));
  // An explicit home is taken as it is.
  installer::install_user_session_start_hooks({"claude-code"}, h("other"));
  // CLAUDE_CONFIG_DIR is still set here, so finding the file under other/.claude shows that an
  // explicit home wins over the variable.
  EXPECT_THAT(phases_in(h("other/.claude/settings.json")), ElementsAre("session_start", "commit_capture"));
  // Agents without user-level rows touch nothing.
  installer::install_user_session_start_hooks({"opencode", "aider"}, h("none"));
  installer::install_user_session_start_hooks({}, h("none"));
  // The check is on the directory itself, so even an empty folder created along the way would fail
  // it.
  EXPECT_FALSE(stdfs::exists(h("none")));
}

// One event sent to one agent, with the exact commands that must run. An empty command list means
// that no row may match. The payload is a borrowed pointer to JSON text and is parsed only when
// the event is fired.
struct Firing {
  const char* agent;
  const char* event;
  const char* payload;
  std::vector<std::string> commands;  // user rows first
};

// Installs for real, then lets FakeAgent read the files and run the matching rows. The expected
// commands therefore depend on matchers, conditions and levels together, not just on what the
// files contain.
TEST_F(Agents, EachAgentFiresTheRowsItsDocumentationSays) {
  installer::install_hooks(repo.root(), "", "", kAllAgents);
  const std::string gate = "vorbix rules context --phase pre_commit --event PreToolUse";
  const std::string push = "vorbix rules context --phase pre_push --event PreToolUse";
  // Some cases keep a pointer into this string, so it has to outlive the table and must not be
  // changed after the table is built.
  const std::string git_commit = R"({"tool_name": "Bash", "tool_input": {"command": "git commit -m x"}})";
  // The gate rows are limited to git commands, not to one subcommand: "git commit -m x" starts
  // both the pre_commit and the pre_push row, and so does Devin's "git push". With "ls" only the
  // enforcement row is left, and an Edit call matches nothing. "BashX" shows that the Codex
  // matcher must fit the whole tool name, not just its beginning.
  const Firing cases[] = {
      {"claude-code", "PreToolUse", git_commit.c_str(),
       {gate, push, "vorbix rules context --event PreToolUse --agent claude-code"}},
      {"claude-code", "PreToolUse", R"({"tool_name": "Bash", "tool_input": {"command": "ls"}})",
       {"vorbix rules context --event PreToolUse --agent claude-code"}},
      {"claude-code", "PreToolUse", R"({"tool_name": "Edit", "tool_input": {}})", {}},
      {"claude-code", "SessionStart", R"({"source": "startup"})",
       {"vorbix rules context --phase session_start --event SessionStart --user", "vorbix sync --session-start",
        "vorbix rules context --phase session_start --event SessionStart"}},
      {"claude-code", "PostToolUse", R"({"tool_name": "ExitPlanMode"})",
       {"vorbix ledger mark spec-approved --from-hook --agent claude-code"}},
      {"claude-code", "Notification", R"({"message": "needs you"})",
       {"vorbix attention record --from-hook --agent claude-code"}},
      // Codex cannot scope a row to a command: one row, one process, every phase.
      {"codex-cli", "PreToolUse", R"({"tool_name": "Bash", "tool_input": {"command": "ls"}})",
       {"vorbix rules context --with-gates --event PreToolUse --agent codex-cli"}},
      {"codex-cli", "PreToolUse", R"({"tool_name": "BashX"})", {}},
      {"codex-cli", "SessionStart", R"({"source": "startup"})",
       {"vorbix rules context --phase session_start --event SessionStart --agent codex-cli --user",
        "vorbix sync --session-start", "vorbix rules context --phase session_start --event SessionStart --agent codex-cli"}},
      {"devin", "PreToolUse", R"({"tool_name": "exec", "tool_input": {"command": "git push"}})",
       {gate + " --agent devin", push + " --agent devin", "vorbix rules context --event PreToolUse --agent devin"}},
      {"devin", "PostToolUse", R"({"tool_name": "exit_plan_mode"})",
       {"vorbix ledger mark spec-approved --from-hook --agent devin"}},
      {"devin", "PermissionRequest", R"({"tool_name": "exec"})", {"vorbix attention record --from-hook --agent devin"}},
      {"devin", "SessionStart", "{}",
       {"vorbix rules context --phase session_start --event SessionStart --agent devin --user",
        "vorbix sync --session-start", "vorbix rules context --phase session_start --event SessionStart --agent devin"}},
      {"gemini-cli", "SessionStart", R"({"source": "startup"})",
       {"vorbix rules context --phase session_start --event SessionStart --agent gemini-cli --user",
        "vorbix rules context --phase session_start --event SessionStart --agent gemini-cli"}},
      {"cursor", "sessionStart", "{}",
       {std::string(agents::cursor::_SESSION_START_COMMAND) + " --user",
        std::string(agents::cursor::_SESSION_START_COMMAND)}},
  };
  TempDir stub("vorbix-stub");
  const stdfs::path log = stub.path() / "calls.log";
  const std::string path = recording_vorbix(stub.path() / "bin", log);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.event + " " + c.payload);
    const FakeAgent agent(c.agent, repo.root(), home.path());
    std::vector<std::string> commands;
    // The prepared PATH makes the shell find the recording vorbix. Rows come back in the order
    // they ran, and that order is part of the check below.
    for (const auto& run : agent.fire(c.event, loads(c.payload), {{"PATH", path}})) {
      commands.push_back(run.row.command);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.shape_error, "");
    }
    // Order and count both matter here: an extra row, a row fired twice or a project row ahead of
    // a user row fails the case.
    EXPECT_THAT(commands, ElementsAreArray(c.commands));
  }
  // Every fired row reached vorbix with its own arguments.
  EXPECT_THAT(slurp(log), HasSubstr("argv: rules context --phase pre_commit --event PreToolUse\n"));
  // The newline right after the last argument is part of the match, so a command with a further
  // flag behind it would not satisfy this.
  EXPECT_THAT(slurp(log), HasSubstr("argv: sync --session-start\n"));
}

// The capture row fires for any Bash call, and its own shell command decides whether vorbix is
// started. The test runs a commit and then a plain ls to see both outcomes.
TEST_F(Agents, CommitCaptureHandsOnlyCommitPayloadsToVorbix) {
  installer::install_user_session_start_hooks({"claude-code"});
  TempDir stub("vorbix-stub");
  const stdfs::path log = stub.path() / "calls.log";
  const std::string path = recording_vorbix(stub.path() / "bin", log);
  const FakeAgent claude("claude-code", repo.root(), home.path());

  const std::string commit = R"({"tool_name":"Bash","tool_input":{"command":"git commit -m x"}})";
  const auto runs = claude.fire("PostToolUse", loads(commit), {{"PATH", path}});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].row.level, "user");
  EXPECT_EQ(runs[0].status, 0);
  // The log must hold exactly one call with the payload on its standard input. Passing the
  // expected payload through loads and dumps makes the comparison independent of the spacing in
  // the literal above.
  EXPECT_EQ(slurp(log), "argv: attest add --from-hook --agent claude-code --user\nstdin: " +
                            platform::json::dumps(loads(commit)) + "\n");

  // Without removing the log, the entry from the commit would hide whether the next event reached
  // vorbix.
  stdfs::remove(log);
  const auto ls = claude.fire("PostToolUse", loads(R"({"tool_name":"Bash","tool_input":{"command":"ls"}})"),
                              {{"PATH", path}});
  // The row does run for ls and ends with status 0; only the call to vorbix is left out, which is
  // why the log must not come into being again.
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls[0].status, 0);
  EXPECT_FALSE(stdfs::exists(log));
}

// Installing for one agent also cleans the files of the others, but only of retired rows: agents
// that are not named get no new rows and no new files.
TEST_F(Agents, RetiredRowsAreSweptFromEveryAgentFile) {
  // Codex is no longer configured; its file holds a retired stamped row, an
  // unstamped retired command, and the user's own row.
  spit(r(".codex/hooks.json"), R"({"hooks": {"SessionStart": [
      {"matcher": "", "hooks": [{"type": "command", "command": "vorbix loop status --brief --v9", "vorbixPhase": "loop_status"}]},
      {"matcher": "", "hooks": [{"type": "command", "command": "vorbix loop gate --agent codex-cli"}, {"type": "command", "command": "mine"}]}]}})");
  // This file holds nothing retired, so it serves as the counterpart: the sweep has to leave it
  // unwritten, not just equal in content.
  spit(r(".devin/config.json"), R"({"hooks": {"Stop": [{"matcher": "", "hooks": [{"command": "mine"}]}]}})");
  age(r(".devin/config.json"));
  installer::install_session_start_hooks(repo.root(), std::vector<std::string>{"claude-code"});
  // The first entry goes by its stamp even though its command has unusual flags. The second loses
  // only the retired command and keeps its matcher and the user's hook, while the emptied entry
  // disappears as a whole.
  EXPECT_EQ(read(r(".codex/hooks.json")),
            loads(R"({"hooks": {"SessionStart": [{"matcher": "", "hooks": [{"type": "command", "command": "mine"}]}]}})"));
  EXPECT_EQ(mtime_of(r(".devin/config.json")), kAged);
  EXPECT_FALSE(stdfs::exists(r(".gemini")));
  // The agent that was named still gets its full set of project rows from the same call.
  EXPECT_EQ(phases_in(r(".claude/settings.json")).size(), 7u);

  // The sweep alone does the same, file by file.
  spit(r(".cursor/hooks.json"), R"({"version": 1, "hooks": {"stop": [{"command": "vorbix loop gate --agent cursor"}, {"command": "x"}]}})");
  // The Cursor file was written after the install above, so only this direct call can have cleaned
  // it.
  installer::_sweep_retired_rows(repo.root());
  EXPECT_EQ(read(r(".cursor/hooks.json")), loads(R"({"version": 1, "hooks": {"stop": [{"command": "x"}]}})"));
}

// A Codex file an older version wrote, one row per phase: the install
// leaves one row per shell call, and removal finds the old rows too.
TEST_F(Agents, CodexGateRowsOfAnOlderVersionFoldIntoOne) {
  // Three of the tool's rows, each in an entry of its own, and one user row with the same matcher.
  // The matcher alone therefore cannot tell whose row it is.
  const std::string old_rows = R"({"hooks": {"PreToolUse": [
      {"matcher": "^Bash$", "hooks": [{"type": "command", "command": "vorbix rules context --phase pre_commit --event PreToolUse --agent codex-cli", "vorbixPhase": "pre_commit"}]},
      {"matcher": "^Bash$", "hooks": [{"type": "command", "command": "vorbix rules context --phase pre_push --event PreToolUse --agent codex-cli", "vorbixPhase": "pre_push"}]},
      {"matcher": "^Bash$", "hooks": [{"type": "command", "command": "vorbix rules context --event PreToolUse --agent codex-cli", "vorbixPhase": "enforcement"}]},
      {"matcher": "^Bash$", "hooks": [{"type": "command", "command": "mine"}]}]}})";
  spit(r(".codex/hooks.json"), old_rows);
  installer::install_session_start_hooks(repo.root(), std::vector<std::string>{"codex-cli"});
  const Json pre_tool = read(r(".codex/hooks.json"))["hooks"]["PreToolUse"];
  // Four entries become two: the three stamped ones are replaced by one, and the user's entry
  // remains. The document is printed on failure because a bare count would say little.
  ASSERT_EQ(pre_tool.size(), 2u) << pre_tool.dump();
  // The user's entry moves to the front because the old rows ahead of it are taken out and the new
  // row is added at the end.
  EXPECT_EQ(pre_tool[0]["hooks"], loads(R"([{"type": "command", "command": "mine"}])"));
  // The combined row keeps the enforcement stamp, while --with-gates stands in for the two gate
  // rows. The two raw strings are adjacent literals, which the compiler joins into one JSON text.
  EXPECT_EQ(pre_tool[1]["hooks"], loads(R"([{"type": "command", "command": "vorbix rules context --with-gates --event )"
                                        R"(PreToolUse --agent codex-cli", "vorbixPhase": "enforcement"}])"));

  // The per-phase rows are put back first, since the install above has already folded them and
  // removal would otherwise meet only the combined row.
  spit(r(".codex/hooks.json"), old_rows);
  // Removal has to know pre_commit and pre_push as well, although an install for Codex no longer
  // writes rows with those stamps.
  installer::remove_session_start_hooks(repo.root(), std::vector<std::string>{"codex-cli"});
  EXPECT_EQ(read(r(".codex/hooks.json")),
            loads(R"({"hooks": {"PreToolUse": [{"matcher": "^Bash$", "hooks": [{"type": "command", "command": "mine"}]}]}})"));
}

// Mixes the user's rows with the tool's at both levels, then reinstalls and removes. Whatever the
// user added must come through both steps unchanged.
TEST_F(Agents, RemovalTakesOnlyTheToolsRows) {
  installer::install_hooks(repo.root(), "", "", std::vector<std::string>{"claude-code", "cursor"});
  // The user's rows, one sharing an entry with the tool's user-level row, and
  // a commit-capture row that an older version put into the repository.
  Json user = read(h(".claude/settings.json"));
  // The user's hook is put into the very entry that holds the tool's briefing, so dropping that
  // entry as a whole would lose it.
  user["hooks"]["SessionStart"][0]["hooks"].push_back({{"type", "command"}, {"command", "my-briefing"}});
  spit(h(".claude/settings.json"), platform::json::dumps(user));
  Json project = read(r(".claude/settings.json"));
  project["hooks"]["PostToolUse"].push_back(
      {{"matcher", "Bash"}, {"hooks", {{{"type", "command"}, {"command", "old capture"}, {"vorbixPhase", "commit_capture"}}}}});
  // The outermost braces make a one-element list. The JSON library reads a braced list of pairs
  // that start with strings as an object, so without them "Stop" would become an object instead of
  // a list of entries.
  project["hooks"]["Stop"] = {{{"matcher", ""}, {"hooks", {{{"type", "command"}, {"command", "my-stop"}}}}}};
  spit(r(".claude/settings.json"), platform::json::dumps(project));

  // Reinstalling keeps the user's hook in its entry and gives the tool's row its own.
  installer::install_user_session_start_hooks({"claude-code"});
  const Json reinstalled = read(h(".claude/settings.json"))["hooks"]["SessionStart"];
  // One shared entry has become two: the old one stays with the user's hook, and the tool's row is
  // appended in a new one.
  ASSERT_EQ(reinstalled.size(), 2u);
  EXPECT_EQ(reinstalled[0]["hooks"], loads(R"([{"type": "command", "command": "my-briefing"}])"));
  EXPECT_EQ(reinstalled[1]["hooks"][0]["vorbixPhase"], "session_start");

  // The project and user levels are removed by separate calls; neither removal is expected to
  // reach into the other level.
  installer::remove_session_start_hooks(repo.root(), std::vector<std::string>{"claude-code", "cursor"});
  installer::remove_user_level_hooks({"claude-code", "cursor"});
  // The commit_capture row goes although an install for Claude Code does not put it into the
  // project file. The emptied events go with it, leaving only the user's Stop hook.
  EXPECT_EQ(read(r(".claude/settings.json")),
            loads(R"({"hooks": {"Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "my-stop"}]}]}})"));
  EXPECT_EQ(read(h(".claude/settings.json")),
            loads(R"({"hooks": {"SessionStart": [{"matcher": "", "hooks": [{"type": "command", "command": "my-briefing"}]}]}})"));
  // A file that held nothing but the tool's rows goes, with its lock.
  EXPECT_FALSE(stdfs::exists(r(".cursor/hooks.json")));
  // A lock file left behind would litter the repository after the file it belonged to is gone.
  EXPECT_FALSE(stdfs::exists(r(".cursor/hooks.json.lock")));
  // Home files that do not exist are skipped, not created.
  installer::remove_user_level_hooks({"gemini-cli"});
  EXPECT_FALSE(stdfs::exists(h(".gemini")));
}

// A nullopt and an empty list must mean the same thing: use the agent found in the environment.
// Reading the empty list as "no agents" would install nothing.
TEST_F(Agents, WithoutNamesTheDetectedAgentIsUsed) {
  for (const AgentNames& names : {AgentNames(), AgentNames(std::vector<std::string>{})}) {
    // The second round has to start without the first round's file, or it could pass without
    // writing anything.
    stdfs::remove_all(r(".claude"));
    home.setenv("CLAUDECODE", "1");
    installer::install_hooks(repo.root(), "", "", names);
    EXPECT_EQ(phases_in(r(".claude/settings.json")).size(), 7u);
    // In contrast to the install with named agents, detection leads to project rows only, so the
    // home directory stays as it was.
    EXPECT_FALSE(stdfs::exists(h(".claude/settings.json")));
    // Clears the mark that identified Claude Code, so that the last part of the test runs with no
    // agent detected.
    home.unsetenv("CLAUDECODE");
  }
  // No agent detected: existing files are still swept, nothing is created.
  spit(r(".codex/hooks.json"), R"({"hooks": {"Stop": [{"matcher": "", "hooks": [{"command": "vorbix loop gate --agent codex-cli"}]}]}})");
  installer::install_hooks(repo.root(), "", "", std::nullopt);
  // The sweep keeps the file with an empty "hooks" object even though nothing else is in it,
  // unlike removal, which deletes a file that held only the tool's rows.
  EXPECT_EQ(read(r(".codex/hooks.json")), loads(R"({"hooks": {}})"));
  EXPECT_FALSE(stdfs::exists(r(".cursor")));
}

TEST_F(Agents, RepoLevelRowsNeedNoGitRepository) {
  // A plain temporary directory without a repository: the rows go into the agent's own file and
  // need nothing from git.
  TempDir workspace;
  installer::install_session_start_hooks(workspace.path(), std::vector<std::string>{"gemini-cli"});
  EXPECT_THAT(phases_in(workspace.path() / ".gemini/settings.json"),
              ElementsAre("session_start", "pre_commit", "commit_capture"));
}

// Follows the answer from no file, to an installed row, to agents for which no such row is found,
// and ends with a bare text match.
TEST_F(Agents, RepoHasSessionStartRow) {
  EXPECT_FALSE(installer::repo_has_session_start_row(repo.root(), "claude-code"));  // no file
  installer::install_session_start_hooks(repo.root(), std::vector<std::string>{"claude-code"});
  EXPECT_TRUE(installer::repo_has_session_start_row(repo.root(), "claude-code"));
  EXPECT_FALSE(installer::repo_has_session_start_row(repo.root(), "opencode"));
  EXPECT_FALSE(installer::repo_has_session_start_row(repo.root(), "windsurf"));
  // Any occurrence counts, even in a row that is not the tool's.
  spit(r(".cursor/hooks.json"), R"({"x": "my-tool --phase session_start"})");
  // This file has no "hooks" member at all, so the positive answer cannot come from looking
  // through parsed rows.
  EXPECT_TRUE(installer::repo_has_session_start_row(repo.root(), "cursor"));
}

// These two functions need no files, so the test runs without the fixture and its temporary
// directories.
TEST(AgentLevels, UserLevelCommandAndRow) {
  // The flag is added only if it is not there yet as a separate word. In the sh -c example it
  // stands in the middle and nothing is appended, whereas "vorbix x--user" merely ends in the same
  // letters and becomes "vorbix x--user --user".
  const std::pair<const char*, const char*> commands[] = {
      {"vorbix rules context --phase session_start --event SessionStart",
       "vorbix rules context --phase session_start --event SessionStart --user"},
      {"vorbix rules context --phase session_start --event SessionStart --user",
       "vorbix rules context --phase session_start --event SessionStart --user"},
      {"sh -c 'x --user 2>/dev/null'", "sh -c 'x --user 2>/dev/null'"},
      {"vorbix x--user", "vorbix x--user --user"},
  };
  for (const auto& [in, out] : commands) EXPECT_EQ(installer::user_level_command(in), out);

  // The session_start phase is enough by itself, even against an explicit false. For other phases
  // only the JSON value true counts: the number 1, the string "true" and an absent member all give
  // false.
  const std::pair<const char*, bool> rows[] = {
      {R"({"phase": "session_start", "user_level": false})", true},
      {R"({"phase": "pre_commit", "user_level": true})", true},
      {R"({"phase": "pre_commit", "user_level": 1})", false},
      {R"({"phase": "pre_commit", "user_level": "true"})", false},
      {R"({"command": "x"})", false},
  };
  for (const auto& [row, user] : rows) EXPECT_EQ(installer::is_user_level_row(loads(row)), user) << row;
}

}  // namespace
}  // namespace vorbix::testing
