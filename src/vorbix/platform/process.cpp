#include "vorbix/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"

extern char** environ;

namespace vorbix::platform::process {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kIdleSliceMs = 100;  // bounds the reaction to Ctrl-C
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
  // CLOEXEC from the start, so that children other threads start at the
  // same moment never inherit our ends (which would hold EOF back).
  bool make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.reset(above_stdio(fds[0]));
    write.reset(above_stdio(fds[1]));
    return read.open() && write.open();
  }
  // With our own stdio closed a pipe could land on 0..2, and the child's
  // dup2 sequence would then overwrite one end before using it.
  static int above_stdio(int fd) {
    if (fd > 2) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
  }
};

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::string reason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

bool is_executable_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> search(const std::string& program, const std::string& path_value) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) {
    if (is_executable_file(program)) return std::filesystem::path(program);
    return std::nullopt;
  }
  std::size_t begin = 0;
  while (begin <= path_value.size()) {
    std::size_t end = path_value.find(':', begin);
    if (end == std::string::npos) end = path_value.size();
    // Empty entries would mean the current directory; they are skipped.
    if (end > begin) {
      std::string candidate = path_value.substr(begin, end - begin);
      candidate += '/';
      candidate += program;
      if (is_executable_file(candidate)) return std::filesystem::path(candidate);
    }
    begin = end + 1;
  }
  return std::nullopt;
}

// The child's environment: ours, minus env_unset, plus env_set.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& env_set,
                                           const std::vector<std::string>& env_unset) {
  const std::set<std::string> unset(env_unset.begin(), env_unset.end());
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (unset.count(name) || env_set.count(name)) continue;
    env.push_back(entry);
  }
  for (const auto& [name, value] : env_set) {
    if (!unset.count(name)) env.push_back(name + "=" + value);
  }
  return env;
}

std::string path_value_of(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (entry.rfind("PATH=", 0) == 0) return entry.substr(5);
  }
  return kDefaultPath;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A started child; on every way out it is killed with its group and reaped,
