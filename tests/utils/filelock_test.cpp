/*
 * Checks the sidecar file lock from outside as well as inside the process, since a lock is only
 * useful if other processes see it. Two fork-based helpers do the outside part: one holds a
 * sidecar's lock for a set time, the other tries to take it once and reports the outcome. The
 * tests then compare what a guard or a wrapped block is told, how long it waited on a monotonic
 * clock, and what is left on disk. Interrupt tests share the process-wide interrupt flag, so they
 * clear it again before their final checks.
 */
#include "vorbix/utils/filelock.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/errors.hpp"

namespace fl = vorbix::utils::filelock;
namespace stdfs = std::filesystem;
using vorbix::testing::TempDir;

namespace {

// Reads the steady clock, so a change of the wall clock during a test cannot distort the measured
// waits. Only differences between two calls mean anything.
double now_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Another process holding the sidecar's lock: it takes the lock, reports
// ready, then holds it for `hold_seconds` (or until destroyed).
class OtherProcessHolder {
 public:
  // Returns only once the child has the lock, because the parent blocks on the ready pipe until
  // one byte arrives. Tests can therefore treat the sidecar as locked from the next statement on.
  explicit OtherProcessHolder(const stdfs::path& sidecar, double hold_seconds = 60.0) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // The child opens the sidecar itself, as flock ties a lock to the open file description. A
      // descriptor inherited over fork would share the parent's lock instead of competing with it.
      int fd = ::open(sidecar.c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
      // The child leaves through _exit on every path, so it never returns into the test runner or
      // runs the parent's exit handlers and buffered output a second time.
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
      char ok = 'r';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(3);
      // Wait for the parent's end of the pipe to close, or the hold time.
      fd_set set;
      FD_ZERO(&set);
      FD_SET(release[0], &set);
      // Splits the seconds into whole and fractional parts: 0.3 becomes 0 s and about 300000
      // microseconds. The lock goes away when the child exits and its descriptor is closed.
      timeval tv{static_cast<time_t>(hold_seconds),
                 static_cast<suseconds_t>((hold_seconds - static_cast<time_t>(hold_seconds)) * 1e6)};
      ::select(release[0] + 1, &set, nullptr, nullptr, &tv);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // The parent keeps the write end and never writes to it. Closing it is the signal, because
    // select reports end of file as readable.
    release_fd_ = release[1];
    char got = 0;
    // If the child exits early, no write end of the ready pipe stays open, so read returns 0
    // rather than blocking and the constructor throws.
    if (::read(ready[0], &got, 1) != 1) throw std::runtime_error("holder did not start");
    ::close(ready[0]);
  }
  ~OtherProcessHolder() {
    ::close(release_fd_);  // end of file wakes the holder
    // Waiting for the child reaps it and also means that the lock is free once the destructor has
    // returned.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

// True when a separate process can take the sidecar's lock right now.
bool other_process_can_lock(const stdfs::path& sidecar) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Opening anew gives a separate file description, so the attempt conflicts with a guard held
    // by the parent. LOCK_NB makes a held lock an immediate failure, and a lock that is won ends
    // with the child.
    int fd = ::open(sidecar.c_str(), O_RDWR | O_CREAT | O_APPEND, 0644);
    ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code, so it counts as not having got the lock.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(FileLock, SidecarPathIsTheFileNameWithLockAppended) {
  struct Case {
    stdfs::path data;
    stdfs::path sidecar;
  };
  // The suffix goes on the last path component. A trailing slash is dropped first, so "dir/name/"
  // gives "dir/name.lock", while ".." is taken as an ordinary name and gives "...lock".
  for (const Case& c : {Case{"/r/.vorbix/.platform/log.jsonl", "/r/.vorbix/.platform/log.jsonl.lock"},
                        Case{"attention.jsonl", "attention.jsonl.lock"}, Case{"dir/name/", "dir/name.lock"},
                        Case{"a/..", "a/...lock"}}) {
    EXPECT_EQ(fl::lock_path(c.data), c.sidecar) << c.data;
  }
  for (const char* bad : {"", "/", "."}) {
    EXPECT_THROW(fl::lock_path(bad), vorbix::ValueError) << bad;
    // The block never runs for such a path.
    EXPECT_THROW(fl::with_lock(bad, 0.0, [] { FAIL() << "block ran"; }), vorbix::ValueError);
  }
}

TEST(FileLock, UncontendedCreatesDirectoriesAndAnEmptySidecarOnly) {
  TempDir tmp;
  const stdfs::path data = tmp.path() / "a" / "b" / "log.jsonl";
  // The first pass has to create the directories and the sidecar, and later passes meet them
  // already there. Each guard is released at the end of its pass, otherwise the next one would be
  // refused.
  for (int i = 0; i < 3; ++i) {
    fl::Locked guard(data);
    EXPECT_TRUE(guard.acquired());
    EXPECT_FALSE(other_process_can_lock(fl::lock_path(data)));
  }
  EXPECT_TRUE(stdfs::is_regular_file(data.string() + ".lock"));
  EXPECT_EQ(stdfs::file_size(data.string() + ".lock"), 0u);
  EXPECT_FALSE(stdfs::exists(data));
  EXPECT_TRUE(other_process_can_lock(fl::lock_path(data)));
}

// Others may never write the sidecar (and so replace it or hold it
// locked), whatever the umask; one an older version left open is narrowed.
TEST(FileLock, TheSidecarIsWritableByItsOwnerOnly) {
  TempDir tmp;
  const stdfs::path fresh = tmp.path() / "fresh.jsonl";
  const stdfs::path old = tmp.path() / "old.jsonl";
  // The mode is set by a separate chmod because the umask may strip bits when the stream creates
  // the file.
  std::ofstream(old.string() + ".lock").close();
  ::chmod((old.string() + ".lock").c_str(), 0666);
  // With a zero umask nothing trims a requested mode, so the 0644 found below must come from the
  // lock code. The umask belongs to the whole process and is put back before the assertions that
  // can end the test.
  const mode_t umask_before = ::umask(0);
  for (const auto& data : {fresh, old}) {
    fl::Locked guard(data);
    EXPECT_TRUE(guard.acquired());
  }
  ::umask(umask_before);
  for (const auto& data : {fresh, old}) {
    struct stat st {};
    ASSERT_EQ(::stat(fl::lock_path(data).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << data;
  }
}

TEST(FileLock, ContentionPastTheTimeoutRunsTheBlockUnlocked) {
  TempDir tmp;
  const stdfs::path data = tmp.path() / "log.jsonl";
  OtherProcessHolder holder(fl::lock_path(data));
  const double timeout = 1.0;
  bool ran = false;
  const double start = now_s();
  // The block takes the lock result as its argument, and its own return value comes back through
  // with_lock.
  const bool acquired = fl::with_lock(data, timeout, [&](bool got) {
    ran = true;
    return got;
  });
  const double waited = now_s() - start;
  EXPECT_FALSE(acquired);
  EXPECT_TRUE(ran);
  EXPECT_GE(waited, timeout);
  // About one poll interval past the deadline; the slack absorbs a busy
  // machine yet still catches a wait of twice the timeout.
  EXPECT_LT(waited, timeout + fl::_POLL_INTERVAL + 0.5);
}

TEST(FileLock, GuardsSharingABudgetWaitItOutOnceBetweenThem) {
  TempDir tmp;
  const stdfs::path first = tmp.path() / "a.json";
  const stdfs::path second = tmp.path() / "b.json";
  OtherProcessHolder hold_first(fl::lock_path(first));
  // This child inherits the first holder's release descriptor, which would keep that pipe open.
  // Destruction in reverse order ends this child first, so the first holder still sees end of
  // file.
  OtherProcessHolder hold_second(fl::lock_path(second));
  // The 0.5 s budget is far below the 5 s timeouts passed with it, so the budget decides when
  // waiting stops.
  fl::WaitBudget budget(0.5);
  const double start = now_s();
  EXPECT_FALSE(fl::Locked(first, 5.0, &budget).acquired());
  EXPECT_TRUE(budget.spent());
  // With the budget spent a contended guard makes its one attempt only,
  // and an uncontended one is still taken.
  EXPECT_FALSE(fl::Locked(second, 5.0, &budget).acquired());
  EXPECT_TRUE(fl::Locked(tmp.path() / "c.json", 5.0, &budget).acquired());
  // Two 5 s timeouts would take ten; the budget bounds them together.
  EXPECT_LT(now_s() - start, 0.5 + 2 * fl::_POLL_INTERVAL + 1.0);
}

TEST(FileLock, ZeroTimeoutAndUncontendedUseNeverSleep) {
  TempDir tmp;
  const stdfs::path data = tmp.path() / "log.jsonl";
  OtherProcessHolder holder(fl::lock_path(data));
  // With the interrupt flag set, any sleep between attempts would throw.
  vorbix::platform::errors::install_interrupt_handler();
  // The handler has to be in place before this, since the default action of SIGINT would end the
  // test process.
  std::raise(SIGINT);
  // Both flags start at the opposite of the expected result, so an assignment skipped by an
  // exception shows up as a failure.
  bool acquired = true;
  bool uncontended = false;
  EXPECT_NO_THROW(acquired = fl::Locked(data, 0.0).acquired());
  EXPECT_NO_THROW(uncontended = fl::Locked(tmp.path() / "other.jsonl", 5.0).acquired());
  vorbix::platform::errors::clear_interrupt();
  EXPECT_FALSE(acquired);
  EXPECT_TRUE(uncontended);
}

TEST(FileLock, ReleaseWithinTheTimeoutGivesTheLock) {
  TempDir tmp;
  const stdfs::path data = tmp.path() / "ledger.jsonl";
  const double hold = 0.3;
  OtherProcessHolder holder(fl::lock_path(data), hold);
  const double start = now_s();
  fl::Locked guard(data, 5.0);
  const double waited = now_s() - start;
  EXPECT_TRUE(guard.acquired());
  // The child's hold starts before the parent reads the clock, so the measured wait can be
  // slightly shorter than 0.3 s.
  EXPECT_GE(waited, hold - 0.05);
  EXPECT_LT(waited, hold + 1.0);
}

TEST(FileLock, SetUpFailureGivesFalseAtOnce) {
  TempDir tmp;
  // A regular file where a parent directory is needed makes creating the directories fail.
  std::ofstream(tmp.path() / "plain-file") << "x";
  stdfs::create_directories(tmp.path() / "taken.jsonl.lock");  // a directory in the sidecar's place
  for (const stdfs::path& data : {tmp.path() / "plain-file" / "sub" / "log.jsonl", tmp.path() / "taken.jsonl"}) {
    const double start = now_s();
    bool ran = false;
    EXPECT_NO_THROW(fl::with_lock(data, 5.0, [&](bool got) {
      ran = true;
      EXPECT_FALSE(got) << data;
    }));
    EXPECT_TRUE(ran);
    EXPECT_LT(now_s() - start, 1.0) << data;
  }
}

TEST(FileLock, NestedGuardOnTheSamePathWaitsItsTimeoutAndTheOuterKeepsTheLock) {
  TempDir tmp;
  const stdfs::path data = tmp.path() / "log.jsonl";
  {
    fl::Locked outer(data);
    ASSERT_TRUE(outer.acquired());
    const double start = now_s();
    {
      // The lock is not re-entrant: a second guard competes with the first even in the same
      // thread. The checks after this scope show that destroying the refused guard leaves the
      // outer lock in place.
      fl::Locked inner(data, 0.2);
      EXPECT_FALSE(inner.acquired());
    }
    EXPECT_GE(now_s() - start, 0.2);
    // Another thread is refused as well, and so is another process.
    bool thread_got = true;
    std::thread([&] { thread_got = fl::Locked(data, 0.0).acquired(); }).join();
    EXPECT_FALSE(thread_got);
    EXPECT_FALSE(other_process_can_lock(fl::lock_path(data)));
  }
  EXPECT_TRUE(fl::Locked(data, 0.0).acquired());
}

TEST(FileLock, TheBlocksErrorPassesOutUnchangedAndTheLockIsReleased) {
  TempDir tmp;
  const stdfs::path data = tmp.path() / "log.jsonl";
  // A local type makes the check strict, as an error rethrown as plain std::runtime_error would
  // not match.
  struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
  };
  EXPECT_THROW(fl::with_lock(data, 1.0, [] { throw Boom(); }), Boom);
  try {
    fl::with_lock(data, 1.0, [] { throw vorbix::CommandExit{3}; });
    FAIL() << "exit request swallowed";
  } catch (const vorbix::CommandExit& e) {
    EXPECT_EQ(e.code, 3);
  }
  EXPECT_TRUE(other_process_can_lock(fl::lock_path(data)));
}

TEST(FileLock, TwoFilesInOneDirectoryNeverBlockEachOther) {
  TempDir tmp;
  // With a zero timeout, a lock shared by the directory would refuse the second guard at once.
  fl::Locked a(tmp.path() / "a.jsonl", 0.0);
  fl::Locked b(tmp.path() / "b.jsonl", 0.0);
  EXPECT_TRUE(a.acquired());
  EXPECT_TRUE(b.acquired());
}

TEST(FileLock, AnInterruptWhileWaitingPropagatesAndClosesTheSidecar) {
  TempDir tmp;
  const stdfs::path data = tmp.path() / "log.jsonl";
  OtherProcessHolder holder(fl::lock_path(data));
  // The directory iterator's own descriptor is counted in both readings, so it cancels out of the
  // comparison. The listing relies on Linux's /proc.
  auto open_fds = [] {
    return std::distance(stdfs::directory_iterator("/proc/self/fd"), stdfs::directory_iterator());
  };
  // Counted after the holder is built, because the holder keeps a pipe descriptor open until the
  // test ends.
  const auto before = open_fds();
  vorbix::platform::errors::install_interrupt_handler();
  std::raise(SIGINT);
  bool ran = false;
  EXPECT_THROW(fl::with_lock(data, 5.0, [&] { ran = true; }), vorbix::Interrupted);
  vorbix::platform::errors::clear_interrupt();
  EXPECT_FALSE(ran);
  EXPECT_EQ(open_fds(), before);
}
