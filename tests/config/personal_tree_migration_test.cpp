/*
 * Tests the move of the legacy tree ~/.vorbix/context to ~/.vorbix/user, from its building blocks
 * up to whole runs through resolve_user_dir. That call returns the directory to use: user after a
 * success, the legacy one when a run is blocked or aborted. A run takes user.migrating.lock, makes
 * a backup, moves the files into user.migrating, calls the test hook, checks the stage and swaps
 * it into place. An aborted run is remembered by the process, so a test that wants another attempt
 * resets that state first. Trees are compared as sorted text snapshots.
 */
#include "vorbix/config/personal_tree_migration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/log_capture.hpp"
#include "support/file_io.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/config/personal_context.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/time.hpp"

namespace migration = vorbix::config::personal_tree_migration;
namespace detail = migration::detail;
namespace stdfs = std::filesystem;
using vorbix::platform::log::Level;

namespace {

void write(const stdfs::path& file, const std::string& content) { vorbix::testing::write_file(file, content); }
std::string read(const stdfs::path& file) { return vorbix::testing::read_file(file); }

// Every file under `root` with its bytes, as "rel=bytes" lines.
std::string snapshot(const stdfs::path& root) {
  // Only regular files are listed, so empty folders leave no trace and tests check those
  // separately. A missing root and a root without files both give an empty string.
  std::vector<std::string> lines;
  if (!stdfs::exists(root)) return "";
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) lines.push_back(stdfs::relative(it->path(), root).string() + "=" + read(it->path()));
  // Directory iteration has no fixed order; sorting makes two snapshots comparable as plain
  // strings.
  std::sort(lines.begin(), lines.end());
  std::string out;
  // Content that ends in a newline therefore leaves an empty line behind it: a.md holding
  // "alpha\n" becomes "a.md=alpha\n\n".
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::vector<stdfs::path> children(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  // directory_iterator throws on a missing folder, so absence is turned into an empty list here.
  if (!stdfs::exists(dir)) return out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The backups under .backup/, without what aborted runs set aside.
std::vector<stdfs::path> backups_in(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  for (const auto& p : children(dir))
    if (p.extension() != ".aborted") out.push_back(p);
  return out;
}

// Gives each test its own home directory and log capture. The three path helpers only build names
// and create nothing, so a test decides for itself which trees exist.
class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both resets clear state that belongs to the process, not to the home: a remembered result or
    // an already given warning from one test would otherwise change what the next one sees.
    detail::reset_for_tests();
    vorbix::platform::log::reset_warnings_for_tests();
  }
  void TearDown() override {
    // A hook may capture the fixture, as in FailedSwapWarnsAndKeepsTheStage, so it has to go
    // before the fixture is destroyed.
    detail::set_after_moves_hook(nullptr);
    detail::reset_for_tests();
  }
  stdfs::path cfg() const { return home.path() / ".vorbix"; }
  stdfs::path legacy() const { return cfg() / "context"; }
  stdfs::path user() const { return cfg() / "user"; }
  std::vector<std::string> warnings() const { return log.messages(Level::warning); }

  vorbix::testing::TempHome home;
  vorbix::testing::LogCapture log;
};

}  // namespace

TEST(MigrationBlocks, ResidueNames) {
  // Residue is a whole name made of digits followed by .json or _tree.txt. The rejected names
  // below show that case matters, that nothing may follow the suffix, that at least one digit is
  // needed and that non-ASCII bytes are no digits.
  for (const char* name : {"0.json", "123.json", "42_tree.txt"}) EXPECT_TRUE(detail::_is_residue(name)) << name;
  for (const char* name : {"abc.json", "12a.json", "123.JSON", "123_tree.json", ".json", "123.json.bak", "tree_1.txt",
                           "\xD9\xA3.json"})
    EXPECT_FALSE(detail::_is_residue(name)) << name;
}

