#include "vorbix/utils/filelock.hpp"

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
#include "vorbix/platform/time.hpp"

#ifdef _WIN32
#include <io.h>
#include <sys/locking.h>
#include <sys/stat.h>
#else
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vorbix::utils::filelock {

namespace stdfs = std::filesystem;

namespace {

// One attempt that never waits; false on any OS refusal (contention or a
// file system without lock support: both are retried until the deadline).
#ifdef _WIN32
int open_sidecar(const stdfs::path& p) {
  return ::_wopen(p.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
// Both operations work on the one byte at offset 0; right after opening the
// always-empty sidecar the position is 0.
bool acquire(int fd) { return ::_locking(fd, _LK_NBLCK, 1) == 0; }
void release(int fd) {
  if (::_lseek(fd, 0, SEEK_SET) == 0) ::_locking(fd, _LK_UNLCK, 1);
}
void close_fd(int fd) { ::_close(fd); }
bool still_named(int, const stdfs::path&) { return true; }
#else
// Writable by its owner only, whatever the umask: a sidecar that others may
// write is one they may also replace or hold locked. One left so by an
// older version is narrowed when it is ours.
int open_sidecar(const stdfs::path& p) {
  const int fd = platform::fs::open_file(p, O_RDWR | O_APPEND | O_CREAT, 0644);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 022) != 0 && st.st_uid == ::geteuid())
    ::fchmod(fd, st.st_mode & 0755);
  return fd;
}
bool acquire(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }
void release(int fd) { ::flock(fd, LOCK_UN); }
void close_fd(int fd) { ::close(fd); }
// Whether the path still names the sidecar that `fd` locked: one removed
// (or replaced) while this process waited for it guards nothing any more,
// so that a sidecar may be removed by whoever holds its lock.
bool still_named(int fd, const stdfs::path& p) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::lstat(p.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
         held.st_dev == named.st_dev;
}
#endif

}  // namespace

stdfs::path lock_path(const stdfs::path& path) {
  stdfs::path p = path;
  // "dir/name/" and "dir/name/." name "dir/name", as they do for a person.
  while (p.has_relative_path() && (p.filename().empty() || p.filename() == ".")) p = p.parent_path();
  if (!p.has_relative_path()) {
    throw ValueError("cannot lock '" + path.string() + "': the path names no file");
  }
  p += ".lock";
  return p;
}

Locked::Locked(const stdfs::path& path, double timeout, WaitBudget* budget) : sidecar_(lock_path(path)) {
  const stdfs::path& sidecar = sidecar_;
  try {
    if (sidecar.has_parent_path()) platform::fs::make_dirs(sidecar.parent_path());
    fd_ = open_sidecar(sidecar);
    if (fd_ < 0) return;  // cannot set up: run unlocked at once
    if (take(sidecar)) return;
    const double start = platform::time::monotonic();
    const double deadline = start + (budget ? std::min(timeout, budget->remaining()) : timeout);
    struct Charge {
      WaitBudget* budget;
      double start;
      ~Charge() {
        if (budget) budget->charge(platform::time::monotonic() - start);
      }
    } charge{budget, start};
    while (fd_ >= 0 && !acquired_) {
      if (platform::time::monotonic() >= deadline) return;
      platform::errors::interruptible_sleep(_POLL_INTERVAL);
      take(sidecar);
    }
  } catch (const std::exception&) {
    acquired_ = false;
  } catch (...) {
    // Interrupt or exit request: the block will not run, so nothing keeps
    // the handle alive.
    close_handle();
    throw;
  }
}

bool Locked::take(const stdfs::path& sidecar) {
  if (!acquire(fd_)) return false;
  if (still_named(fd_, sidecar)) {
    acquired_ = true;
    return true;
  }
  // Its holder removed it: the next attempt is on the file now there.
  release(fd_);
  close_fd(fd_);
  fd_ = open_sidecar(sidecar);
  return false;
}

bool Locked::remove_sidecar() noexcept {
  if (!acquired_) return false;
  try {
    return platform::fs::remove_no_follow(sidecar_);
  } catch (const std::exception&) {
    return false;
  }
}

Locked::~Locked() { close_handle(); }

void Locked::close_handle() noexcept {
  if (fd_ < 0) return;
  if (acquired_) release(fd_);
  close_fd(fd_);
  fd_ = -1;
  acquired_ = false;
}

}  // namespace vorbix::utils::filelock
