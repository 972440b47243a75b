#include "vorbix/utils/duration.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorbix/platform/time.hpp"

using vorbix::Json;
namespace du = vorbix::utils::duration;
using std::chrono::seconds;

namespace {

std::string bad_message(const std::string& s) {
  return "Invalid duration '" + s + "'. Use a number followed by s, m, h, d, or w. Examples: 7d, 24h, 2w, 30m, 60s.";
}

std::string thrown_message(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const du::BadParameter& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

}  // namespace

TEST(Duration, ParsesCountTimesUnit) {
  const std::vector<std::pair<std::string, long long>> cases = {
      {"7d", 7 * 86400}, {"24h", 86400}, {"2w", 14 * 86400}, {"30m", 1800}, {"60s", 60},
      {"0d", 0},         {"007d", 7 * 86400}, {"0s", 0},
  };
  for (const auto& [text, secs] : cases) {
    EXPECT_EQ(du::parse_duration(text), seconds(secs)) << text;
    EXPECT_TRUE(du::is_duration_string(text)) << text;
  }
  EXPECT_EQ(du::parse_duration(Json("2w")), seconds(14 * 86400));
}

TEST(Duration, RefusesEveryOtherText) {
  for (const std::string text : {"", "7", "d", "7 d", " 7d", "7d ", "7d\n", "7D", "+7d", "-7d", "7.5d", "1w2d",
                                 "7days", "7y", "\u0663d", "\uff17d"}) {
    EXPECT_EQ(thrown_message([&] { du::parse_duration(text); }), bad_message(text)) << text;
    EXPECT_FALSE(du::is_duration_string(text)) << text;
  }
}

TEST(Duration, ValuesThatAreNotTextNameTheirType) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(7), "int"}, {Json(7.5), "float"}, {Json(nullptr), "NoneType"}, {Json(true), "bool"},
      {Json::array(), "list"}, {Json::object(), "dict"},
  };
  for (const auto& [value, type] : cases) {
    EXPECT_EQ(thrown_message([&] { du::parse_duration(value); }),
              "Invalid duration: expected string, got " + type + ".");
    EXPECT_FALSE(du::is_duration_string(value)) << type;
  }
  EXPECT_TRUE(du::is_duration_string(Json("7d")));
}

TEST(Duration, ASpanTooLongToSubtractFromNowIsRefusedNotWrapped) {
  for (const std::string text : {"99999999999999999999999d", "9223372036854775807s", "15250w"}) {
    EXPECT_EQ(thrown_message([&] { du::parse_duration(text); }), bad_message(text)) << text;
    EXPECT_TRUE(du::is_duration_string(text)) << "the shape is still a duration string";
  }
  // A long accepted span (over a century) still gives a representable start.
  const seconds span = du::parse_duration("7000w");
  const auto start = vorbix::platform::time::now() - span;
  EXPECT_LT(start, vorbix::platform::time::now());
}
