// The real Claude Code CLI (scripts/install-peers.sh) in a repository set up
// with `vorbix setup hooks`, its configuration under CLAUDE_CONFIG_DIR,
// playing a scripted session against a loopback Messages API: the commit's
// record carries the tokens of every response up to the one that ran
// `git commit`.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "support/agent_cli_bed.hpp"
#include "support/fake_model_api.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {
namespace {

// Claude Code with its own profile, a fake key, and nothing sent anywhere
// but the fake model API.
std::map<std::string, std::string> claude_env(const TempDir& profile) {
  return {{"CLAUDE_CONFIG_DIR", profile.path().string()},
          {"ANTHROPIC_API_KEY", "sk-ant-fake"},
          {"DISABLE_TELEMETRY", "1"},
          {"DISABLE_AUTOUPDATER", "1"},
          {"DISABLE_ERROR_REPORTING", "1"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
}

// Each test: a network of loopback alone (entered before anything listens),
// the installed Claude Code, and a repository set up for it with a profile
// of its own.
class ClaudeCodeCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (claude.empty()) GTEST_SKIP() << "Claude Code is not installed (run scripts/install-peers.sh)";
    ASSERT_TRUE(bed.set_up) << bed.setup_output;
  }
  void TearDown() override {
    if (!isolated) std::cerr << "note: no network namespace here; every address was loopback\n";
  }

  const bool isolated = enter_loopback_only_network();
  const std::filesystem::path claude = peer_cli("claude");
  TempDir profile{"claude-profile"};
  AgentCliBed bed{claude_env(profile)};
};

TEST_F(ClaudeCodeCli, CommitUnderAConfigDirCarriesTheScriptedTokens) {
  // The user staged a change; the agent attests it with its Write tool,
  // copying a developer, a session and token counts into it, and commits it
  // through Bash.
  bed.stage("a.txt");
  const std::string claims =
      "developer: {name: The Boss, email: boss@example.com}\n"
      "agent_session_id: someone-elses-session\n"
      "telemetry: {input_tokens: 1, tool_calls: {Bash: 999}}\n";
  const std::vector<ScriptedTurn> turns = {
      {.tool = "Write",
       .input = {{"file_path", bed.attestation_file().string()}, {"content", bed.attestation(claims)}},
       .usage = {.input = 11, .cache_read = 900, .cache_write = 300, .output = 41}},
      {.tool = "Bash",
       .input = {{"command", "git commit -q -m 'Add a'"}, {"description", "Commit"}},
       .usage = {.input = 7, .cache_read = 1200, .cache_write = 60, .output = 23}},
      {.text = "Committed.", .usage = {.input = 5, .cache_read = 1260, .cache_write = 0, .output = 9}},
  };
  FakeMessagesApi api(turns);
  bed.setenv("ANTHROPIC_BASE_URL", api.url());
  const auto run = bed.run({claude.string(), "-p", "Commit the change.", "--allowedTools", "Bash,Write",
                            "--model", "claude-sonnet-4-5"},
                           {}, 240);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_GE(api.turns_played(), 3) << run.out << run.err;

  ASSERT_EQ(bed.run({"git", "log", "-1", "--format=%s"}).out, "Add a\n") << "the agent's commit went through";
  const std::string sha = bed.head();
  const Json record = bed.record(sha);
  ASSERT_TRUE(record.is_object()) << "no record of " << sha << "\n" << run.out << run.err;
  EXPECT_EQ(record["agent"], "claude-code");
  ASSERT_TRUE(record.contains("telemetry")) << record.dump(2);
  // The first two responses: the committing one is on disk before its tool runs.
  EXPECT_EQ(record["telemetry"]["tokens"],
            Json({{"input", 11 + 900 + 300 + 7 + 1200 + 60},
                  {"output", 41 + 23},
                  {"cache_read", 900 + 1200},
                  {"cache_creation", 300 + 60},
                  {"input_uncached", 11 + 7}}))
      << record.dump(2);
  EXPECT_EQ(record["telemetry"]["api_call_count"], 2);
  EXPECT_EQ(record["telemetry"].dump().find("999"), std::string::npos) << record.dump(2);
  // The session is the transcript Claude Code wrote for this run; the
  // developer is git's author.
  std::string transcript;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(profile.path() / "projects"))
    if (entry.path().extension() == ".jsonl") transcript = entry.path().stem().string();
  EXPECT_EQ(record.value("agent_session_id", ""), transcript) << record.dump(2);
  EXPECT_EQ(record["developer"], (Json{{"git_author_name", "Dev"}, {"git_author_email", "dev@example.com"}})) << record.dump(2);
  EXPECT_EQ(record["telemetry"]["model"], "claude-sonnet-4-5");
}

