// The shared fixtures behave as the other tests assume.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dirs.hpp"

namespace vt = vorbix::testing;

// The nested block ends dir's lifetime before the final check, so its destructor has run by then.
// The file and the nested directories make a non-recursive removal fail.
TEST(TestSupport, TempDirIsRemovedWithItsContent) {
  // A copy of the path that outlives dir, since dir can no longer be asked once it is destroyed.
  std::filesystem::path kept;
  {
    vt::TempDir dir("vorbix-selftest");
    kept = dir.path();
    // The temporary stream closes at the semicolon, so no open handle remains when the directory
    // is removed.
    std::ofstream(dir.path() / "file") << "x";
    std::filesystem::create_directories(dir.path() / "a" / "b");
    EXPECT_TRUE(std::filesystem::is_directory(kept));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TestSupport, TempRepoCommitsWithItsOwnIdentityOnMain) {
  vt::TempRepo repo;
  repo.write("src/a.txt", "hello\n");
  std::string sha = repo.commit("first");
  EXPECT_EQ(sha.size(), 40u);
  EXPECT_EQ(repo.head(), sha);
  EXPECT_EQ(repo.git({"log", "-1", "--format=%an <%ae>"}), "Test Developer <dev@example.com>\n");
  EXPECT_EQ(repo.git({"symbolic-ref", "--short", "HEAD"}), "main\n");
  EXPECT_EQ(repo.read("src/a.txt"), "hello\n");

  repo.write("b.txt", "b");
  // Staged but not committed: the index then differs from HEAD in b.txt alone, as src/a.txt is
  // already in the first commit.
  repo.stage({"b.txt"});
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "b.txt\n");
  EXPECT_THROW(repo.git({"no-such-subcommand"}), std::runtime_error);
}

TEST(TestSupport, TempHomeRedirectsAndRestoresTheEnvironment) {
  ::setenv("VORBIX_API_KEY", "outer-key", 1);
  // Copied into a string because later changes to the environment may invalidate the pointer from
  // getenv. An unset HOME becomes "", here and in the last comparison.
  const std::string outer_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  {
    vt::TempHome home;
    EXPECT_EQ(std::getenv("HOME"), home.path().string());
    EXPECT_EQ(std::getenv("CODEX_HOME"), (home.path() / ".codex").string());
    EXPECT_EQ(std::getenv("VORBIX_API_KEY"), nullptr);
    // Set through home rather than ::setenv, so that leaving the block undoes it.
    home.setenv("VORBIX_API_URL", "http://127.0.0.1:1");
    auto r = vt::run_vorbix({"--version"}, {.env = {{"EXTRA", "1"}}});
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_STREQ(std::getenv("VORBIX_API_KEY"), "outer-key");
  EXPECT_EQ(std::getenv("VORBIX_API_URL"), nullptr);
  EXPECT_EQ(std::getenv("HOME") ? std::getenv("HOME") : "", outer_home);
  ::unsetenv("VORBIX_API_KEY");
}

TEST(TestSupport, RunVorbixCapturesStreamsStatusAndHonoursOptions) {
  auto r = vt::run_vorbix({"--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.empty());
  EXPECT_FALSE(r.err.empty());
  EXPECT_TRUE(std::filesystem::is_regular_file(vt::vorbix_binary()));
  EXPECT_TRUE(std::filesystem::is_regular_file(vt::source_dir() / "CMakeLists.txt"));

  vt::TempDir dir;
  // 1 << 20 is 1,048,576 bytes, more than a default Linux pipe holds, so writing it cannot finish
  // unless the child reads or exits.
  auto stdin_ok = vt::run_vorbix({"--version"}, {.cwd = dir.path(), .stdin_data = std::string(1 << 20, 'x')});
  EXPECT_EQ(stdin_ok.status, 0);
}
