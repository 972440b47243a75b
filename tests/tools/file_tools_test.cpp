// Behaviour sheet of the file tools: line windows with their notices, files
// that are not shown, and listings by glob that stay inside the repository.
#include "vorbix/tools/file_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/temp_dirs.hpp"
#include "vorbix/tools/executor.hpp"

namespace ft = vorbix::tools::file_tools;
namespace stdfs = std::filesystem;
using vorbix::Json;
using vorbix::testing::TempDir;

namespace {

class FileToolsTest : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& content) {
    stdfs::create_directories((root.path() / rel).parent_path());
    std::ofstream(root.path() / rel, std::ios::binary) << content;
  }
  std::string text_of(const ft::ToolResult& r) {
    EXPECT_TRUE(r.success) << r.error.value_or("");
    return r.success ? r.data.get<std::string>() : std::string();
  }
  TempDir root;
};

}  // namespace

TEST_F(FileToolsTest, ReadWindowsAndNotices) {
  write("five.txt", "one\r\ntwo\nthree\nfour\nfive\n");
  const struct {
    long long start, count;
    bool chunked;
    std::string want;
  } cases[] = {
      {1, 500, false, "one\ntwo\nthree\nfour\nfive\n"},
      {1, 2, false, "one\ntwo\n... (truncated: showing the first 2 lines)"},
      {2, 2, true, "two\nthree\n... (more lines follow; continue with start_line 4)"},
      {4, 10, true, "four\nfive\n"},
      {5, 1, true, "five"},
  };
  for (const auto& c : cases) {
    const auto r = c.chunked ? ft::read_file_chunked("five.txt", root.path(), c.start, c.count)
                             : ft::read_file("five.txt", root.path(), c.count);
    EXPECT_EQ(text_of(r), c.want) << c.start << "+" << c.count;
  }
  const auto past = ft::read_file_chunked("five.txt", root.path(), 9, 10);
  EXPECT_FALSE(past.success);
  EXPECT_EQ(past.error, "start_line 9 is past the end of five.txt (5 lines)");
}

TEST_F(FileToolsTest, FilesThatAreNotShown) {
  write("bin.dat", std::string("PK\0\x03", 4) + "payload");
  write("dir/x.txt", "x");
  write("bad-utf8.txt", "caf\xe9\n");
  EXPECT_EQ(ft::read_file("bin.dat", root.path()).error, "Binary file, not shown: bin.dat");
  EXPECT_EQ(ft::read_file("dir", root.path()).error, "Not a file: dir");
  EXPECT_EQ(ft::read_file("nope.txt", root.path()).error, "File not found: nope.txt");
  EXPECT_EQ(ft::read_file("../x", root.path()).error, "Path outside repository: ../x");
  EXPECT_EQ(text_of(ft::read_file("bad-utf8.txt", root.path())), "caf\xef\xbf\xbd\n");
  EXPECT_FALSE(ft::read_file("dir/x.txt", root.path(), 0).success);
}

TEST_F(FileToolsTest, HugeOutputIsCutAtTheByteLimit) {
  write("big.txt", std::string(ft::MAX_READ_BYTES + 10, 'x'));
  const std::string out = text_of(ft::read_file("big.txt", root.path()));
  EXPECT_EQ(out.size(), ft::MAX_READ_BYTES + std::string("\n... (truncated at 1048576 bytes)").size());
}

TEST_F(FileToolsTest, ListingByGlob) {
  write("README.md", "r");
  write(".hidden", "h");
  write("src/a.py", "a");
  write("src/b.txt", "b");
  write("src/deep/c.py", "c");
  write(".git/config", "not listed");
  TempDir outside;
  stdfs::create_symlink(outside.path(), root.path() / "src" / "out");
  stdfs::create_symlink(root.path() / "README.md", root.path() / "src" / "readme-link");

  const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> cases = {
      {".", "*", {".hidden", "README.md", "src/"}},
      {"src", "*.py", {"src/a.py"}},
      {"src", "**/*.py", {"src/a.py", "src/deep/c.py"}},
      {".", "**/*.py", {"src/a.py", "src/deep/c.py"}},
      {".", "src/[ab].*", {"src/a.py", "src/b.txt"}},
      {".", "src/?.txt", {"src/b.txt"}},
      {"src", "*", {"src/a.py", "src/b.txt", "src/deep/", "src/readme-link"}},
      {"src/deep", "*.md", {}},
  };
  for (const auto& [dir, pattern, want] : cases) {
    const auto r = ft::list_files(dir, root.path(), pattern);
    ASSERT_TRUE(r.success) << r.error.value_or("");
    EXPECT_EQ(r.data.get<std::vector<std::string>>(), want) << dir << " " << pattern;
  }
  EXPECT_EQ(ft::list_files("src/a.py", root.path()).error, "Not a directory: src/a.py");
  EXPECT_EQ(ft::list_files("gone", root.path()).error, "Directory not found: gone");
}

TEST(FileToolsPattern, RefusedPatterns) {
  EXPECT_EQ(ft::validate_pattern("*.py"), std::nullopt);
  EXPECT_EQ(ft::validate_pattern("src/**/x..y"), std::nullopt);
  EXPECT_EQ(ft::validate_pattern("a/../b"), "Invalid pattern 'a/../b': '..' may not climb out of the directory");
  EXPECT_EQ(ft::validate_pattern("/etc/*"), "Invalid pattern '/etc/*': absolute patterns are not allowed");
  EXPECT_EQ(ft::validate_pattern(""), "Invalid pattern '': a pattern may not be empty");
}