TEST(MigrationBlocks, FirstSegmentRemap) {
  // Only a first segment that is exactly memories becomes memory. The same word deeper in the
  // path, or with a capital, stays as it is, and an empty path stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"memories/a.md", "memory/a.md"}, {"memories", "memory"},           {"rules.yaml", "rules.yaml"},
      {"skills/memories/x.md", "skills/memories/x.md"}, {"Memories/a.md", "Memories/a.md"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(detail::_remap_first_segment(in), stdfs::path(out)) << in;
}

TEST_F(Migration, ManifestRemapsAndLeavesOutResidueOnRequest) {
  write(legacy() / "rules.yaml", "r");
  write(legacy() / "memories/a.md", "a");
  write(legacy() / "7.json", "{}");
  write(legacy() / "memories/123.json", "deep");
  stdfs::create_directories(legacy() / "empty/dir");
  // With both flags on, memories turns into memory and 7.json is left out. memories/123.json stays
  // although its name fits the residue pattern, because only files at the top of the tree count as
  // residue.
  const auto remapped = detail::_manifest(legacy(), true, true);
  std::vector<std::string> keys;
  for (const auto& [k, v] : remapped) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"memory/123.json", "memory/a.md", "rules.yaml"}));
  EXPECT_EQ(remapped.at("rules.yaml"), "454349e422f05297191ead13e21d3db520e5abef52055e4964b82fb213f593a1");
  // With both flags off all four files appear under their old names. The empty folders are in
  // neither manifest.
  const auto plain = detail::_manifest(legacy(), false, false);
  EXPECT_EQ(plain.size(), 4u);
  EXPECT_TRUE(plain.count("7.json") && plain.count("memories/a.md"));
  EXPECT_TRUE(detail::_manifest(cfg() / "missing", true, true).empty());
  // A root that is itself a file gives an empty manifest, just as a missing one does.
  EXPECT_TRUE(detail::_manifest(legacy() / "rules.yaml", true, true).empty());
}

