// The real Claude Code CLI (scripts/install-peers.sh) in a repository set up
// with `vorbix setup hooks`, its configuration under CLAUDE_CONFIG_DIR,
// playing a scripted session against a loopback Messages API: the commit's
// record carries the tokens of every response up to the one that ran
// `git commit`.
#include <gtest/gtest.h>

#include "support/agent_cli_bed.hpp"
#include "support/fake_model_api.hpp"

namespace vorbix::testing {
namespace {

TEST(ClaudeCodeCli, CommitUnderAConfigDirCarriesTheScriptedTokens) {
  const bool isolated = enter_loopback_only_network();
  const auto claude = peer_cli("claude");
  if (claude.empty()) GTEST_SKIP() << "Claude Code is not installed (run scripts/install-peers.sh)";

  TempDir profile{"claude-profile"};
  AgentCliBed bed({{"CLAUDE_CONFIG_DIR", profile.path().string()},
                   {"ANTHROPIC_API_KEY", "sk-ant-fake"},
                   {"DISABLE_TELEMETRY", "1"},
                   {"DISABLE_AUTOUPDATER", "1"},
                   {"DISABLE_ERROR_REPORTING", "1"},
                   {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}});
  ASSERT_TRUE(bed.set_up) << bed.setup_output;

  // The user staged a change; the agent attests it with its Write tool and
  // commits it through Bash.
  bed.stage("a.txt");
  const std::vector<ScriptedTurn> turns = {
      {.tool = "Write",
       .input = {{"file_path", bed.attestation_file().string()}, {"content", bed.attestation()}},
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
  EXPECT_EQ(record["telemetry"]["model"], "claude-sonnet-4-5");
  if (!isolated) std::cerr << "note: no network namespace here; every address was loopback\n";
}

}  // namespace
}  // namespace vorbix::testing
