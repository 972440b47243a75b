// Token totals checked against an independent reader of the same store: the
// ccusage peer (scripts/install-peers.sh), run offline on the fixture home.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/claude_code/session_fixture.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/platform/process.hpp"

namespace vorbix::agents::claude_code {
namespace {

stdfs::path ccusage() {
  const stdfs::path bin = vorbix::testing::source_dir() / "build" / "peers" / "node_modules" / ".bin" / "ccusage";
  std::error_code ec;
  return stdfs::exists(bin, ec) ? bin : stdfs::path();
}

class ClaudeCcusageTest : public ClaudeSessionTest {};

TEST_F(ClaudeCcusageTest, SessionTotalsEqualOurTokens) {
  if (platform::process::run({"node", "--version"}).exit_code != 0) GTEST_SKIP() << "node is not installed (sudo apt-get install npm, then scripts/install-peers.sh)";
  const auto bin = ccusage();
  if (bin.empty()) GTEST_SKIP() << "ccusage is not installed (run scripts/install-peers.sh)";

  const auto t = commit_session(root.string());
  write(t);
  const auto telemetry = adapter.get_telemetry_for_session(root, t.session_id());
  ASSERT_TRUE(telemetry);

  platform::process::RunOptions options;
  options.timeout = 60;
  options.env_set = {{"HOME", home.path().string()}, {"NO_COLOR", "1"}};
  const auto run = platform::process::run({bin.string(), "session", "--json", "--offline"}, options);
  if (run.exit_code != 0 && run.out.empty()) GTEST_SKIP() << "ccusage cannot run here: " << run.err;
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json report = Json::parse(run.out);
  ASSERT_TRUE(report.contains("totals")) << run.out;
  const Json& totals = report["totals"];
  const Json& tokens = *telemetry->tokens;
  EXPECT_EQ(totals["inputTokens"], tokens["input_uncached"]) << run.out;
  EXPECT_EQ(totals["outputTokens"], tokens["output"]) << run.out;
  EXPECT_EQ(totals["cacheCreationTokens"], tokens["cache_creation"]) << run.out;
  EXPECT_EQ(totals["cacheReadTokens"], tokens["cache_read"]) << run.out;
}

}  // namespace
}  // namespace vorbix::agents::claude_code
