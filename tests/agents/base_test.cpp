#include "vorbix/agents/base.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <fstream>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/json_lines.hpp"

using namespace vorbix::agents::base;
using vorbix::Json;

namespace {

const std::string kSha1 = "0123456789abcdef0123456789abcdef01234567";
const std::string kSha2 = "0123456fffffffffffffffffffffffffffffffff";  // same 7-digit prefix
const std::string kSha3 = "89abcdef89abcdef89abcdef89abcdef89abcdef";

// An adapter that overrides nothing: every default must be callable.
class BareAdapter : public AgentAdapter {
 public:
  BareAdapter() { name_ = "bare"; }
};

}  // namespace

TEST(ShaMatcher, MentionsAreWholeHexTokensThatPrefixAWantedSha) {
  ShaMatcher m({kSha1, kSha2, kSha3});
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"committed 0123456 just now", {kSha1, kSha2}},
      {"[main 01234567] msg", {kSha1}},
      {"see " + kSha3 + ".", {kSha3}},
      {"commit/0123456789abcdef", {kSha1}},
      {"012345", {}},                  // too short
      {"x0123456789", {}},             // inside a longer word
      {"0123456789_", {}},             // "_" joins the token
      {"0123456789ABCDEF", {}},        // not lowercase hex
      {"01234567890", {}},             // no wanted sha has this prefix
      {kSha1 + "0", {}},               // longer than the sha
      {"0123456-89abcdef", {kSha1, kSha2, kSha3}},
  };
  for (const auto& c : cases) EXPECT_EQ(m.found_in(c.text), c.want) << c.text;
}

// The block-wise scan finds what a token-by-token reading finds, wherever
// a block boundary falls: every offset of each case in a longer text.
TEST(ShaMatcher, MentionsAreFoundAtEveryOffsetOfALongText) {
  ShaMatcher m({kSha1, kSha2, kSha3});
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {" 0123456789 ", {kSha1}},
      {" " + kSha3 + " ", {kSha3}},
      {" abcdef012345_0123456 abcdef0-0123456 ", {kSha1, kSha2}},
      {" deadbeefdeadbeef0123456 ", {}},
      {" 012345 6789abc ", {}},
      {" 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0 ", {}},
  };
  for (const auto& [piece, want] : cases) {
    for (std::size_t offset = 0; offset < 40; ++offset) {
      const std::string text = std::string(offset, 'g') + " f00d" + piece + "cafe " + std::string(40, 'z');
      EXPECT_EQ(m.found_in(text), want) << piece << " at " << offset;
    }
  }
}

TEST(ShaMatcher, PrefixesAreStableAndTruthFollowsTheShas) {
  ShaMatcher m({kSha1, kSha2, "not-a-sha", "ABCDEF0123", kSha1});
  EXPECT_TRUE(m);
  const std::vector<std::string> want = {"0123456", "abcdef0"};
  EXPECT_EQ(m.prefixes(), want);
  EXPECT_EQ(m.prefixes(), want);
  EXPECT_EQ(m.shas().size(), 3u);  // duplicates and junk dropped, case folded
  EXPECT_FALSE(ShaMatcher({}));
  EXPECT_FALSE(ShaMatcher({"xyz", "12"}));
}

TEST(ShaMatcher, ScanFindsMentionsAndProducersInOnePass) {
  vorbix::testing::TempDir dir;
  const auto file = dir.path() / "t.jsonl";
  {
    std::ofstream out(file);
    out << R"({"t": 1000, "cmd": "git commit -m x"})" << "\n";
    out << R"({"result": "[main 0123456] x"})" << "\n";
    out << R"({"t": 5000, "cmd": "git commit -m late"})" << "\n";
  }
  ShaMatcher m({kSha1, kSha3});
  auto call_time = [](std::string_view line) -> std::optional<double> {
    auto j = Json::parse(line);
    if (j.contains("t")) return j["t"].get<double>();
    return std::nullopt;
  };
  const std::map<std::string, double> times = {
      {kSha1, 1000 + PRODUCER_WINDOW_SECONDS},  // call exactly at the window's start
      {kSha3, 5000 - 2},                        // call after the commit: not its producer
  };
  auto scan = m.scan_transcript(file, times, call_time);
  EXPECT_EQ(scan.mentioned, std::vector<std::string>{kSha1});
  EXPECT_EQ(scan.produced, std::vector<std::string>{kSha1});

  auto missing = m.scan_transcript(dir.path() / "none.jsonl", times, call_time);
  EXPECT_TRUE(missing.mentioned.empty());
  EXPECT_TRUE(missing.produced.empty());
}

