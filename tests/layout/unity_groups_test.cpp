// cmake/unity_groups.cmake against the tree: scripts/unity-groups.py --check
// on this source tree, and on small trees that show each drift it must name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/process.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace process = vorbix::platform::process;

// Runs the checker script from the real source tree as a python3 child process, on whichever tree
// the caller names, and judges it by its exit code and what it prints on stderr. The first test
// passes the real tree. The second builds a small tree for each case, with its own groups file and
// sources, and expects the drift to be told by path.
process::RunResult check(const stdfs::path& repo) {
  const stdfs::path script = vorbix::testing::source_dir() / "scripts" / "unity-groups.py";
  process::RunOptions options;
  options.timeout = 60;
  return process::run({"python3", script.string(), "--check", repo.string()}, options);
}

TEST(UnityGroups, TheTreesGroupsListEverySourceAndNoGoneOne) {
  const auto result = check(vorbix::testing::source_dir());
  EXPECT_TRUE(result.ok()) << result.err;
}

TEST(UnityGroups, TheCheckNamesEachDrift) {
  const std::string grouped =
      "set_source_files_properties(\n  src/vorbix/a.cpp\n  src/vorbix/b/c.cpp\n  PROPERTIES UNITY_GROUP lib_1)\n";
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    std::string groups;
    int exit_code;
    std::vector<std::string> told;
  };
  const std::vector<Case> cases = {
      {"in step", {"a.cpp", "b/c.cpp", "d.cpp"}, grouped + "\n# Compiled alone:\n#   src/vorbix/d.cpp\n", 0, {}},
      {"a new source", {"a.cpp", "b/c.cpp", "d.cpp"}, grouped, 1,
       {"src/vorbix/d.cpp: in no group and not listed as alone"}},
      {"a removed source", {"a.cpp"}, grouped, 1, {"src/vorbix/b/c.cpp: listed, but the file is gone"}},
      {"a removed lone source", {"a.cpp", "b/c.cpp"}, grouped + "# Compiled alone:\n#   src/vorbix/d.cpp\n", 1,
       {"src/vorbix/d.cpp: listed, but the file is gone"}},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so that a source written for one case cannot hide its removal
    // in the next.
    vorbix::testing::TempDir repo;
    stdfs::create_directories(repo.path() / "cmake");
    std::ofstream(repo.path() / "cmake" / "unity_groups.cmake") << c.groups;
    for (const std::string& source : c.sources) {
      const stdfs::path file = repo.path() / "src" / "vorbix" / source;
      stdfs::create_directories(file.parent_path());
      // The checker is tested on which files exist, so a lone newline is content enough. The
      // parent is created first because an ofstream makes no directories, and b/c.cpp needs one.
      std::ofstream(file) << "\n";
    }
    const auto result = check(repo.path());
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << "\n" << result.err;
    // The in-step case has nothing in told, so there the exit code 0 is the whole check.
    for (const std::string& line : c.told) EXPECT_NE(result.err.find(line), std::string::npos) << c.name << "\n" << result.err;
  }
}

}  // namespace
