#pragma once
// Subprocesses without a shell: run with a timeout and captured output, a
// detached child in its own session, PATH lookup and the own executable.
#include <chrono>
#include <functional>
#include <string_view>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorbix::platform::process {

struct RunOptions {
  std::filesystem::path cwd;                  // empty: inherit
  double timeout = 10.0;                      // seconds; <= 0: no limit
  std::optional<std::string> stdin_data;      // nullopt: /dev/null
  std::map<std::string, std::string> env_set;  // added to / overriding the environment
  std::vector<std::string> env_unset;
  std::size_t max_output = 64u << 20;         // bytes kept per stream; rest discarded
  // Called once the child runs, or could not be started: a caller on
  // another thread starts its own work alongside the child's from then.
  std::function<void()> started;
};

struct RunResult {
  int exit_code = -1;  // -1 when not started, timed out or killed by a signal
  std::string out;
  std::string err;
  bool timed_out = false;
  bool started = false;  // false: the program could not be executed
  bool ok() const { return started && !timed_out && exit_code == 0; }
};

// Runs argv[0] (looked up on PATH) with argv. Never throws for the child's
// failures; a timed-out child is killed with its whole process group. After
// Ctrl-C (errors::install_interrupt_handler) the group is killed and
// Interrupted thrown. Safe to call from several threads at once.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Streams the child's stdout to `on_chunk` instead of capturing it (for
// large outputs such as diffs); stderr is captured. on_chunk may return
// false to stop reading (the child is then killed).
RunResult run_streaming(const std::vector<std::string>& argv, const RunOptions& options,
                        const std::function<bool(std::string_view)>& on_chunk);

// Starts a child in a new session with all streams on /dev/null and does not
// wait for it. `inherit_fd`, when set, stays open in the child as its
// descriptor 3 (a lock the child then holds until it ends). Returns false
// when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                    const std::map<std::string, std::string>& env_set = {}, int inherit_fd = -1);

// PATH lookup like `which`; nullopt when not found.
std::optional<std::filesystem::path> which(const std::string& program);

// The running executable (/proc/self/exe, or the platform's equivalent).
std::filesystem::path self_executable();

// A process's parent, start (clock ticks since boot, which tells it from a
// later process given the same id) and name, from /proc/<pid>/stat; none
// where /proc cannot say. Never throws.
struct ProcessStat {
  long long parent = 0;
  unsigned long long start = 0;
  std::string name;
};
std::optional<ProcessStat> process_stat(long long pid) noexcept;

// A running process as /proc shows it: its parent and its command line.
struct ProcessLine {
  int parent = 0;
  std::vector<std::string> argv;
};
// The process `pid`; none where /proc cannot say (gone, another user's,
// no /proc). Never throws.
std::optional<ProcessLine> process_line(int pid) noexcept;

// Environment helpers.
std::optional<std::string> getenv(const std::string& name);

}  // namespace vorbix::platform::process