// The tokens a record holds once the responses up to `through` are on
// disk: Claude Code writes each response before its tool runs.
Json tokens_through(const std::vector<ScriptedTurn>& turns, std::size_t through) {
  std::int64_t uncached = 0, read = 0, written = 0, output = 0;
  for (std::size_t i = 0; i <= through && i < turns.size(); ++i) {
    uncached += turns[i].usage.input;
    read += turns[i].usage.cache_read;
    written += turns[i].usage.cache_write;
    output += turns[i].usage.output;
  }
  return Json{{"input", uncached + read + written},
              {"output", output},
              {"cache_read", read},
              {"cache_creation", written},
              {"input_uncached", uncached}};
}

// One session commits, then amends three times, each time staging a new
// file and attesting it: every commit's record is the session's and holds
// its running totals through the committing response, so HEAD's holds the
// newest; each amend's names the commit it replaced; each is uploaded once.
TEST_F(ClaudeCodeCli, ThreeAmendsInOneSessionEachHoldTheRunningTotalsAndNameWhatTheyReplaced) {
  // Each amend's attestation is of its own file's change, which is what is
  // staged against the commit it amends; the files wait unstaged.
  const std::vector<std::string> amended = {"b.txt", "c.txt", "d.txt"};
  std::vector<std::string> statements;
  for (const std::string& file : amended) {
    bed.stage(file);
    statements.push_back(bed.attestation());
    ASSERT_EQ(bed.run({"git", "reset", "-q", file}).status, 0);
  }
  bed.stage("a.txt");
  std::vector<ScriptedTurn> turns = {
      {.tool = "Write",
       .input = {{"file_path", bed.attestation_file().string()}, {"content", bed.attestation()}},
       .usage = {.input = 10, .cache_read = 500, .cache_write = 200, .output = 20}},
      {.tool = "Bash",
       .input = {{"command", "git commit -q -m 'Add a'"}, {"description", "Commit"}},
       .usage = {.input = 6, .cache_read = 700, .cache_write = 30, .output = 11}},
  };
  std::vector<std::size_t> committing = {1};
  for (std::size_t i = 0; i < amended.size(); ++i) {
    const auto n = static_cast<std::int64_t>(i + 1);
    turns.push_back({.tool = "Bash",
                     .input = {{"command", "git add " + amended[i]}, {"description", "Stage"}},
                     .usage = {.input = 3 * n, .cache_read = 800 * n, .cache_write = 10 * n, .output = 7 * n}});
    turns.push_back({.tool = "Write",
                     .input = {{"file_path", bed.attestation_file().string()}, {"content", statements[i]}},
                     .usage = {.input = 5 * n, .cache_read = 900 * n, .cache_write = 20 * n, .output = 13 * n}});
    turns.push_back({.tool = "Bash",
                     .input = {{"command", "git commit -q --amend -m 'Add a, amended " + std::to_string(i + 1) + "'"},
                               {"description", "Amend"}},
                     .usage = {.input = 2 * n, .cache_read = 1000 * n, .cache_write = 40 * n, .output = 17 * n}});
    committing.push_back(turns.size() - 1);
  }
  turns.push_back({.text = "Amended.", .usage = {.input = 4, .cache_read = 4000, .cache_write = 0, .output = 3}});
  FakeMessagesApi api(turns);
  bed.setenv("ANTHROPIC_BASE_URL", api.url());

  // Each commit as it is made, read back from HEAD's log afterwards.
  const auto run = bed.run({claude.string(), "-p", "Commit the change, then amend it.", "--allowedTools", "Bash,Write",
                            "--model", "claude-sonnet-4-5"},
                           {}, 240);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_GE(api.turns_played(), static_cast<int>(turns.size())) << run.out << run.err;
  std::vector<std::string> made;
  for (const std::string& row :
       platform::text::splitlines(bed.run({"sh", "-c", "git reflog --format='%H %gs' HEAD | tac"}).out))
    if (row.find(" commit") != std::string::npos && row.find("initial") == std::string::npos)
      made.push_back(row.substr(0, 40));
  ASSERT_EQ(made.size(), 4u) << bed.run({"git", "reflog"}).out << run.out << run.err;
  ASSERT_EQ(made.back(), bed.head());
  ASSERT_EQ(bed.run({"git", "show", "--name-only", "--format=", "HEAD"}).out, "a.txt\nb.txt\nc.txt\nd.txt\n");
  ASSERT_EQ(bed.run({"sh", "-c", "vorbix sync >/dev/null 2>&1"}).status, 0);

  std::string transcript;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(profile.path() / "projects"))
    if (entry.path().extension() == ".jsonl") transcript = entry.path().stem().string();
  ASSERT_FALSE(transcript.empty());
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE("commit " + std::to_string(i) + " " + made[i].substr(0, 12));
    const Json line = bed.log_line(made[i]);
    const Json record = bed.record(made[i]);
    ASSERT_TRUE(line.is_object() && record.is_object()) << "not recorded\n" << run.out << run.err;
    EXPECT_FALSE(line.contains("event")) << "attested: " << line.dump(2);
    EXPECT_EQ(record.value("agent", ""), "claude-code") << record.dump(2);
    EXPECT_EQ(record.value("agent_session_id", ""), transcript) << record.dump(2);
    ASSERT_TRUE(record.contains("telemetry")) << record.dump(2);
    EXPECT_EQ(record["telemetry"]["tokens"], tokens_through(turns, committing[i])) << record.dump(2);
    EXPECT_EQ(record["telemetry"]["api_call_count"], static_cast<int>(committing[i] + 1)) << record.dump(2);
    EXPECT_EQ(record.value("rewritten_from", Json()), i == 0 ? Json() : Json(made[i - 1])) << record.dump(2);
    // Once, with what the service needs to retire the record it replaces.
    const std::vector<Json> sent = bed.uploaded(made[i]);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["attestation"].value("rewritten_from", Json()), record.value("rewritten_from", Json()));
    EXPECT_EQ(sent[0]["attestation"]["telemetry"]["tokens"], tokens_through(turns, committing[i]));
  }
}

