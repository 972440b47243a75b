// `state impact --live` on a pseudo-terminal: banner, seeded picture, live
// edits, ignored trees without watches, the reset key, Ctrl-C and the
// terminal as it was; and the same view with stdin not a terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "commands/state_cmd/state_fixture.hpp"
#include "support/pty_session.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Each element owns one file, so a heading in the output tells which file was drawn. The two files
// also make up the count in the banner.
constexpr const char* kMap = R"(architecture.api-server:
  - src/api.ts
architecture.web-client:
  - src/web.ts
)";

// The inodes of the directories an inotify descriptor of `pid` watches.
std::set<unsigned long> watched_inodes(pid_t pid) {
  std::set<unsigned long> inodes;
  const stdfs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  // With an error code, a process directory that cannot be opened gives an empty set instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    // Linux shows an inotify descriptor as a link to this name; sockets, files and pipes are
    // skipped.
    if (stdfs::read_symlink(entry.path(), link_ec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      // Each watch is a line starting with "inotify" that carries its inode in hexadecimal. For "
      // ino:1f sdev:..." the five characters of " ino:" are skipped and 1f is read as 31, stopping
      // at the space.
      const auto at = line.find(" ino:");
      if (line.rfind("inotify", 0) != 0 || at == std::string::npos) continue;
      inodes.insert(std::stoul(line.substr(at + 5), nullptr, 16));
    }
  }
  return inodes;
}

// The struct starts zeroed, so a path that does not exist gives 0, which matches no watch. A check
// that a directory is not watched therefore means something only if that directory exists.
unsigned long inode_of(const stdfs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

class StateLive : public ::testing::Test {
 protected:
  // The last write comes after the commit and the sync, so the live view starts with one
  // uncommitted mapped file. node_modules/pkg is created up front so that the watch check has a
  // real directory to look for.
  void SetUp() override {
    s.repo.write("src/api.ts", "one\n");
    s.repo.write("src/web.ts", "two\n");
    s.repo.commit("code");
    s.sync(kMap);
    stdfs::create_directories(s.repo.root() / "node_modules/pkg");
    s.repo.write("src/api.ts", "changed\n");
  }
  PtyOptions in_repo() const {
    PtyOptions options;
    options.cwd = s.repo.root();
    return options;
  }
  StateRepo s;
};

TEST_F(StateLive, SeedsWatchesResetsAndStopsCleanly) {
  PtySession pty({"state", "impact", "--live", "--diff", "--debounce", "100"}, in_repo());
  const termios before = pty.attributes();
  ASSERT_TRUE(pty.wait_for("Press Ctrl+C to stop, 'r' to reset.")) << pty.output();
  EXPECT_THAT(pty.output(), HasSubstr("2 files tracked across map"));
  // The first tick draws the uncommitted change.
  ASSERT_TRUE(pty.wait_for("Api Server")) << pty.output();
  ASSERT_TRUE(pty.wait_for("watching... (r=reset, Ctrl+C=stop)")) << pty.output();
  // Canonical mode is off while the view runs, so the r key arrives without Enter.
  EXPECT_FALSE(pty.attributes().c_lflag & ICANON);

  // Read only after the "watching..." line has appeared, when the view has finished starting.
  const std::set<unsigned long> inodes = watched_inodes(pty.pid());
  EXPECT_TRUE(inodes.count(inode_of(s.repo.root())));
  EXPECT_TRUE(inodes.count(inode_of(s.repo.root() / "src")));
  for (const char* ignored : {".git", ".git/objects", "node_modules", "node_modules/pkg", ".vorbix/.platform"})
    EXPECT_FALSE(inodes.count(inode_of(s.repo.root() / ignored))) << ignored;

  s.repo.write("src/web.ts", "edited\n");
  ASSERT_TRUE(pty.wait_for("Web Client")) << pty.output();

  // Writes in ignored trees draw nothing.
  pty.wait_for("\x01never", 0.4);
  // The wait above looks for text that never comes, which works as a pause for late drawing to
  // finish. The size taken here must not grow by a single byte after the ignored writes.
  const std::size_t drawn = pty.output().size();
  s.repo.write("node_modules/pkg/index.js", "x");
  s.repo.write(".git/scratch", "x");
  EXPECT_FALSE(pty.wait_for("index.js", 0.6));
  EXPECT_EQ(pty.output().size(), drawn);

  pty.type("r");
  ASSERT_TRUE(pty.wait_for("Watching for file changes...")) << pty.output();

  pty.interrupt();
  ASSERT_TRUE(pty.wait_for("Stopped.")) << pty.output();
  EXPECT_EQ(pty.wait_exit(), 0);
  const termios after = pty.attributes();
  // Leaving canonical mode involves these three settings, so each must be back at its earlier
  // value.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
}

TEST_F(StateLive, WithoutATerminalOnStdinCtrlCStillEndsWithZero) {
  // sh -c puts the next argument in $0, which passes the binary's path without quoting it into the
  // script. exec replaces the shell, so Ctrl-C and the exit status belong to vorbix itself. Only
  // stdin is redirected; the output still goes to the terminal.
  PtySession pty({"-c", "exec \"$0\" state impact --live </dev/null", vorbix_binary().string()}, in_repo(),
                 "/bin/sh");
  ASSERT_TRUE(pty.wait_for("Press Ctrl+C to stop.")) << pty.output();
  EXPECT_THAT(pty.output(), Not(HasSubstr("'r' to reset")));
  pty.interrupt();
  ASSERT_TRUE(pty.wait_for("Stopped.")) << pty.output();
  EXPECT_EQ(pty.wait_exit(), 0);
}

TEST_F(StateLive, CtrlCBeforeTheFirstTick) {
  // The long debounce keeps the first tick far off, so Ctrl-C has to break into the wait instead
  // of being noticed after it.
  PtySession pty({"state", "impact", "--live", "--debounce", "60000"}, in_repo());
  ASSERT_TRUE(pty.wait_for("Press Ctrl+C to stop, 'r' to reset.")) << pty.output();
  pty.interrupt();
  ASSERT_TRUE(pty.wait_for("Stopped.")) << pty.output();
  EXPECT_EQ(pty.wait_exit(), 0);
}

}  // namespace
}  // namespace vorbix::testing