// so no exception or early return leaves a process or a zombie behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (!reaped_) {
      kill_group();
      wait_blocking();
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Until reaped, the zombie keeps the group id from being reused.
  void kill_group() const {
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  void wait_blocking() {
    while (!reaped_) {
      if (::waitpid(pid_, &status_, 0) == pid_ || errno != EINTR) reaped_ = true;
    }
  }
  bool try_reap() {
    if (!reaped_) {
      const pid_t r = ::waitpid(pid_, &status_, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) reaped_ = true;
    }
    return reaped_;
  }
  // Readable once the child has exited; -1 when the kernel has no pidfd.
  int pidfd() {
    if (pidfd_ == -2) {
      const long fd = ::syscall(SYS_pidfd_open, pid_, 0);
      pidfd_ = fd >= 0 ? static_cast<int>(fd) : -1;
    }
    return pidfd_;
  }
  int exit_code() const { return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

 private:
  pid_t pid_;
  int status_ = 0;
  bool reaped_ = false;
  int pidfd_ = -2;
};

// Writes to a pipe whose reader has gone must not kill this process with
// SIGPIPE; the signal is blocked for this thread only and swallowed.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !sigismember(&old, SIGPIPE)) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

struct Spawned {
  pid_t pid = -1;
  int error = 0;
};

Spawned spawn(const std::filesystem::path& exe, const std::vector<std::string>& argv, std::vector<std::string>& env,
              const RunOptions& options, int stdin_fd, int stdout_fd, int stderr_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // Descriptors other code opened without CLOEXEC stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Its own group, so a timeout can kill everything it started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args(argv);
  auto argp = pointers(args);
  auto envp = pointers(env);
  Spawned s;
  s.error = ::posix_spawn(&s.pid, exe.c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return s;
}

// Appends what is readable now; false once the stream is at its end.
bool drain(Fd& fd, std::string* keep, std::size_t max_output, const std::function<bool(std::string_view)>* on_chunk,
           bool& stop) {
  char buf[kChunk];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      const std::string_view chunk(buf, static_cast<std::size_t>(n));
      if (on_chunk) {
        if (!(*on_chunk)(chunk)) {
          stop = true;
          return true;
        }
      } else if (keep->size() < max_output) {
        keep->append(chunk.substr(0, max_output - keep->size()));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    fd.reset();
    return false;
  }
}

int poll_ms(double deadline) {
  if (deadline == std::numeric_limits<double>::infinity()) return kIdleSliceMs;
  const double left = deadline - time::monotonic();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<double>(kIdleSliceMs, left * 1000.0 + 1));
}

RunResult run_impl(const std::vector<std::string>& argv, const RunOptions& options,
                   const std::function<bool(std::string_view)>* on_chunk) {
  // options.started, on whichever road the start ends.
  struct StartNotice {
    const std::function<void()>& notify;
    bool given = false;
    void give() {
      if (given || !notify) return;
      given = true;
      notify();
    }
    ~StartNotice() { give(); }
  } start_notice{options.started};
  RunResult result;
  if (argv.empty()) {
    result.err = "cannot execute an empty command";
    return result;
  }
  std::vector<std::string> env = child_environment(options.env_set, options.env_unset);
  std::filesystem::path exe = argv[0];
  // A name with a slash is taken as given (relative to the child's cwd).
  if (argv[0].find('/') == std::string::npos) {
    auto found = search(argv[0], path_value_of(env));
    if (!found) {
      result.err = "cannot execute " + argv[0] + ": " + reason(ENOENT);
      return result;
    }
    exe = *found;
  }

  Pipe in, out, err;
  if ((options.stdin_data && !in.make()) || !out.make() || !err.make()) {
    result.err = "cannot execute " + argv[0] + ": " + reason(errno);
    return result;
  }
  const Spawned s = spawn(exe, argv, env, options, options.stdin_data ? in.read.get() : -1, out.write.get(),
                          err.write.get());
  start_notice.give();
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (s.error != 0) {
    result.err = "cannot execute " + argv[0] + ": " + reason(s.error);
    return result;
  }
  result.started = true;
  Child child(s.pid);

  std::string_view pending;
  if (options.stdin_data) {
    pending = *options.stdin_data;
    if (pending.empty()) in.write.reset();
  }
  for (Fd* fd : {&in.write, &out.read, &err.read}) {
    if (fd->open()) set_nonblocking(fd->get());
  }
  const double deadline =
      options.timeout > 0 ? time::monotonic() + options.timeout : std::numeric_limits<double>::infinity();

  auto give_up_on_interrupt = [&] {
    if (errors::interrupt_requested()) {
      child.kill_group();
      child.wait_blocking();
      throw Interrupted{};
    }
  };
  auto timed_out = [&] {
    if (time::monotonic() < deadline) return false;
    child.kill_group();
    child.wait_blocking();
    result.timed_out = true;
    return true;
  };

  // Phase one: feed stdin and read both streams until they end.
  bool stop = false;
  while (in.write.open() || out.read.open() || err.read.open()) {
    pollfd fds[3];
    nfds_t n = 0;
    Fd* owners[3];
    if (in.write.open()) fds[n] = {in.write.get(), POLLOUT, 0}, owners[n++] = &in.write;
    if (out.read.open()) fds[n] = {out.read.get(), POLLIN, 0}, owners[n++] = &out.read;
    if (err.read.open()) fds[n] = {err.read.get(), POLLIN, 0}, owners[n++] = &err.read;
    const int ready = ::poll(fds, n, poll_ms(deadline));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (!fds[i].revents) continue;
      Fd* fd = owners[i];
      if (fd == &in.write) {
        const ssize_t w = write_no_sigpipe(fd->get(), pending.data(), std::min(pending.size(), kChunk));
        if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
        if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) fd->reset();
      } else if (fd == &out.read) {
        drain(*fd, &result.out, options.max_output, on_chunk, stop);
      } else {
        drain(*fd, &result.err, options.max_output, nullptr, stop);
      }
    }
    if (stop) {
      child.kill_group();
      child.wait_blocking();
      return result;
    }
    give_up_on_interrupt();
    if (timed_out()) return result;
  }

  // Phase two: the streams are closed; wait for the exit itself.
  while (!child.try_reap()) {
    give_up_on_interrupt();
    if (timed_out()) return result;
    const int pidfd = child.pidfd();
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, poll_ms(deadline));
    } else {
      ::poll(nullptr, 0, std::min(poll_ms(deadline), 5));
    }
  }
  result.exit_code = child.exit_code();
  return result;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  return run_impl(argv, options, nullptr);
}

