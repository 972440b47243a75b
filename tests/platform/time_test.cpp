/*
 * Checks conversion between ISO text, clock time points and epoch seconds, including rejection of
 * malformed or unrepresentable dates. Expected times are written as epoch seconds in a double and
 * turned into time points by a small helper. One test replaces the clock behind the now functions
 * and has to put it back, since that setting outlives the call that makes it.
 */
#include "vorbix/platform/time.hpp"

#include <gtest/gtest.h>

#include "vorbix/platform/json.hpp"

namespace vt = vorbix::platform::time;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {
// The cast truncates to clock ticks. Doubles near 1.7e9 are about 2.4e-7 apart, so fractions are
// approximate and whole seconds exact.
vt::TimePoint at(double epoch_seconds) {
  return vt::TimePoint(std::chrono::duration_cast<vt::SysClock::duration>(std::chrono::duration<double>(epoch_seconds)));
}
}  // namespace

TEST(Time, ParsesIsoForms) {
  const double base = 1704164645.0;  // 2024-01-02T03:04:05Z
  // Text without an offset is read as UTC, and a given offset is subtracted: 05:04:05+02:00 is
  // 03:04:05Z. Missing seconds or a missing time count as zero.
  const std::pair<const char*, double> cases[] = {
      {"2024-01-02T03:04:05Z", base},
      {"2024-01-02t03:04:05z", base},
      {"2024-01-02T03:04:05", base},
      {"2024-01-02 03:04:05", base},
      {"2024-01-02T05:04:05+02:00", base},
      {"2024-01-02T05:04:05+0200", base},
      {"2024-01-02T01:04:05-02", base},
      {"2024-01-02T08:34:05+05:30", base},
      {"2024-01-02T03:04:05+00:00", base},
      {"2024-01-02T03:04:05.5Z", base + 0.5},
      {"2024-01-02T03:04:05,25Z", base + 0.25},
      {"2024-01-02T03:04:05.123456789123+00:00", base + 0.123456789},
      {"2024-01-02T03:04Z", base - 5},
      {"2024-01-02", base - 3 * 3600 - 4 * 60 - 5},
      {"2024-02-29T00:00:00Z", 1709164800.0},
      {"1969-12-31T23:59:59Z", -1.0},
  };
  for (const auto& [text, expected] : cases) {
    const auto t = vt::parse_iso(text);
    // ASSERT rather than EXPECT, because the next line dereferences t.
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_NEAR(std::chrono::duration<double>(t->time_since_epoch()).count(), expected, 1e-6) << text;
  }
}

TEST(Time, RejectsMalformedIso) {
  // A signed 64-bit count of nanoseconds from 1970 runs out on 2262-04-11, so 2262-04-12 is the
  // first whole day past it.
  for (const char* text : {"", "junk", "2024-1-02", "2024-13-01", "2023-02-29", "2024-01-02T", "2024-01-02T25:00:00",
                           "2024-01-02T03:60:00", "2024-01-02T03:04:61", "2024-01-02T03:04:05+2",
                           "2024-01-02T03:04:05+02:0", "2024-01-02T03:04:05Zjunk", "2024-01-02T03:04:05.Z",
                           "2024-01-02T03:04:05 ", " 2024-01-02", "2024-01-02X03:04:05",
                           // Beyond what the clock holds (a fuzzed rollout's timestamp).
                           "9387-09-18T10:00:02.000Z", "2262-04-12", "0001-01-01T00:00:00Z"}) {
    EXPECT_FALSE(vt::parse_iso(text).has_value()) << text;
  }
}

TEST(Time, UtcTextTruncatesAndRoundTrips) {
  EXPECT_EQ(vt::utc_text(at(1704164645.999)), "2024-01-02T03:04:05Z");
  // Half a second before the epoch goes down to 23:59:59; cutting toward zero would give
  // 1970-01-01T00:00:00Z.
  EXPECT_EQ(vt::utc_text(at(-0.5)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(vt::format_utc(at(1704164645.0), "%Y/%m/%d %H"), "2024/01/02 03");
  EXPECT_EQ(vt::format_utc(at(0), ""), "");
  const auto t = at(1704164645.0);
  EXPECT_EQ(vt::parse_iso(vt::utc_text(t)), t);
}

TEST(Time, NowCanBeFixedForTests) {
  const auto fixed = at(1704164645.0);
  // The fixed time stays in force until nullopt is passed. The checks between are EXPECTs, so a
  // failure still reaches the reset.
  vt::set_now_for_tests(fixed);
  EXPECT_EQ(vt::now(), fixed);
  EXPECT_EQ(vt::utc_now_text(), "2024-01-02T03:04:05Z");
  EXPECT_DOUBLE_EQ(vt::now_seconds(), 1704164645.0);
  vt::set_now_for_tests(std::nullopt);
  EXPECT_GT(vt::now_seconds(), 1704164645.0);
}

TEST(Time, ParseIsoTimeGivesEpochSecondsOrNone) {
  using vorbix::Json;
  EXPECT_DOUBLE_EQ(*vt::parse_iso_time(Json("1970-01-01T00:01:00Z")), 60.0);
  // Midnight UTC yields a real 0.0, so callers must test for presence, not for a non-zero value.
  EXPECT_DOUBLE_EQ(*vt::parse_iso_time(Json("1970-01-01T01:00:00+01:00")), 0.0);
  EXPECT_NEAR(*vt::parse_iso_time(Json("1970-01-01T00:00:01.5Z")), 1.5, 1e-6);
  EXPECT_DOUBLE_EQ(*vt::parse_iso_time(std::string_view("1970-01-01T00:00:02Z")), 2.0);
  EXPECT_FALSE(vt::parse_iso_time(Json("yesterday")));
  EXPECT_FALSE(vt::parse_iso_time(std::string_view("9387-09-18T10:00:02.000Z")));
  // JSON that is not a string gives no value, even a number that could pass for epoch seconds.
  EXPECT_FALSE(vt::parse_iso_time(Json(12)));
  EXPECT_FALSE(vt::parse_iso_time(Json(nullptr)));
}
