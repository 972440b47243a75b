#pragma once
// Named loggers. Warnings and errors reach stderr as the bare message; debug
// and info are dropped unless debug logging is enabled for the process.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace vorbix::platform::log {

enum class Level { debug, info, warning, error };

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  void write(Level level, std::string_view message) const;
  template <typename... A>
  void debug(fmt::format_string<A...> f, A&&... a) const {
    if (enabled(Level::debug)) write(Level::debug, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void info(fmt::format_string<A...> f, A&&... a) const {
    if (enabled(Level::info)) write(Level::info, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void warning(fmt::format_string<A...> f, A&&... a) const {
    write(Level::warning, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void error(fmt::format_string<A...> f, A&&... a) const {
    write(Level::error, fmt::format(f, std::forward<A>(a)...));
  }
  static bool enabled(Level level);

 private:
  std::string name_;
};

// The logger of a module, named after its module path
// ("vorbix_divedovor.services.sync_service"). Cheap; loggers live forever.
const Logger& get(const std::string& name);

// A user warning on the process-wide warning channel (the logger
// "warnings", so it reaches stderr or the test sink): each distinct text is
// shown once per process. Never throws.
void warn_once(std::string_view message) noexcept;
// Forgets the texts shown so far (tests).
void reset_warnings_for_tests();

// Enables debug and info output (off by default).
void set_debug(bool on);

// Tests capture what reaches stderr through this sink; null restores stderr.
using Sink = void (*)(Level, std::string_view name, std::string_view message);
void set_sink(Sink sink);

}  // namespace vorbix::platform::log
