#include "vorbix/tools/_io_utils.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dirs.hpp"

namespace io = vorbix::tools::_io_utils;
namespace stdfs = std::filesystem;
using vorbix::testing::TempDir;

namespace {

void write_bytes(const stdfs::path& p, const std::string& bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// "ok:<path>" for an accepted path, else the refusal text.
std::string outcome(const io::SafePath& r) {
  if (const auto* p = std::get_if<stdfs::path>(&r)) return "ok:" + p->string();
  return std::get<std::string>(r);
}

class ResolveSafePath : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::canonical(tmp_.path()) / "repo";
    stdfs::create_directories(root_ / "src");
    stdfs::create_directories(tmp_.path() / "repo2");
    stdfs::create_directories(tmp_.path() / "outside");
    stdfs::create_directory_symlink(tmp_.path() / "outside", root_ / "docs-out");
    stdfs::create_directory_symlink(root_, tmp_.path() / "repo-link");
  }
  TempDir tmp_;
  stdfs::path root_;
};

}  // namespace

TEST_F(ResolveSafePath, AcceptsPathsInsideAndRefusesTheRest) {
  const std::string r = root_.string();
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", "ok:" + r},
      {".", "ok:" + r},
      {"src/../README.md", "ok:" + r + "/README.md"},
      {"src/new/not-yet.txt", "ok:" + r + "/src/new/not-yet.txt"},
      {r + "/src/x.txt", "ok:" + r + "/src/x.txt"},
      {r, "ok:" + r},
      {"../other", "Error: Path outside repository: ../other"},
      {"src/../../repo2/x", "Error: Path outside repository: src/../../repo2/x"},
      {"/etc/passwd", "Error: Absolute path outside repository: /etc/passwd"},
      {r + "2/x", "Error: Absolute path outside repository: " + r + "2/x"},
      {"docs-out/file.txt", "Error: Path outside repository: docs-out/file.txt"},
      {r + "/docs-out/file.txt", "Error: Absolute path outside repository: " + r + "/docs-out/file.txt"},
      {std::string("src/a\0/../../../x", 17), "Error: Invalid path '" + std::string("src/a\0/../../../x", 17) +
                                                  "': embedded null byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(io::resolve_safe_path(c.path, root_)), c.expected) << c.path;
  }
}

TEST_F(ResolveSafePath, ARootThroughALinkOrRelativeGivesTheSameAnswers) {
  const stdfs::path saved = stdfs::current_path();
  stdfs::current_path(tmp_.path());
  for (const stdfs::path& root : {tmp_.path() / "repo-link", stdfs::path("repo"), stdfs::path("./repo-link/")}) {
    EXPECT_EQ(outcome(io::resolve_safe_path("src/a.txt", root)), "ok:" + (root_ / "src/a.txt").string()) << root;
    EXPECT_EQ(outcome(io::resolve_safe_path((root_ / "src").string(), root)), "ok:" + (root_ / "src").string());
    EXPECT_EQ(outcome(io::resolve_safe_path("../x", root)), "Error: Path outside repository: ../x");
  }
  stdfs::current_path(saved);
}

TEST_F(ResolveSafePath, ASymlinkLoopIsAnInvalidPath) {
  stdfs::create_symlink(root_ / "loop-b", root_ / "loop-a");
  stdfs::create_symlink(root_ / "loop-a", root_ / "loop-b");
  const std::string text = outcome(io::resolve_safe_path("loop-a/x", root_));
  EXPECT_EQ(text.rfind("Error: Invalid path 'loop-a/x': ", 0), 0u) << text;
}

TEST(IoUtils, BinaryDetectionLooksAtTheSampleOnly) {
  TempDir tmp;
  const stdfs::path d = tmp.path();
  write_bytes(d / "nul-early", std::string("ab\0cd", 5));
  write_bytes(d / "nul-late", std::string(8192, 'a') + std::string("\0", 1));
  write_bytes(d / "nul-last-sampled", std::string(8191, 'a') + std::string("\0", 1));
  write_bytes(d / "empty", "");
  write_bytes(d / "text", "plain text\n");
  EXPECT_TRUE(io::is_binary_file(d / "nul-early"));
  EXPECT_FALSE(io::is_binary_file(d / "nul-late"));
  EXPECT_TRUE(io::is_binary_file(d / "nul-late", 8193));
  EXPECT_TRUE(io::is_binary_file(d / "nul-last-sampled"));
  EXPECT_FALSE(io::is_binary_file(d / "nul-early", 0));
  for (const char* name : {"empty", "text", "missing", "."}) EXPECT_FALSE(io::is_binary_file(d / name)) << name;
}

TEST(IoUtils, ReadingFallsBackToLatin1AndTranslatesLineEnds) {
  TempDir tmp;
  const stdfs::path d = tmp.path();
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"utf8", "caf\xc3\xa9\n", "caf\xc3\xa9\n"},
      {"latin1", "caf\xe9 \xff\n", "caf\xc3\xa9 \xc3\xbf\n"},  // one bad byte: the whole file as Latin-1
      {"surrogate", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},
      {"crlf", "a\r\nb\rc\n", "a\nb\nc\n"},
      {"bom", "\xef\xbb\xbfx", "\xef\xbb\xbfx"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    write_bytes(d / c.name, c.bytes);
    EXPECT_EQ(io::read_file_with_fallback(d / c.name), c.text) << c.name;
  }
  EXPECT_EQ(io::read_file_with_fallback(d / "missing"), std::nullopt);
  EXPECT_EQ(io::read_file_with_fallback(d), std::nullopt);
}
