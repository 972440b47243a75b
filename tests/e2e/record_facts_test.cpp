// What a commit's record states as fact comes from its source: the
// developer from git's author of the commit, the session and its cost from
// the agent's own store. An attestation file that claims them is heard out
// once, in a warning, and never recorded or uploaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/durable_road.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kClaims =
    "developer:\n  name: The Boss\n  email: boss@example.com\n"
    "agent_session_id: someone-elses-session\n"
    "telemetry:\n  input_tokens: 1\n  output_tokens: 1\n  tool_calls:\n    Bash: 999\n";

int lines_holding(const std::string& text, const std::string& needle) {
  int n = 0;
  for (const std::string& line : platform::text::splitlines(text)) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

TEST(RecordFacts, AHandWrittenAttestationNamesNeitherTheDeveloperNorTheSessionNorTheCost) {
  DurableRoad road;
  road.stage("one.txt");
  road.attest(kClaims);
  // git's author is someone else than the file says.
  const Outcome commit = road.sh("git -c user.name=Dev -c user.email=dev@example.com commit -q -m one");
  ASSERT_EQ(commit.status, 0) << commit.all();
  const std::string sha = road.head();

  const Json record = road.record(sha);
  EXPECT_EQ(record["developer"], (Json{{"name", "Dev"}, {"email", "dev@example.com"}})) << record.dump(2);
  EXPECT_FALSE(record.contains("agent_session_id")) << record.dump(2);
  EXPECT_FALSE(record.contains("telemetry")) << record.dump(2);
  ASSERT_EQ(road.uploads_of(sha), 1);
  const std::string line = platform::json::dumps(road.log_lines().back());
  for (const std::string& shown : {road.record_text(sha), line, road.delivered(sha).front().dump()}) {
    for (const char* claim : {"The Boss", "boss@example.com", "someone-elses-session", "999"})
      EXPECT_THAT(shown, Not(HasSubstr(claim))) << shown;
  }
  EXPECT_EQ(lines_holding(commit.all(), "developer, agent_session_id and telemetry are not recorded"), 1)
      << commit.all();
}

}  // namespace
}  // namespace vorbix::testing
