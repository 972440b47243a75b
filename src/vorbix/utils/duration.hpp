#pragma once
// Compact duration strings of time-window options ("7d", "24h", "2w",
// "30m", "60s") parsed into whole-second spans.
#include <chrono>
#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::utils::duration {

// A bad option value: the command-line layer reports it as a usage error
// (exit status 2) with the message as the whole text.
class BadParameter : public ValueError {
 public:
  explicit BadParameter(const std::string& message) : ValueError(message, "BadParameter") {}
};

// Seconds per unit letter, in the order s, m, h, d, w.
inline constexpr std::pair<char, long long> _UNITS_SECONDS[] = {
    {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800},
};

// The span of "<digits><unit>" (the whole text, ASCII digits, unit one of
// s m h d w). Throws BadParameter for any other text, and for a span so long
// that a time point that far back from now cannot be represented.
std::chrono::seconds parse_duration(std::string_view s);

// True exactly when `s` is a text of the form parse_duration reads (whatever
// its size). Never throws.
bool is_duration_string(std::string_view s) noexcept;

namespace detail {
std::chrono::seconds parse_duration_value(const Json& s);
bool is_duration_value(const Json& s) noexcept;
}  // namespace detail

// Any value: a value that is not a string throws BadParameter "Invalid
// duration: expected string, got <type>." (Python's type name).
template <std::same_as<Json> J>
std::chrono::seconds parse_duration(const J& s) {
  return detail::parse_duration_value(s);
}
template <std::same_as<Json> J>
bool is_duration_string(const J& s) noexcept {
  return detail::is_duration_value(s);
}

}  // namespace vorbix::utils::duration
