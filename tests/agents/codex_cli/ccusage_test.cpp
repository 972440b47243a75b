// The token totals of a Codex session against ccusage's reading of the same
// rollout (build/peers, from scripts/install-peers.sh), offline.
#include <gtest/gtest.h>

#include "support/codex_store.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"

namespace vorbix::agents::codex_cli {
namespace {

namespace stdfs = std::filesystem;
namespace store = testing::codex_store;
using store::Usage;

// An empty string stands for a missing binary, and the test turns that into a skip, so a machine
// without the peer tool does not fail.
std::string ccusage() {
  const stdfs::path bin = testing::source_dir() / "build" / "peers" / "node_modules" / ".bin" / "ccusage";
  return stdfs::exists(bin) ? bin.string() : std::string();
}

TEST(CodexCcusage, TokenTotalsAgreeWithCcusage) {
  const std::string tool = ccusage();
  if (tool.empty()) GTEST_SKIP() << "ccusage is not installed (run scripts/install-peers.sh)";
  testing::TempHome home;
  testing::TempDir work;
  // The adapter matches the recorded cwd exactly, so the rollout and the query must share this one
  // resolved path.
  const stdfs::path repo = platform::fs::resolve(work.path());
  store::Rollout r("0199a3b2-0000-7000-8000-00000000c0de", repo.string());
  // The first Usage is the running total and the second is the step since the last one: 3000 -
  // 1000 = 2000, then 7500 - 3000 = 4500. The repeat moves no total, so adding up the steps
  // blindly would give 9500 instead of 7500.
  r.meta()
      .turn_context("gpt-5-codex")
      .token_count(Usage{1000, 200, 50, 10}, Usage{1000, 200, 50, 10})
      .exec_command("c1", "git status")
      .token_count(Usage{3000, 1500, 120, 40}, Usage{2000, 1300, 70, 30})
      .token_count(Usage{3000, 1500, 120, 40}, Usage{2000, 1300, 70, 30})  // a repeat
      .token_count(Usage{7500, 5000, 400, 90}, Usage{4500, 3500, 280, 50});
  store::write_rollout(home.path() / ".codex", r);

  const auto telemetry = CodexCliAdapter().get_telemetry_for_session(repo);
  ASSERT_TRUE(telemetry && telemetry->tokens);
  const Json& tokens = *telemetry->tokens;

  platform::process::RunOptions options;
  options.timeout = 120;
  options.cwd = work.path();
  // Both variables point the child at the temporary store, so its report covers just the rollout
  // written above.
  options.env_set = {{"CODEX_HOME", (home.path() / ".codex").string()}, {"HOME", home.path().string()}};
  const auto run = platform::process::run({tool, "codex", "session", "--json", "--offline"}, options);
  // A slow tool skips the test, while a non-zero exit code fails it.
  if (run.timed_out) GTEST_SKIP() << "ccusage did not answer within 120 s";
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json report = Json::parse(run.out);
  ASSERT_EQ(report["sessions"].size(), 1u) << run.out;
  const Json& session = report["sessions"][0];
  // ccusage reports the uncached input; vorbix's input counts cached tokens too.
  EXPECT_EQ(session["inputTokens"], tokens["input_uncached"]);
  EXPECT_EQ(session["inputTokens"].get<std::int64_t>() + session["cacheReadTokens"].get<std::int64_t>(),
            tokens["input"]);
  EXPECT_EQ(session["cacheReadTokens"], tokens["cache_read"]);
  EXPECT_EQ(session["outputTokens"], tokens["output"]);
}

}  // namespace
}  // namespace vorbix::agents::codex_cli