TEST_F(Migration, BackupsInOneSecondTakeACounterAndHoldEverything) {
  // The pinned clock puts all three backups into the same second, so their names would be equal
  // without the counter. 1700000000 is 2023-11-14 22:13:20 UTC, which is the stamp expected below.
  vorbix::platform::time::set_now_for_tests(vorbix::platform::time::TimePoint(std::chrono::seconds(1700000000)));
  write(legacy() / "5.json", "residue");
  stdfs::create_directories(legacy() / "memories/.disabled");
  stdfs::create_directories(cfg() / "elsewhere/big");
  write(cfg() / "elsewhere/big/f", "x");
  stdfs::create_directory_symlink(cfg() / "elsewhere", legacy() / "loop");
  write(legacy() / "memories/shared.md", "mode kept");
  ::chmod((legacy() / "memories/shared.md").c_str(), 0666);  // wider than the umask lets open() make
  // The folder's time is set after the last file was written into it, because adding an entry
  // moves a folder's modification time forward.
  const timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
  ::utimensat(AT_FDCWD, (legacy() / "memories/shared.md").c_str(), old, 0);
  ::chmod((legacy() / "memories").c_str(), 0750);
  ::utimensat(AT_FDCWD, (legacy() / "memories").c_str(), old, 0);
  const auto first = detail::_backup(legacy());
  const auto second = detail::_backup(legacy());
  const auto third = detail::_backup(legacy());
  // The clock is released before the first ASSERT: a failing ASSERT leaves the test at once and
  // would hand the pinned time to the tests after it.
  vorbix::platform::time::set_now_for_tests(std::nullopt);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->filename(), "context-20231114-221320");
  EXPECT_EQ(second->filename(), "context-20231114-221320-1");
  EXPECT_EQ(third->filename(), "context-20231114-221320-2");
  EXPECT_EQ(read(*first / "5.json"), "residue");
  EXPECT_TRUE(stdfs::is_directory(*first / "memories/.disabled"));
  // The folder is checked as well as the file. A copy that set a folder's time before filling it
  // would show the time of the copying instead of 1600000000.
  for (const char* rel : {"memories/shared.md", "memories"}) {
    struct stat st {};
    ASSERT_EQ(::stat((*first / rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 07777, std::string(rel) == "memories" ? 0750u : 0666u) << rel;
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << rel;
  }
  // A link to a directory is kept as a link, never copied through.
  EXPECT_TRUE(stdfs::is_symlink(*first / "loop"));
  // With no tree to copy the result is empty rather than an error.
  EXPECT_FALSE(detail::_backup(cfg() / "missing"));
}

TEST_F(Migration, TrashKeepsAnEarlierResidueOfTheSameName) {
  write(legacy() / "5.json", "one");
  detail::_trash_residue(legacy() / "5.json", "5.json");
  // The same name is trashed twice. The first file keeps 5.json and the second gets the process id
  // before its extension, so neither overwrites the other.
  write(legacy() / "5.json", "two");
  detail::_trash_residue(legacy() / "5.json", "5.json");
  const auto trash = children(cfg() / ".trash");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(read(trash[0] / "5.json"), "one");
  EXPECT_EQ(read(trash[0] / ("5." + std::to_string(::getpid()) + ".json")), "two");
}

TEST_F(Migration, NeitherTreeGivesThePersonalPathAndCreatesNothing) {
  EXPECT_EQ(migration::resolve_user_dir(), user());
  // Not even ~/.vorbix is made, so merely asking for the path leaves a fresh home as it was.
  EXPECT_FALSE(stdfs::exists(cfg()));
}

TEST_F(Migration, LegacyOnlyTreeMovesWithBackupAndTrash) {
  write(legacy() / "memories/a.md", "alpha\n");
  write(legacy() / "rules.yaml", "principles: {}\n");
  write(legacy() / "17.json", "{}");
  // An empty folder holds no file to move, yet it must not keep the legacy tree alive: the whole
  // of it has to be gone afterwards.
  stdfs::create_directories(legacy() / "memories/.disabled");
  EXPECT_EQ(migration::resolve_user_dir(), user());
  EXPECT_EQ(read(user() / "memory/a.md"), "alpha\n");
  EXPECT_EQ(read(user() / "rules.yaml"), "principles: {}\n");
  EXPECT_FALSE(stdfs::exists(legacy()));
  EXPECT_FALSE(stdfs::exists(cfg() / "user.migrating"));
  EXPECT_FALSE(stdfs::exists(cfg() / "user.migrating.lock"));
  const auto trash = children(cfg() / ".trash");
  ASSERT_EQ(trash.size(), 1u);
  // Trash is grouped in one folder per UTC day, such as 20231114.
  EXPECT_EQ(trash[0].filename(), vorbix::platform::time::format_utc(vorbix::platform::time::now(), "%Y%m%d"));
  EXPECT_TRUE(stdfs::exists(trash[0] / "17.json"));
  const auto backups = children(cfg() / ".backup");
  ASSERT_EQ(backups.size(), 1u);
  // The backup is a copy of the tree before any remapping: it still says memories, and it holds
  // the residue 17.json that the new tree does not get.
  EXPECT_EQ(snapshot(backups[0]), "17.json={}\nmemories/a.md=alpha\n\nrules.yaml=principles: {}\n\n");
  EXPECT_TRUE(warnings().empty());
}

// Directories move whole only where that ends as moving their files one by
// one would: no empty folder and no link to a folder comes along, and two
// legacy folders mapped onto one are merged.
TEST_F(Migration, MovedTreeHoldsExactlyTheLegacyFiles) {
  write(legacy() / "skills/a/SKILL.md", "a");
  write(legacy() / "skills/b/SKILL.md", "b");
  stdfs::create_directories(legacy() / "skills/b/empty");
  // memories and memory both end up as memory. As x.md and y.md differ in name, the two folders
  // merge without a collision.
  write(legacy() / "memories/x.md", "x");
  write(legacy() / "memory/y.md", "y");
  stdfs::create_directories(cfg() / "elsewhere");
  write(legacy() / "docs/guide.md", "g");
  stdfs::create_directory_symlink(cfg() / "elsewhere", legacy() / "docs/linked");
  EXPECT_EQ(migration::resolve_user_dir(), user());
  EXPECT_EQ(snapshot(user()), "docs/guide.md=g\nmemory/x.md=x\nmemory/y.md=y\nskills/a/SKILL.md=a\nskills/b/SKILL.md=b\n");
  EXPECT_FALSE(stdfs::exists(user() / "skills/b/empty"));
  EXPECT_FALSE(stdfs::exists(user() / "docs/linked"));
  // The link is no file: it stays, and with it the folders above it.
  EXPECT_TRUE(stdfs::is_symlink(legacy() / "docs/linked"));
  // skills, memories and memory are gone, the empty folder inside skills/b included. Only docs
  // remains, since the link still lies in it.
  EXPECT_EQ(children(legacy()), std::vector<stdfs::path>{legacy() / "docs"});
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Migration, TreeOfResidueOnlyMigratesToAnEmptyTree) {
  write(legacy() / "1_tree.txt", "x");
  // Nothing is left to move once the residue is taken out, but the run still completes and puts an
  // empty user folder in place.
  EXPECT_EQ(migration::resolve_user_dir(), user());
  EXPECT_TRUE(stdfs::is_directory(user()));
  EXPECT_TRUE(children(user()).empty());
  EXPECT_FALSE(stdfs::exists(legacy()));
}

TEST_F(Migration, ChangedStagedFileRestoresTheLegacyTreeFromTheBackup) {
  write(legacy() / "memories/a.md", "alpha");
  write(legacy() / "rules.yaml", "r");
  write(legacy() / "3.json", "residue");
  // The hook runs after the files were moved and before the stage is checked, so this edit makes
  // the stage differ from the manifest of the legacy tree and forces the abort.
  detail::set_after_moves_hook([](const stdfs::path& staging) { write(staging / "memory/a.md", "changed"); });
  const std::string before = snapshot(legacy());
  EXPECT_EQ(migration::resolve_user_dir(), legacy());
  // The comparison covers the residue 3.json too: an aborted run gives back the complete legacy
  // tree, not just the files meant for the new one.
  EXPECT_EQ(snapshot(legacy()), before);
  EXPECT_FALSE(stdfs::exists(user()));
  EXPECT_FALSE(stdfs::exists(cfg() / "user.migrating"));
  EXPECT_FALSE(stdfs::exists(cfg() / "user.migrating.lock"));
  // A second access in the same process neither retries nor warns again.
  EXPECT_EQ(migration::resolve_user_dir(), legacy());
  const auto backups = backups_in(cfg() / ".backup");
  ASSERT_EQ(backups.size(), 1u);
  // Nothing is deleted: the changed stage is kept beside the backup.
  const stdfs::path aside = backups[0].string() + ".aborted";
  // The stage shows the new layout, with memory in place of memories and without 3.json. The
  // hook's edit is preserved in it.
  EXPECT_EQ(snapshot(aside / "stage"), "memory/a.md=changed\nrules.yaml=r\n");
  EXPECT_TRUE(stdfs::is_directory(aside / "legacy"));
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0],
            "vorbix: personal-tree migration manifest mismatch \xE2\x80\x94 restoring from backup and keeping the "
            "legacy tree. Investigate ~/.vorbix/.backup/ before retrying.");
}

