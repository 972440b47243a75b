/*
 * Compares the text that generate_directory_tree draws with expected trees, covering sort order,
 * depth, ignore rules, symlinks and unreadable directories. The larger fixture builds a demo
 * directory and renders it through a helper that gives up root rights first. The other tests build
 * small trees of their own and call the generator directly, since they need no permission checks.
 */
#include "vorbix/bootstrap/tree_generator.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/file_io.hpp"
#include "support/temp_dirs.hpp"

namespace {

namespace stdfs = std::filesystem;
using vorbix::bootstrap::tree_generator::generate_directory_tree;
using vorbix::testing::TempDir;
using vorbix::testing::write_file;

// The tree as an unprivileged user sees it, so an unreadable directory stays
// unreadable when the tests run as root.
std::string tree_as_user(const stdfs::path& root, int depth) {
  if (geteuid() != 0) return generate_directory_tree(root, depth);
  int fds[2];
  // The child can drop its rights for good without affecting the other tests, and the pipe brings
  // its text back.
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group has to change first, because after setuid the process no longer has the right to
    // change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::string text = generate_directory_tree(root, depth);
    if (write(fds[1], text.data(), text.size()) < 0) _exit(3);
    _exit(0);
  }
  // The read loop ends when all write ends are closed, so keeping this one open would make it wait
  // forever.
  close(fds[1]);
  std::string out;
  char buf[4096];
  // Reading comes before waitpid: a tree larger than the pipe's buffer would otherwise leave the
  // child stuck in write and the parent stuck waiting.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

class DemoTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unprivileged child must be able to enter both directories to reach the demo tree and the
    // link's target.
    stdfs::permissions(tmp.path(), stdfs::perms(0755));
    stdfs::permissions(outside.path(), stdfs::perms(0755));
    root = tmp.path() / "demo";
    write_file(root / ".gitignore", "*.log");
    write_file(root / "README.md", "r");
    write_file(root / "debug.log", "d");
    // Neither build nor node_modules is named in .gitignore, so their absence from the expected
    // tree comes from the generator's default rules.
    write_file(root / "build" / "x", "");
    write_file(root / "node_modules" / "y", "");
    write_file(root / "docs" / "intro.md", "");
    stdfs::create_directory_symlink(outside.path(), root / "link-out");
    write_file(root / "locked" / "secret", "");
    stdfs::permissions(root / "locked", stdfs::perms::none);
    write_file(root / "src" / "engine" / "core.txt", "");
    write_file(root / "src" / "util.txt", "");
  }
  // Gives the rights back before the temporary directory goes away, since an ordinary user could
  // not delete the contents of a locked directory.
  void TearDown() override { stdfs::permissions(root / "locked", stdfs::perms(0755)); }
  TempDir tmp, outside;
  stdfs::path root;
};

TEST_F(DemoTree, RendersEveryKindOfEntry) {
  // Names sort by byte value, so README.md comes before docs, and files mix with directories.
  // Below the last entry the indent is four spaces instead of a bar.
  EXPECT_EQ(tree_as_user(root, 5),
            "demo/\n"
            "|-- .gitignore\n"
            "|-- README.md\n"
            "|-- docs/\n"
            "|   +-- intro.md\n"
            "|-- link-out/ -> [symlink]\n"
            "|-- locked/\n"
            "|   +-- [Permission denied]\n"
            "+-- src/\n"
            "    |-- engine/\n"
            "    |   +-- core.txt\n"
            "    +-- util.txt");
}

TEST_F(DemoTree, DepthOneListsOnlyTheRootsEntries) {
  // At depth 1 directories are named but not opened, so locked/ has no permission line under it.
  EXPECT_EQ(tree_as_user(root, 1),
            "demo/\n|-- .gitignore\n|-- README.md\n|-- docs/\n|-- link-out/ -> [symlink]\n|-- locked/\n+-- src/");
  EXPECT_EQ(tree_as_user(root, 0), "demo/");
}

TEST(TreeGenerator, NamesAndLinks) {
  TempDir tmp;
  stdfs::path r = tmp.path() / "r";
  for (const char* f : {".env", ".env.local", ".envrc", "Build", "log", "b-x", "b_x", "Z", "a"})
    write_file(r / f, "");
  stdfs::create_directories(r / "in" / "deep");
  // A link back to the root is marked and not followed, which would otherwise repeat the tree. The
  // link to in/ stays inside the tree and is expanded like a directory.
  stdfs::create_directory_symlink(r, r / "self");
  stdfs::create_directory_symlink(r / "in", r / "to-in");
  stdfs::create_symlink(r / "missing", r / "broken");
  // .envrc is of the .env family, which is hidden whatever its case; the
  // tree's other names keep their exact match ("Build" is shown).
  EXPECT_EQ(generate_directory_tree(r, 2),
            "r/\n|-- Build\n|-- Z\n|-- a\n|-- b-x\n|-- b_x\n|-- broken\n|-- in/\n|   +-- deep/\n"
            "|-- self/ -> [symlink]\n"
            "+-- to-in/\n    +-- deep/");
  EXPECT_EQ(generate_directory_tree(r / "missing", 3), "missing/\n+-- [Permission denied]");
  // An explicit empty ignore list replaces the default one, so .env shows up.
  EXPECT_NE(generate_directory_tree(r, 1, std::vector<std::string>{}).find("|-- .env\n"), std::string::npos);
}

TEST(TreeGenerator, IgnoreFiles) {
  TempDir tmp;
  stdfs::path r = tmp.path() / "r";
  // The pattern gen/ matches directories only, so the file sub/gen stays. The leading slash ties
  // /top.txt to the root, so sub/top.txt stays too.
  write_file(r / ".gitignore", "*.tmp\ngen/\n/top.txt\n");
  // This file's rules apply after those of .gitignore, so the negation brings keep.tmp back.
  write_file(r / ".vorbixignore", "!keep.tmp\n");
  for (const char* f : {"a.tmp", "keep.tmp", "top.txt", "gen/x", "sub/top.txt", "sub/gen", "sub/b.tmp"}) write_file(r / f, "");
  EXPECT_EQ(generate_directory_tree(r, 3),
            "r/\n|-- .gitignore\n|-- .vorbixignore\n|-- keep.tmp\n+-- sub/\n    |-- gen\n    +-- top.txt");

  // A file that is not UTF-8 hides nothing; the other one still counts.
  write_file(r / ".gitignore", "caf\xe9\n*.tmp\n");
  std::string tree = generate_directory_tree(r, 1);
  // The valid *.tmp line in .gitignore is dropped together with the bad one, so a.tmp is visible.
  EXPECT_NE(tree.find("|-- a.tmp"), std::string::npos);
  EXPECT_NE(tree.find("+-- top.txt"), std::string::npos);
}

}  // namespace
