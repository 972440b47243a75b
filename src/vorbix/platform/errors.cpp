#include "vorbix/platform/errors.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>

#include "vorbix/platform/time.hpp"

namespace vorbix {
Error::Error(const std::string& message, std::string kind) : std::runtime_error(message), kind_(std::move(kind)) {}
}  // namespace vorbix

namespace vorbix::platform::errors {

std::string kind_name(const std::exception& e) noexcept {
  try {
    // Most derived types first: filesystem_error is a system_error, and
    // every std:: error below derives from logic_error or runtime_error.
    if (auto* err = dynamic_cast<const Error*>(&e)) return err->kind();
    if (auto* other = dynamic_cast<const Exception*>(&e)) return other->kind();
    if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
    if (dynamic_cast<const nlohmann::json::parse_error*>(&e)) return "JSONDecodeError";
    if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "ValueError";
    if (dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::out_of_range*>(&e) ||
        dynamic_cast<const std::domain_error*>(&e))
      return "ValueError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    return "RuntimeError";
  } catch (...) {
    // Copying the kind string can only fail for want of memory.
    return {};
  }
}

namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

void on_sigint(int) {
  // A second Ctrl-C while the first is still unhandled ends the process the
  // usual way, so code that never reaches an interruptible wait stays killable.
  if (g_interrupted.exchange(true)) {
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
  }
}

}  // namespace

void install_interrupt_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    // Restart plain blocking calls in libraries; our own waits poll the flag.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
  });
}

bool interrupt_requested() noexcept { return g_interrupted.load(); }

void clear_interrupt() noexcept { g_interrupted.store(false); }

void check_interrupt() {
  if (g_interrupted.load()) throw Interrupted{};
}

void interruptible_sleep(double seconds) {
  // Short slices bound the reaction time when the signal lands on another
  // thread (which leaves this thread's nanosleep running).
  constexpr double kSlice = 0.05;
  check_interrupt();
  if (!(seconds > 0)) return;
  const double deadline = time::monotonic() + seconds;
  for (;;) {
    const double left = deadline - time::monotonic();
    if (left <= 0) return;
    const double step = left < kSlice ? left : kSlice;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(step);
    ts.tv_nsec = static_cast<long>((step - static_cast<double>(ts.tv_sec)) * 1e9);
    nanosleep(&ts, nullptr);
    check_interrupt();
  }
}

}  // namespace vorbix::platform::errors
