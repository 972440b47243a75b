// The one way git is started: whatever the caller's environment, git never
// prompts, a read takes no optional lock, and a slow git is stopped.
#include <gtest/gtest.h>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {
namespace {

namespace git = platform::git;

// The environment git hands an alias: what every git run here sees.
std::string env_seen_by_git(const TempRepo& repo, const git::RunOptions& options) {
  const auto r = git::run_git({"-c", "alias.seen=!env", "seen"}, repo.root(), options);
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

TEST(GitRun, GitNeverPromptsAndReadsTakeNoOptionalLock) {
  TempHome home;
  TempRepo repo;
  home.unsetenv("GIT_TERMINAL_PROMPT");
  home.unsetenv("GIT_OPTIONAL_LOCKS");
  struct Case {
    bool read_only;
    bool no_locks;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    git::RunOptions options;
    options.read_only = c.read_only;
    options.env_set["VORBIX_TEST_MARK"] = "kept";
    const std::string env = env_seen_by_git(repo, options);
    EXPECT_NE(env.find("GIT_TERMINAL_PROMPT=0\n"), std::string::npos) << c.read_only;
    EXPECT_EQ(env.find("GIT_OPTIONAL_LOCKS=0\n") != std::string::npos, c.no_locks) << c.read_only;
    EXPECT_NE(env.find("VORBIX_TEST_MARK=kept\n"), std::string::npos) << c.read_only;
  }
}

TEST(GitRun, RunsInTheGivenDirectoryAndStopsASlowGit) {
  TempHome home;
  TempRepo repo;
  const auto top = git::run_git({"rev-parse", "--show-toplevel"}, repo.root());
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(std::filesystem::canonical(platform::text::strip(top.out)), std::filesystem::canonical(repo.root()));

  git::RunOptions options;
  options.timeout = 0.2;
  const auto slow = git::run_git({"-c", "alias.slow=!sleep 5", "slow"}, repo.root(), options);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.ok());
}

}  // namespace
}  // namespace vorbix::testing
