#pragma once
// Opening an address in the user's default browser, for sign-in pages that a
// person approves while the terminal waits.
#include <string>

namespace vorbix::platform::browser {

// Asks the desktop to open `url` (one argument, never through a shell): on
// Linux `xdg-open`, and only when DISPLAY or WAYLAND_DISPLAY is set, so a
// console browser never takes over the terminal; on macOS `open`. True when
// the opener started and reported success. Never throws.
bool open_url(const std::string& url) noexcept;

}  // namespace vorbix::platform::browser