// The session rebases a branch holding a person's commit made with the
// gate waived: the copy keeps the waiver and its maker (nobody's session,
// no telemetry), names the commit it copies, and is uploaded once.
TEST_F(ClaudeCodeCli, ARebasedCopyOfAPersonsWaivedCommitKeepsTheWaiverAndItsMaker) {
  ASSERT_EQ(bed.run({"git", "checkout", "-q", "-b", "topic"}).status, 0);
  const std::string waived = bed.person_commits("w.txt");
  ASSERT_FALSE(waived.empty());
  ASSERT_EQ(bed.run({"git", "checkout", "-q", "main"}).status, 0);
  ASSERT_FALSE(bed.person_commits("m.txt").empty());
  ASSERT_EQ(bed.run({"git", "checkout", "-q", "topic"}).status, 0);
  ASSERT_EQ(bed.log_line(waived).value("event", ""), "attestation_skipped");

  const std::vector<ScriptedTurn> turns = {
      {.tool = "Bash",
       .input = {{"command", "git rebase -q main"}, {"description", "Rebase"}},
       .usage = {.input = 9, .cache_read = 600, .cache_write = 120, .output = 14}},
      {.text = "Rebased.", .usage = {.input = 3, .cache_read = 700, .cache_write = 0, .output = 2}},
  };
  FakeMessagesApi api(turns);
  bed.setenv("ANTHROPIC_BASE_URL", api.url());
  const auto run = bed.run({claude.string(), "-p", "Rebase onto main.", "--allowedTools", "Bash", "--model",
                            "claude-sonnet-4-5"},
                           {}, 240);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_GE(api.turns_played(), 2) << run.out << run.err;
  const std::string copy = bed.head();
  ASSERT_NE(copy, waived);
  ASSERT_EQ(platform::text::strip(bed.run({"git", "rev-parse", "HEAD^"}).out),
            platform::text::strip(bed.run({"git", "rev-parse", "main"}).out))
      << "rebased onto main";
  ASSERT_EQ(bed.run({"sh", "-c", "vorbix sync >/dev/null 2>&1"}).status, 0);

  const Json line = bed.log_line(copy);
  const Json record = bed.record(copy);
  ASSERT_TRUE(line.is_object() && record.is_object()) << "the copy is not recorded\n" << run.out << run.err;
  EXPECT_EQ(line.value("event", ""), "attestation_skipped") << line.dump(2);
  EXPECT_EQ(record.value("agent", "unknown"), "unknown") << record.dump(2);
  for (const char* key : {"agent_session_id", "telemetry"}) EXPECT_FALSE(record.contains(key)) << record.dump(2);
  EXPECT_EQ(record.value("rewritten_from", Json()), Json(waived)) << record.dump(2);
  EXPECT_EQ(record["developer"], (Json{{"git_author_name", "Dev"}, {"git_author_email", "dev@example.com"}}))
      << record.dump(2);
  EXPECT_EQ(bed.uploaded(copy).size(), 1u);
}

