// The blocks beside what a user already has: husky 9 and lefthook (the real
// tools from build/peers), a global core.hooksPath shared by every
// repository, and a linked worktree.
#include <gtest/gtest.h>

#include <fstream>

#include "hooks/hook_fixture.hpp"
#include "vorbix/platform/sha256.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using installer::InstallStatus;
namespace stdfs = std::filesystem;

// A peer's command from scripts/install-peers.sh; empty when not installed.
std::string peer(const std::string& name) {
  // The path is where npm puts a package's commands. An empty result is the callers' signal to
  // skip, so a machine without the peers still runs the other tests.
  const stdfs::path bin = source_dir() / "build" / "peers" / "node_modules" / ".bin" / name;
  return stdfs::exists(bin) ? bin.string() : std::string();
}

// Reads bytes as they are, with no newline translation. A file that cannot be opened reads as
// empty text, so a hook that was never written fails the comparison in the caller instead of
// throwing here.
std::string slurp(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Joins the regular files in whatever order the directory walk gives, so the result suits only a
// search for text. A missing directory makes the iterator throw, so a search for absent text
// cannot pass merely because the folder was never made.
std::string everything_in(const stdfs::path& dir) {
  std::string all;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) all += slurp(entry.path());
  return all;
}

// Husky points core.hooksPath at .husky/_ and fills that folder with launchers, each of which runs
// the file of the same name in .husky. The blocks have to sit in those outer files: husky writes
// the inner folder again on each install.
TEST(HookManagers, Husky9RunsTheBlocksAndKeepsThemAcrossItsInstalls) {
  const std::string husky = peer("husky");
  if (husky.empty()) GTEST_SKIP() << "husky is not installed (run scripts/install-peers.sh)";
  HookRepo r;
  const std::string path = r.path_with_vorbix();
  ASSERT_EQ(r.run({husky}, path).status, 0);
  // INSTALLED and not UPDATED: the fixture's blocks are in .git/hooks, which git no longer reads
  // once husky has set its own path, so the folder now in use starts without them.
  EXPECT_EQ(installer::install_hook(r.repo.root(), installer::PRE_COMMIT_COMMAND).status, InstallStatus::INSTALLED);
  EXPECT_EQ(installer::install_post_commit_hook(r.repo.root(), installer::POST_COMMIT_COMMAND).status,
            InstallStatus::INSTALLED);
  // The second husky run comes before all the checks below, so each of them describes the state
  // after a reinstall.
  ASSERT_EQ(r.run({husky}, path).status, 0);

  // Git's configured folder is .husky/_, but the block directory is its parent, where husky leaves
  // the user's own files alone.
  EXPECT_EQ(installer::_block_dir(r.repo.root()), r.repo.root() / ".husky");
  EXPECT_THAT(r.repo.read(".husky/pre-commit"), HasSubstr(std::string(installer::VORBIX_MARKER)));
  EXPECT_THAT(r.repo.read(".husky/post-commit"), HasSubstr(std::string(installer::VORBIX_POST_COMMIT_MARKER)));
  // A block in the generated folder would be lost at the next husky install, and until then the
  // gate would run twice.
  EXPECT_THAT(everything_in(r.repo.root() / ".husky" / "_"), ::testing::Not(HasSubstr("vorbix")));

  r.stage_change();
  const auto refused = r.commit(path);
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.all(), HasSubstr("attestation required"));
  // A refused commit leaves the index as it was, so an attestation made now still carries the hash
  // of the change that the next commit brings.
  r.attest(r.valid_attestation());
  const auto passed = r.commit(path);
  EXPECT_EQ(passed.status, 0) << passed.all();
  EXPECT_THAT(passed.all(), HasSubstr("[vorbix] Attestation verified"));
}

