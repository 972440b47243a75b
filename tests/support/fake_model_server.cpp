/*
 * Serves the model fakes from a background thread, hands out their scripted turns under a lock,
 * and can cut the process off from outside networks. enter_loopback_only_network has to run before
 * any Server exists, because it refuses once there is a second thread.
 */
#include "support/fake_model_server.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "vorbix/platform/process.hpp"

namespace vorbix::testing {

namespace model_fake {

Server::Server(Handler post) {
  server_.Post(".*", std::move(post));
  server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":{"type":"not_found_error","message":"not found"}})", "application/json");
  });
  // The system picks a free port, bound before the thread starts, so port() is valid once the
  // constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("model fake: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // Waits at most about two seconds for the server to run, then returns either way.
  for (int i = 0; i < 2000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Server::~Server() {
  server_.stop();
  // Destroying a thread that is still joinable would end the program.
  if (thread_.joinable()) thread_.join();
}

ScriptedTurn Script::next() {
  std::lock_guard lock(mutex_);
  // The count goes on past the end: with two turns, the third call gets the closing text and
  // played() gives 3.
  const std::size_t at = static_cast<std::size_t>(played_++);
  if (at < turns_.size()) return turns_[at];
  return ScriptedTurn{.text = "Nothing more to do.", .usage = {.input = 1, .output = 1}};
}

int Script::played() const {
  std::lock_guard lock(mutex_);
  return played_;
}

}  // namespace model_fake

namespace {

bool single_threaded() {
  std::error_code ec;
  int tasks = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    (void)entry;
    ++tasks;
  }
  return !ec && tasks == 1;
}

bool write_file(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

}  // namespace

bool enter_loopback_only_network() {
  if (!single_threaded()) return false;
  // Both ids are read before unshare, as an unmapped user namespace no longer shows them.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) return false;
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    // Without this the kernel refuses an unprivileged gid_map write, and the function returns
    // false.
    write_file("/proc/self/setgroups", "deny");
    // Mapped to root, as `unshare -r` does, so that `ip` keeps the namespace's
    // capabilities across exec.
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      return false;
    }
  }
  platform::process::RunOptions options;
  options.timeout = 10;
  for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    // The first executable found decides the result; later paths are not tried.
    if (::access(ip, X_OK) == 0) return platform::process::run({ip, "link", "set", "lo", "up"}, options).exit_code == 0;
  }
  return false;
}

}  // namespace vorbix::testing