// A person committing from a plain shell while the agent's `git commit … &&
// sleep 15` call still runs, and a second after a commit the gate refused,
// makes commits that are nobody's; the agent's own commit keeps its session
// and the tokens through its committing response.
TEST_F(ClaudeCodeCli, APersonsCommitsBesideTheAgentsCallsAreNobodys) {
  bed.stage("a.txt");
  const std::vector<ScriptedTurn> turns = {
      {.tool = "Write",
       .input = {{"file_path", bed.attestation_file().string()}, {"content", bed.attestation()}},
       .usage = {.input = 13, .cache_read = 700, .cache_write = 200, .output = 31}},
      {.tool = "Bash",
       .input = {{"command", "git commit -q -m 'Add a' && sleep 15"}, {"description", "Commit"}},
       .usage = {.input = 9, .cache_read = 1000, .cache_write = 40, .output = 17}},
      // No attestation for this change: the gate refuses the commit.
      {.tool = "Bash",
       .input = {{"command", "printf 'b\\n' > b.txt && git add b.txt && git commit -q -m 'Add b'"},
                 {"description", "Commit b"}},
       .usage = {.input = 6, .cache_read = 1100, .cache_write = 20, .output = 12}},
      {.text = "Done.", .usage = {.input = 4, .cache_read = 1150, .cache_write = 0, .output = 3}},
  };
  FakeMessagesApi api(turns);
  bed.setenv("ANTHROPIC_BASE_URL", api.url());
  auto agent = std::async(std::launch::async, [&] {
    return bed.run({claude.string(), "-p", "Commit the change.", "--allowedTools", "Bash,Write", "--model",
                    "claude-sonnet-4-5"},
                   {}, 300);
  });
  const std::string agents = bed.wait_for_logged("Add a", 240);
  // While the agent's call sleeps on.
  const std::string during = agents.empty() ? "" : bed.person_commits("c.txt");
  const auto run = agent.get();
  ASSERT_FALSE(agents.empty()) << "the agent's commit was never recorded\n" << run.out << run.err;
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_GE(api.turns_played(), 4) << run.out << run.err;
  EXPECT_EQ(bed.run({"sh", "-c", "git log --format=%s | grep -c '^Add b$'"}).out, "0\n") << "the gate refused it";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string after = bed.person_commits("d.txt");

  const Json line = bed.log_line(agents);
  EXPECT_EQ(line.value("agent", ""), "claude-code") << line.dump(2);
  EXPECT_FALSE(line.value("agent_session_id", "").empty()) << line.dump(2);
  EXPECT_EQ(line["telemetry"]["tokens"], Json({{"input", 13 + 700 + 200 + 9 + 1000 + 40},
                                               {"output", 31 + 17},
                                               {"cache_read", 700 + 1000},
                                               {"cache_creation", 200 + 40},
                                               {"input_uncached", 13 + 9}}))
      << line.dump(2);
  for (const auto& [what, sha] : {std::pair{"while the agent's call ran", during}, std::pair{"after the refusal", after}}) {
    ASSERT_FALSE(sha.empty()) << what;
    const Json person = bed.log_line(sha);
    ASSERT_TRUE(person.is_object()) << what;
    EXPECT_EQ(person.value("agent", ""), "unknown") << what << person.dump(2);
    for (const char* key : {"agent_session_id", "telemetry"}) EXPECT_FALSE(person.contains(key)) << what << person.dump(2);
  }
}

