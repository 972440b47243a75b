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

Locked::Locked(const stdfs::path& path, double timeout, WaitBudget* budget) {
  const stdfs::path sidecar = lock_path(path);
  try {
    if (sidecar.has_parent_path()) platform::fs::make_dirs(sidecar.parent_path());
    fd_ = open_sidecar(sidecar);
    if (fd_ < 0) return;  // cannot set up: run unlocked at once
    if (acquire(fd_)) {
      acquired_ = true;
      return;
    }
    const double start = platform::time::monotonic();
    const double deadline = start + (budget ? std::min(timeout, budget->remaining()) : timeout);
    struct Charge {
      WaitBudget* budget;
      double start;
      ~Charge() {
        if (budget) budget->charge(platform::time::monotonic() - start);
      }
    } charge{budget, start};
    for (;;) {
      if (platform::time::monotonic() >= deadline) return;
      platform::errors::interruptible_sleep(_POLL_INTERVAL);
      if (acquire(fd_)) break;
    }
    acquired_ = true;
  } catch (const std::exception&) {
    acquired_ = false;
  } catch (...) {
    // Interrupt or exit request: the block will not run, so nothing keeps
    // the handle alive.
    close_handle();
    throw;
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
