// Reading the JSON payload that an agent's hook writes to standard input.
#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/services/shared.hpp"

namespace vorbix::services::shared {

namespace {

// A hook runner writes its payload and closes the pipe at once; these bounds
// only keep a runner that leaves the pipe open from hanging the hook.
constexpr double kPayloadDeadlineSeconds = 5.0;
constexpr std::size_t kPayloadMaxBytes = 32u << 20;

std::string read_stdin_bounded() {
  std::string data;
  const double deadline = platform::time::monotonic() + kPayloadDeadlineSeconds;
  char buf[65536];
  while (data.size() < kPayloadMaxBytes) {
    const double left = deadline - platform::time::monotonic();
    if (left <= 0) break;
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace

Json read_hook_payload() {
  try {
    if (::isatty(STDIN_FILENO)) return nullptr;
    const std::string data = read_stdin_bounded();
    if (platform::text::strip(data).empty()) return nullptr;
    auto value = platform::json::try_loads(data);
    return value ? std::move(*value) : Json(nullptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace vorbix::services::shared
