/*
 * Runs a program on a pseudo-terminal and collects what it prints, so that tests can answer its
 * prompts and see how it ends. The constructor forks the child, and wait_for and wait_exit both
 * pull output through read_available into one growing text. Output is read only during those two
 * calls, so a child that prints a lot makes progress only while one of them runs. Once the exit
 * status is known it is kept, and later waits return it again.
 */
#include "support/pty_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/temp_dirs.hpp"

namespace vorbix::testing {

namespace {

// Steady time, so a change of the system clock cannot stretch or cut a timeout; only differences
// between two calls have a meaning.
double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

PtySession::PtySession(const std::vector<std::string>& args, const PtyOptions& options,
                       std::filesystem::path program) {
  if (program.empty()) program = vorbix_binary();
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  winsize size{};
  size.ws_row = options.rows;
  size.ws_col = options.columns;
  // The child gets the new terminal as its standard streams and as its controlling terminal, which
  // is what lets a typed Ctrl-C become a signal.
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    // Unset first, then set: a name in both lists ends up set.
    for (const auto& name : options.env_unset) ::unsetenv(name.c_str());
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtySession::~PtySession() {
  // A known status means the child is already reaped and its pid may have been reused, so it must
  // not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void PtySession::read_available(double timeout) {
  if (closed_) return;
  pollfd fd{master_, POLLIN, 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(timeout * 1000));
  if (ready <= 0) return;
  char buffer[4096];
  for (;;) {
    // The descriptor is non-blocking, so this loop empties the terminal and ends on EAGAIN, which
    // leaves closed_ false.
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i)
        if (buffer[i] != '\r') seen_ += buffer[i];
      continue;
    }
    // EIO: every copy of the terminal's other side is closed.
    if (n == 0 || (n < 0 && errno == EIO)) closed_ = true;
    return;
  }
}

// Searches everything shown since the start, not just new output: waiting for a prompt that has
// already appeared once returns at once.
bool PtySession::wait_for(const std::string& text, double timeout) {
  const double deadline = now() + timeout;
  while (seen_.find(text) == std::string::npos) {
    const double left = deadline - now();
    if (left <= 0 || closed_) return seen_.find(text) != std::string::npos;
    read_available(std::min(left, 0.1));
  }
  return true;
}

void PtySession::type(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, or nothing while the terminal's buffer is full; the
    // loop goes on from `done` until all is typed.
    const ssize_t n = ::write(master_, text.data() + done, text.size() - done);
    if (n > 0) done += static_cast<std::size_t>(n);
    else if (errno != EAGAIN && errno != EINTR) throw std::runtime_error("cannot type on the terminal");
  }
}

void PtySession::interrupt() { type("\x03"); }

std::optional<int> PtySession::wait_exit(double timeout) {
  const double deadline = now() + timeout;
  while (!status_) {
    int st = 0;
    const pid_t done = ::waitpid(pid_, &st, WNOHANG);
    if (done == pid_) {
      // Exit code 3 gives 3; death by SIGINT, signal 2, gives 130, as a shell reports it.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (now() >= deadline) return std::nullopt;
    // Reading while waiting matters: a child blocked on a full terminal buffer would never exit.
    read_available(0.05);
  }
  // Collects what was still buffered at the exit. It also stops after 50 ms without new text,
  // since a process the child left behind can hold the terminal open.
  while (!closed_) {
    const std::size_t before = seen_.size();
    read_available(0.05);
    if (seen_.size() == before) break;
  }
  return status_;
}

termios PtySession::attributes() const {
  termios attrs{};
  ::tcgetattr(master_, &attrs);
  return attrs;
}

std::string PtySession::output() const { return seen_; }

}  // namespace vorbix::testing
