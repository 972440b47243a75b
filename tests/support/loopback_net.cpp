// The namespaces through unshare(2), the user mapping through /proc and the
// interface flag through an ioctl, as `unshare -rn` and `ip link set lo up` do.
#include "support/loopback_net.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorbix::testing {

namespace {

// Opens without O_CREAT, so a missing file is a failure and is never created. The text goes out in
// one write because the kernel takes an id map only once and whole; a short write therefore counts
// as a failure.
bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::optional<std::string> enter_loopback_only_network() {
  // Read before unshare: inside the new user namespace, with no mapping yet, getuid and getgid
  // would give the overflow ids and not the real ones.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return failed("cannot enter a user and network namespace") +
           " (allow unprivileged user namespaces: sudo sysctl kernel.unprivileged_userns_clone=1, or run the tests "
           "as root)";
  // The order matters: an unprivileged process may write gid_map only after setgroups is denied. A
  // uid of 1000 gives "1000 1000 1", one id that is the same inside and outside.
  if (!write_file("/proc/self/setgroups", "deny") ||
      !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
      !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
    return failed("cannot map the user into the namespace");
  }
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return failed("cannot open a socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The present flags are fetched first so that setting IFF_UP keeps the others.
  bool up = ::ioctl(sock, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(sock, SIOCSIFFLAGS, &request) == 0;
  ::close(sock);
  if (!up) return failed("cannot bring the loopback up");
  return std::nullopt;
}

}  // namespace vorbix::testing
