/*
 * Routes the process-wide log sink into one static list, guarded by one static mutex, from
 * construction to destruction. Since all instances share that list, captures must not overlap: a
 * new one empties it, and the first to end removes the sink.
 */
#pragma once
// Collects log records (debug included) while it lives; safe to feed from
// worker threads.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/platform/log.hpp"

namespace vorbix::testing {

class LogCapture {
 public:
  struct Line {
    platform::log::Level level;
    std::string message;
  };
  LogCapture() {
    {
      // Cleared before the sink is installed, so no new record is lost.
      std::lock_guard lock(mutex_());
      lines_().clear();
    }
    platform::log::set_debug(true);
    platform::log::set_sink(&LogCapture::sink);
  }
  ~LogCapture() {
    platform::log::set_sink(nullptr);
    platform::log::set_debug(false);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_());
    return lines_();
  }
  std::vector<std::string> messages(platform::log::Level level) const {
    std::vector<std::string> out;
    // Works on the copy from lines(), which takes the lock itself; holding the non-recursive mutex
    // here would deadlock.
    for (const auto& line : lines()) {
      if (line.level == level) out.push_back(line.message);
    }
    return out;
  }

 private:
  static std::mutex& mutex_() {
    static std::mutex m;
    return m;
  }
  static std::vector<Line>& lines_() {
    static std::vector<Line> l;
    return l;
  }
  static void sink(platform::log::Level level, std::string_view, std::string_view message) {
    std::lock_guard lock(mutex_());
    // The view is copied into a string, so the line does not depend on the caller's buffer.
    lines_().push_back({level, std::string(message)});
  }
};

}  // namespace vorbix::testing
