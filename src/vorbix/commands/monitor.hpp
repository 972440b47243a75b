#pragma once
// The pieces of the live impact view: the accumulator of file events, the
// ignore filter, the change observer (inotify) and the redraw.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorbix/display/output.hpp"
#include "vorbix/platform/gitignore.hpp"
#include "vorbix/services/monitor_data.hpp"

namespace vorbix::commands::monitor {

using Path = std::filesystem::path;
namespace monitor_data = services::monitor_data;

// Path components that are never watched nor filed, matched exactly.
inline constexpr std::string_view _IGNORE_DIRS[] = {
    ".git", ".vorbix", "vorbix", "__pycache__", "node_modules", ".mypy_cache",
    ".pytest_cache", ".ruff_cache", ".venv", "venv", ".tox", ".eggs",
};
// A file name holding one of these is an editor's or bundler's temporary file.
inline constexpr std::string_view _TEMP_MARKERS[] = {".tmp.", ".timestamp-"};

// What the touched files of one run add up to. The observer thread files,
// the main thread resets and draws; `lock` guards the maps, `dirty` may be
// read without it.
struct _MonitorState {
  monitor_data::OrderedIndex<std::set<std::string>> touched;  // dot path (or "_unmapped") -> paths
  monitor_data::OrderedIndex<monitor_data::RuleRef> triggered_rules;
  std::atomic<bool> dirty{false};
  std::mutex lock;

  // Empties both maps and sets `dirty`; takes the lock.
  void reset();
};

using Gitignore = std::optional<platform::gitignore::IgnoreSpec>;

// The patterns of the root .gitignore; nullopt when it is missing, not a
// regular file, unreadable or not UTF-8. Prints nothing.
Gitignore load_gitignore(const Path& repo_root);

// Whether a repository-relative path is left out: a temporary-file name, a
// component in _IGNORE_DIRS, or a gitignore match (of the path or a parent).
bool _should_ignore(std::string_view path, const Gitignore& gitignore = std::nullopt, bool is_dir = false);

// Whether nothing below a repository-relative directory can be filed: one of
// its components is in _IGNORE_DIRS, or gitignore excludes it.
bool _ignored_directory(std::string_view rel, const Gitignore& gitignore);

// One change the observer saw.
struct FileEvent {
  enum class Kind { created, modified, moved };
  Kind kind = Kind::modified;
  std::string src_path;   // absolute
  std::string dest_path;  // absolute; moves only
  bool is_directory = false;
};

// Turns created, modified and moved files into one callback with the path
// (a move reports its destination); directories report nothing.
class _Handler {
 public:
  explicit _Handler(std::function<void(const std::string&)> on_file_event);
  void on_modified(const FileEvent& event) const;
  void on_created(const FileEvent& event) const;
  void on_moved(const FileEvent& event) const;
  // Routes an event to one of the three by its kind.
  void dispatch(const FileEvent& event) const;

 private:
  std::function<void(const std::string&)> _on_file_event;
};

// Files one absolute path under its elements (or "_unmapped") and its exact
// rules, then sets `dirty`. Ignored paths and paths outside the root are
// dropped. Takes the lock.
void _handle_event(const std::string& filepath, const Path& repo_root,
                   const monitor_data::FileToElements& file_to_elements, const monitor_data::FileToRules& file_to_rules,
                   _MonitorState& state, const Gitignore& gitignore = std::nullopt);

// Clears the screen and draws a snapshot of the accumulator; clears `dirty`.
void _render(const display::output::Console& console, _MonitorState& state, const Json& state_data, bool has_rules,
             bool verbose = false);

// True when "r" or "R" was pressed (one key is consumed); false without a
// terminal on stdin, without a key, or when the poll fails. Never waits.
bool _check_stdin_for_reset();

// Recursive change notification of one tree on a thread of its own. Trees
// the filter refuses get no watch; a directory created later gets a watch
// and a scan of what it already holds (reported as created files).
class Observer {
 public:
  using Handler = std::function<void(const FileEvent&)>;
  using DirFilter = std::function<bool(const std::string& rel)>;  // true: leave the directory out
  using Warn = std::function<void(const std::string& message)>;

  // Throws OSError (with the reason) when notification cannot start.
  Observer();
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Watches `root` and every directory below it that `skip` lets through.
  // `warn` gets one message when the system's watch limit is reached.
  void schedule(Handler handler, const Path& root, DirFilter skip, Warn warn = {});
  void start();
  void stop();
  // False when the thread is still running after `timeout` seconds.
  bool join(double timeout);
  // The watched directories, sorted.
  std::vector<Path> watched() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorbix::commands::monitor
