/*
 * Runs a callback while a discarding sink takes the log output, and ends quietly if the callback
 * throws a standard exception.
 */
#include "vorbix/commands/_hook_guard.hpp"

#include <exception>

#include "vorbix/platform/log.hpp"

namespace vorbix::commands::_hook_guard {

namespace {

void drop(platform::log::Level, std::string_view, std::string_view) {}

struct SilentLog {
  SilentLog() { platform::log::set_sink(&drop); }
  ~SilentLog() { platform::log::set_sink(nullptr); }
};

}  // namespace

void run_silently(const std::function<void()>& body) {
  SilentLog silent;
  try {
    // Anything not derived from std::exception passes on to the caller.
    body();
  } catch (const std::exception&) {
  }
}

}  // namespace vorbix::commands::_hook_guard
