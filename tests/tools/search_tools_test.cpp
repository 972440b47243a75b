// Behaviour sheet of the text search: match lines and their form, what is
// never searched, the result cap and bad patterns.
#include "vorbix/tools/search_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dirs.hpp"
#include "vorbix/tools/executor.hpp"

namespace st = vorbix::tools::search_tools;
namespace stdfs = std::filesystem;
using vorbix::testing::TempDir;

namespace {

class SearchTest : public ::testing::Test {
 protected:
  void write(const std::string& rel, const std::string& content) {
    stdfs::create_directories((root.path() / rel).parent_path());
    std::ofstream(root.path() / rel, std::ios::binary) << content;
  }
  std::vector<std::string> matches(const std::string& pattern, const std::string& path = ".", long long max = 100) {
    const auto r = st::grep(pattern, root.path(), path, max);
    EXPECT_TRUE(r.success) << r.error.value_or("");
    return r.success ? r.data.get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  TempDir root;
  TempDir outside;
};

}  // namespace

TEST_F(SearchTest, MatchLinesNamePathAndLineNumber) {
  write("src/a.ts", "import x\r\nconst token = 1;\n");
  write("src/b.ts", "// token here\nno\ntoken again");
  write("docs/readme.md", "TOKEN in caps\n");
  const std::vector<std::string> want{"src/a.ts:2:const token = 1;", "src/b.ts:1:// token here",
                                      "src/b.ts:3:token again"};
  EXPECT_EQ(matches("token"), want);
  EXPECT_EQ(matches("token", "src/b.ts"), (std::vector<std::string>{"src/b.ts:1:// token here", "src/b.ts:3:token again"}));
  EXPECT_EQ(matches("(?i)^token"), (std::vector<std::string>{"docs/readme.md:1:TOKEN in caps", "src/b.ts:3:token again"}));
  EXPECT_EQ(matches("\\btok\\b"), std::vector<std::string>{});
}

TEST_F(SearchTest, NeverSearched) {
  write(".git/config", "needle\n");
  write("image.png", std::string("\x89PNG\0needle", 11));
  std::ofstream(outside.path() / "secret.txt") << "needle\n";
  stdfs::create_symlink(outside.path() / "secret.txt", root.path() / "link.txt");
  stdfs::create_symlink(outside.path(), root.path() / "linkdir");
  write("kept.txt", "needle\n");
  EXPECT_EQ(matches("needle"), std::vector<std::string>{"kept.txt:1:needle"});
}

TEST_F(SearchTest, ResultsAreCappedAndLongLinesShortened) {
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "hit\n";
  write("many.txt", many);
  EXPECT_EQ(matches("hit", ".", 7).size(), 7u);
  EXPECT_EQ(matches("hit", ".", 1'000'000).size(), static_cast<std::size_t>(st::MAX_GREP_RESULTS));

  write("many.txt", "hit" + std::string(5000, 'y') + "\n");
  const auto long_line = matches("hit");
  ASSERT_EQ(long_line.size(), 1u);
  EXPECT_EQ(long_line[0].size(), std::string("many.txt:1:").size() + st::MAX_MATCH_LINE);
}

TEST_F(SearchTest, Refusals) {
  EXPECT_EQ(st::grep("(", root.path()).error.value_or("").rfind("Invalid pattern: ", 0), 0u);
  EXPECT_EQ(st::grep("x", root.path(), "../").error, "Path outside repository: ../");
  EXPECT_EQ(st::grep("x", root.path(), "missing").error, "Path not found: missing");
  EXPECT_FALSE(st::grep("x", root.path(), ".", 0).success);
}