// Lefthook renames a hook it finds to .old and renames it back on uninstall. Taking the blocks out
// of the live hook alone would therefore bring the gate back later, so remove_hooks has to clean
// the backup too, and has to run before the uninstall.
TEST(HookManagers, UninstallingLefthookRestoresNoBlock) {
  const std::string lefthook = peer("lefthook");
  if (lefthook.empty()) GTEST_SKIP() << "lefthook is not installed (run scripts/install-peers.sh)";
  HookRepo r;
  // Lefthook writes launchers for the hooks its configuration names, so it needs a pre-commit
  // entry here to displace the existing hook.
  r.repo.write("lefthook.yml", "pre-commit:\n  commands:\n    hello:\n      run: echo hello\n");
  const std::string path = r.path_with_vorbix();
  ASSERT_EQ(r.run({lefthook, "install"}, path).status, 0);
  // Without this backup the rest of the test would pass while proving nothing, hence the assertion
  // that stops it.
  ASSERT_TRUE(r.exists(".git/hooks/pre-commit.old"));  // lefthook's backup of the hook with the block

  installer::remove_hooks(r.repo.root());
  ASSERT_EQ(r.run({lefthook, "uninstall"}, path).status, 0);
  const stdfs::path hook = r.repo.root() / ".git" / "hooks" / "pre-commit";
  // Either outcome is right: no hook at all, or one without a trace of vorbix. The existence test
  // comes first so that a missing file is not read.
  EXPECT_FALSE(stdfs::exists(hook) && r.repo.read(".git/hooks/pre-commit").find("vorbix") != std::string::npos);
}

// A folder named in the global configuration serves every repository of the user, so a block there
// also runs where vorbix was never set up. The test pins the exact text of both hooks, then
// commits in a set-up repository and in one that is not.
TEST(HookManagers, AGlobalHooksPathGetsGuardedBlocks) {
  HookRepo r;
  const stdfs::path global = r.home.path() / "githooks";
  {
    // The inner braces close the stream, so the setting is on disk before the installer asks git
    // for its hook folder.
    std::ofstream config(r.home.path() / ".gitconfig");
    config << "[core]\n\thooksPath = " << global.string() << "\n";
  }
  EXPECT_EQ(installer::install_hook(r.repo.root(), installer::PRE_COMMIT_COMMAND).status, InstallStatus::INSTALLED);
  EXPECT_EQ(installer::install_post_commit_hook(r.repo.root(), installer::POST_COMMIT_COMMAND).status,
            InstallStatus::INSTALLED);
  // Where the script exists, in a repository set up here, the line runs it
  // as every hook line does: only with this version's text.
  const auto guarded = [](const char* script, const std::string& run) {
    // Both conditions must hold: the script in the work tree, and the setup record in the git
    // directory. The common directory is asked for because linked worktrees share it, while each
    // has a git directory of its own. When either test fails, the if statement ends with status 0
    // and the commit goes on.
    return std::string("\nif [ -f ") + script + " ] && [ -f \"$(git rev-parse --git-common-dir 2>/dev/null)/" +
           "vorbix-setup.yaml\" ]; then " + run + "; fi\n";
  };
  const auto hash_test = [](const char* script, const std::string& text, const std::string& guard) {
    // Command substitution strips trailing newlines, so a dot is added after the text and cut off
    // again; otherwise the hash would miss the script's last newline. The text is read once, and
    // the same variable is hashed and then run, so what runs is what was checked. The two spaces
    // and dash are how both tools name standard input. A missing script gives empty text, whose
    // hash does not match, and the chain moves on.
    return std::string("VORBIX_SCRIPT=$(cat ") + script + " 2>/dev/null; echo .) && VORBIX_SCRIPT=${VORBIX_SCRIPT%.} && " +
           "[ \"$(printf %s \"$VORBIX_SCRIPT\" | { sha256sum || shasum -a 256; } 2>/dev/null)\" = \"" +
           platform::crypto::sha256_hex(text) + "  -\" ]; then bash -c \"$VORBIX_SCRIPT\" " + script + guard + ";";
  };
  const std::string gate = "scripts/vorbix-attestation-check.sh";
  const std::string upload = "scripts/vorbix-post-commit-upload.sh";
  // The order of the branches matters. The tool on PATH goes first; status 86 is its refusal and
  // becomes exit 1, while another failure, such as an older tool's status 2 for an unknown
  // command, falls through to the hash test. Only then come the messages, which go to stderr and
  // do not stop the commit.
  EXPECT_EQ(slurp(global / "pre-commit"),
            "#!/bin/sh\n" + std::string(installer::VORBIX_MARKER) +
                guarded(gate.c_str(),
                        "if command -v vorbix >/dev/null 2>&1 && VORBIX_HOOK_SHA256=" +
                            platform::crypto::sha256_hex(scripts::attestation_pre_commit_script()) +
                            " vorbix _hook-runtime run " + gate + "; then :; elif [ $? = 86 ]; then exit 1; elif " +
                            hash_test(gate.c_str(), scripts::attestation_pre_commit_script(), " || exit $?") +
                            " elif [ -f scripts/vorbix-attestation-check.sh ]; then echo \"vorbix: "
                            "scripts/vorbix-attestation-check.sh differs from the script vorbix wrote and vorbix is "
                            "not on PATH, so nothing was run; run vorbix setup hooks\" >&2; else echo \"vorbix: this "
                            "work tree has no scripts/vorbix-attestation-check.sh; run vorbix setup hooks here\" >&2; "
                            "fi"));
  // After a commit there is nothing left to refuse, so the script's status is not passed on with
  // an exit, and a script that differs or is missing is passed over without a message.
  EXPECT_EQ(slurp(global / "post-commit"),
            "#!/bin/sh\n" + std::string(installer::VORBIX_POST_COMMIT_MARKER) +
                guarded(upload.c_str(), "if command -v vorbix >/dev/null 2>&1 && VORBIX_HOOK_SHA256=" +
                                            platform::crypto::sha256_hex(scripts::post_commit_upload_script()) +
                                            " vorbix _hook-runtime run " + upload +
                                            "; then :; elif [ $? = 86 ]; then exit 1; elif " +
                                            hash_test(upload.c_str(), scripts::post_commit_upload_script(), "") +
                                            " fi"));

  const std::string path = r.path_with_vorbix();
  r.stage_change();
  EXPECT_THAT(r.commit(path).all(), HasSubstr("attestation required"));  // the set-up repository is gated

  TempRepo other;  // no scripts, configured or not: never refused
  other.write(".vorbix/.platform/config.yaml", "installed_at: x\n");
  other.write("a.txt", "a\n");
  other.stage({"a.txt"});
  platform::process::RunOptions options;
  options.cwd = other.root();
  // The same PATH as above, with vorbix on it, so this commit passes because of the guard and not
  // because the tool cannot be found.
  options.env_set = {{"PATH", path}};
  const auto c = platform::process::run({"git", "commit", "-q", "-m", "x"}, options);
  EXPECT_EQ(c.exit_code, 0) << c.out << c.err;
}

