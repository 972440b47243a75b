/*
 * Collects file changes under a directory tree into a running record of the elements and rules
 * they touch, and draws that record on the console. Observer's thread reads inotify events and
 * hands them on as FileEvents; _Handler cuts an event down to one path, the form _handle_event
 * takes to file it in _MonitorState. That state is shared between filing and drawing: _render
 * copies it under the lock and draws from the copy. Call schedule before start, since the thread
 * reads the root, filter and callbacks without a lock, then stop before join, since join by itself
 * does not end the thread.
 */
#include "vorbix/commands/monitor.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "vorbix/commands/_display.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"

namespace vorbix::commands::monitor {

namespace stdfs = std::filesystem;

void _MonitorState::reset() {
  std::lock_guard guard(lock);
  touched = {};
  triggered_rules = {};
  // Emptying counts as a change, so a caller that redraws on `dirty` also shows the cleared view.
  dirty = true;
}

Gitignore load_gitignore(const Path& repo_root) {
  const Path file = repo_root / ".gitignore";
  std::error_code ec;
  if (!stdfs::is_regular_file(file, ec)) return std::nullopt;
  std::string content;
  try {
    content = platform::fs::read_bytes(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // One invalid byte sequence discards the whole file, so a partial pattern list is never in
  // force.
  if (!platform::text::is_valid_utf8(content)) return std::nullopt;
  return platform::gitignore::IgnoreSpec(platform::text::splitlines(content));
}

namespace {

// Compares whole components between slashes: "src/venv/a.py" yields "src", then "venv", which
// matches, while "src/venv2/a.py" does not. An empty path is tested as one empty component and
// ends the loop.
bool has_ignored_component(std::string_view path) {
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    for (std::string_view dir : _IGNORE_DIRS)
      if (part == dir) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool _should_ignore(std::string_view path, const Gitignore& gitignore, bool is_dir) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Temporary markers are looked for in the last component alone: "src/app.js.tmp.42" is left out,
  // "src/app.tmp" is not, because the marker needs its closing dot.
  for (std::string_view marker : _TEMP_MARKERS)
    if (name.find(marker) != std::string_view::npos) return true;
  return has_ignored_component(path) || (gitignore && gitignore->ignores(path, is_dir));
}

// Leaves out the temporary-name test of _should_ignore: a directory with such a name is still
// watched, as the files below it are judged by their own names.
bool _ignored_directory(std::string_view rel, const Gitignore& gitignore) {
  return has_ignored_component(rel) || (gitignore && gitignore->ignores(rel, true));
}

// --- Handler -----------------------------------------------------------------------

_Handler::_Handler(std::function<void(const std::string&)> on_file_event) : _on_file_event(std::move(on_file_event)) {}

void _Handler::on_modified(const FileEvent& event) const {
  if (!event.is_directory) _on_file_event(event.src_path);
}
void _Handler::on_created(const FileEvent& event) const {
  if (!event.is_directory) _on_file_event(event.src_path);
}
void _Handler::on_moved(const FileEvent& event) const {
  // Moves carry no source path: the watch asks for arrivals only, so deliver fills in just the
  // destination.
  if (!event.is_directory) _on_file_event(event.dest_path);
}
void _Handler::dispatch(const FileEvent& event) const {
  switch (event.kind) {
    case FileEvent::Kind::created: return on_created(event);
    case FileEvent::Kind::modified: return on_modified(event);
    case FileEvent::Kind::moved: return on_moved(event);
  }
}

// --- Filing and drawing ----------------------------------------------------------------

void _handle_event(const std::string& filepath, const Path& repo_root,
                   const monitor_data::FileToElements& file_to_elements, const monitor_data::FileToRules& file_to_rules,
                   _MonitorState& state, const Gitignore& gitignore) {
  std::error_code ec;
  // Normalising works on the text, so a file that has already vanished again can still be filed.
  // With root "/repo", "/repo/src/../a.py" becomes "a.py".
  const Path absolute = stdfs::absolute(Path(filepath), ec).lexically_normal();
  if (ec) return;
  const Path root = stdfs::absolute(repo_root, ec).lexically_normal();
  if (ec) return;
  const Path relative = absolute.lexically_relative(root);
  const std::string rel_text = relative.generic_string();
  // Outside the root: nothing to file.
  if (relative.empty() || rel_text == "." || rel_text.rfind("..", 0) == 0) return;
  if (_should_ignore(rel_text, gitignore)) return;
  std::string rel = rel_text;
  std::replace(rel.begin(), rel.end(), '\\', '/');

  // Taken after the path work and the ignore tests, so a dropped event never makes the drawing
  // side wait.
  std::lock_guard guard(state.lock);
  // An exact index entry wins; lookup_elements is asked only when there is none or it is empty.
  // `found` lives outside the branch because `elements` may refer to it.
  const std::vector<std::string>* exact = file_to_elements.find(rel);
  std::vector<std::string> found;
  if (!exact || exact->empty()) found = monitor_data::lookup_elements(rel, file_to_elements);
  const std::vector<std::string>& elements = (exact && !exact->empty()) ? *exact : found;
  if (elements.empty()) {
    // The reserved key shares the map with real dot paths, and _render takes it out again. The
    // values are sets, so saving one file five times still lists it once.
    state.touched["_unmapped"].insert(rel);
  } else {
    for (const std::string& dot_path : elements) state.touched[dot_path].insert(rel);
  }
  if (const auto* rules = file_to_rules.find(rel)) {
    // Keyed by slug, so a rule reached through several files is held once.
    for (const monitor_data::RuleRef& rule : *rules) state.triggered_rules[rule.slug] = rule;
  }
  state.dirty = true;
}

void _render(const display::output::Console& console, _MonitorState& state, const Json& state_data, bool has_rules,
             bool verbose) {
  // Copies for drawing: the lock is held only while they are filled, and the observer thread can
  // go on filing during the slower console output.
  std::map<std::string, std::set<std::string>> touched;
  std::vector<std::string> order;
  std::set<std::string> unmapped;
  Json rules = Json::object();
  {
    std::lock_guard guard(state.lock);
    for (const auto& [key, files] : state.touched) {
      if (key == "_unmapped") {
        unmapped = files;
      } else {
        touched.emplace(key, files);
        order.push_back(key);
      }
    }
    for (const auto& [slug, rule] : state.triggered_rules) rules[slug] = monitor_data::to_json(rule);
    // Cleared together with the copy, under the lock. An event filed later sets it again; clearing
    // after the drawing could swallow an event that the picture does not show.
    state.dirty = false;
  }
  _display::ImpactView view;
  view.header = "vorbix state impact --live";
  view.footer_suffix = "watching... (r=reset, Ctrl+C=stop)";
  view.verbose = verbose;
  if (verbose && state_data.is_object() && !state_data.empty() && !touched.empty()) {
    std::map<std::string, std::vector<std::string>> facts_of;
    for (const std::string& dot_path : order) {
      const Json* entry = monitor_data::resolve_dot_path(state_data, dot_path);
      if (!entry || !entry->is_object() || !entry->contains("facts")) continue;
      const Json& facts = (*entry)["facts"];
      std::vector<std::string> lines;
      // A list gives one line per fact, a map gives "key: value" lines. Any other type gives no
      // lines, and the element then gets no entry.
      if (facts.is_array()) {
        for (const Json& fact : facts) lines.push_back(platform::value_text::str(fact));
      } else if (facts.is_object()) {
        for (const auto& [key, value] : facts.items())
          lines.push_back(key + ": " + platform::value_text::str(value));
      }
      if (!lines.empty()) facts_of[dot_path] = std::move(lines);
    }
    view.relevant_facts = std::move(facts_of);
  }
  console.clear();
  _display::render_impact(console, touched, rules, unmapped, state_data, has_rules, view);
}

bool _check_stdin_for_reset() {
  // Piped input is left unread, so it is not eaten as key presses.
  if (!::isatty(STDIN_FILENO)) return false;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(STDIN_FILENO, &readable);
  // A zero timeout makes select return at once.
  timeval zero{};
  if (::select(STDIN_FILENO + 1, &readable, nullptr, nullptr, &zero) <= 0) return false;
  char key = 0;
  // The byte is consumed whatever it is: with "xr" waiting, the first call returns false and the
  // second true. In a line-buffered terminal mode, a key arrives only after Enter.
  if (::read(STDIN_FILENO, &key, 1) != 1) return false;
  return key == 'r' || key == 'R';
}

// --- Observer ---------------------------------------------------------------------------

namespace {

// Deletions and departures are not asked for. IN_ONLYDIR refuses a path that is no longer a
// directory, and IN_EXCL_UNLINK ends events for files already unlinked.
constexpr uint32_t kDirMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string os_reason(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

// What the thread and the owner share; the thread holds its own reference,
// so a thread that outlives join's limit never reads freed memory.
struct ObserverShared {
  int inotify_fd = -1;
  // The thread polls [0]; stop writes to [1].
  int wake[2] = {-1, -1};
  mutable std::mutex mutex;  // guards the maps below and `finished`
  std::unordered_map<int, Path> dirs;  // watch descriptor -> directory
  std::condition_variable done;
  bool finished = false;
  Path root;
  Observer::Handler handler;
  Observer::DirFilter skip;
  Observer::Warn warn;
  std::atomic<bool> limit_warned{false};

  // Runs when the last reference goes, be it the owner's or the thread's. The -1 defaults let it
  // clean up after a constructor that failed half-way.
  ~ObserverShared() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  std::string rel_of(const Path& dir) const {
    const std::string rel = dir.lexically_relative(root).generic_string();
    return rel == "." ? std::string() : rel;
  }

  // Adds a watch; false when the limit is reached (warned once).
  bool watch(const Path& dir) {
    const int wd = ::inotify_add_watch(inotify_fd, dir.c_str(), kDirMask);
    if (wd < 0) {
      if (errno == ENOSPC && !limit_warned.exchange(true) && warn)
        warn("Watch limit reached: changes below some directories are not seen. Raise fs.inotify.max_user_watches "
             "to watch the whole tree.");
      // Other failures, such as a directory gone since it was listed, return true so that the walk
      // continues with the rest.
      return errno != ENOSPC;
    }
    std::lock_guard guard(mutex);
    // The kernel returns the same descriptor for a directory it already watches, so after a rename
    // from "a" to "b" inside the tree this replaces the old path.
    dirs[wd] = dir;
    return true;
  }

  // Watches `dir` and the directories below it; with `report`, files met
  // are handed on as created (they may predate the watch).
  void add_tree(const Path& dir, bool report) {
    std::vector<Path> pending{dir};
    while (!pending.empty()) {
      const Path current = pending.back();
      pending.pop_back();
      // Watch first, list second: a file created in between is then seen by the scan, the watch or
      // both. The other order would leave a gap.
      if (!watch(current)) return;
      std::error_code ec;
      stdfs::directory_iterator it(current, stdfs::directory_options::skip_permission_denied, ec);
      for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        const bool is_link = it->is_symlink(type_ec);
        // is_directory follows links, hence the link test before it; linked directories are not
        // entered, which also rules out cycles.
        if (!is_link && it->is_directory(type_ec)) {
          if (!skip(rel_of(it->path()))) pending.push_back(it->path());
        } else if (report) {
          handler(FileEvent{FileEvent::Kind::created, it->path().string(), {}, false});
        }
      }
    }
  }

  void deliver(const inotify_event& event) {
    Path dir;
    {
      std::lock_guard guard(mutex);
      auto it = dirs.find(event.wd);
      if (it == dirs.end()) return;
      // The kernel's last word on a watch, sent when its directory is deleted, for example.
      // Dropping the entry keeps watched() to live watches.
      if (event.mask & IN_IGNORED) {
        dirs.erase(it);
        return;
      }
      // Copied so that the lock is released before add_tree, whose watch() takes the same
      // non-recursive mutex and would deadlock.
      dir = it->second;
    }
    // Without a name the event concerns the watched directory itself, not an entry in it.
    if (event.len == 0) return;
    const Path path = dir / event.name;
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    if (is_dir && (event.mask & (IN_CREATE | IN_MOVED_TO)) && !skip(rel_of(path))) add_tree(path, true);
    FileEvent out;
    out.is_directory = is_dir;
    if (event.mask & IN_MOVED_TO) {
      out.kind = FileEvent::Kind::moved;
      out.dest_path = path.string();
    } else if (event.mask & IN_CREATE) {
      out.kind = FileEvent::Kind::created;
      out.src_path = path.string();
    } else {
      out.kind = FileEvent::Kind::modified;
      out.src_path = path.string();
    }
    handler(out);
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The byte is never read, so the pipe stays readable and a stop made before start still ends
      // the loop. Tested before the events, which are left unread at a stop.
      if (fds[1].revents) break;
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
      if (n <= 0) continue;
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        try {
          deliver(*event);
        } catch (const std::exception&) {
          // One event that cannot be filed never stops the view.
        }
        // Records vary in length: a 16-byte header followed by `len` bytes of padded name, so a
        // name field of 16 puts the next record 32 bytes on.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    std::lock_guard guard(mutex);
    finished = true;
    done.notify_all();
  }
};

struct Observer::Impl {
  std::shared_ptr<ObserverShared> shared = std::make_shared<ObserverShared>();
  std::thread thread;
  bool started = false;
};

Observer::Observer() : impl_(std::make_unique<Impl>()) {
  ObserverShared& s = *impl_->shared;
  s.inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (s.inotify_fd < 0) throw OSError("inotify: " + os_reason(errno));
  if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) throw OSError("pipe: " + os_reason(errno));
}

// Waits without a limit, unless join has already joined or detached the thread. Destroying a
// std::thread that is still joinable would terminate the program.
Observer::~Observer() {
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Observer::schedule(Handler handler, const Path& root, DirFilter skip, Warn warn) {
  ObserverShared& s = *impl_->shared;
  s.root = root;
  s.handler = std::move(handler);
  s.skip = std::move(skip);
  s.warn = std::move(warn);
  // Runs on the caller's thread and needs the fields set above. Files already present are not
  // reported, and the root itself is not put to the filter.
  s.add_tree(root, false);
}

void Observer::start() {
  if (impl_->started) return;
  impl_->started = true;
  impl_->thread = std::thread([shared = impl_->shared] {
    // Ctrl-C belongs to the main thread.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    shared->run();
  });
}

void Observer::stop() {
  const char byte = 1;
  // Only asks the thread to end and does not wait. The pipe is non-blocking, so repeated calls
  // cannot hang.
  if (impl_->shared->wake[1] >= 0) (void)!::write(impl_->shared->wake[1], &byte, 1);
}

// std::thread has no timed join, so this waits for `finished` instead. On a timeout the thread is
// detached and lives on with its own reference to the shared state; a thread never started gives
// true at once.
bool Observer::join(double timeout) {
  if (!impl_->thread.joinable()) return true;
  ObserverShared& s = *impl_->shared;
  std::unique_lock lock(s.mutex);
  const bool finished =
      s.done.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return s.finished; });
  lock.unlock();
  if (finished) {
    impl_->thread.join();
  } else {
    impl_->thread.detach();
  }
  return finished;
}

std::vector<Path> Observer::watched() const {
  ObserverShared& s = *impl_->shared;
  std::vector<Path> out;
  {
    std::lock_guard guard(s.mutex);
    for (const auto& [wd, dir] : s.dirs) out.push_back(dir);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vorbix::commands::monitor
