/*
 * Turns a log record into either a call to the installed sink or one write to stderr, steered by
 * two process-wide atomics. Loggers sit in a locked map that never drops an entry, so the
 * references handed out stay valid. One-time warnings first pass a separately locked set of seen
 * texts, then take the same path as other records.
 */
#include "vorbix/platform/log.hpp"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace vorbix::platform::log {

namespace {

std::atomic<bool> g_debug{false};
std::atomic<Sink> g_sink{nullptr};

const char* level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
  }
  return "";
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

Registry& registry() {
  // Never destroyed: loggers may be used from other static destructors.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

bool Logger::enabled(Level level) {
  // Relies on the enumerators' order, lowest severity first. Relaxed is enough because the flag
  // guards no other data.
  return level >= Level::warning || g_debug.load(std::memory_order_relaxed);
}

void Logger::write(Level level, std::string_view message) const {
  if (!enabled(level)) return;
  // Loaded once, so a concurrent set_sink(nullptr) cannot slip in between the test and the call.
  if (Sink sink = g_sink.load()) {
    sink(level, name_, message);
    return;
  }
  // One fwrite per record: stdio's stream lock keeps lines from several
  // threads whole.
  std::string line;
  // Info "ready" from logger "sync" prints "INFO:sync:ready"; a warning prints just "ready".
  if (level < Level::warning) {
    line.append(level_name(level)).append(":").append(name_).append(":");
  }
  line.append(message).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
}

const Logger& get(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  // Still under the lock, so two threads asking for a new name get the same Logger.
  if (it == r.loggers.end()) it = r.loggers.emplace(name, std::make_unique<Logger>(name)).first;
  return *it->second;
}

namespace {

struct ShownWarnings {
  std::mutex mutex;
  std::set<std::string, std::less<>> texts;
};

ShownWarnings& shown_warnings() {
  static auto* shown = new ShownWarnings;
  return *shown;
}

}  // namespace

void warn_once(std::string_view message) noexcept {
  try {
    ShownWarnings& shown = shown_warnings();
    {
      std::lock_guard lock(shown.mutex);
      // The lock ends with this block, before the write, so a sink may itself call warn_once
      // without deadlock.
      if (!shown.texts.emplace(message).second) return;
    }
    get("warnings").write(Level::warning, message);
  } catch (...) {
  }
}

void reset_warnings_for_tests() {
  ShownWarnings& shown = shown_warnings();
  std::lock_guard lock(shown.mutex);
  shown.texts.clear();
}

void set_debug(bool on) { g_debug.store(on); }

void set_sink(Sink sink) { g_sink.store(sink); }

}  // namespace vorbix::platform::log
