// The git hooks row beside real hook managers: it passes exactly where a
// real commit without an attestation is refused.
#include <gmock/gmock.h>

#include <fstream>

#include "hooks/hook_fixture.hpp"
#include "vorbix/services/doctor_service.hpp"

namespace vorbix::services::doctor_service {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using vorbix::testing::HookRepo;
using vorbix::testing::source_dir;
namespace installer = hooks::installer;

// A peer's command from scripts/install-peers.sh; empty when not installed.
std::string peer(const std::string& name) {
  // A missing binary gives an empty string rather than a failure, which lets each test skip itself
  // before it builds a repository.
  const stdfs::path bin = source_dir() / "build" / "peers" / "node_modules" / ".bin" / name;
  return stdfs::exists(bin) ? bin.string() : std::string();
}

// Whether a commit of a fresh change without an attestation is refused.
bool gated(HookRepo& r, const std::string& path) {
  // The counter lives across calls and tests. A commit that is not refused lands in the
  // repository, so the next call needs a new file name, change1.txt and then change2.txt, to have
  // something to commit.
  static int n = 0;
  // Without this an attestation left pending would let the commit through and the gate would look
  // open. Removing a file that does not exist is not an error here.
  stdfs::remove(r.repo.root() / vorbix::testing::kPending);
  r.stage_change("change" + std::to_string(++n) + ".txt");
  return r.commit(path).status != 0;
}

// One expectation drives both halves: the row must report PASS exactly when the commit is refused.
// A row that passes over an open gate therefore fails the test just as a warning over a closed one
// does.
void expect_row_matches_gate(HookRepo& r, const std::string& path, bool want_pass) {
  // The row is read before gated() stages and perhaps commits a change, so it describes the
  // repository as the caller left it.
  const auto row = detail::check_git_hooks(r.repo.root());
  EXPECT_EQ(row.status == CheckStatus::PASS, want_pass) << row.detail;
  EXPECT_EQ(gated(r, path), want_pass) << row.detail;
}

// Every block, as setup writes them.
void install_blocks(const HookRepo& r) {
  const auto installed = installer::install_hooks(r.repo.root(), installer::PRE_COMMIT_COMMAND,
                                                  installer::POST_COMMIT_COMMAND, std::vector<std::string>{});
  ASSERT_TRUE(installed.pre_commit.hook_path && installed.post_commit.hook_path);
}

TEST(DoctorPeers, Husky9BeforeAndAfterSetupHooks) {
  const std::string husky = peer("husky");
  if (husky.empty()) GTEST_SKIP() << "husky is not installed (run scripts/install-peers.sh)";
  HookRepo r;
  const std::string path = r.path_with_vorbix();
  ASSERT_EQ(r.run({husky}, path).status, 0);
  expect_row_matches_gate(r, path, false);  // husky's shims run .husky/<hook>, which has no block yet
  install_blocks(r);
  expect_row_matches_gate(r, path, true);
  // Running husky again over installed blocks must leave them working, as a repeated npm install
  // would.
  ASSERT_EQ(r.run({husky}, path).status, 0);
  expect_row_matches_gate(r, path, true);
}

TEST(DoctorPeers, LefthookInstallThenTheSessionStartHeal) {
  const std::string lefthook = peer("lefthook");
  if (lefthook.empty()) GTEST_SKIP() << "lefthook is not installed (run scripts/install-peers.sh)";
  HookRepo r;
  r.repo.write("lefthook.yml", "pre-commit:\n  commands:\n    hello:\n      run: echo hello\n");
  // The directory of the lefthook binary goes in front, so a hook that looks it up by name finds
  // this copy.
  const std::string path = stdfs::path(lefthook).parent_path().string() + ":" + r.path_with_vorbix();
  r.repo.stage({"lefthook.yml"});
  ASSERT_EQ(r.commit(path, {{"SKIP_ATTESTATION", "1"}}).status, 0);
  ASSERT_EQ(r.run({lefthook, "install"}, path).status, 0);
  expect_row_matches_gate(r, path, false);  // the block sits in lefthook's ".old" backup, which nothing runs
  // Nothing but the heal runs between the two expectations, so the change from an open to a closed
  // gate is its doing.
  installer::heal_hooks(r.repo.root());
  expect_row_matches_gate(r, path, true);
}

TEST(DoctorPeers, PreCommitFrameworkChainsTheLegacyHook) {
  const auto framework = platform::process::which("pre-commit");
  if (!framework) GTEST_SKIP() << "pre-commit is not installed (scripts/install-deps.sh)";
  HookRepo r;
  // The one configured hook runs `true` and cannot refuse anything, so a refused commit must come
  // from the chained legacy hook.
  r.repo.write(".pre-commit-config.yaml",
               "repos:\n- repo: local\n  hooks:\n  - id: noop\n    name: noop\n    entry: 'true'\n"
               "    language: system\n    pass_filenames: false\n    always_run: true\n");
  const std::string path = r.path_with_vorbix();
  // The blocks have to be there before the framework installs itself; it moves an existing hook to
  // pre-commit.legacy, which is asserted below.
  install_blocks(r);
  r.repo.stage({".pre-commit-config.yaml"});
  // The framework refuses to run while its configuration has unstaged changes, so the file is
  // committed first. The variable lets this one commit pass the gate that was just installed.
  ASSERT_EQ(r.commit(path, {{"SKIP_ATTESTATION", "1"}}).status, 0);
  ASSERT_EQ(r.run({framework->string(), "install"}, path).status, 0);
  ASSERT_TRUE(r.exists(".git/hooks/pre-commit.legacy"));
  expect_row_matches_gate(r, path, true);
}

TEST(DoctorPeers, SimpleGitHooksWithEachPreserveUnused) {
  const std::string sgh = peer("simple-git-hooks");
  if (sgh.empty()) GTEST_SKIP() << "simple-git-hooks is not installed (run scripts/install-peers.sh)";
  struct Case {
    const char* preserve;  // the option's JSON, or nullptr
    CheckStatus manager;
    bool pre_commit_kept;
    bool post_commit_kept;
  };
  // simple-git-hooks removes hooks it does not manage unless told to keep them. Naming only
  // pre-commit keeps that file but loses post-commit, which is why the manager check still warns
  // in the third case.
  const Case cases[] = {
      {nullptr, CheckStatus::WARN, false, false},
      {"true", CheckStatus::PASS, true, true},
      {R"(["pre-commit"])", CheckStatus::WARN, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preserve ? c.preserve : "no preserveUnused");
    HookRepo r;
    install_blocks(r);
    const std::string path = r.path_with_vorbix();
    // The block is left open here so that preserveUnused can be appended; the two braces added
    // below close the block and then the whole package.json. Only pre-push is configured, which
    // makes pre-commit and post-commit the unused hooks.
    std::string block = R"({"pre-push": "true")";
    if (c.preserve) block += std::string(R"(, "preserveUnused": )") + c.preserve;
    r.repo.write("package.json", R"({"devDependencies": {"simple-git-hooks": "2.14.0"}, "simple-git-hooks": )" +
                                     block + "}}");
    const auto ran = r.run({sgh}, path);
    ASSERT_EQ(ran.status, 0) << ran.all();
    EXPECT_EQ(r.exists(".git/hooks/pre-commit"), c.pre_commit_kept);
    EXPECT_EQ(r.exists(".git/hooks/post-commit"), c.post_commit_kept);
    EXPECT_EQ(detail::check_hook_manager(r.repo.root()).status, c.manager);
    // The row and the gate agree only when both hooks share one fate. With pre-commit alone kept,
    // commits are still refused although the row fails, so that case is checked by hand.
    if (c.pre_commit_kept == c.post_commit_kept) {
      expect_row_matches_gate(r, path, c.post_commit_kept);
    } else {
      // The gate survives, the upload hook does not: the row names the loss.
      const auto row = detail::check_git_hooks(r.repo.root());
      EXPECT_EQ(row.status, CheckStatus::FAIL);
      EXPECT_THAT(row.detail, HasSubstr(": post-commit hook missing"));
      EXPECT_TRUE(gated(r, path));
    }
  }
}

}  // namespace
}  // namespace vorbix::services::doctor_service
