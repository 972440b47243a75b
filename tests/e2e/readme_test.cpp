// The README is the user's guide: it names every environment variable the
// code reads and has a row for every top-level command `vorbix --help` lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/regex.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Variables read through any of the environment readers (getenv and the
// small wrappers around it, all named for the environment), by literal name.
std::set<std::string> variables_read_by_the_code() {
  const platform::regex::Regex reader(
      R"re(\b(\w*(?:env|Env)\w*)\(\s*(?:std::string(?:_view)?\()?"([A-Z][A-Z0-9_]{2,})")re");
  std::set<std::string> names;
  for (const auto& entry : stdfs::recursive_directory_iterator(source_dir() / "src")) {
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    for (const auto& m : reader.find_all(slurp(entry.path()))) {
      const std::string function = m.str(1);
      if (function.rfind("set", 0) == 0 || function.rfind("unset", 0) == 0) continue;
      names.insert(m.str(2));
    }
  }
  return names;
}

TEST(Readme, NamesEveryEnvironmentVariableTheCodeReads) {
  const std::string readme = slurp(source_dir() / "README.md");
  const auto names = variables_read_by_the_code();
  ASSERT_GT(names.size(), 10u) << "the scan found almost no reader: is the pattern still right?";
  for (const auto& name : names) EXPECT_NE(readme.find("`" + name + "`"), std::string::npos) << name;
}

TEST(Readme, HasARowForEveryTopLevelCommand) {
  const std::string readme = slurp(source_dir() / "README.md");
  const RunResult help = run_vorbix({"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  const auto at = help.out.find("Commands:");
  ASSERT_NE(at, std::string::npos) << help.out;
  const platform::regex::Regex row(R"(^  ([a-z][a-z-]*)\s)", {.multiline = true});
  int commands = 0;
  for (const auto& m : row.find_all(std::string_view(help.out).substr(at))) {
    ++commands;
    EXPECT_NE(readme.find("| `vorbix " + m.str(1) + "` |"), std::string::npos) << m.str(1);
  }
  EXPECT_GE(commands, 20) << help.out;
}

}  // namespace
}  // namespace vorbix::testing
