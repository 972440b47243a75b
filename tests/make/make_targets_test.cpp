// The Makefile's own lines as a user meets them: what `make test` says of
// its skipped tests, and `make uninstall` where the user may not write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/process.hpp"

namespace vorbix::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// One test's entry in ctest's log, as GoogleTest prints a skip in it.
std::string skipped_entry(const std::string& test, const std::string& message) {
  return "Output:\n----\n[ RUN      ] " + test + "\n/src/tests/x_test.cpp:12: Skipped\n" + message +
         "\n[  SKIPPED ] " + test + " (0 ms)\n<end of output>\nTest Skipped.\n";
}

TEST(MakeTest, TheSummaryNamesEachSkipReasonOnce) {
  TempDir dir;
  const fs::path log = dir.path() / "LastTest.log";
  write(log, skipped_entry("A.One", "Claude Code is not installed (run scripts/install-peers.sh)") +
                 "[ RUN      ] B.Passes\n[       OK ] B.Passes (1 ms)\n" +
                 skipped_entry("A.Two", "no loopback-only network: unshare failed\nwith EPERM") +
                 skipped_entry("A.Three", "Claude Code is not installed (run scripts/install-peers.sh)"));
  const auto r = platform::process::run({"bash", (source_dir() / "scripts/skip-reasons.sh").string(), log.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Skipped tests, by reason:\n"
            "    2  Claude Code is not installed (run scripts/install-peers.sh)\n"
            "    1  no loopback-only network: unshare failed with EPERM\n");

  write(log, "[ RUN      ] B.Passes\n[       OK ] B.Passes (1 ms)\n");
  const auto none = platform::process::run({"bash", (source_dir() / "scripts/skip-reasons.sh").string(), log.string()});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
}

TEST(MakeUninstall, WithoutWriteAccessItSaysBothWaysOutAndRemovesNothing) {
  TempDir prefix;
  const fs::path program = prefix.path() / "bin/vorbix";
  const fs::path manifest = prefix.path() / "share/vorbix/install_manifest.txt";
  write(program, "installed");
  write(manifest, program.string() + "\n" + manifest.string() + "\n");
  fs::permissions(prefix.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  // Someone else than the owner of the prefix: as root, nobody.
  std::vector<std::string> argv{"make", "--no-print-directory", "-C", source_dir().string(), "uninstall",
                                "PREFIX=" + prefix.path().string()};
  if (::geteuid() == 0) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  } else {
    fs::permissions(program.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  }
  const auto r = platform::process::run(argv);
  if (::geteuid() != 0) fs::permissions(program.parent_path(), fs::perms::owner_all);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("make uninstall: cannot write to " + program.parent_path().string() +
                               ": use 'sudo make uninstall' or the PREFIX it was installed with "
                               "('make uninstall PREFIX=$HOME/.local')\n"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Permission denied")));
  EXPECT_TRUE(fs::exists(program));
  EXPECT_TRUE(fs::exists(manifest));
}

}  // namespace
}  // namespace vorbix::testing
