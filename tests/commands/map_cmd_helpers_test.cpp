// Behaviour sheet of the working-tree change helpers: status maps and file
// lists of a real repository, diff text, and path normalisation.
#include "vorbix/commands/map_cmd.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_dirs.hpp"

namespace mc = vorbix::commands::map_cmd;
using vorbix::testing::TempDir;
using vorbix::testing::TempRepo;
using Entries = mc::StatusMap;

TEST(MapCmdHelpers, StatusMapsOfStagedAndUncommittedChanges) {
  TempRepo repo;
  repo.write("a.txt", "alpha\n");
  repo.write("gone.txt", "bye\n");
  repo.write("src/edit.txt", "one\n");
  repo.write("src/staged.txt", "one\n");
  repo.commit("first");

  repo.git({"mv", "a.txt", "b.txt"});
  repo.git({"rm", "-q", "gone.txt"});
  // Three states are built up here: staged edits, an edit made after staging that stays in the
  // working tree, and a file unknown to git. The order matters, since src/edit.txt must not be
  // staged.
  repo.write("src/staged.txt", "two\n");
  repo.write("new.txt", "new\n");
  repo.stage({"src/staged.txt", "new.txt"});
  repo.write("src/edit.txt", "unstaged\n");
  repo.write("untracked.txt", "u\n");

  const Entries staged = mc::get_staged_files_with_status(repo.root());
  // A rename appears once, as "M" under its new name, and a.txt is not listed as deleted.
  const Entries want_staged{{"b.txt", "M"}, {"gone.txt", "D"}, {"new.txt", "A"}, {"src/staged.txt", "M"}};
  EXPECT_EQ(staged, want_staged);

  const Entries uncommitted = mc::get_uncommitted_files_with_status(repo.root());
  // Covers both index and working tree against the last commit. An untracked file counts as added,
  // "A".
  const Entries want_uncommitted{{"b.txt", "M"},          {"gone.txt", "D"},       {"new.txt", "A"},
                                 {"src/edit.txt", "M"},   {"src/staged.txt", "M"}, {"untracked.txt", "A"}};
  EXPECT_EQ(uncommitted, want_uncommitted);

  const std::vector<std::string> want_files{"b.txt",        "gone.txt",       "new.txt",
                                            "src/edit.txt", "src/staged.txt", "untracked.txt"};
  EXPECT_EQ(mc::get_uncommitted_files(repo.root()), want_files);
}

TEST(MapCmdHelpers, RepositoryWithoutCommitsListsOnlyUntrackedFiles) {
  TempRepo repo;
  repo.write("staged.txt", "s\n");
  repo.stage({"staged.txt"});
  repo.write("loose.txt", "l\n");
  // Without a commit there is nothing to compare against, so the staged file is missing here and
  // the diff is absent. The staged map below still finds it.
  EXPECT_EQ(mc::get_uncommitted_files(repo.root()), std::vector<std::string>{"loose.txt"});
  EXPECT_EQ(mc::get_uncommitted_files_with_status(repo.root()), (Entries{{"loose.txt", "A"}}));
  EXPECT_EQ(mc::get_uncommitted_diff(repo.root()), std::nullopt);
  EXPECT_EQ(mc::get_staged_files_with_status(repo.root()), (Entries{{"staged.txt", "A"}}));
}

TEST(MapCmdHelpers, OutsideARepositoryEverythingIsEmpty) {
  TempDir dir;
  // The second path does not exist at all; the helpers must answer it like a plain directory,
  // without throwing.
  for (const auto& path : {dir.path(), dir.path() / "missing"}) {
    EXPECT_TRUE(mc::get_uncommitted_files(path).empty());
    EXPECT_TRUE(mc::get_uncommitted_files_with_status(path).empty());
    EXPECT_TRUE(mc::get_staged_files_with_status(path).empty());
    EXPECT_EQ(mc::get_uncommitted_diff(path), std::nullopt);
    EXPECT_EQ(mc::get_staged_diff(path), std::nullopt);
  }
}

TEST(MapCmdHelpers, DiffTextIsCleanedUp) {
  TempRepo repo;
  repo.write("win.txt", "one\r\n");
  repo.write("bytes.txt", "plain\n");
  repo.commit("first");
  // No difference gives no value, rather than an empty string.
  EXPECT_EQ(mc::get_uncommitted_diff(repo.root()), std::nullopt);

  repo.write("win.txt", "two\r\n");
  // The single byte E9 is not valid UTF-8. In the diff it must come back as U+FFFD, the bytes EF
  // BF BD, so the text can be used where valid UTF-8 is needed.
  repo.write("bytes.txt", "caf\xe9\n");
  repo.git({"add", "win.txt"});
  const auto staged = mc::get_staged_diff(repo.root());
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->find('\r'), std::string::npos);
  EXPECT_NE(staged->find("+two"), std::string::npos);
  EXPECT_EQ(staged->find("bytes.txt"), std::string::npos);
  // The last newline of the diff is trimmed as well as the carriage returns.
  EXPECT_NE(staged->back(), '\n');

  const auto all = mc::get_uncommitted_diff(repo.root());
  ASSERT_TRUE(all);
  EXPECT_NE(all->find("+caf\xef\xbf\xbd"), std::string::npos);
  EXPECT_NE(all->find("+two"), std::string::npos);
}

TEST(MapCmdHelpers, NormalizeFilepath) {
  const std::string root = "/work/repo";
  // The root is removed only at a directory boundary, so "/work/repo-other" keeps its full path. A
  // path outside the root is still tidied, and a leading ".." that has nothing to cancel stays.
  // The empty path and the root itself both become ".".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"./src//app.ts", "src/app.ts"},
      {"src/../lib/x.ts", "lib/x.ts"},
      {"src\\a.ts", "src/a.ts"},
      {"/work/repo/src/app.ts", "src/app.ts"},
      {"/work/repo", "."},
      {"/work/repo-other/x.ts", "/work/repo-other/x.ts"},
      {"/elsewhere//a/./b/../c.ts", "/elsewhere/a/c.ts"},
      {"", "."},
      {"../up.ts", "../up.ts"},
      {"dir/", "dir"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mc::_normalize_filepath(in, root), want) << in;
}
