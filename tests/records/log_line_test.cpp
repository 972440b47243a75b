// A log line in each shape reads back as the shape it was written in,
// whoever wrote it: the post-commit script through bash without the tool,
// the tool's copy of the script's line, and the tool's full line; and the
// script's "is it logged" test finds the tool's full line.
#include <gtest/gtest.h>


#include "hooks/hook_fixture.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/records.hpp"

namespace vorbix::testing {
namespace {

std::string only_line(const HookRepo& r) {
  std::string text = r.repo.read(kLog);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(LogLine, EveryWriterAndTheReaderAgreeOnEveryShape) {
  // The script's two lines, as bash writes them where the tool is missing.
  HookRepo unattested(/*configured=*/false);
  unattested.stage_change();
  ASSERT_EQ(unattested.commit(unattested.path_without_vorbix()).status, 0);
  const std::string event_line = only_line(unattested);
  HookRepo attested;
  attested.stage_change();
  attested.attest(attested.valid_attestation() + "agent: \"claude\"\n");
  ASSERT_EQ(attested.commit(attested.path_without_vorbix()).status, 0);
  const std::string attested_line = only_line(attested);

  const std::string sha = unattested.repo.head();
  const Json record = {{"timestamp", "2026-02-11T12:00:00Z"}, {"agent", "claude"}, {"summary", "s"}};
  struct Case {
    std::string name;
    std::string line;
    records::LineShape shape;
    std::optional<std::string> event;
  };
  const std::vector<Case> cases = {
      {"script, event", event_line, records::LineShape::reduced, std::string(records::EVENT_UNATTESTED)},
      {"script, attested", attested_line, records::LineShape::reduced, std::nullopt},
      {"tool, event",
       records::encode_line(records::full_line(record, sha, "main", std::string(records::EVENT_SKIPPED), std::nullopt)),
       records::LineShape::full, std::string(records::EVENT_SKIPPED)},
      {"tool, attested", records::encode_line(records::full_line(record, sha, "main", std::nullopt, std::nullopt)),
       records::LineShape::full, std::nullopt},
  };
  // Spacing is no part of a shape: the script's lines as the JSON writer
  // spaces them are still the script's.
  for (const std::string& line : {event_line, attested_line})
    EXPECT_EQ(records::shape_of(records::encode_line(platform::json::loads(line))), records::LineShape::reduced) << line;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.line);
    const std::optional<records::LogLine> decoded = records::decode_line(c.line + "\r\n");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->shape, c.shape);
    EXPECT_EQ(records::shape_of(c.line), c.shape);
    EXPECT_EQ(decoded->value.contains("event"), c.event.has_value());
    if (c.event) {
      EXPECT_EQ(decoded->value["event"], *c.event);
    }
    EXPECT_EQ(decoded->value["synced"], false);
    if (c.shape == records::LineShape::reduced) {
      // The tool's copy of the script's line is the same bytes.
      const Json& v = decoded->value;
      records::ReducedFacts facts{c.event, v["commit"], v["branch"], v["timestamp"],
                                  c.event ? std::string() : v["agent"].get<std::string>()};
      EXPECT_EQ(records::reduced_line(facts), c.line);
    } else {
      // The script's "is it logged" test sees the tool's line: run again on
      // a log that holds it, it writes nothing more.
      EXPECT_NE(c.line.find(records::logged_pattern(sha)), std::string::npos);
      unattested.repo.write(kLog, c.line + "\n");
      const auto again =
          unattested.run({"bash", std::string(scripts::kPostCommitScriptPath)}, unattested.path_without_vorbix());
      ASSERT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(unattested.repo.read(kLog), c.line + "\n");
    }
  }
}

// A line's shape is told from its members' names whatever the text around
// them: names inside values and strings, escaped names, and text that is
// no JSON object.
TEST(LogLine, TheShapeComesFromTheTopMembersAlone) {
  const auto reduced = records::LineShape::reduced;
  const auto full = records::LineShape::full;
  const std::vector<std::pair<std::string, records::LineShape>> cases = {
      {R"({"event": "commit_unattested", "commit": "c", "branch": "main", "timestamp": "t", "synced": false})", reduced},
      {R"({"ev\u0065nt": "e", "commit": "c", "synced": false})", reduced},
      {R"({"commit": "c", "branch": "a\", \"telemetry\": {", "agent": "x", "summary": "", "synced": true})", reduced},
      {R"({"commit": {"telemetry": [1, {"developer": "}"}]}, "synced": NaN})", reduced},
      {R"( {"commit" : "c" , "branch":"b"} )", reduced},
      {R"({"commit": "c", "agent": "x", "summary": "s", "synced": false})", full},
      {R"({"commit": "c", "synced": false, "telemetry": {}})", full},
      {R"({"commit": "c", "te\u006cemetry": {}})", full},
      {R"({"commit": "c", "telemetry": {})", full},
      {R"({"commit": "c"} {"event": "e"})", full},
      {R"({"commit": "c", "synced": fals})", full},
      {R"(["commit", "synced"])", full},
      {"", full},
  };
  for (const auto& [line, shape] : cases) EXPECT_EQ(records::shape_of(line), shape) << line;
}

// The log holds one form of time, UTC with "Z": git's author date, which a
// record without an attestation keeps in its author's zone, is written so
// in the line; any other text is the record's own.
TEST(LogLine, AGitAuthorDateIsLoggedInUtc) {
  for (const auto& [given, logged] : std::vector<std::pair<std::string, std::string>>{
           {"2025-01-02T03:04:05+01:00", "2025-01-02T02:04:05Z"},
           {"2025-01-02T03:04:05-05:30", "2025-01-02T08:34:05Z"},
           {"2025-01-02T03:04:05+00:00", "2025-01-02T03:04:05Z"},
           {"2026-02-11T12:00:00Z", "2026-02-11T12:00:00Z"},
           {"2025-01-02", "2025-01-02"},
           {"", ""}}) {
    const Json line = records::full_line(Json{{"timestamp", given}}, std::string(40, 'a'), "main", std::nullopt,
                                         std::nullopt);
    EXPECT_EQ(line.value("timestamp", "?"), logged) << given;
  }
}

}  // namespace
}  // namespace vorbix::testing
