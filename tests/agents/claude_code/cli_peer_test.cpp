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

TEST(ClaudeCodeCli, CommitUnderAConfigDirCarriesTheScriptedTokens) {
  const bool isolated = enter_loopback_only_network();
  const auto claude = peer_cli("claude");
  if (claude.empty()) GTEST_SKIP() << "Claude Code is not installed (run scripts/install-peers.sh)";

  TempDir profile{"claude-profile"};
  AgentCliBed bed(claude_env(profile));
  ASSERT_TRUE(bed.set_up) << bed.setup_output;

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
  if (!isolated) std::cerr << "note: no network namespace here; every address was loopback\n";
}

// A person committing from a plain shell while the agent's `git commit … &&
// sleep 15` call still runs, and a second after a commit the gate refused,
// makes commits that are nobody's; the agent's own commit keeps its session
// and the tokens through its committing response.
TEST(ClaudeCodeCli, APersonsCommitsBesideTheAgentsCallsAreNobodys) {
  const bool isolated = enter_loopback_only_network();
  const auto claude = peer_cli("claude");
  if (claude.empty()) GTEST_SKIP() << "Claude Code is not installed (run scripts/install-peers.sh)";

  TempDir profile{"claude-profile"};
  AgentCliBed bed(claude_env(profile));
  ASSERT_TRUE(bed.set_up) << bed.setup_output;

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
  if (!isolated) std::cerr << "note: no network namespace here; every address was loopback\n";
}

// A session of the main work tree committing in a linked one with `cd ../wt
// && git commit`: recorded once, in the main log, with the session and the
// tokens through the committing response.
TEST(ClaudeCodeCli, ACommitInALinkedWorkTreeIsTheSessions) {
  const bool isolated = enter_loopback_only_network();
  const auto claude = peer_cli("claude");
  if (claude.empty()) GTEST_SKIP() << "Claude Code is not installed (run scripts/install-peers.sh)";

  TempDir profile{"claude-profile"};
  AgentCliBed bed(claude_env(profile));
  ASSERT_TRUE(bed.set_up) << bed.setup_output;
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
  if (!isolated) std::cerr << "note: no network namespace here; every address was loopback\n";
}

}  // namespace
}  // namespace vorbix::testing