TEST_F(Migration, BothMemoryFoldersAbortAndKeepBothFiles) {
  write(legacy() / "memories/x.md", "old layout");
  write(legacy() / "memory/x.md", "written during a fallback");
  // Both files map to memory/x.md and their contents differ, so moving either would lose or hide
  // the other. The run gives up and leaves both where they are.
  EXPECT_EQ(migration::resolve_user_dir(), legacy());
  EXPECT_EQ(read(legacy() / "memories/x.md"), "old layout");
  EXPECT_EQ(read(legacy() / "memory/x.md"), "written during a fallback");
  const auto backups = backups_in(cfg() / ".backup");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(snapshot(backups[0]), "memories/x.md=old layout\nmemory/x.md=written during a fallback\n");
  EXPECT_FALSE(stdfs::exists(user()));
  EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(Migration, RepeatedCollisionsReuseTheBackupAndWarnOncePerDay) {
  write(legacy() / "memories/x.md", "old layout");
  write(legacy() / "memory/x.md", "written during a fallback");
  // The full paths of both files are in the message, so that a user can find the pair and settle
  // it by hand.
  const std::string pair_warning = "vorbix: personal-tree migration stopped \xE2\x80\x94 legacy files '" +
                                   (legacy() / "memories/x.md").string() + "' and '" +
                                   (legacy() / "memory/x.md").string() + "' would both become 'memory/x.md'.";
  // Each attempt stands for another command: a new process, a new attempt.
  const auto attempt = [&] {
    // With the process state cleared, what keeps later attempts quiet can only come from files
    // under the home.
    detail::reset_for_tests();
    vorbix::platform::log::reset_warnings_for_tests();
    EXPECT_EQ(migration::resolve_user_dir(), legacy());
  };
  attempt();
  ASSERT_EQ(warnings().size(), 1u);
  // rfind with position 0 tests for a prefix; the message may go on after the named pair.
  EXPECT_EQ(warnings()[0].rfind(pair_warning, 0), 0u) << warnings()[0];
  attempt();
  attempt();
  EXPECT_EQ(warnings().size(), 1u);
  EXPECT_EQ(children(cfg() / ".backup").size(), 1u);  // one backup, nothing set aside

  // A changed tree is a new backup; the old one stays.
  write(legacy() / "memory/x.md", "edited since");
  // The edit changes the tree, so the first of these two attempts makes a second backup and the
  // next one reuses it. The colliding pair is the same and so is the day, so no new warning is
  // given.
  attempt();
  attempt();
  // Sorting by name puts the older backup first, even if both were made in one second, because the
  // later name then only has -1 added.
  const auto backups = children(cfg() / ".backup");
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_EQ(snapshot(backups[0]), "memories/x.md=old layout\nmemory/x.md=written during a fallback\n");
  EXPECT_EQ(snapshot(backups[1]), "memories/x.md=old layout\nmemory/x.md=edited since\n");
  EXPECT_EQ(snapshot(legacy()), snapshot(backups[1]));
  EXPECT_EQ(warnings().size(), 1u);

  // Another day: the pair is named again.
  write(cfg() / std::string(migration::NOTICE_FILENAME), "19700101\n");
  attempt();
  EXPECT_EQ(warnings().size(), 2u);
  EXPECT_FALSE(stdfs::exists(user()));
}

TEST_F(Migration, CommandsMeetingACollisionAddNoBackups) {
  write(legacy() / "memories/x.md", "old layout");
  write(legacy() / "memory/x.md", "written during a fallback");
  vorbix::testing::TempDir cwd;
  vorbix::testing::RunOptions options;
  options.cwd = cwd.path();
  std::vector<std::string> errs;
  // Three real processes share nothing but the files under the home, so the daily limit on the
  // warning and the reuse of the backup must both work through them. The collision must not make
  // the command fail either.
  for (int run = 0; run < 3; ++run) {
    const auto r = vorbix::testing::run_vorbix({"context", "status"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    errs.push_back(r.err);
  }
  EXPECT_NE(errs[0].find("memories/x.md' and '"), std::string::npos) << errs[0];
  EXPECT_EQ(errs[1].find("memories/x.md"), std::string::npos) << errs[1];
  EXPECT_EQ(errs[2].find("memories/x.md"), std::string::npos) << errs[2];
  EXPECT_EQ(children(cfg() / ".backup").size(), 1u);
  EXPECT_EQ(read(legacy() / "memory/x.md"), "written during a fallback");
}

TEST_F(Migration, LiveLockOfAnotherProcessIsLeftAlone) {
  write(legacy() / "rules.yaml", "r");
  // The pipe lets the child report that it holds the lock. Without it the parent could run first
  // and do the migration itself.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The holder: takes the lock through a migration that waits in the seam.
    detail::set_after_moves_hook([&](const stdfs::path&) {
      ::write(ready[1], "x", 1);
      ::pause();
    });
    migration::resolve_user_dir();
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has reached the hook. From here on the lock exists and rules.yaml lies
  // in the stage.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const std::string staged = snapshot(cfg() / "user.migrating");
  // The legacy path is returned although its file is already staged, and the stage is not touched.
  // This answer is not remembered: the call after the child's death goes on to migrate without a
  // reset in between.
  EXPECT_EQ(migration::resolve_user_dir(), legacy());
  EXPECT_EQ(snapshot(cfg() / "user.migrating"), staged);
  EXPECT_TRUE(stdfs::exists(cfg() / "user.migrating.lock"));
  // Another process at work is a normal state, so nothing is reported.
  EXPECT_TRUE(warnings().empty());
  ::kill(child, SIGKILL);
  // The child has to be reaped before the next attempt. A killed process that nobody waited for
  // still owns its pid, and a check by pid could take it for a living holder.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  // The holder died mid-run: its lock is broken, the staged files salvaged
  // and the migration completes.
  EXPECT_EQ(migration::resolve_user_dir(), user());
  // This file was in the stage, not in the legacy tree, when the holder died, so finding it here
  // shows that the salvage worked.
  EXPECT_EQ(read(user() / "rules.yaml"), "r");
  EXPECT_FALSE(stdfs::exists(cfg() / "user.migrating.lock"));
  EXPECT_FALSE(stdfs::exists(cfg() / "user.migrating"));
  EXPECT_FALSE(stdfs::exists(legacy()));
}

TEST_F(Migration, OwnerlessLockBreaksOnlyWhenOld) {
  // No owner note, or one cut short before its last line (this pid, which
  // is alive, but no token): the lock holds until it is 30 minutes old.
  for (const std::string& owner : {std::string(), "pid=" + std::to_string(::getpid()) + "\nhost="}) {
    SCOPED_TRACE(owner);
    detail::reset_for_tests();
    // The first round ends with a migrated tree. It is removed so that the second round again
    // starts with a legacy tree only.
    stdfs::remove_all(cfg());
    write(legacy() / "rules.yaml", "r");
    stdfs::create_directories(cfg() / "user.migrating.lock");
    if (!owner.empty()) write(cfg() / "user.migrating.lock/owner", owner);
    EXPECT_EQ(migration::resolve_user_dir(), legacy());
    // Sets only the modification time of the lock, to 31 * 60 = 1860 seconds ago, just over the
    // limit of 1800. It must come after the owner note is written, since creating that file would
    // make the folder new again.
    const timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 31 * 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (cfg() / "user.migrating.lock").c_str(), old, 0), 0);
    EXPECT_EQ(migration::resolve_user_dir(), user());
    EXPECT_FALSE(stdfs::exists(cfg() / "user.migrating.lock"));
  }
}

TEST_F(Migration, StagingOfAnInterruptedRunIsSalvaged) {
  write(legacy() / "rules.yaml", "legacy wins");
  // rules.yaml exists in both places and the legacy copy wins. memory/x.md exists only in the
  // stage and would be lost if a new run simply cleared leftovers.
  write(cfg() / "user.migrating/rules.yaml", "stale stage");
  write(cfg() / "user.migrating/memory/x.md", "only staged");
  EXPECT_EQ(migration::resolve_user_dir(), user());
  EXPECT_EQ(read(user() / "rules.yaml"), "legacy wins");
  EXPECT_EQ(read(user() / "memory/x.md"), "only staged");
  EXPECT_FALSE(stdfs::exists(cfg() / "user.migrating"));
}

TEST_F(Migration, PersonalTreeThatAppearedFirstIsReturnedUntouched) {
  write(legacy() / "rules.yaml", "r");
  stdfs::create_directories(user());
  // Calls the inner step directly, as if another process had created user just before the lock was
  // taken. resolve_user_dir would see both trees and drain the legacy one instead.
  EXPECT_EQ(detail::_migrate_locked(legacy(), user()), user());
  EXPECT_FALSE(stdfs::exists(cfg() / ".backup"));
  EXPECT_EQ(read(legacy() / "rules.yaml"), "r");
}

TEST_F(Migration, DrainMovesWhatAnOlderClientWroteAndKeepsCollisions) {
  write(user() / "memory/b.md", "personal");
  write(legacy() / "memories/b.md", "legacy");
  write(legacy() / "memories/c.md", "new");
  write(legacy() / "9.json", "residue");
  stdfs::create_directories(legacy() / "memories/.disabled");
  // With both trees present the legacy one is drained file by file: c.md moves, 9.json leaves, and
  // b.md stays in both places because a personal file is never overwritten.
  EXPECT_EQ(migration::resolve_user_dir(), user());
  EXPECT_EQ(read(user() / "memory/b.md"), "personal");
  EXPECT_EQ(read(user() / "memory/c.md"), "new");
  EXPECT_EQ(read(legacy() / "memories/b.md"), "legacy");
  EXPECT_FALSE(stdfs::exists(legacy() / "memories/.disabled"));
  EXPECT_FALSE(stdfs::exists(legacy() / "9.json"));
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0], "vorbix: legacy file '" + (legacy() / "memories/b.md").string() + "' collides with '" +
                               (user() / "memory/b.md").string() +
                               "' \xE2\x80\x94 keeping the legacy copy in place (drain skipped for this file).");
}

