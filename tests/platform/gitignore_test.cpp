/*
 * Checks the project's gitignore matching at two levels: single patterns against a table of fixed
 * answers, and whole lists of ignore lines against git itself. For the second, each case writes
 * its lines to a .gitignore in a new temporary repository, creates the path, asks git whether it
 * is ignored, and requires IgnoreSpec to give the same answer. The case tables there hold no
 * expected result, so git's verdict is the only standard.
 */
#include "vorbix/platform/gitignore.hpp"

#include <gtest/gtest.h>

#include "support/file_io.hpp"
#include "support/temp_dirs.hpp"

namespace {

using vorbix::platform::gitignore::IgnoreSpec;
using vorbix::platform::gitignore::wildmatch;

TEST(Wildmatch, CasesAsGitDefinesThem) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*.log", "a.log", true},        {"*.log", "d/a.log", false},     {"a?c", "abc", true},
      {"a?c", "a/c", false},           {"**/x", "x", true},             {"**/x", "a/b/x", true},
      {"a/**/b", "a/b", true},         {"a/**/b", "a/x/y/b", true},     {"a/**", "a/x/y", true},
      {"a/**", "a", false},            {"[a-c]x", "bx", true},          {"[!a-c]x", "bx", false},
      {"[!a-c]x", "dx", true},         {"[ab", "[ab", true},            {"\\*x", "*x", true},
      {"\\*x", "ax", false},           {"a**b", "axxb", true},          {"a**b", "ax/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(wildmatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

// Each case is checked against git itself in a real repository.
TEST(IgnoreSpec, DecidesAsGitCheckIgnore) {
  struct Case {
    std::vector<std::string> lines;
    std::string path;
    bool is_dir;
  } cases[] = {
      {{"gen/"}, "gen", true},
      {{"gen/"}, "gen", false},
      {{"*.log"}, "deep/er/x.log", false},
      {{"/notes.txt"}, "notes.txt", false},
      {{"/notes.txt"}, "sub/notes.txt", false},
      {{"*.log", "!keep.log"}, "keep.log", false},
      {{"*.log", "!keep.log"}, "drop.log", false},
      {{"docs/*.md"}, "docs/a.md", false},
      {{"docs/*.md"}, "docs/x/a.md", false},
      {{"**/cache"}, "a/b/cache", true},
      {{"# comment", "", "x"}, "x", false},
      {{"\\#hash"}, "#hash", false},
      {{"trail   "}, "trail", false},
      {{"build"}, "build/out.o", false},
      {{"!", "/", "a"}, "a", false},
  };
  for (const Case& c : cases) {
    vorbix::testing::TempRepo repo;
    std::string body;
    for (const std::string& l : c.lines) body += l + "\n";
    repo.write(".gitignore", body);
    // A pattern such as "gen/" applies to directories alone, so the path must exist on disk as the
    // kind the case names.
    if (c.is_dir) {
      std::filesystem::create_directories(repo.root() / c.path);
      repo.write(c.path + "/f", "");
    } else {
      repo.write(c.path, "");
    }
    // With -q the answer is the exit status alone, so an exception from the helper is read as "not
    // ignored".
    bool git_says = true;
    try {
      repo.git({"check-ignore", "-q", c.path});
    } catch (const std::exception&) {
      git_says = false;
    }
    IgnoreSpec spec(c.lines);
    EXPECT_EQ(spec.ignores(c.path, c.is_dir), git_says) << c.lines.front() << " / " << c.path;
  }
}

}  // namespace
