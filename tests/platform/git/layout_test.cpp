// The one reader of a linked work tree's ".git" file and "commondir": where
// it answers, git gives the same directories; where git refuses the text,
// it does not answer.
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
    repo.write("a.txt", "a\n");
    repo.commit("first");
    const stdfs::path wt = other.path() / "wt";
    repo.git({"worktree", "add", "-q", wt.string()});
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

}  // namespace
}  // namespace vorbix::testing
