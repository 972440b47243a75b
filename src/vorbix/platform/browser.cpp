#include "vorbix/platform/browser.hpp"

#include <vector>

#include "vorbix/platform/process.hpp"

namespace vorbix::platform::browser {

namespace {

// The opener hands the address to the desktop and returns; a longer wait
// means it is stuck, and the caller shows the address anyway.
constexpr double kOpenerTimeout = 10.0;

bool has_graphical_session() {
  auto set = [](const char* name) {
    auto value = process::getenv(name);
    return value && !value->empty();
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

bool open_url(const std::string& url) noexcept {
  try {
    if (url.empty()) return false;
#if defined(__APPLE__)
    const std::vector<std::string> argv{"open", url};
#else
    if (!has_graphical_session()) return false;
    const std::vector<std::string> argv{"xdg-open", url};
#endif
    process::RunOptions options;
    options.timeout = kOpenerTimeout;
    return process::run(argv, options).ok();
  } catch (...) {
    return false;
  }
}

}  // namespace vorbix::platform::browser