TEST(HookManagers, ALinkedWorktreeInstallsIntoTheMainRepositorysHooks) {
  TempHome home;
  TempRepo repo;
  repo.write("a.txt", "a\n");
  // Gives the linked worktree a commit to check out.
  repo.commit("first");
  TempDir parent;
  // The worktree is placed outside the repository, so the main hooks folder cannot be found by
  // walking up from it; git's own record of the worktree has to lead there.
  const stdfs::path worktree = parent.path() / "wt";
  repo.git({"worktree", "add", "-q", worktree.string()});

  EXPECT_EQ(installer::_resolve_hooks_dir(worktree), repo.root() / ".git" / "hooks");
  const auto result = installer::install_hook(worktree, installer::PRE_COMMIT_COMMAND);
  EXPECT_EQ(result.status, InstallStatus::INSTALLED);
  // The condition follows the marker line directly: a folder that belongs to one repository gets
  // no guard around its block. The expected text stops at the last elif, and the messages after it
  // are pinned by the global hooks test.
  EXPECT_THAT(repo.read(".git/hooks/pre-commit"),
              HasSubstr("\n" + std::string(installer::VORBIX_MARKER) +
                        "\nif command -v vorbix >/dev/null 2>&1 && VORBIX_HOOK_SHA256=" +
                        platform::crypto::sha256_hex(scripts::attestation_pre_commit_script()) +
                        " vorbix _hook-runtime run scripts/vorbix-attestation-check.sh; then :; elif [ $? = 86 ]; "
                        "then exit 1; elif VORBIX_SCRIPT=$(cat scripts/vorbix-attestation-check.sh 2>/dev/null; "
                        "echo .) && VORBIX_SCRIPT=${VORBIX_SCRIPT%.} && [ \"$(printf %s \"$VORBIX_SCRIPT\" | { "
                        "sha256sum || shasum -a 256; } 2>/dev/null)\" = \"" +
                        platform::crypto::sha256_hex(scripts::attestation_pre_commit_script()) +
                        "  -\" ]; then bash -c \"$VORBIX_SCRIPT\" scripts/vorbix-attestation-check.sh || exit $?; "
                        "elif "));
}

