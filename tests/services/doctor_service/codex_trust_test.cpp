// The agent hooks row for Codex, whose hooks run only once the user trusted
// the project and each hook: rows installed by `vorbix setup hooks` warn
// until the user's config.toml holds Codex's trust for each as it stands.
// The hashes are the ones Codex 0.169.0 gives these rows.
#include <fstream>

#include "services/doctor_service/doctor_fixture.hpp"
#include "support/record_road.hpp"

namespace vorbix::services::doctor_service {
namespace {

const std::vector<std::pair<std::string, std::string>> kTrusted = {
    {"session_start:0:0", "sha256:99ff55b8c5dc9cead0502259bf6ab763e5633251a1270ddf2a95eddb7b1908f9"},
    {"session_start:1:0", "sha256:27efd7de72c965d8e30e5abc4e628e6e93c10a16cc33c56d7fad179683dd603e"},
    {"pre_tool_use:0:0", "sha256:d153129ec506e67070cedce15e3a640abf655585d576d592031d4cdf68c5e479"},
};
constexpr const char* kFix =
    "review them once with /hooks in codex, or run codex with --dangerously-bypass-hook-trust for automation";
constexpr const char* kProjectFix =
    "open codex here once, trust the project and review its hooks with /hooks (for automation: trust the project, "
    "then run codex with --dangerously-bypass-hook-trust)";

struct CodexRepo : DoctorRepo {
  CodexRepo() {
    vorbix::testing::prepare_for_records(root());
    stdfs::create_directories(home.path() / ".codex");
    std::ofstream(home.path() / ".codex" / "config.toml") << "";
    stdfs::create_directories(root() / ".codex");
    vorbix::testing::RunOptions options;
    options.cwd = root();
    const auto r = vorbix::testing::run_vorbix({"setup", "hooks"}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  // Codex's record after its trust prompt and its /hooks review.
  void trust(std::size_t rows, bool project = true, bool user_row = true) const {
    std::ofstream out(home.path() / ".codex" / "config.toml");
    if (project) out << "[projects.\"" << root().string() << "\"]\ntrust_level = \"trusted\"\n";
    for (std::size_t i = 0; i < rows; ++i) {
      out << "[hooks.state.\"" << root().string() << "/.codex/hooks.json:" << kTrusted[i].first
          << "\"]\ntrusted_hash = \"" << kTrusted[i].second << "\"\n";
    }
    // The user-level session-start row, in the user's own hooks file.
    if (user_row) {
      out << "[hooks.state.\"" << (home.path() / ".codex" / "hooks.json").string() << ":session_start:0:0\"]\n"
          << "trusted_hash = \"sha256:05adb29bbc2ee84b322f6eb21fae76294fb9dbddf91f5e3c6d6b4417cce234b6\"\n";
    }
  }
};

TEST(DoctorCodexTrust, WarnsUntilCodexTrustsEveryRow) {
  CodexRepo r;
  auto row = detail::check_agent_hooks(r.root());
  EXPECT_EQ(row, (DoctorCheck{"agent_hooks", "agent hooks", CheckStatus::WARN,
                              "verified for codex; codex: Codex does not trust this project yet, so it runs none of "
                              "its hooks",
                              kProjectFix}));
  r.trust(2, true, false);
  row = detail::check_agent_hooks(r.root());
  EXPECT_EQ(row.status, CheckStatus::WARN);
  EXPECT_EQ(row.detail, "verified for codex; codex: not trusted by Codex yet, so it skips PreToolUse, SessionStart");
  EXPECT_EQ(row.fix, kFix);
  r.trust(3, true, false);
  EXPECT_EQ(detail::check_agent_hooks(r.root()).detail,
            "verified for codex; codex: not trusted by Codex yet, so it skips SessionStart")
      << "the user-level row is one of them";
  r.trust(3, false);
  EXPECT_EQ(detail::check_agent_hooks(r.root()).status, CheckStatus::WARN);
  r.trust(3);
  EXPECT_EQ(detail::check_agent_hooks(r.root()),
            (DoctorCheck{"agent_hooks", "agent hooks", CheckStatus::PASS, "verified for codex", ""}));
}

}  // namespace
}  // namespace vorbix::services::doctor_service
