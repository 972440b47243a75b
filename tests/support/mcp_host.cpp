/*
 * Runs the built binary's MCP server for a test, either line by line over two pipes or through a
 * Node script that uses the SDK. The driver forks the server in its constructor, and send and
 * read_line then exchange newline-ended messages, with bytes beyond the returned line kept for the
 * next read. close_and_wait ends the server's input and collects its exit status; whatever is
 * still running after that is killed by the destructor. The SDK route is one blocking run whose
 * standard output must parse as JSON.
 */
#include "support/mcp_host.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/process.hpp"

namespace vorbix::testing {

namespace stdfs = std::filesystem;

JsonRpcDriver::JsonRpcDriver(const stdfs::path& cwd, const std::map<std::string, std::string>& env) {
  // In each pair, index 0 is the end to read from and index 1 the end to write to.
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe failed");
  const std::string binary = vorbix_binary().string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    ::close(to_child[0]), ::close(to_child[1]), ::close(from_child[0]), ::close(from_child[1]);
    // _exit skips the exit handlers and buffered output that the fork copied from the test
    // process. Status 127 stands for a failed chdir as well as a failed exec.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    ::execl(binary.c_str(), binary.c_str(), "mcp", "serve", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The child's ends are closed here by now. Had the parent kept from_child[1], read_line would
  // never see end of file after the server ended.
  in_ = to_child[1];
  out_ = from_child[0];
  ::signal(SIGPIPE, SIG_IGN);
}

JsonRpcDriver::~JsonRpcDriver() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0) {
    int status = 0;
    // Zero means the child still runs; for one that has ended, this same call has reaped it. After
    // a successful close_and_wait, pid_ is -1 and the block is skipped.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
}

// The constructor ignores SIGPIPE for the whole test process, so writing to a server that has
// ended throws here and does not kill the tests. Not to be called after close_and_wait, which
// gives up the descriptor.
void JsonRpcDriver::send(const std::string& line) {
  const std::string data = line + "\n";
  if (::write(in_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) throw std::runtime_error("write failed");
}

std::optional<std::string> JsonRpcDriver::read_line(double timeout) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  for (;;) {
    // One read can bring several lines or a part of one. With "a\nb" pending, this returns "a" and
    // leaves "b" until its newline arrives.
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    // End of file gives none at once, without waiting out the timeout; an unfinished last line
    // stays in pending_.
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<int> JsonRpcDriver::close_and_wait(double timeout) {
  ::close(in_);
  // Keeps the destructor from closing a descriptor number that may by then belong to something
  // else.
  in_ = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped, so the destructor must neither wait for nor signal this pid. An exit
      // status is returned as it is, a death by signal as -1.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

stdfs::path mcp_sdk_dir() {
  const stdfs::path sdk = source_dir() / "build" / "peers" / "node_modules" / "@modelcontextprotocol" / "sdk";
  // Looks for a file deep in the package, so a bare or half-filled directory counts as not
  // installed.
  return stdfs::exists(sdk / "dist" / "esm" / "client" / "stdio.js") ? sdk : stdfs::path();
}

Json run_sdk_host(const stdfs::path& mcp_json, const Json& calls, const std::map<std::string, std::string>& env,
                  std::string* error) {
  platform::process::RunOptions options;
  options.timeout = 60;
  options.env_set = env;
  const auto r = platform::process::run({"node", (source_dir() / "tests" / "support" / "mcp_client.mjs").string(),
                                         mcp_sdk_dir().string(), mcp_json.string(), platform::json::dumps(calls)},
                                        options);
  auto parsed = platform::json::try_loads(r.out);
  // Both a successful run and parseable output are required. The reason holds the error output
  // first, then the standard output; on success `error` is left untouched.
  if (!r.ok() || !parsed) {
    if (error) *error = "node exited " + std::to_string(r.exit_code) + ": " + r.err + r.out;
    return Json();
  }
  return *parsed;
}

}  // namespace vorbix::testing
