// Reading the JSON payload that an agent's hook writes to standard input.
#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/hook_payload.hpp"

namespace vorbix::shared_services::shared {

namespace {

// A hook runner writes its payload and closes the pipe at once; these bounds
// only keep a runner that leaves the pipe open from hanging the hook, and a
// huge tool result from stalling the agent: the read stops at the limit.
constexpr double kPayloadDeadlineSeconds = 5.0;
constexpr std::size_t kPayloadMaxBytes = 8u << 20;
// Deeper nesting than this in a cut payload is not mended.
constexpr std::size_t kMaxMendDepth = 256;

struct Payload {
  std::string data;
  bool cut = false;  // the limit was reached before the end of input
};

Payload read_stdin_bounded() {
  Payload payload;
  std::string& data = payload.data;
  const double deadline = platform::time::monotonic() + kPayloadDeadlineSeconds;
  char buf[65536];
  while (data.size() < kPayloadMaxBytes) {
    const double left = deadline - platform::time::monotonic();
    if (left <= 0) break;
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const std::size_t room = std::min(sizeof buf, kPayloadMaxBytes - data.size());
    const ssize_t n = ::read(STDIN_FILENO, buf, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  payload.cut = data.size() >= kPayloadMaxBytes;
  return payload;
}

// The end of the last whole UTF-8 character at or before `end`.
std::size_t whole_utf8(const std::string& text, std::size_t begin, std::size_t end) {
  std::size_t lead = end;
  while (lead > begin && end - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == begin) return end;
  const auto c = static_cast<unsigned char>(text[lead - 1]);
  const std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return lead - 1 + length > end ? lead - 1 : end;
}

}  // namespace

namespace detail {

// A JSON text cut at a byte limit made whole again: every value complete
// before the cut is kept, a string value running into the cut is closed
// where it stops (the cut tool result), an unfinished member or item is
// dropped, and the open containers are closed. Nullopt when nothing
// parseable remains.
std::optional<std::string> mend_cut_json(const std::string& text) {
  std::string open;  // the closers of the containers open at `safe`
  std::size_t safe = std::string::npos;
  std::size_t i = 0;
  bool expect_key = false;  // inside an object, before a member's name
  const auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  // Scans the string opening at i; false when it runs into the cut, with
  // `whole` the end of its last complete character or escape.
  std::size_t whole = 0;
  const auto scan_string = [&] {
    ++i;
    whole = i;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '"') {
        ++i;
        return true;
      }
      if (c == '\\') {
        const std::size_t length = i + 1 < text.size() && text[i + 1] == 'u' ? 6 : 2;
        if (i + length > text.size()) return false;
        // A high surrogate is whole only with the low one after it.
        const bool high = length == 6 && (text[i + 2] == 'd' || text[i + 2] == 'D') &&
                          std::string_view("89abAB").find(text[i + 3]) != std::string_view::npos;
        if (high && i + 12 > text.size()) return false;
        const bool pair = high && text[i + 6] == '\\' && text[i + 7] == 'u';
        i += pair ? 12 : length;
      } else {
        ++i;
      }
      whole = i;
    }
    return false;
  };
  while (true) {
    skip_space();
    if (i >= text.size()) break;
    const char c = text[i];
    if (!open.empty() && (c == '}' || c == ']')) {
      open.pop_back();
      ++i;
      safe = i;
      expect_key = false;
      continue;
    }
    if (c == ',') {
      ++i;
      expect_key = !open.empty() && open.back() == '}';
      continue;
    }
    if (expect_key) {
      if (c != '"' || !scan_string()) break;
      skip_space();
      if (i >= text.size() || text[i] != ':') break;
      ++i;
      expect_key = false;
      continue;
    }
    if (c == '{' || c == '[') {
      if (open.size() >= kMaxMendDepth) return std::nullopt;
      open.push_back(c == '{' ? '}' : ']');
      ++i;
      safe = i;
      expect_key = c == '{';
      continue;
    }
    if (c == '"') {
      const std::size_t start = i;
      if (scan_string()) {
        safe = i;
        continue;
      }
      if (open.empty()) return std::nullopt;
      std::string mended = text.substr(0, whole_utf8(text, start + 1, whole)) + '"';
      return mended + std::string(open.rbegin(), open.rend());
    }
    // A number or a literal: whole only when something follows it.
    while (i < text.size() && std::string_view(",}] \t\r\n").find(text[i]) == std::string_view::npos) ++i;
    if (i >= text.size()) break;
    safe = i;
  }
  if (safe == std::string::npos) return std::nullopt;
  return text.substr(0, safe) + std::string(open.rbegin(), open.rend());
}

}  // namespace detail

Json read_hook_payload() {
  try {
    if (::isatty(STDIN_FILENO)) return nullptr;
    Payload payload = read_stdin_bounded();
    if (platform::text::strip(payload.data).empty()) return nullptr;
    if (payload.cut) {
      const std::optional<std::string> mended = detail::mend_cut_json(payload.data);
      payload.data.clear();
      payload.data.shrink_to_fit();
      if (!mended) return nullptr;
      payload.data = *mended;
    }
    auto value = platform::json::try_loads(payload.data);
    return value ? std::move(*value) : Json(nullptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace vorbix::shared_services::shared