RunResult run_streaming(const std::vector<std::string>& argv, const RunOptions& options,
                        const std::function<bool(std::string_view)>& on_chunk) {
  return run_impl(argv, options, &on_chunk);
}

bool spawn_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                    const std::map<std::string, std::string>& env_set, int inherit_fd) {
  if (argv.empty()) return false;
  // Everything the children need is prepared here: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<std::string> env = child_environment(env_set, {});
  std::filesystem::path exe = argv[0];
  if (argv[0].find('/') == std::string::npos) {
    auto found = search(argv[0], path_value_of(env));
    if (!found) return false;
    exe = *found;
  }
  std::vector<std::string> args(argv);
  auto argp = pointers(args);
  auto envp = pointers(env);
  const char* exe_c = exe.c_str();
  const char* cwd_c = cwd.empty() ? nullptr : cwd.c_str();

  Pipe report;  // the grandchild writes its errno here when exec fails
  if (!report.make()) return false;
  const pid_t middle = ::fork();
  if (middle < 0) return false;
  if (middle == 0) {
    // The middle child starts the real one in a new session and exits at
    // once, so the real child is re-parented and never becomes our zombie.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
    int e = 0;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) e = errno;
    for (int target = 0; !e && target < 3; ++target) {
      if (::dup2(null_fd, target) < 0) e = errno;
    }
    if (!e && cwd_c && ::chdir(cwd_c) != 0) e = errno;
    // dup2 onto 3 clears close-on-exec; a descriptor already there keeps it.
    if (!e && inherit_fd >= 0 && inherit_fd != 3 && ::dup2(inherit_fd, 3) < 0) e = errno;
    if (!e && inherit_fd == 3 && ::fcntl(3, F_SETFD, 0) != 0) e = errno;
    if (!e) {
      sigset_t empty;
      sigemptyset(&empty);
      ::sigprocmask(SIG_SETMASK, &empty, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::syscall(SYS_close_range, inherit_fd >= 0 ? 4 : 3, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */);
      ::execve(exe_c, argp.data(), envp.data());
      e = errno;
    }
    const ssize_t ignored = ::write(report.write.get(), &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  report.write.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report.read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  return n == 0;
}

std::optional<std::filesystem::path> which(const std::string& program) {
  const char* path = std::getenv("PATH");
  return search(program, path ? path : kDefaultPath);
}

std::filesystem::path self_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::optional<ProcessStat> process_stat(long long pid) noexcept {
  try {
    if (pid <= 0) return std::nullopt;
    // One read: the line (52 numbers and a name of at most 64 bytes) fits
    // the buffer, and a stream costs more to set up than the read itself.
    const std::string file = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[4096];
    ssize_t got = 0;
    do {
      got = ::read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    std::string line(buffer, static_cast<std::size_t>(got));
    line = line.substr(0, line.find('\n'));
    // "<pid> (<name>) <state> <ppid> ..."; the name may hold blanks and
    // parentheses, so the fields are read after its last ")".
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    const std::vector<std::string> fields = text::split_whitespace(std::string_view(line).substr(close + 1));
    // state, ppid, ..., starttime (the stat file's 22nd field)
    if (fields.size() < 20) return std::nullopt;
    return ProcessStat{std::stoll(fields[1]), std::stoull(fields[19]), line.substr(open + 1, close - open - 1)};
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<ProcessLine> process_line(int pid) noexcept {
  try {
    if (pid <= 0) return std::nullopt;
    const std::optional<ProcessStat> stat = process_stat(pid);
    if (!stat) return std::nullopt;
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "rb");
    if (f == nullptr) return std::nullopt;
    std::string cmdline;
    char buffer[4096];
    std::size_t n;
    while (cmdline.size() < (1u << 20) && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) cmdline.append(buffer, n);
    std::fclose(f);
    if (cmdline.empty()) return std::nullopt;
    ProcessLine line;
    line.parent = static_cast<int>(stat->parent);
    std::size_t at = 0;
    while (at < cmdline.size()) {
      const std::size_t end = cmdline.find('\0', at);
      line.argv.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return line;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace vorbix::platform::process
