// `state impact --live`: the observer files edits while the main thread
// ticks, reads the reset key and redraws when something changed.
#include <termios.h>
#include <unistd.h>

#include <memory>

#include "vorbix/commands/map_cmd.hpp"
#include "vorbix/commands/monitor.hpp"
#include "vorbix/commands/state_cmd.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/process.hpp"

namespace vorbix::commands::state_cmd {

namespace out = display::output;
namespace errors = platform::errors;

namespace {

// Single-key input on stdin (no line buffering, no echo; Ctrl-C still
// signals), put back as it was once pending output has drained.
class CbreakInput {
 public:
  // Saves the current settings into saved_ before changing a copy of them, so restore() has the
  // exact original to put back. If they cannot be read, it returns with set_ still false and the
  // terminal untouched.
  void enable() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // With VMIN 1 and VTIME 0 a read returns as soon as one byte is there, so a lone 'r' needs no
    // Enter.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSAFLUSH also drops input typed but not yet read. set_ becomes true only if the switch
    // succeeded, and restore() relies on that.
    set_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
  }
  // May be called twice: clearing set_ turns the destructor's call after stop() into a no-op.
  void restore() {
    if (set_) ::tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
    set_ = false;
  }
  ~CbreakInput() { restore(); }

 private:
  termios saved_{};
  bool set_ = false;
};

}  // namespace

void _run_live_watcher(const Path& repo_root, const MapCaches& caches, bool seed_diff, int debounce, bool verbose) {
  namespace monitor = commands::monitor;
  std::unique_ptr<monitor::Observer> observer;
  try {
    observer = std::make_unique<monitor::Observer>();
  } catch (const std::exception& e) {
    out::echo(std::string("Error: live monitoring needs file change notification, which could not start (") +
                  e.what() + ").\n\n(Running from: " + platform::process::self_executable().string() + ")",
              true);
    throw CommandExit{1};
  }
  // A zero interval still yields between polls.
  const double debounce_sec = debounce > 0 ? debounce / 1000.0 : 0.01;
  monitor::_MonitorState monitor_state;
  const monitor::Gitignore gitignore = monitor::load_gitignore(repo_root);
  // An object with static lifetime, so that state_data can refer to a JSON null when no state was
  // loaded, without copying the state when one was.
  static const Json no_state;
  const Json& state_data = caches.state_data ? *caches.state_data : no_state;
  // The handler holds references to monitor_state, gitignore and the caches. They must stay alive
  // while the observer can still call it, which is why both ways out of the loop go through
  // stop().
  const monitor::_Handler handler([&](const std::string& path) {
    monitor::_handle_event(path, repo_root, caches.file_to_elements, caches.file_to_rules, monitor_state, gitignore);
  });
  CbreakInput input;
  const out::Console console = out::make_console();
  // The terminal is restored before the join, so the shell's echo is back even while the join uses
  // up its 5 seconds.
  auto stop = [&] {
    observer->stop();
    input.restore();
    observer->join(5.0);
  };
  try {
    observer->schedule([&handler](const monitor::FileEvent& event) { handler.dispatch(event); }, repo_root,
                       [&gitignore](const std::string& rel) { return monitor::_ignored_directory(rel, gitignore); },
                       [](const std::string& message) { out::warning(message); });
    observer->start();
    // The observer already runs here, so a file edited while the uncommitted ones are being listed
    // is still reported. Seeded files take the same _handle_event path as live edits.
    if (seed_diff) {
      for (const std::string& path : map_cmd::get_uncommitted_files(repo_root)) {
        errors::check_interrupt();
        monitor::_handle_event((repo_root / path).string(), repo_root, caches.file_to_elements, caches.file_to_rules,
                               monitor_state, gitignore);
      }
    }
    out::command_header("state impact --live", console);
    console.print("  [dim]Watching " + out::escape(repo_root.string()) + " for file changes...[/dim]");
    console.print("  [dim]" + std::to_string(caches.file_to_elements.size()) + " files tracked across map[/dim]");
    if (caches.has_rules) console.print("  [dim]Rules loaded from vorbixrules[/dim]");
    const bool is_tty = ::isatty(STDIN_FILENO) != 0;
    console.print(is_tty ? "  [dim]Press Ctrl+C to stop, 'r' to reset.[/dim]" : "  [dim]Press Ctrl+C to stop.[/dim]");
    console.print();
    errors::check_interrupt();
    if (is_tty) input.enable();
    for (;;) {
      // A debounce of 200 gives 0.2 s between ticks; 0 or a negative value gives 0.01 s.
      errors::interruptible_sleep(debounce_sec);
      // The reset comes before the dirty check, so a reset that marks the state dirty is drawn in
      // the same tick.
      if (monitor::_check_stdin_for_reset()) monitor_state.reset();
      if (monitor_state.dirty) monitor::_render(console, monitor_state, state_data, caches.has_rules, verbose);
    }
  } catch (const Interrupted&) {
    // Ctrl-C is the normal way out: the pending interrupt is cleared and the function returns
    // instead of passing the exception on.
    errors::clear_interrupt();
    console.print("\n  [dim]Stopped.[/dim]");
    stop();
  } catch (...) {
    stop();
    throw;
  }
}

}  // namespace vorbix::commands::state_cmd
