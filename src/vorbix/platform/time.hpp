#pragma once
// UTC timestamps in the product's text form, ISO-8601 parsing, the monotonic
// clock and an injectable "now" for tests.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorbix {
using Json = nlohmann::ordered_json;
}

namespace vorbix::platform::time {

using SysClock = std::chrono::system_clock;
using TimePoint = SysClock::time_point;

// Current wall time; tests may replace it.
TimePoint now();
void set_now_for_tests(std::optional<TimePoint> fixed);
double now_seconds();  // epoch seconds, fractional

// "%Y-%m-%dT%H:%M:%SZ" in UTC.
std::string utc_text(TimePoint t);
std::string utc_now_text();
// Arbitrary strftime pattern in UTC.
std::string format_utc(TimePoint t, const char* pattern);

// ISO 8601: "2024-01-02T03:04:05Z", "...+02:00", "...+0200", fractional
// seconds, a space in place of T, date only (midnight UTC). A text without
// an offset is taken as UTC. nullopt when unparseable.
std::optional<TimePoint> parse_iso(std::string_view text);
// parse_iso as epoch seconds; none for anything else, also for a value that
// is no string. Never throws.
std::optional<double> parse_iso_time(std::string_view text) noexcept;
std::optional<double> parse_iso_time(const Json& value) noexcept;

// Monotonic seconds for deadlines.
double monotonic();

}  // namespace vorbix::platform::time
