// Which repository hook rows Codex will run: the project trusted, and each
// hook trusted with the hash Codex gave it as it stands. The hashes below
// are the ones Codex 0.169.0 lists and stores for these rows.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dirs.hpp"
#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/platform/fs.hpp"

namespace vorbix::agents::codex_cli {
namespace {

namespace stdfs = std::filesystem;

// The same command text is repeated inside the JSON the fixture writes, so a change to kSync or
// kGate has to be made there too, and its hash then no longer fits.
constexpr const char* kSync = "vorbix sync --session-start";
constexpr const char* kSyncHash = "sha256:99ff55b8c5dc9cead0502259bf6ab763e5633251a1270ddf2a95eddb7b1908f9";
constexpr const char* kGate = "vorbix rules context --event PreToolUse --agent codex-cli";
constexpr const char* kGateHash = "sha256:84652a2d95e266fae441312829bad1f14f4e6c0cf721eb153a8540f0307cedcd";

// Each test writes a hooks.json into a temporary repository and a config.toml into a temporary
// home, then asks hook_trust to compare the two. Both files can be rewritten between calls to
// trust(), which reads the state as it stands at that moment.
class CodexHookTrustTest : public ::testing::Test {
 protected:
  CodexHookTrustTest() : repo(platform::fs::resolve(work.path())) {
    stdfs::create_directories(repo / ".codex");
    hooks(R"({"hooks": {
      "SessionStart": [{"matcher": "", "hooks": [{"type": "command", "command": "vorbix sync --session-start",
                                                 "vorbixPhase": "session_sync"}]}],
      "PreToolUse": [{"matcher": "^Bash$", "hooks": [{"type": "command", "command": "other"},
                                                     {"type": "command", "command": "vorbix rules context --event PreToolUse --agent codex-cli"}]}]}})");
  }
  // Opening the stream truncates the file, so each call replaces every row; the temporary stream
  // closes at the end of the statement, before trust() reads.
  void hooks(const std::string& text) const { std::ofstream(repo / ".codex" / "hooks.json") << text; }
  // The user's config.toml as Codex writes it after its trust prompt and review.
  void config(bool project, const std::string& sync_hash, const std::string& gate_hash) const {
    stdfs::create_directories(home.path() / ".codex");
    std::ofstream out(home.path() / ".codex" / "config.toml");
    // Without the project table the row hashes below are still written, so a test can withhold
    // project trust alone.
    if (project) out << "[projects.\"" << repo.string() << "\"]\ntrust_level = \"trusted\"\n\n";
    // A key is the hooks.json path, the event in snake case, the matcher group's index and the
    // hook's index within it. The gate is 0:1 because the command "other" holds place 0 in the
    // same group.
    out << "[hooks.state.\"" << repo.string() << "/.codex/hooks.json:session_start:0:0\"]\ntrusted_hash = \""
        << sync_hash << "\"\n\n[hooks.state.\"" << repo.string() << "/.codex/hooks.json:pre_tool_use:0:1\"]\n"
        << "trusted_hash = \"" << gate_hash << "\"\n";
  }
  CodexHookTrust trust() const {
    return CodexCliAdapter::hook_trust(repo, {{"SessionStart", kSync}, {"PreToolUse", kGate}, {"PreToolUse", "absent"}});
  }

  testing::TempHome home;
  testing::TempDir work;
  // Initialized from work, so it must stay declared after it.
  stdfs::path repo;
};

TEST_F(CodexHookTrustTest, TrustedRowsAsTheyStand) {
  config(true, kSyncHash, kGateHash);
  auto t = trust();
  EXPECT_TRUE(t.project_trusted);
  EXPECT_TRUE(t.untrusted.empty()) << "a row that is not installed is not the trust's business";

  // A changed row needs trusting again.
  hooks(R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "vorbix sync --session-start"}]}],
                      "PreToolUse": [{"matcher": "^Bash$", "hooks": [{"type": "command", "command": "other"},
                        {"type": "command", "command": "vorbix rules context --event PreToolUse --agent codex-cli",
                         "timeout": 600}]}]}})");
  // config.toml still holds the old hashes here, so only the rows have changed.
  t = trust();
  EXPECT_EQ(t.untrusted, std::vector<std::string>{"SessionStart"}) << "the matcher went; the default timeout is no change";
}

TEST_F(CodexHookTrustTest, NothingRunsUntilTheProjectAndEachRowAreTrusted) {
  config(false, kSyncHash, kGateHash);
  auto t = trust();
  EXPECT_FALSE(t.project_trusted);
  // Both hashes are right, yet both rows are listed, because the project is not trusted.
  EXPECT_EQ(t.untrusted, (std::vector<std::string>{"SessionStart", "PreToolUse"}));

  config(true, kSyncHash, "sha256:0000");
  EXPECT_EQ(trust().untrusted, std::vector<std::string>{"PreToolUse"});

  // CODEX_HOME names the user's configuration; a broken one trusts nothing.
  home.setenv("CODEX_HOME", (work.path() / "elsewhere").string());
  // The directory does not exist yet, and the trusting config.toml under home is still in place
  // but no longer counts.
  EXPECT_FALSE(trust().project_trusted);
  stdfs::create_directories(work.path() / "elsewhere");
  std::ofstream(work.path() / "elsewhere" / "config.toml") << "[projects\n";
  // The unclosed table header is invalid TOML; the two are the installed rows, without "absent".
  EXPECT_EQ(trust().untrusted.size(), 2u);
}

}  // namespace
}  // namespace vorbix::agents::codex_cli
