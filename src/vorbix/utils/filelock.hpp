#pragma once
// Fail-open advisory lock on a sidecar "<file>.lock" that serialises appends
// and read-modify-write cycles of several processes on one shared file.
#include <filesystem>
#include <type_traits>
#include <utility>

namespace vorbix::utils::filelock {

inline constexpr double DEFAULT_TIMEOUT = 5.0;
// Pause between two non-blocking attempts.
inline constexpr double _POLL_INTERVAL = 0.05;

// The sidecar beside `path`: its final component with ".lock" appended.
// Throws ValueError when `path` has no final component (empty, a root).
std::filesystem::path lock_path(const std::filesystem::path& path);

// A total waiting time that several guards share: each waits at most what is
// left, and what it waited is taken off. Not thread-safe; one per run.
class WaitBudget {
 public:
  explicit WaitBudget(double seconds) noexcept : left_(seconds) {}
  double remaining() const noexcept { return left_ > 0 ? left_ : 0; }
  bool spent() const noexcept { return left_ <= 0; }
  void charge(double seconds) noexcept { left_ -= seconds; }

 private:
  double left_;
};

// Holds an exclusive advisory lock on lock_path(path) for the guard's scope.
// The constructor retries a non-blocking lock every _POLL_INTERVAL until
// `timeout` monotonic seconds have passed; contention and set-up failures
// never throw, they leave acquired() false so the caller goes on unlocked.
// With a `budget`, the wait is also bounded by what is left of it and is
// charged to it. Only the sidecar is touched; the data file is never opened.
// Not re-entrant: a second guard on the same path waits out its own timeout.
// Interrupted and CommandExit pass through (the sidecar is closed first).
class Locked {
 public:
  explicit Locked(const std::filesystem::path& path, double timeout = DEFAULT_TIMEOUT, WaitBudget* budget = nullptr);
  ~Locked();
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  bool acquired() const noexcept { return acquired_; }
  // Removes the sidecar while it is held: a waiter that had opened it finds
  // it gone once it gets its turn, and takes the one then there. True when
  // it was removed; never throws.
  bool remove_sidecar() noexcept;

 private:
  void close_handle() noexcept;
  // One attempt on the open sidecar; reopens it where it was removed.
  bool take(const std::filesystem::path& sidecar);

  std::filesystem::path sidecar_;
  int fd_ = -1;  // the sidecar's descriptor (C runtime descriptor on Windows)
  bool acquired_ = false;
};

// Runs fn under Locked(path, timeout) and returns what fn returns; fn may
// take the acquired flag as its argument. fn's exception passes out
// unchanged after the lock is released.
template <typename Fn>
decltype(auto) with_lock(const std::filesystem::path& path, double timeout, Fn&& fn) {
  Locked guard(path, timeout);
  if constexpr (std::is_invocable_v<Fn, bool>) {
    return std::forward<Fn>(fn)(guard.acquired());
  } else {
    return std::forward<Fn>(fn)();
  }
}

}  // namespace vorbix::utils::filelock