TEST_F(Migration, EmptyDisabledFolderIsRemovedWholeInOnePass) {
  // Removing .disabled makes memories empty, and removing that makes the legacy root empty. One
  // call has to work its way up through all three.
  stdfs::create_directories(legacy() / "memories/.disabled");
  stdfs::create_directories(user());
  EXPECT_EQ(migration::resolve_user_dir(), user());
  EXPECT_FALSE(stdfs::exists(legacy()));
}

TEST_F(Migration, FailedSwapWarnsAndKeepsTheStage) {
  write(legacy() / "rules.yaml", "r");
  // A writer creates the personal tree while the run is under way.
  detail::set_after_moves_hook([this](const stdfs::path&) { write(user() / "late.md", "late"); });
  EXPECT_EQ(migration::resolve_user_dir(), legacy());
  ASSERT_EQ(warnings().size(), 1u);
  // Only the beginning is compared, because the cause in the parentheses comes from the failing
  // call.
  EXPECT_EQ(warnings()[0].rfind("vorbix: personal-tree migration failed (", 0), 0u) << warnings()[0];
  // Unlike after a manifest mismatch, the stage keeps its own name, where a later run can salvage
  // it. The lock is released even though the run failed.
  EXPECT_EQ(read(cfg() / "user.migrating/rules.yaml"), "r");
  EXPECT_EQ(read(user() / "late.md"), "late");
  EXPECT_FALSE(stdfs::exists(cfg() / "user.migrating.lock"));
}

TEST_F(Migration, AccessorsFollowTheFallbackDirectory) {
  write(legacy() / "rules.yaml", "r");
  stdfs::create_directories(cfg() / "user.migrating.lock");  // fresh, ownerless: held
  // While the fallback lasts, the accessor points to memory inside the legacy tree, not to
  // memories. Files written then can produce the pair that BothMemoryFoldersAbortAndKeepBothFiles
  // sets up.
  EXPECT_EQ(vorbix::config::personal_context::memory_dir(), legacy() / "memory");
}