// Small files are read whole and large ones stream: both see the lines a
// LineReader gives, in order, and the mentions at a file's very start and
// end, whatever the line endings.
TEST(ShaMatcher, ScanSeesTheLinesOfTheReaderInBothReadPaths) {
  vorbix::testing::TempDir dir;
  ShaMatcher m({kSha1, kSha3});
  const std::map<std::string, double> times = {{kSha1, 1.0}};
  const std::string big(5 * 1024 * 1024, 'x');  // past the size read whole
  struct Case {
    std::string text;
    std::vector<std::string> mentioned;
  } cases[] = {
      {kSha3 + " a\r\nb\rc\n\nd " + kSha1.substr(0, 9), {kSha3, kSha1}},
      {"\n\r\n" + kSha1 + "\r", {kSha1}},
      {"x\n" + kSha3 + "\n", {kSha3}},
      {"", {}},
      {"\r\r\n\n", {}},
      {kSha1 + "g\n_" + kSha3, {}},
      {big + "\n" + kSha3 + " y\r\n" + kSha1, {kSha3, kSha1}},
      {kSha1 + "\r\n" + big + "\r" + kSha3, {kSha1, kSha3}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto file = dir.path() / ("t" + std::to_string(n++) + ".jsonl");
    std::ofstream(file, std::ios::binary) << c.text;
    std::vector<std::string> want_lines;
    vorbix::platform::json_lines::LineReader reader(file);
    for (std::string_view line; reader.next(line);) want_lines.emplace_back(line);
    std::vector<std::string> lines;
    auto call_time = [&lines](std::string_view line) -> std::optional<double> {
      lines.emplace_back(line);
      return std::nullopt;
    };
    const auto scan = m.scan_transcript(file, times, call_time);
    EXPECT_EQ(scan.mentioned, c.mentioned) << n;
    EXPECT_EQ(lines, want_lines) << n;
    EXPECT_TRUE(scan.produced.empty());
  }
}

TEST(MergeScan, ProducersWinOverMentions) {
  const ShaSessions found = {{"a", {"s1", "s2"}}, {"b", {"s3"}}, {"c", {}}};
  const ShaSessions producers = {{"a", {"s2"}}, {"b", {}}, {"d", {"s4"}}};
  const ShaSessions want = {{"a", {"s2"}}, {"b", {"s3"}}, {"d", {"s4"}}};
  EXPECT_EQ(merge_scan(found, producers), want);
}

TEST(MergeScan, ASessionInTwoFilesCountsOnce) {
  const ShaSessions found = {{"a", {"s1", "s2", "s1"}}, {"b", {"s3", "s3"}}};
  const ShaSessions producers = {{"a", {"s2", "s2"}}};
  const ShaSessions want = {{"a", {"s2"}}, {"b", {"s3"}}};
  EXPECT_EQ(merge_scan(found, producers), want);
}

TEST(SafeInt, AnyValueGivesAnInteger) {
  struct Case {
    Json value;
    std::int64_t want;
  } cases[] = {
      {Json(42), 42},        {Json(-7), -7},         {Json(3.9), 3},
      {Json(-3.9), -3},      {Json(true), 1},        {Json(false), 0},
      {Json(" 12 "), 12},    {Json("+5"), 5},        {Json("-5"), -5},
      {Json("12.5"), 0},     {Json("abc"), 0},       {Json(""), 0},
      {Json(nullptr), 0},    {Json::array({1}), 0},  {Json::object(), 0},
      {Json(1e300), 0},      {Json("99999999999999999999"), 0},
      {Json(std::numeric_limits<double>::quiet_NaN()), 0},
      {Json(std::uint64_t(18446744073709551615ull)), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_int(c.value), c.want) << c.value.dump();
}

TEST(AgentTelemetry, ToDictWritesTheSetFieldsInOrder) {
  AgentTelemetry t;
  EXPECT_EQ(t.to_dict(), Json::object());
  t.model = "m1";
  t.tokens = Json{{"input", 3}};
  t.skills_used = Json(nullptr);
  t.api_call_count = 2;
  const Json d = t.to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tokens", "model", "api_call_count", "skills_used"}));
  EXPECT_EQ(d["model"], "m1");
  EXPECT_TRUE(d["skills_used"].is_null());
}

TEST(AgentAdapter, DefaultsAreSafeToCall) {
  BareAdapter a;
  const std::filesystem::path root = "/nonexistent";
  EXPECT_FALSE(a.detect());
  EXPECT_FALSE(a.get_session_id(root));
  EXPECT_FALSE(a.get_telemetry_for_session(root, "s"));
  EXPECT_TRUE(a.sessions_mentioning(root, {kSha1}).empty());
  EXPECT_TRUE(a.list_session_ids(root).empty());
  EXPECT_TRUE(a.list_sessions(root).empty());
  EXPECT_TRUE(a.get_hook_configs().empty());
  EXPECT_FALSE(a.get_session_start_config());
  EXPECT_FALSE(a.map_attention_event(Json{{"hook_event_name", "Notification"}}));
  EXPECT_FALSE(a.npx_covers_skills(root));
  a.write_skills(root, {Json::object()});
  auto r = a.get_session_facts_result(root);
  EXPECT_EQ(r.facts, nullptr);
  EXPECT_FALSE(r.reason);
  EXPECT_TRUE(a.session_id_env_vars().empty());
  EXPECT_EQ(a.session_context_capabilities().to_json(),
            Json::parse(R"({"tokens":false,"trace":false,"writes":false,"steps":false,"makeup":false})"));
}

namespace {

class ListingAdapter : public AgentAdapter {
 public:
  std::vector<std::string> list_session_ids(const Path&) const override { return {"s2", "s1"}; }
  std::optional<std::string> session_facts_failure_reason(const Path&,
                                                          const std::optional<std::string>& id) const override {
    if (id && *id == "boom") throw std::runtime_error("store gone");
    return "session-missing";
  }
};

}  // namespace

TEST(AgentAdapter, SessionsComeFromIdsAndReasonsFromTheAdapter) {
  ListingAdapter a;
  const auto sessions = a.list_sessions("/r");
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0], Json({{"id", "s2"}}));
  EXPECT_EQ(a.get_session_facts_result("/r", "x").reason, "session-missing");
  // A reason that throws leaves the result without one instead of failing.
  EXPECT_FALSE(a.get_session_facts_result("/r", "boom").reason);
}
