// Behaviour sheet of the git tools: results as data, the plain queries that
// answer null, and refusals that keep revisions from becoming options.
#include "vorbix/tools/git_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "support/temp_dirs.hpp"
#include "vorbix/tools/executor.hpp"

namespace gt = vorbix::tools::git_tools;
using vorbix::testing::TempDir;
using vorbix::testing::TempRepo;

namespace {

int line_count(const std::string& s) {
  if (s.empty()) return 0;
  int n = 1;
  for (char c : s) n += c == '\n';
  return n - (s.back() == '\n' ? 1 : 0);
}

}  // namespace

TEST(GitTools, LogListsTheLastCommitsOneLineEach) {
  TempRepo repo;
  for (int i = 0; i < 7; ++i) {
    repo.write("f.txt", std::to_string(i));
    repo.commit("commit " + std::to_string(i));
  }
  const auto five = gt::git_log(repo.root());
  ASSERT_TRUE(five.success) << five.error.value_or("");
  EXPECT_EQ(line_count(five.data.get<std::string>()), 5);
  EXPECT_NE(five.data.get<std::string>().find("commit 6"), std::string::npos);
  EXPECT_EQ(five.error, std::nullopt);

  const auto two = gt::git_log(repo.root(), 2);
  ASSERT_TRUE(two.success);
  EXPECT_EQ(line_count(two.data.get<std::string>()), 2);
}

TEST(GitTools, GitFailuresComeBackAsData) {
  TempRepo repo;
  const auto empty_log = gt::git_log(repo.root());
  EXPECT_FALSE(empty_log.success);
  EXPECT_TRUE(empty_log.data.is_null());
  EXPECT_FALSE(empty_log.error.value_or("").empty());

  repo.write("a.txt", "a\n");
  repo.commit("first");
  const auto bad_ref = gt::get_diff(repo.root(), "HEAD", "no-such-ref");
  EXPECT_FALSE(bad_ref.success);
  EXPECT_FALSE(bad_ref.error.value_or("").empty());
}

TEST(GitTools, OutsideARepository) {
  TempDir dir;
  for (const auto& dir_path : {dir.path(), dir.path() / "missing"}) {
    for (const auto& r : {gt::git_status(dir_path), gt::git_log(dir_path), gt::get_diff(dir_path, "a", "b")}) {
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.error, "Not a git repository");
    }
    EXPECT_EQ(gt::get_remote_url(dir_path), std::nullopt);
    EXPECT_EQ(gt::get_current_branch(dir_path), std::nullopt);
    EXPECT_FALSE(gt::is_git_repo(dir_path));
  }
  try {
    gt::_get_repo(dir.path());
    FAIL() << "expected a GitError";
  } catch (const gt::GitError& e) {
    EXPECT_TRUE(e.not_a_repository());
  }
}

TEST(GitTools, SubdirectoryActsAsTheWorkTreeRoot) {
  TempRepo repo;
  repo.write("top.txt", "t\n");
  repo.write("sub/inner.txt", "i\n");
  repo.commit("first");
  repo.write("top.txt", "changed\n");
  EXPECT_TRUE(gt::is_git_repo(repo.root() / "sub"));
  EXPECT_EQ(gt::_get_repo(repo.root() / "sub").work_tree, gt::_get_repo(repo.root()).work_tree);
  const auto status = gt::git_status(repo.root() / "sub");
  ASSERT_TRUE(status.success);
  // Paths are relative to the work-tree top, not to the directory given.
  EXPECT_NE(status.data.get<std::string>().find("top.txt"), std::string::npos);
  EXPECT_EQ(status.data.get<std::string>().find("../top.txt"), std::string::npos);
}

TEST(GitTools, RemoteUrlIsReturnedAsConfiguredAndOnlyForOrigin) {
  TempRepo repo;
  EXPECT_EQ(gt::get_remote_url(repo.root()), std::nullopt);
  repo.git({"remote", "add", "upstream", "https://codehost/team/widget.git"});
  EXPECT_EQ(gt::get_remote_url(repo.root()), std::nullopt);
  repo.git({"remote", "add", "origin", "https://bot:token@codehost/team/widget.git"});
  EXPECT_EQ(gt::get_remote_url(repo.root()), "https://bot:token@codehost/team/widget.git");
}

TEST(GitTools, DetachedHeadHasNoBranchButStatusWorks) {
  TempRepo repo;
  EXPECT_TRUE(gt::get_current_branch(repo.root()).has_value()) << "an unborn branch still has a name";
  repo.write("a.txt", "a\n");
  repo.commit("first");
  repo.git({"checkout", "-q", "-b", "feature/x"});
  EXPECT_EQ(gt::get_current_branch(repo.root()), "feature/x");
  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(gt::get_current_branch(repo.root()), std::nullopt);
  EXPECT_TRUE(gt::git_status(repo.root()).success);
}

TEST(GitTools, DiffRefusesRevisionsThatLookLikeOptions) {
  TempRepo repo;
  repo.write("a.txt", "a\n");
  const std::string first = repo.commit("first");
  repo.write("a.txt", "b\n");
  const std::string second = repo.commit("second");

  const auto ok = gt::get_diff(repo.root(), first, second);
  ASSERT_TRUE(ok.success) << ok.error.value_or("");
  EXPECT_NE(ok.data.get<std::string>().find("+b"), std::string::npos);

  for (const auto& [base, head, named] : {std::tuple{"--output=/tmp/x", second.c_str(), "base"},
                                          std::tuple{first.c_str(), "-R", "head"}}) {
    const auto r = gt::get_diff(repo.root(), base, head);
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.error.value_or("").find(named), std::string::npos) << r.error.value_or("");
  }
}
