// Milestone commands and the outcomes their tool results witness.
#include <gtest/gtest.h>

#include "vorbix/agents/session_facts.hpp"

namespace facts = vorbix::agents::session_facts;
using vorbix::Json;

namespace {

// The tests cover two steps: putting a shell command into at most one category, and joining that
// command to the output that later reports how it ended. A tracker is built with this pattern,
// whose one group captures the exit code; 0 counts as success, 1 and 2 as failure. observe_command
// opens a run under a call id and resolve closes it with the output, so the order of these calls
// is what the tracker tests vary.
constexpr const char* kExitCode = R"(Exit code: (\d+))";

TEST(MilestoneCommand, Categories) {
  // The order of the checks shows where two categories fit: a commit whose message mentions jest
  // is a "test". Test and push words match in any case, but GIT COMMIT is no commit. For tsc,
  // --noEmit must belong to the same command, so one echoed after a semicolon does not count.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"npm test", "test"},
      {"npm run test", "test"},
      {"npx vitest run", "test"},
      {"pytest -q", "test"},
      // Caseless matching folds U+017F onto "s": words are looked for only in ASCII commands.
      {"pyte\xc5\xbft -q", "test"},
      {"GIT PUSH --tags", "push"},
      {"JEST --watch", "test"},
      {"npx tsc --noEmit", "test"},
      {"tsc -b; echo --noEmit", std::nullopt},
      {"pnpm test", std::nullopt},
      {"yarn test", std::nullopt},
      {"git commit -m 'fix jest config'", "test"},
      // A commit is what the shell would run: the gate's reading, not a pattern.
      {"  git commit -m x", "commit"},
      {"  GIT COMMIT -m x", std::nullopt},
      {"cd repo && git commit -m x", "commit"},
      {"git -C repo commit -m x", "commit"},
      {"sh -c 'git commit -m x'", "commit"},
      {"echo 'git commit -m x'", std::nullopt},
      {"git log --grep commit", std::nullopt},
      {"git commit-tree abc", std::nullopt},
      {"git push origin main", "push"},
      {"git pushed", std::nullopt},
      {"yarn install", "install"},
      {"pip install -r req.txt", "install"},
      {"uv add requests", "install"},
      {"uv pip install x", "install"},
      {"pip3 install x", std::nullopt},
      {"python -m pip install x", std::nullopt},
      {"npx eslint .", "lint"},
      {"ruff check", "lint"},
      {"prettier --check .", "lint"},
      {"   ", std::nullopt},
  };
  for (const auto& [cmd, category] : cases) EXPECT_EQ(facts::classify_milestone_command(cmd), category) << cmd;
}

TEST(MilestoneTracker, OnlyTheLatestRunsOutcomeCounts) {
  facts::MilestoneTracker tracker(kExitCode);
  tracker.observe_command("pytest", "c1");
  tracker.observe_command("pytest", "c2");
  // c1 ends after c2 has started, so its failure is dropped and the outcome stays null until c2
  // reports.
  tracker.resolve("c1", "Exit code: 1");
  EXPECT_EQ(tracker.summary["test"]["last_failed"], nullptr);
  tracker.resolve("c2", "Exit code: 2");
  EXPECT_EQ(tracker.summary["test"]["last_failed"], true);
  // A new run does not clear the previous verdict; it stays true until c3 has its own result.
  tracker.observe_command("pytest", "c3");
  EXPECT_EQ(tracker.summary["test"]["last_failed"], true);
  tracker.resolve("c3", "Exit code: 0");
  EXPECT_EQ(tracker.summary["test"],
            (Json{{"count", 3}, {"last_failed", false}, {"first_sequence", 1}, {"last_sequence", 3}}));

  // Unknown, repeated, numeric ids and outputs without the idiom change nothing.
  tracker.observe_command("pytest", "c4");
  // Output without an exit code still uses up the pending call, so the failure reported next for
  // c4 finds nothing to resolve.
  tracker.resolve("c4", "no code here");
  tracker.resolve("c4", "Exit code: 1");
  tracker.resolve("never", "Exit code: 1");
  tracker.resolve(4, "Exit code: 1");
  EXPECT_EQ(tracker.summary["test"]["last_failed"], false);
}

TEST(MilestoneTracker, SequencesCountMilestonesAndPendingIsCapped) {
  facts::MilestoneTracker tracker(kExitCode);
  // Commands outside the categories take no number: pytest is 1 and ruff check 2, although they
  // are the second and fourth commands.
  for (const char* cmd : {"ls", "pytest", "ls", "ruff check", ""}) tracker.observe_command(cmd);
  EXPECT_EQ(tracker.summary["test"]["first_sequence"], 1);
  EXPECT_EQ(tracker.summary["lint"]["last_sequence"], 2);

  facts::MilestoneTracker capped(kExitCode);
  // The loop includes 200, so it leaves 201 commits pending, id0 to id200. The push then makes
  // 202, and the newest call must survive the cap and still resolve.
  for (int i = 0; i <= 200; ++i) capped.observe_command("git commit -m x", "id" + std::to_string(i));
  capped.observe_command("git push", "push");
  capped.resolve("id0", "Exit code: 1");  // evicted: ignored
  capped.resolve("push", "Exit code: 1");
  EXPECT_EQ(capped.summary["commit"]["last_failed"], nullptr);
  EXPECT_EQ(capped.summary["push"]["last_failed"], true);
}

}  // namespace
