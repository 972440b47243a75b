#include "vorbix/utils/best_effort.hpp"

#include <exception>
#include <string>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/log.hpp"

namespace vorbix::utils::best_effort {

namespace {

void report(std::string_view what, const std::exception& e, bool audible) noexcept {
  // The report must never become a failure of its own.
  try {
    const auto& log = platform::log::get(std::string(LOGGER_NAME));
    const std::string kind = platform::errors::kind_name(e);
    if (audible) log.warning("{} did not complete ({}: {})", what, kind, e.what());
    // No stack trace exists for a C++ exception; the kind and message are
    // what a forensic reader gets.
    log.debug("{} failed\n{}: {}", what, kind, e.what());
  } catch (...) {
  }
}

}  // namespace

void best_effort(std::string_view what, const std::function<void()>& fn, bool audible) {
  try {
    fn();
  } catch (const std::exception& e) {
    report(what, e, audible);
  }
}

}  // namespace vorbix::utils::best_effort
