// The installed agent rows that reach sync and attest, fired as each agent
// fires them: the session-start rows' answers and the user-level commit
// capture's nudge, each in the shape the agent accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/sync/sync_fixture.hpp"
#include "support/fake_agent.hpp"
#include "support/row_adapters.hpp"
#include "vorbix/hooks/installer.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;

// Installs hook rows for the agents, fires them through a FakeAgent, and checks the exit status,
// the output shape and the text each row gives back. The rows must be installed before the event
// is fired, and PATH is passed with each event so that a row's command is looked up on the
// fixture's path. SyncRepo holds the repository, home folder and fake service that a test shares
// between these steps.
TEST(AgentRows, SessionStartRowsAnswerInEachAgentsShape) {
  SyncRepo s;
  {
    RowAdapters adapters;
    hooks::installer::install_session_start_hooks(s.repo.root(), std::vector<std::string>{"claude-code", "codex-cli"});
  }
  for (const std::string agent : {"claude-code", "codex-cli"}) {
    SCOPED_TRACE(agent);
    const FakeAgent fake(agent, s.repo.root(), s.home.path());
    int sync_rows = 0;
    for (const auto& run : fake.fire("SessionStart", Json{{"source", "startup"}}, {{"PATH", s.path()}})) {
      // Other SessionStart rows may be installed too; only the sync row is judged, and the count
      // must end at exactly 1, so a missing or doubled row fails.
      if (run.row.command.find("sync --session-start") == std::string::npos) continue;
      ++sync_rows;
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.shape_error, "") << run.out;
      EXPECT_THAT(run.out, HasSubstr("\"hookEventName\": \"SessionStart\""));
    }
    EXPECT_EQ(sync_rows, 1);
  }
  EXPECT_TRUE(s.fake.requests().empty());
}

TEST(AgentRows, CommitCaptureRowNudgesAfterAnUnattestedCommit) {
  SyncRepo s;
  hooks::installer::install_user_session_start_hooks({"claude-code"});
  s.stage_change();
  // Git's own hooks are off for this commit, so they cannot record it; the log entry checked at
  // the end has to come from the fired row.
  s.repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "agent commit"});
  const FakeAgent claude("claude-code", s.repo.root(), s.home.path());
  const Json payload{{"tool_name", "Bash"},
                     {"tool_input", {{"command", "git commit -m 'agent commit'"}}},
                     {"tool_response", {{"interrupted", false}}},
                     {"cwd", s.repo.root().string()},
                     {"session_id", "s-1"}};
  const auto runs = claude.fire("PostToolUse", payload, {{"PATH", s.path()}});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, 0) << runs[0].err;
  EXPECT_EQ(runs[0].shape_error, "") << runs[0].out;
  EXPECT_THAT(runs[0].out, HasSubstr("without an attestation"));
  EXPECT_TRUE(s.logged(s.repo.head()));
}

}  // namespace
}  // namespace vorbix::testing
