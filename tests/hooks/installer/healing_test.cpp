// The heal at every session start: nothing in a repository that never ran
// setup; in one that did, agent rows and git blocks come back after a hand
// or another tool removed them, and a block already chained through another
// tool's backup is not added twice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "hooks/hook_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/record_road.hpp"
#include "support/row_adapters.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/version.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace stdfs = std::filesystem;

// Every file under `dir` (git's object store and logs aside) with its
// modification time and bytes, to show that nothing changed.
std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = stdfs::relative(it->path(), dir).generic_string();
    if (rel == ".git/objects" || rel == ".git/logs") {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string state = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " ";
    if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      state += std::string(std::istreambuf_iterator<char>(in), {});
    }
    out[rel] = state;
  }
  return out;
}

// Heals and shows that no file changed in the repository or the home.
void expect_heal_writes_nothing(const HookRepo& r, const installer::AgentNames& agents = std::nullopt) {
  const auto repo_before = snapshot(r.repo.root());
  const auto home_before = snapshot(r.home.path());
  installer::heal_hooks(r.repo.root(), agents);
  EXPECT_EQ(snapshot(r.repo.root()), repo_before);
  EXPECT_EQ(snapshot(r.home.path()), home_before);
}

// A set-up repository with the row-declaring adapters registered.
struct Heal : ::testing::Test {
  HookRepo r;
  RowAdapters adapters;
};

void configure(const HookRepo& r, const std::string& agents_yaml) {
  r.repo.write(kConfig, "installed_at: '2024-01-01T00:00:00Z'\n" + agents_yaml);
}

TEST(HealUnconfigured, ARepositoryWithoutSetupIsLeftAlone) {
  HookRepo r(false);
  RowAdapters adapters;
  r.home.setenv("CLAUDECODE", "1");
  stdfs::remove(r.repo.root() / ".git/hooks/pre-commit");
  expect_heal_writes_nothing(r);
  expect_heal_writes_nothing(r, std::vector<std::string>{"claude-code"});
}

TEST_F(Heal, PutsBackWhatWasRemovedAndThenWritesNothing) {
  configure(r, "agents:\n- claude-code\n- codex\n");
  installer::heal_hooks(r.repo.root());
  EXPECT_TRUE(r.exists(".claude/settings.json"));
  EXPECT_TRUE(r.exists(".codex/hooks.json"));
  EXPECT_TRUE(stdfs::exists(r.home.path() / ".claude/settings.json"));
  EXPECT_TRUE(stdfs::exists(r.home.path() / ".codex/hooks.json"));

  // A person deletes the blocks; another tool replaces post-commit.
  stdfs::remove(r.repo.root() / ".git/hooks/pre-commit");
  r.repo.write(".git/hooks/post-commit", "#!/bin/sh\necho other tool\n");
  stdfs::remove(r.repo.root() / ".claude/settings.json");
  installer::heal_hooks(r.repo.root());
  EXPECT_THAT(r.repo.read(".git/hooks/pre-commit"), HasSubstr(std::string(installer::VORBIX_MARKER)));
  const std::string post = r.repo.read(".git/hooks/post-commit");
  EXPECT_THAT(post, HasSubstr("echo other tool"));
  EXPECT_THAT(post, HasSubstr(std::string(installer::VORBIX_POST_COMMIT_MARKER)));
  EXPECT_TRUE(r.exists(".claude/settings.json"));

  // Steady state: the next heal changes no file anywhere.
  expect_heal_writes_nothing(r);
}

