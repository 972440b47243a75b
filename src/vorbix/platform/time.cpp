/*
 * Supplies wall-clock time that can be frozen, and converts between time points and ISO 8601 text
 * in UTC. Reading the frozen time goes through two shared atomics; formatting and parsing keep no
 * changing state. Parsing moves a Cursor strictly left to right, and a mismatch gives nullopt
 * instead of a partial result.
 */
#include "vorbix/platform/time.hpp"

#include <atomic>
#include <ctime>

#include "vorbix/platform/json.hpp"

namespace vorbix::platform::time {

namespace {

// While this is false the ticks below are ignored and may be stale.
std::atomic<bool> g_fixed{false};
std::atomic<SysClock::rep> g_fixed_ticks{0};

bool to_tm(TimePoint t, std::tm& out) {
  // floor, not truncation, keeps times before 1970 in the right second: -0.5 s belongs to 23:59:59
  // of the day before.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const std::time_t tt = static_cast<std::time_t>(secs);
  return gmtime_r(&tt, &out) != nullptr;
}

// A small cursor over the text being parsed.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i >= s.size(); }
  // The end reads as '\0', so eat fails there for the characters the parser asks for.
  char peek() const { return done() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  // Exactly `n` ASCII digits.
  bool digits(int n, int& value) {
    // On failure the position stays put, but value may already hold some of the digits.
    if (s.size() - i < static_cast<std::size_t>(n)) return false;
    value = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    i += n;
    return true;
  }
};

// "+hh:mm", "+hhmm", "+hh", optionally with seconds; sets the offset east
// of UTC in seconds.
bool parse_offset(Cursor& c, long& offset) {
  if (c.eat('Z') || c.eat('z')) {
    offset = 0;
    return true;
  }
  const char sign = c.peek();
  if (sign != '+' && sign != '-') return false;
  ++c.i;
  int hh = 0, mm = 0, ss = 0;
  if (!c.digits(2, hh) || hh > 23) return false;
  if (!c.done()) {
    const bool colon = c.eat(':');
    if (!c.digits(2, mm) || mm > 59) return false;
    if (!c.done()) {
      // The separators must agree: "+05:30:15" and "+053015" pass, "+05:3015" does not.
      if (colon && !c.eat(':')) return false;
      if (!c.digits(2, ss) || ss > 59) return false;
    }
  }
  // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
  offset = (hh * 3600L + mm * 60L + ss) * (sign == '-' ? -1 : 1);
  return true;
}

}  // namespace

TimePoint now() {
  if (g_fixed.load()) return TimePoint(SysClock::duration(g_fixed_ticks.load()));
  return SysClock::now();
}

void set_now_for_tests(std::optional<TimePoint> fixed) {
  // The ticks are stored before the flag, so a thread that sees the flag set also finds the new
  // time.
  if (fixed) g_fixed_ticks.store(fixed->time_since_epoch().count());
  g_fixed.store(fixed.has_value());
}

double now_seconds() { return std::chrono::duration<double>(now().time_since_epoch()).count(); }

std::string format_utc(TimePoint t, const char* pattern) {
  std::tm tm{};
  if (!to_tm(t, tm)) return {};
  std::string out(64, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::size_t n = std::strftime(out.data(), out.size(), pattern, &tm);
    // strftime answers 0 both for "too small" and for an empty result.
    if (n > 0 || out.size() > 4096) {
      out.resize(n);
      return out;
    }
    out.resize(out.size() * 4);
  }
  return {};
}

std::string utc_text(TimePoint t) { return format_utc(t, "%Y-%m-%dT%H:%M:%SZ"); }

std::string utc_now_text() { return utc_text(now()); }

// A bare date means midnight UTC, and a time without an offset is taken as UTC. Seconds are
// optional.
std::optional<TimePoint> parse_iso(std::string_view text) {
  using namespace std::chrono;
  Cursor c{text};
  int y = 0, mo = 0, d = 0;
  if (!c.digits(4, y) || !c.eat('-') || !c.digits(2, mo) || !c.eat('-') || !c.digits(2, d)) return std::nullopt;
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!date.ok()) return std::nullopt;
  // A date the clock cannot hold (outside about 1677 to 2262, with a day's
  // room for the time and the offset) is no time: the cast would overflow.
  static const auto max_days = duration_cast<days>(SysClock::duration::max()).count() - 2;
  const auto day_count = sys_days(date).time_since_epoch().count();
  if (day_count > max_days || day_count < -max_days) return std::nullopt;
  TimePoint t = time_point_cast<SysClock::duration>(sys_days(date));
  if (c.done()) return t;

  const char sep = c.peek();
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  ++c.i;
  int hh = 0, mm = 0, ss = 0;
  if (!c.digits(2, hh) || hh > 23 || !c.eat(':') || !c.digits(2, mm) || mm > 59) return std::nullopt;
  if (c.eat(':')) {
    if (!c.digits(2, ss) || ss > 59) return std::nullopt;
    if (c.peek() == '.' || c.peek() == ',') {
      ++c.i;
      long long nanos = 0;
      int count = 0;
      while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
        // Digits past the ninth are consumed but dropped.
        if (count < 9) nanos = nanos * 10 + (c.peek() - '0');
        ++count;
        ++c.i;
      }
      if (count == 0) return std::nullopt;
      // Scales to nanoseconds: ".5" is read as 5 and becomes 500000000.
      for (int k = count; k < 9; ++k) nanos *= 10;
      t += duration_cast<SysClock::duration>(nanoseconds(nanos));
    }
  }
  t += hours(hh) + minutes(mm) + seconds(ss);
  if (c.done()) return t;
  long offset = 0;
  if (!parse_offset(c, offset) || !c.done()) return std::nullopt;
  // The offset is east of UTC, so it is subtracted: 01:00+01:00 is midnight UTC.
  return t - seconds(offset);
}

std::optional<double> parse_iso_time(std::string_view text) noexcept {
  try {
    auto t = parse_iso(text);
    if (!t) return std::nullopt;
    return std::chrono::duration<double>(t->time_since_epoch()).count();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> parse_iso_time(const Json& value) noexcept {
  // Must come before get_ref, since a throw out of this noexcept function would end the program.
  if (!value.is_string()) return std::nullopt;
  return parse_iso_time(std::string_view(value.get_ref<const std::string&>()));
}

// Unaffected by the frozen time; its epoch is unspecified, so only differences mean something.
double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace vorbix::platform::time