// Counts matches that do not overlap: "aa" in "aaaa" is found at 0 and at 2, which gives 2. The
// text sought must not be empty, since the search would then never move forward.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The framework keeps an existing hook as pre-commit.legacy and runs it along with its own checks.
// The block is thus still live, and a heal that put a second one into the new hook would ask for
// the attestation twice.
TEST(HookManagers, PreCommitFrameworkRunsTheBlockFromItsLegacyHookOnce) {
  const auto framework = platform::process::which("pre-commit");
  if (!framework) GTEST_SKIP() << "pre-commit is not installed (scripts/install-deps.sh)";
  HookRepo r;
  const stdfs::path ran = r.home.path() / "framework-ran";
  // The local hook leaves a mark outside the work tree, so the mark never becomes part of a staged
  // change. It takes no file names and always runs, whatever is staged.
  r.repo.write(".pre-commit-config.yaml",
               "repos:\n- repo: local\n  hooks:\n  - id: mark\n    name: mark\n    entry: sh -c 'echo ran >> " +
                   ran.string() + "'\n    language: system\n    pass_filenames: false\n    always_run: true\n");
  const std::string path = r.path_with_vorbix();
  // The framework refuses to run while its configuration has unstaged changes, so the file is
  // committed first, with the waiver since nothing is attested yet.
  r.repo.stage({".pre-commit-config.yaml"});
  ASSERT_EQ(r.commit(path, {{"SKIP_ATTESTATION", "1"}}).status, 0);
  ASSERT_EQ(r.run({framework->string(), "install"}, path).status, 0);
  ASSERT_THAT(r.repo.read(".git/hooks/pre-commit.legacy"), HasSubstr(std::string(installer::VORBIX_MARKER)));
  const std::string live = r.repo.read(".git/hooks/pre-commit");

  installer::heal_hooks(r.repo.root());
  EXPECT_EQ(r.repo.read(".git/hooks/pre-commit"), live);

  r.stage_change();
  const auto refused = r.commit(path);
  EXPECT_NE(refused.status, 0);
  // Exactly one: none would mean that the legacy hook was not run, two that the heal had added a
  // block beside it.
  EXPECT_EQ(count(refused.all(), "attestation required"), 1u) << refused.all();
  r.attest(r.valid_attestation());
  const auto passed = r.commit(path);
  EXPECT_EQ(passed.status, 0) << passed.all();
  EXPECT_THAT(passed.all(), HasSubstr("[vorbix] Attestation verified"));
  // The user's own check ran as well, so the gate did not take its place.
  EXPECT_TRUE(stdfs::exists(ran));
}

// Unlike the framework above, lefthook's launcher does not run the hook it moved aside, so the
// heal has to put the block into the launcher itself. The second round installs over a launcher
// that already carries a block, which lefthook writes afresh.
TEST(HookManagers, LefthookLauncherCarriesTheBlockAfterEveryInstallAndHeal) {
  const std::string lefthook = peer("lefthook");
  if (lefthook.empty()) GTEST_SKIP() << "lefthook is not installed (run scripts/install-peers.sh)";
  HookRepo r;
  const stdfs::path ran = r.home.path() / "job-ran";
  r.repo.write("lefthook.yml", "pre-commit:\n  commands:\n    mark:\n      run: echo ran >> " + ran.string() + "\n");
  // The launcher looks for lefthook on PATH when git runs it, so its folder goes in front of the
  // one with vorbix.
  const std::string path = stdfs::path(lefthook).parent_path().string() + ":" + r.path_with_vorbix();
  r.repo.stage({"lefthook.yml"});
  ASSERT_EQ(r.commit(path, {{"SKIP_ATTESTATION", "1"}}).status, 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(r.run({lefthook, "install"}, path).status, 0);
    installer::heal_hooks(r.repo.root());
    EXPECT_THAT(r.repo.read(".git/hooks/pre-commit"), HasSubstr(std::string(installer::VORBIX_MARKER)));

    // Removed in each round, so the check at the end cannot be met by the job of the round before.
    // In the first round there is nothing to remove, which is no error.
    stdfs::remove(ran);
    // With an old attestation still pending, the gate would call it stale instead of saying that
    // one is required.
    stdfs::remove(r.repo.root() / kPending);
    r.stage_change("change" + std::to_string(round) + ".txt");
    const auto refused = r.commit(path);
    EXPECT_NE(refused.status, 0);
    EXPECT_THAT(refused.all(), HasSubstr("attestation required"));
    r.attest(r.valid_attestation());
    const auto passed = r.commit(path);
    EXPECT_EQ(passed.status, 0) << passed.all();
    EXPECT_TRUE(stdfs::exists(ran));
  }
}

}  // namespace
}  // namespace vorbix::testing
