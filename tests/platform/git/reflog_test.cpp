// The reflog read from its files: which of git's own entries say a commit
// was created in this clone, and which only moved a ref to one that came
// from elsewhere.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {
namespace {

namespace gf = platform::git;
namespace stdfs = std::filesystem;

// Which entries made a commit, and which of those made it again from an
// existing one (a pick, an amend, a rebase step).
TEST(GitReflog, EntriesThatCreateACommit) {
  struct Case {
    const char* message;
    bool made;
    bool remade;
  };
  // The messages git writes, as git 2.39 writes them.
  const std::vector<Case> cases = {
      {"commit (initial): first", true, false},
      {"commit: work", true, false},
      {"commit (amend): work again", true, true},
      {"commit (merge): Merge branch 'x'", true, false},
      {"merge topic: Merge made by the 'ort' strategy.", true, false},
      {"pull: Merge made by the 'ort' strategy.", true, false},
      {"cherry-pick: work", true, true},
      {"revert: Revert \"work\"", true, false},
      {"am: patch", true, false},
      {"rebase (pick): work", true, true},
      {"rebase (squash): work", true, true},
      {"rebase (reword): work", true, true},
      {"rebase (continue): work", true, true},
      {"rebase -i (fixup): work", true, true},
      {"pull --rebase origin main (pick): work", true, true},
      {"rebase (start): checkout main", false, false},
      {"rebase (finish): returning to refs/heads/main", false, false},
      {"rebase: fast-forward", false, false},
      {"merge topic: Fast-forward", false, false},
      {"pull: Fast-forward", false, false},
      {"pull --rebase (finish): refs/heads/main onto 1234", false, false},
      {"reset: moving to HEAD~1", false, false},
      {"checkout: moving from main to topic", false, false},
      {"clone: from /srv/remote.git", false, false},
      {"branch: Created from HEAD", false, false},
      {"fetch origin main:main: fast-forward", false, false},
      {"filter-branch: rewrite", false, false},
      {"", false, false},
      {"commit", false, false},
      {"a subject: commit: not an action", false, false},
  };
  for (const auto& [message, made, remade] : cases) {
    EXPECT_EQ(gf::creates_commit(message), made) << message;
    EXPECT_EQ(gf::remakes_commit(message), remade) << message;
  }
}

// The last bytes of a reflog: the line the window starts inside is left
// out, whole lines are read in order.
TEST(GitReflog, TheTailReadsOnlyTheWholeLinesOfItsWindow) {
  TempDir dir;
  const std::string zero(40, '0'), one(40, '1'), two(40, '2');
  const std::string first = zero + " " + one + " A <a@b> 100 +0000\tcommit (initial): one\n";
  const std::string second = one + " " + two + " A <a@b> 200 +0000\tcommit (amend): two\n";
  const stdfs::path file = dir.path() / "HEAD";
  std::ofstream(file, std::ios::binary) << first << second;
  struct Case {
    std::uintmax_t window;
    std::vector<std::string> messages;
  };
  for (const Case& c : {Case{first.size() + second.size(), {"commit (initial): one", "commit (amend): two"}},
                        Case{second.size() + 1, {"commit (amend): two"}}, Case{second.size(), {"commit (amend): two"}},
                        Case{second.size() - 1, {}}}) {
    std::vector<std::string> read;
    EXPECT_TRUE(gf::read_reflog_tail(file, c.window, [&](const gf::ReflogEntry& e) { read.push_back(e.message); }));
    EXPECT_EQ(read, c.messages) << c.window;
  }
  EXPECT_FALSE(gf::read_reflog_tail(dir.path() / "missing", 64, [](const gf::ReflogEntry&) {}));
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
