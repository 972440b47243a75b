#include "vorbix/utils/duration.hpp"

#include <nlohmann/json.hpp>

#include <optional>

#include "vorbix/platform/time.hpp"
#include "vorbix/platform/value_text.hpp"

namespace vorbix::utils::duration {

namespace {

// The longest span accepted: half the system clock's range, so that now
// minus (or plus) the span is still a time point the clock can hold.
constexpr long long kMaxSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(platform::time::SysClock::duration::max()).count() / 2;

std::optional<long long> unit_seconds(char unit) {
  for (const auto& [letter, seconds] : _UNITS_SECONDS) {
    if (letter == unit) return seconds;
  }
  return std::nullopt;
}

// "<ASCII digits><unit letter>" as the whole text.
bool matches(std::string_view s) {
  if (s.size() < 2 || !unit_seconds(s.back())) return false;
  for (char c : s.substr(0, s.size() - 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

[[noreturn]] void refuse(std::string_view s) {
  throw BadParameter("Invalid duration '" + std::string(s) +
                     "'. Use a number followed by s, m, h, d, or w. Examples: 7d, 24h, 2w, 30m, 60s.");
}

}  // namespace

std::chrono::seconds parse_duration(std::string_view s) {
  if (!matches(s)) refuse(s);
  const long long unit = *unit_seconds(s.back());
  long long count = 0;
  for (char c : s.substr(0, s.size() - 1)) {
    const int digit = c - '0';
    if (count > (kMaxSeconds / unit - digit) / 10) refuse(s);
    count = count * 10 + digit;
  }
  return std::chrono::seconds(count * unit);
}

bool is_duration_string(std::string_view s) noexcept { return matches(s); }

namespace detail {

std::chrono::seconds parse_duration_value(const Json& s) {
  if (!s.is_string()) throw BadParameter("Invalid duration: expected string, got " + platform::value_text::python_type_name(s) + ".");
  return parse_duration(std::string_view(s.get_ref<const std::string&>()));
}

bool is_duration_value(const Json& s) noexcept {
  return s.is_string() && matches(s.get_ref<const std::string&>());
}

}  // namespace detail

}  // namespace vorbix::utils::duration
