// The reflog read from its files: which of git's own entries say a commit
// was created in this clone, and which only moved a ref to one that came
// from elsewhere.
#include <gtest/gtest.h>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {
namespace {

namespace gf = platform::git;
namespace stdfs = std::filesystem;

TEST(GitReflog, EntriesThatCreateACommit) {
  // The messages git writes, as git 2.39 writes them.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"commit (initial): first", true},
      {"commit: work", true},
      {"commit (amend): work again", true},
      {"commit (merge): Merge branch 'x'", true},
      {"merge topic: Merge made by the 'ort' strategy.", true},
      {"pull: Merge made by the 'ort' strategy.", true},
      {"cherry-pick: work", true},
      {"revert: Revert \"work\"", true},
      {"am: patch", true},
      {"rebase (pick): work", true},
      {"rebase (squash): work", true},
      {"rebase (reword): work", true},
      {"rebase (continue): work", true},
      {"rebase -i (fixup): work", true},
      {"pull --rebase origin main (pick): work", true},
      {"rebase (start): checkout main", false},
      {"rebase (finish): returning to refs/heads/main", false},
      {"rebase: fast-forward", false},
      {"merge topic: Fast-forward", false},
      {"pull: Fast-forward", false},
      {"pull --rebase (finish): refs/heads/main onto 1234", false},
      {"reset: moving to HEAD~1", false},
      {"checkout: moving from main to topic", false},
      {"clone: from /srv/remote.git", false},
      {"branch: Created from HEAD", false},
      {"fetch origin main:main: fast-forward", false},
      {"filter-branch: rewrite", false},
      {"", false},
      {"commit", false},
      {"a subject: commit: not an action", false},
  };
  for (const auto& [message, made] : cases) EXPECT_EQ(gf::creates_commit(message), made) << message;
}

// One repository's reflogs: its HEAD's, a linked work tree's and its local
// branches'; a pull's fast-forward names none of the commits it brought.
TEST(GitReflog, TheCommitsMadeInAClone) {
  TempHome home;
  TempRepo upstream;
  upstream.write("a.txt", "a\n");
  const std::string theirs = upstream.commit("theirs");
  TempRepo repo;
  repo.git({"pull", "-q", upstream.root().string(), "main"});
  repo.write("b.txt", "b\n");
  const std::string mine = repo.commit("mine");
  const stdfs::path side = repo.root() / ".side";
  repo.git({"worktree", "add", "-q", "-b", "side", side.string()});
  repo.git({"-C", side.string(), "commit", "-q", "--allow-empty", "-m", "in the other work tree"});
  const std::string in_side = platform::text::strip(repo.git({"-C", side.string(), "rev-parse", "HEAD"}));
  repo.git({"-C", side.string(), "checkout", "-q", "--detach"});
  repo.git({"-C", side.string(), "commit", "-q", "--allow-empty", "-m", "detached there"});
  const std::string detached = platform::text::strip(repo.git({"-C", side.string(), "rev-parse", "HEAD"}));

  const auto layout = gf::repo_layout(repo.root());
  ASSERT_TRUE(layout);
  const gf::LocalCommits here = gf::commits_made_here(*layout);
  EXPECT_TRUE(here.head_logged);
  EXPECT_TRUE(here.complete) << "the log starts where HEAD was born";
  EXPECT_EQ(here.made, (std::unordered_set<std::string>{mine, in_side, detached}));
  EXPECT_EQ(here.made.count(theirs), 0u);
  // The linked work tree reads the same clone.
  const auto linked = gf::repo_layout(side);
  ASSERT_TRUE(linked);
  EXPECT_EQ(gf::commits_made_here(*linked).made, here.made);

  // With its logs gone, the clone's HEAD says nothing.
  stdfs::remove_all(repo.root() / ".git" / "logs");
  EXPECT_FALSE(gf::commits_made_here(*layout).head_logged);
}

}  // namespace
}  // namespace vorbix::testing
