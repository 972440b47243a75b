// The one reader of a linked work tree's ".git" file and "commondir": where
// it answers, git gives the same directories; where git refuses the text,
// it does not answer. The walk up to the enclosing work tree stops where
// git's own does.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {
namespace {

namespace git = platform::git;
namespace stdfs = std::filesystem;

bool same_directory(const stdfs::path& a, const stdfs::path& b) {
  std::error_code ec;
  return stdfs::equivalent(a, b, ec) && !ec;
}

// Gives `repo` a first commit and a linked work tree at `wt`.
void add_work_tree(const TempRepo& repo, const stdfs::path& wt) {
  repo.write("a/b/c.txt", "c\n");
  repo.commit("first");
  repo.git({"worktree", "add", "-q", wt.string()});
}

TEST(GitLayout, ALinkedWorkTreesFilesAreReadAsGitReadsThem) {
  struct Case {
    const char* name;
    std::string gitfile;    // "%s": the work tree's git directory
    std::string commondir;  // "" leaves git's own
    bool from_files;
  };
  const Case cases[] = {
      {"as git writes them", "gitdir: %s\n", "", true},
      {"CR LF", "gitdir: %s\r\n\n", "", true},
      {"a trailing blank is part of the path", "gitdir: %s \n", "", false},
      {"a commondir ending in CR LF", "gitdir: %s\n", "../..\r\n", true},
      {"no blank after the colon", "gitdir:%s\n", "", false},
      {"another prefix", "GITDIR: %s\n", "", false},
      {"an empty commondir", "gitdir: %s\n", "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    TempRepo repo;
    TempDir other;
    const stdfs::path wt = other.path() / "wt";
    add_work_tree(repo, wt);
    const stdfs::path git_dir = repo.root() / ".git" / "worktrees" / "wt";
    std::string gitfile = c.gitfile;
    gitfile.replace(gitfile.find("%s"), 2, git_dir.string());
    std::ofstream(wt / ".git", std::ios::trunc | std::ios::binary) << gitfile;
    if (!c.commondir.empty()) std::ofstream(git_dir / "commondir", std::ios::trunc | std::ios::binary) << c.commondir;

    const std::optional<git::GitDirs> dirs = git::locate(wt);
    EXPECT_EQ(dirs.has_value(), c.from_files);
    EXPECT_EQ(git::linked_main_work_tree(wt).has_value(), c.from_files);
    EXPECT_EQ(git::checkout_common_dir(wt).has_value(), c.from_files);
    const auto r = git::run_git({"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"}, wt);
    if (!dirs) continue;
    ASSERT_TRUE(r.ok()) << r.err;
    const auto lines = platform::text::splitlines(r.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(same_directory(dirs->git_dir, lines[0])) << dirs->git_dir << " " << lines[0];
    EXPECT_TRUE(same_directory(dirs->common_dir, lines[1])) << dirs->common_dir << " " << lines[1];
    EXPECT_TRUE(same_directory(*git::linked_main_work_tree(wt), repo.root()));
    EXPECT_TRUE(same_directory(*git::checkout_common_dir(wt), lines[1]));
  }
}

TEST(GitLayout, TheEnclosingWorkTreeIsWhereGitStopsAndANestedOneLiesBetween) {
  TempHome home;
  TempRepo repo;
  TempDir other;
  const stdfs::path wt = repo.root() / "nested-wt";
  add_work_tree(repo, wt);
  stdfs::create_directories(wt / "deep");
  stdfs::create_directories(repo.root() / "clone" / ".git");
  stdfs::create_directories(repo.root() / "dangling" / "in");
  stdfs::create_symlink("/nonexistent-vorbix", repo.root() / "dangling" / ".git");

  struct Case {
    stdfs::path dir;
    std::optional<stdfs::path> top;  // the work tree git names; none: outside any
    bool nested;                     // a checkout between `dir` and the repository's top
  };
  const Case cases[] = {
      {repo.root(), repo.root(), false},
      {repo.root() / "a" / "b", repo.root(), false},
      {wt / "deep", wt, true},
      {repo.root() / "dangling" / "in", repo.root(), false},
      {other.path(), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string());
    const auto top = git::enclosing_work_tree(c.dir);
    ASSERT_EQ(top.has_value(), c.top.has_value());
    const auto r = git::run_git({"rev-parse", "--show-toplevel"}, c.dir);
    EXPECT_EQ(r.ok(), top.has_value()) << r.err;
    if (top) {
      EXPECT_EQ(*top, *c.top);
      EXPECT_TRUE(same_directory(*top, platform::text::strip(r.out)));
    }
    if (c.top) {
      EXPECT_EQ(git::checkout_between(c.dir, repo.root()), c.nested);
    }
  }
  EXPECT_TRUE(git::checkout_between(repo.root() / "clone", repo.root()));
}

}  // namespace
}  // namespace vorbix::testing