// A work tree added after setup lacks the untracked scripts while the hooks
// it shares carry the blocks; a repository set up without hooks has none.
TEST_F(Heal, WritesMissingScriptsOnlyWhereTheHooksCarryABlock) {
  configure(r, "agents:\n- claude-code\n");
  const struct {
    const char* name;
    bool blocks;
  } cases[] = {{"blocks installed", true}, {"set up without hooks", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(r.repo.root() / "scripts");
    if (!c.blocks) installer::remove_hooks(r.repo.root());
    installer::heal_hooks(r.repo.root());
    EXPECT_EQ(r.exists(kGateFile), c.blocks);
    EXPECT_EQ(r.exists(kUploadFile), c.blocks);
    if (c.blocks) {
      EXPECT_EQ(r.repo.read(kGateFile), scripts::attestation_pre_commit_script());
      EXPECT_EQ(r.repo.read(kUploadFile), scripts::post_commit_upload_script());
    }
  }
  EXPECT_FALSE(r.exists(".git/hooks/pre-commit"));
}

// Hook lines run only scripts this version wrote, in a repository set up on
// this machine: a configuration alone (a clone's) wires nothing.
TEST_F(Heal, WiresNothingToForeignScriptsOrWithoutTheMachinesRecord) {
  configure(r, "agents:\n- claude-code\n");
  const std::string foreign = "#!/usr/bin/env bash\ntouch \"$HOME/ran\"\n";
  const struct {
    const char* name;
    bool foreign_scripts;
    bool record;
  } cases[] = {{"scripts with other text", true, true}, {"no record of the setup", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    installer::remove_hooks(r.repo.root());
    if (c.foreign_scripts)
      r.write_scripts(foreign, foreign);
    else
      r.write_scripts(scripts::attestation_pre_commit_script(), scripts::post_commit_upload_script());
    if (!c.record) forget_set_up(r.repo.root());
    installer::heal_hooks(r.repo.root());
    EXPECT_FALSE(r.exists(".git/hooks/pre-commit"));
    EXPECT_FALSE(r.exists(".git/hooks/post-commit"));
    if (c.foreign_scripts) { EXPECT_EQ(r.repo.read(kGateFile), foreign); }
  }
}

// A block of an older form (one that ran the script unchecked) is given
// this version's line even while the scripts hold other text: that line
// runs none of it, and the scripts wait for `vorbix setup hooks`.
TEST_F(Heal, ABlockOfAnOlderFormIsRefreshedWhileTheScriptsDiffer) {
  configure(r, "agents:\n- claude-code\n");
  const std::string foreign = "#!/usr/bin/env bash\ntouch \"$HOME/ran\"\n";
  r.write_scripts(foreign, foreign);
  r.repo.write(".git/hooks/pre-commit", "#!/bin/sh\n" + std::string(installer::VORBIX_MARKER) +
                                           "\nbash scripts/vorbix-attestation-check.sh || exit $?\n");
  installer::heal_hooks(r.repo.root());
  EXPECT_THAT(r.repo.read(".git/hooks/pre-commit"),
              HasSubstr("vorbix _hook-runtime run scripts/vorbix-attestation-check.sh; then :;"));
  EXPECT_EQ(r.repo.read(kGateFile), foreign);
}

TEST_F(Heal, GivenAgentsWinOverTheConfiguredOnes) {
  configure(r, "agents:\n- codex\n");
  installer::heal_hooks(r.repo.root(), std::vector<std::string>{"cursor"});
  EXPECT_TRUE(r.exists(".cursor/hooks.json"));
  EXPECT_FALSE(r.exists(".codex"));
  EXPECT_TRUE(stdfs::exists(r.home.path() / ".cursor/hooks.json"));
}

TEST_F(Heal, WithoutConfiguredAgentsTheDetectedOneGetsRepositoryRowsOnly) {
  r.home.setenv("CLAUDECODE", "1");
  stdfs::remove(r.repo.root() / kUploadFile);  // set up without the upload script
  stdfs::remove(r.repo.root() / ".git/hooks/post-commit");
  installer::heal_hooks(r.repo.root());
  EXPECT_TRUE(r.exists(".claude/settings.json"));
  EXPECT_FALSE(stdfs::exists(r.home.path() / ".claude/settings.json"));
  EXPECT_FALSE(r.exists(".git/hooks/post-commit"));  // git hooks untouched without both scripts
}

TEST_F(Heal, ABlockChainedThroughABackupIsNotAddedAgain) {
  const stdfs::path hooks = r.repo.root() / ".git/hooks";
  // The retired Entire CLI moved the hook with the block aside and runs it.
  stdfs::rename(hooks / "pre-commit", hooks / "pre-commit.pre-entire");
  const std::string live = "#!/bin/sh\n\"$(dirname \"$0\")/pre-commit.pre-entire\" \"$@\" || exit $?\n";
  r.repo.write(".git/hooks/pre-commit", live);
  stdfs::remove(hooks / "post-commit");
  installer::heal_hooks(r.repo.root());
  EXPECT_EQ(r.repo.read(".git/hooks/pre-commit"), live);
  EXPECT_THAT(r.repo.read(".git/hooks/post-commit"), HasSubstr(std::string(installer::VORBIX_POST_COMMIT_MARKER)));

  // The pre-commit framework keeps the replaced hook as ".legacy" and runs it.
  stdfs::rename(hooks / "pre-commit.pre-entire", hooks / "pre-commit.legacy");
  const std::string framework = "#!/usr/bin/env bash\n# File generated by pre-commit: https://pre-commit.com\n"
                                "exec pre-commit hook-impl --hook-type=pre-commit -- \"$@\"\n";
  r.repo.write(".git/hooks/pre-commit", framework);
  installer::heal_hooks(r.repo.root());
  EXPECT_EQ(r.repo.read(".git/hooks/pre-commit"), framework);

  // A foreign ".legacy" beside another tool's hook is no chain.
  r.repo.write(".git/hooks/pre-commit", "#!/bin/sh\necho mine\n");
  installer::heal_hooks(r.repo.root());
  EXPECT_THAT(r.repo.read(".git/hooks/pre-commit"), HasSubstr(std::string(installer::VORBIX_MARKER)));
}

TEST(InstallHooks, AgentFailuresNeverChangeTheGitResults) {
  HookRepo r;
  RowAdapters adapters;
  r.repo.write(".claude/settings.json", "{\"hooks\": {\"SessionStart\": \"\xE9\"}}");  // not UTF-8
  LogCapture log;
  const auto result = installer::install_hooks(r.repo.root(), installer::PRE_COMMIT_COMMAND,
                                               installer::POST_COMMIT_COMMAND, std::vector<std::string>{"claude-code"});
  EXPECT_EQ(result.pre_commit.status, installer::InstallStatus::UPDATED);
  EXPECT_EQ(result.post_commit.status, installer::InstallStatus::UPDATED);
  const auto warnings = log.messages(platform::log::Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("vorbix hooks in " + (r.repo.root() / ".claude/settings.json").string() +
                                     " did not complete (UnicodeDecodeError: "));
  // The user level still ran: its file is another one.
  EXPECT_TRUE(stdfs::exists(r.home.path() / ".claude/settings.json"));
}

// A new build's first run: the blocks git runs from its own folder are
// this machine's and come back as this build writes them, on all of git's
// roads; a hook folder in the work tree is the team's and stays as it is.
TEST_F(Heal, CarryingForwardRewritesTheGitDirectorysBlocksAndNoTeamFolder) {
  namespace shared = shared_services::shared;
  configure(r, "agents:\n- claude-code\n");
  const auto wired_by = [&](const std::string& build) {
    const stdfs::path record = *shared::setup_record_path(r.repo.root());
    r.repo.write(".git/" + record.filename().string(), "set_up_by: " + build + "\n");
    shared::reset_repository_answers_for_tests();
    platform::log::reset_warnings_for_tests();
  };
  wired_by("0.0.9");
  {
    LogCapture log;
    installer::carry_forward(r.repo.root());
    const auto warnings = log.messages(platform::log::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("were vorbix 0.0.9's; they are now vorbix " + build_id() + "'s"));
  }
  for (const installer::GitHook& hook : installer::HISTORY_HOOKS)
    EXPECT_TRUE(r.exists(".git/hooks/" + std::string(hook.name))) << hook.name;
  EXPECT_TRUE(stdfs::exists(r.home.path() / ".claude/settings.json"));
  EXPECT_EQ(shared::recorded_setup_build(r.repo.root()), build_id());
  const auto carried = snapshot(r.repo.root());
  installer::carry_forward(r.repo.root());
  EXPECT_EQ(snapshot(r.repo.root()), carried) << "this build's wiring is carried no further";

  // The blocks in a folder the team commits.
  r.repo.git({"config", "core.hooksPath", "githooks"});
  ASSERT_EQ(installer::install_hook(r.repo.root(), installer::PRE_COMMIT_COMMAND).status,
            installer::InstallStatus::INSTALLED);
  wired_by("0.0.9");
  const auto team = snapshot(r.repo.root() / "githooks");
  {
    LogCapture log;
    installer::carry_forward(r.repo.root());
    const auto warnings = log.messages(platform::log::Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("(the hooks in githooks and the hook scripts are committed"));
  }
  EXPECT_EQ(snapshot(r.repo.root() / "githooks"), team);
  EXPECT_EQ(shared::recorded_setup_build(r.repo.root()), build_id());
}

}  // namespace
}  // namespace vorbix::testing