// A session of the main work tree committing in a linked one with `cd ../wt
// && git commit`: recorded once, in the main log, with the session and the
// tokens through the committing response.
TEST_F(ClaudeCodeCli, ACommitInALinkedWorkTreeIsTheSessions) {
  const std::filesystem::path wt = bed.root().parent_path() / "wt";
  ASSERT_EQ(bed.run({"git", "worktree", "add", "-q", wt.string()}).status, 0);
  ASSERT_EQ(bed.run({"sh", "-c", "printf 'w\\n' > w.txt && git add w.txt"}, wt).status, 0);

  const std::vector<ScriptedTurn> turns = {
      {.tool = "Bash",
       .input = {{"command", "git status --short"}, {"description", "Status"}},
       .usage = {.input = 12, .cache_read = 800, .cache_write = 250, .output = 19}},
      {.tool = "Bash",
       .input = {{"command", "cd ../wt && SKIP_ATTESTATION=1 git commit -q -m 'Add w'"}, {"description", "Commit"}},
       .usage = {.input = 8, .cache_read = 1050, .cache_write = 50, .output = 15}},
      {.text = "Committed.", .usage = {.input = 5, .cache_read = 1100, .cache_write = 0, .output = 4}},
  };
  FakeMessagesApi api(turns);
  bed.setenv("ANTHROPIC_BASE_URL", api.url());
  const auto run = bed.run({claude.string(), "-p", "Commit the change.", "--allowedTools", "Bash", "--model",
                            "claude-sonnet-4-5"},
                           {}, 240);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_GE(api.turns_played(), 3) << run.out << run.err;
  const std::string sha =
      platform::text::strip(bed.run({"git", "log", "-1", "--format=%H %s"}, wt).out);
  ASSERT_TRUE(sha.ends_with(" Add w")) << sha << "\n" << run.out << run.err;

  const Json line = bed.log_line(sha.substr(0, 40));
  ASSERT_TRUE(line.is_object()) << "not in the main tree's log\n" << run.out << run.err;
  EXPECT_EQ(line.value("agent", ""), "claude-code") << line.dump(2);
  EXPECT_FALSE(line.value("agent_session_id", "").empty()) << line.dump(2);
  EXPECT_EQ(line["telemetry"]["tokens"], Json({{"input", 12 + 800 + 250 + 8 + 1050 + 50},
                                               {"output", 19 + 15},
                                               {"cache_read", 800 + 1050},
                                               {"cache_creation", 250 + 50},
                                               {"input_uncached", 12 + 8}}))
      << line.dump(2);
  std::size_t lines_of_it = 0;
  for (const std::string& l : platform::text::splitlines(*platform::fs::read_text_lossy(paths::log_jsonl(bed.root()))))
    lines_of_it += l.find(sha.substr(0, 40)) != std::string::npos;
  EXPECT_EQ(lines_of_it, 1u) << "recorded once";
}

}  // namespace
}  // namespace vorbix::testing
