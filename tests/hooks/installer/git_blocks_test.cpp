// The marked blocks in real repositories' hooks: what install makes of each
// kind of hook file, what removal leaves, and where the hooks are.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "hooks/hook_fixture.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/sha256.hpp"

namespace vorbix::testing {
namespace {

using installer::InstallStatus;
namespace stdfs = std::filesystem;

// Runs the installer on temporary repositories and pins the exact text, mode, status and message
// of the hooks it writes, refreshes or removes. A block is a marker line with one command line
// below it: a later install finds the marker and renews the line under it, and removal takes both.
// The constants here build the expected lines, and the cases join them into whole hook files.
// write_raw plants the starting hook and mode_of reads the resulting permissions. The tests share
// nothing that changes, so their order does not matter.
const std::string M = std::string(installer::VORBIX_MARKER);
// The post-commit block has a marker of its own, and the function that removes a block is told
// which marker to look for.
const std::string PM = std::string(installer::VORBIX_POST_COMMIT_MARKER);
// The work tree's script runs only with the text this build writes, which
// the line knows by its hash: the tool, where it is there, tests the bytes
// it runs; otherwise the line's own test does, or, without the tool, one
// line says what was not run.
const std::string GATE_HASH = platform::crypto::sha256_hex(scripts::attestation_pre_commit_script());
// Status 86 from the tool ends the hook with 1, while any other failure falls through to the
// line's own hash test. Command substitution strips trailing newlines, so a dot is printed after
// the script and cut off again, which keeps the hashed text equal to the file. The "  -" after the
// hash is what sha256sum prints for standard input. Bash then runs the text held in the variable,
// so a file changed after the test is not read again.
const std::string C =
    "if command -v vorbix >/dev/null 2>&1 && VORBIX_HOOK_SHA256=" + GATE_HASH +
    " vorbix _hook-runtime run scripts/vorbix-attestation-check.sh; then :; elif [ $? = 86 ]; then exit 1; "
    "elif VORBIX_SCRIPT=$(cat scripts/vorbix-attestation-check.sh 2>/dev/null; echo .) && "
    "VORBIX_SCRIPT=${VORBIX_SCRIPT%.} && [ \"$(printf %s \"$VORBIX_SCRIPT\" | { sha256sum || shasum -a 256; } "
    "2>/dev/null)\" = \"" +
    GATE_HASH +
    "  -\" ]; then bash -c \"$VORBIX_SCRIPT\" scripts/vorbix-attestation-check.sh || exit $?; "
    "elif [ -f scripts/vorbix-attestation-check.sh ]; "
    "then echo \"vorbix: "
    "scripts/vorbix-attestation-check.sh differs from the script vorbix wrote and vorbix is not on PATH, so "
    "nothing was run; run vorbix setup hooks\" >&2; else echo \"vorbix: this work tree has no "
    "scripts/vorbix-attestation-check.sh; run vorbix setup hooks here\" >&2; fi";
const std::string UPLOAD_HASH = platform::crypto::sha256_hex(scripts::post_commit_upload_script());
// The fallback here has no "|| exit $?" and no messages: a failing upload script does not end the
// hook, and a missing or differing one is passed over silently. Status 86 still exits with 1.
const std::string PC =
    "if command -v vorbix >/dev/null 2>&1 && VORBIX_HOOK_SHA256=" + UPLOAD_HASH +
    " vorbix _hook-runtime run scripts/vorbix-post-commit-upload.sh; then :; elif [ $? = 86 ]; then exit 1; "
    "elif VORBIX_SCRIPT=$(cat scripts/vorbix-post-commit-upload.sh 2>/dev/null; echo .) && "
    "VORBIX_SCRIPT=${VORBIX_SCRIPT%.} && [ \"$(printf %s \"$VORBIX_SCRIPT\" | { sha256sum || shasum -a 256; } "
    "2>/dev/null)\" = \"" +
    UPLOAD_HASH + "  -\" ]; then bash -c \"$VORBIX_SCRIPT\" scripts/vorbix-post-commit-upload.sh; fi";

// Gives 0 when the file cannot be read, which matches none of the expected modes. The mask also
// keeps the setuid, setgid and sticky bits, so a stray one fails the comparison. A link is
// followed to its target.
unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The file starts without execute bits, so a test can tell a mode that was kept from the 0755 the
// installer sets.
void write_raw(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  platform::fs::write_atomic(p, content, {stdfs::perms(0644), true, true});
}

// An absent hook and an empty one are different cases: nullopt for before means no file and gives
// INSTALLED, while "" is an existing file and gives ADDED_TO_EXISTING.
struct BlockCase {
  const char* name;
  const char* hook;
  std::optional<std::string> before;
  std::string after;
  InstallStatus status;
  unsigned mode;  // a foreign hook written 0644 keeps it; the tool's own is 0755
};

TEST(GitBlocks, InstallMakesEachKindOfHookCarryTheBlock) {
  // A pre-commit block goes ahead of the foreign code, since an "exit 0" there would otherwise end
  // the hook first; a post-commit block goes to the end. In the lint case the leading part already
  // ends in one blank line and the install adds another, so two stand before the marker. A marker
  // counts only as a whole line: inside the echo it changes no bytes, although the status is still
  // UPDATED. The empty file holds no foreign code and gets 0755 like a new one.
  const BlockCase cases[] = {
      {"absent", "pre-commit", std::nullopt, "#!/bin/sh\n" + M + "\n" + C + "\n", InstallStatus::INSTALLED, 0755},
      {"foreign: after the leading comments and blanks", "pre-commit", "#!/bin/sh\n# lint first\n\nnpm test\n",
       "#!/bin/sh\n# lint first\n\n\n" + M + "\n" + C + "\n\nnpm test\n", InstallStatus::ADDED_TO_EXISTING, 0644},
      {"shebang plus code", "pre-commit", "#!/bin/sh\nnpm test\nexit 0\n",
       "#!/bin/sh\n\n" + M + "\n" + C + "\n\nnpm test\nexit 0\n", InstallStatus::ADDED_TO_EXISTING, 0644},
      {"marked: the command line is refreshed in place", "pre-commit", "#!/bin/sh\nnpm test\n" + M + "\nold command\nmake\n",
       "#!/bin/sh\nnpm test\n" + M + "\n" + C + "\nmake\n", InstallStatus::UPDATED, 0644},
      {"marker inside a longer line: left as it is", "pre-commit", "#!/bin/sh\necho '" + M + " was here'\n",
       "#!/bin/sh\necho '" + M + " was here'\n", InstallStatus::UPDATED, 0644},
      {"CRLF comes out LF", "pre-commit", "#!/bin/sh\r\nnpm test\r\n",
       "#!/bin/sh\n\n" + M + "\n" + C + "\n\nnpm test\n", InstallStatus::ADDED_TO_EXISTING, 0644},
      {"empty: no shebang added", "pre-commit", "", "\n\n" + M + "\n" + C + "\n", InstallStatus::ADDED_TO_EXISTING, 0755},
      {"post-commit absent", "post-commit", std::nullopt, "#!/bin/sh\n" + PM + "\n" + PC + "\n", InstallStatus::INSTALLED, 0755},
      {"post-commit foreign: appended after trimmed trailing blanks", "post-commit", "#!/bin/sh\nnotify  \n\n \n",
       "#!/bin/sh\nnotify\n\n" + PM + "\n" + PC + "\n", InstallStatus::ADDED_TO_EXISTING, 0644},
      {"post-commit marked", "post-commit", "#!/bin/sh\n" + PM + "\nbash old.sh\nnotify\n",
       "#!/bin/sh\n" + PM + "\n" + PC + "\nnotify\n", InstallStatus::UPDATED, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home and repository for each case, so that no hook or setting carries over to the
    // next.
    TempHome home;
    TempRepo repo;
    const stdfs::path hook = repo.root() / ".git" / "hooks" / c.hook;
    if (c.before) write_raw(hook, *c.before);
    // The two hooks have separate install functions, because their markers and the place of the
    // block differ.
    const bool pre = std::string(c.hook) == "pre-commit";
    const auto result = pre ? installer::install_hook(repo.root(), installer::PRE_COMMIT_COMMAND)
                            : installer::install_post_commit_hook(repo.root(), installer::POST_COMMIT_COMMAND);
    EXPECT_EQ(result.status, c.status) << result.message;
    EXPECT_EQ(result.hook_path, hook);
    EXPECT_EQ(repo.read(".git/hooks/" + std::string(c.hook)), c.after);
    EXPECT_EQ(mode_of(hook), c.mode);
  }
}

TEST(GitBlocks, MessagesNameTheHooksDirectory) {
  TempHome home;
  TempRepo repo;
  const std::string dir = (repo.root() / ".git" / "hooks").string();
  EXPECT_EQ(installer::install_hook(repo.root(), installer::PRE_COMMIT_COMMAND).message,
            "Installed git pre-commit hook (" + dir + ")");
  // The same call now finds the marker it wrote before, so the message changes from Installed to
  // Updated.
  EXPECT_EQ(installer::install_hook(repo.root(), installer::PRE_COMMIT_COMMAND).message,
            "Updated vorbix pre-commit hook (" + dir + ")");
  write_raw(repo.root() / ".git/hooks/post-commit", "#!/bin/sh\nnotify\n");
  EXPECT_EQ(installer::install_post_commit_hook(repo.root(), installer::POST_COMMIT_COMMAND).message,
            "Added vorbix to existing post-commit hook (" + dir + ")");
}

TEST(GitBlocks, ACommandThatMentionsExitKeepsItsOwnLine) {
  TempHome home;
  TempRepo repo;
  // The given text must become the line below the marker exactly as it is, even though the letters
  // "exit" occur in it.
  installer::install_hook(repo.root(), "bash gate.sh; exit_code=$?");
  EXPECT_EQ(repo.read(".git/hooks/pre-commit"), "#!/bin/sh\n" + M + "\nbash gate.sh; exit_code=$?\n");
}

TEST(GitBlocks, ASecondInstallWritesNothing) {
  TempHome home;
  TempRepo repo;
  const stdfs::path dir = repo.root() / ".git" / "hooks";
  // Only pre-commit exists beforehand, so the repeated install meets both a foreign hook with a
  // block and a hook that is wholly the tool's.
  write_raw(dir / "pre-commit", "#!/bin/sh\nnpm test\n");
  installer::install_hook(repo.root(), installer::PRE_COMMIT_COMMAND);
  installer::install_post_commit_hook(repo.root(), installer::POST_COMMIT_COMMAND);
  // An old time, so that any rewrite would show.
  for (const char* hook : {"pre-commit", "post-commit"})
    stdfs::last_write_time(dir / hook, stdfs::file_time_type::clock::now() - std::chrono::hours(1));
  // Read back from the disk instead of reusing the computed value, since a file system may store
  // times more coarsely than the clock gives them.
  const auto pre_time = stdfs::last_write_time(dir / "pre-commit");
  const auto post_time = stdfs::last_write_time(dir / "post-commit");
  // Changing permissions does not alter the modification time, so this may come after the times
  // were read.
  stdfs::permissions(dir / "pre-commit", stdfs::perms(0644));  // switched off by its owner

  EXPECT_EQ(installer::install_hook(repo.root(), installer::PRE_COMMIT_COMMAND).status, InstallStatus::UPDATED);
  EXPECT_EQ(installer::install_post_commit_hook(repo.root(), installer::POST_COMMIT_COMMAND).status,
            InstallStatus::UPDATED);
  EXPECT_EQ(stdfs::last_write_time(dir / "pre-commit"), pre_time);
  EXPECT_EQ(stdfs::last_write_time(dir / "post-commit"), post_time);
  EXPECT_EQ(mode_of(dir / "pre-commit"), 0644u);  // reported by doctor, not undone
}

TEST(GitBlocks, OnlyTheToolsOwnHookHasItsModeSet) {
  TempHome home;
  TempRepo repo;
  const stdfs::path dir = repo.root() / ".git" / "hooks";
  installer::install_post_commit_hook(repo.root(), installer::POST_COMMIT_COMMAND);
  stdfs::permissions(dir / "post-commit", stdfs::perms(0644));
  // The text is already current at this point, so the mode has to be restored even when there is
  // nothing to write.
  installer::install_post_commit_hook(repo.root(), installer::POST_COMMIT_COMMAND);
  EXPECT_EQ(mode_of(dir / "post-commit"), 0755u);
  // A foreign hook keeps its owner's mode when the block goes again.
  write_raw(dir / "pre-commit", "#!/bin/sh\nnpm test\n");
  // Neither 0644 nor 0755, so finding it again at the end shows that the owner's mode was carried
  // through both the install and the removal.
  stdfs::permissions(dir / "pre-commit", stdfs::perms(0700));
  installer::install_hook(repo.root(), installer::PRE_COMMIT_COMMAND);
  // Stops the test here if no block was found, as the checks below would then say nothing about
  // removal.
  ASSERT_TRUE(installer::_remove_marked_block(dir / "pre-commit", installer::VORBIX_MARKER));
  EXPECT_EQ(repo.read(".git/hooks/pre-commit").find(M), std::string::npos);
  EXPECT_EQ(mode_of(dir / "pre-commit"), 0700u);
}

TEST(GitBlocks, ALinkedHookKeepsItsLinkAndItsTargetIsReplaced) {
  TempHome home;
  TempRepo repo;
  write_raw(repo.root() / "tools" / "pre-commit", "#!/bin/sh\nnpm test\n");
  stdfs::create_directories(repo.root() / ".git" / "hooks");
  stdfs::create_symlink(repo.root() / "tools" / "pre-commit", repo.root() / ".git" / "hooks" / "pre-commit");
  EXPECT_EQ(installer::install_hook(repo.root(), installer::PRE_COMMIT_COMMAND).status, InstallStatus::ADDED_TO_EXISTING);
  // Renaming a new file over the link would turn it into a regular file and leave the script in
  // tools unchanged. The write therefore has to go to the target.
  EXPECT_TRUE(stdfs::is_symlink(repo.root() / ".git" / "hooks" / "pre-commit"));
  EXPECT_EQ(repo.read("tools/pre-commit"), "#!/bin/sh\n\n" + M + "\n" + C + "\n\nnpm test\n");
}

TEST(GitBlocks, FailuresAndSkipsLeaveTheHookAsItWas) {
  TempHome home;
  {
    TempRepo repo;
    // Removed first, so that the last check shows the directory being created even though the
    // empty command then makes the install skip.
    stdfs::remove_all(repo.root() / ".git" / "hooks");
    const auto skipped = installer::install_hook(repo.root(), "");
    EXPECT_EQ(skipped.status, InstallStatus::SKIPPED);
    EXPECT_EQ(skipped.message, "No hook command specified");
    EXPECT_FALSE(skipped.hook_path.has_value());
    EXPECT_TRUE(stdfs::is_directory(repo.root() / ".git" / "hooks"));
  }
  {
    TempDir plain;
    const auto failed = installer::install_hook(plain.path(), installer::PRE_COMMIT_COMMAND);
    EXPECT_EQ(failed.status, InstallStatus::FAILED);
    EXPECT_EQ(failed.message, "Not a git repository (no .git directory)");
    // The failure has to come before anything is created, or a .git directory would appear in a
    // folder that is not a repository.
    EXPECT_TRUE(stdfs::is_empty(plain.path()));
  }
  {
    TempRepo repo;
    // The byte e9 followed by a newline is not valid UTF-8, so the hook cannot be handled as text.
    // It must stay byte for byte instead of being written back with a replaced character.
    const std::string latin1 = "#!/bin/sh\necho caf\xe9\n";
    write_raw(repo.root() / ".git/hooks/pre-commit", latin1);
    const auto failed = installer::install_hook(repo.root(), installer::PRE_COMMIT_COMMAND);
    EXPECT_EQ(failed.status, InstallStatus::FAILED);
    // A result of 0 from rfind with start 0 means the message begins with this text; the rest is
    // left open because it depends on the error.
    EXPECT_EQ(failed.message.rfind("Failed to modify hook: ", 0), 0u) << failed.message;
    EXPECT_EQ(repo.read(".git/hooks/pre-commit"), latin1);
  }
  {
    TempRepo repo;
    // A regular file in the place of a parent directory makes creation fail for any user, whereas
    // a permission bit would not stop root.
    repo.write("blocker", "a file where the hooks directory would go\n");
    repo.git({"config", "core.hooksPath", "blocker/hooks"});
    const auto failed = installer::install_post_commit_hook(repo.root(), installer::POST_COMMIT_COMMAND);
    EXPECT_EQ(failed.status, InstallStatus::FAILED);
    EXPECT_EQ(failed.message.rfind("Failed to create hook: ", 0), 0u) << failed.message;
  }
}

TEST(GitBlocks, RemovalTakesOnlyTheBlocks) {
  struct Case {
    const char* file;
    std::string before;
    std::optional<std::string> after;  // nullopt: deleted
  };
  // A file left with only its shebang is deleted, but one further comment is enough to keep it.
  // Blank lines around a block are not taken along: in pre-commit.old the one before and the one
  // after both stay, which gives two in a row. The backups with a suffix are searched for blocks
  // too.
  const Case cases[] = {
      {"pre-commit", "#!/bin/sh\n" + M + "\n" + C + "\n", std::nullopt},
      {"post-commit", "#!/bin/sh\n# keep me\n\n" + PM + "\n" + PC + "\n", "#!/bin/sh\n# keep me\n\n"},
      {"pre-commit.pre-entire", "#!/bin/sh\nnpm test\n\n" + M + "\n" + C + "\n", "#!/bin/sh\nnpm test\n\n"},
      {"post-commit.pre-entire", "#!/bin/sh\n" + PM + "\n" + PC + "\n", std::nullopt},
      {"pre-commit.old", "#!/bin/sh\n\n" + M + "\n" + C + "\n\nnpm test\n", "#!/bin/sh\n\n\nnpm test\n"},
      {"post-commit.legacy", "#!/bin/sh\n" + PM + "\n" + PC + "\n", std::nullopt},
      {"pre-commit.legacy", "#!/bin/sh\nnpm test\n", "#!/bin/sh\nnpm test\n"},  // no block: untouched
  };
  TempHome home;
  TempRepo repo;
  const stdfs::path dir = repo.root() / ".git" / "hooks";
  // All files are planted before the single call, so one removal has to find the hooks and their
  // backups together.
  for (const auto& c : cases) write_raw(dir / c.file, c.before);
  installer::remove_hooks(repo.root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.after) {
      EXPECT_EQ(repo.read(".git/hooks/" + std::string(c.file)), *c.after);
    } else {
      EXPECT_FALSE(platform::fs::exists_no_follow(dir / c.file));
    }
  }
  // A missing file and a file without the marker both give false, so the caller needs no check of
  // its own beforehand.
  EXPECT_FALSE(installer::_remove_marked_block(dir / "missing", installer::VORBIX_MARKER));
  EXPECT_FALSE(installer::_remove_marked_block(dir / "pre-commit.legacy", installer::VORBIX_MARKER));
}

TEST(GitBlocks, TheEntireChainIsRecognised) {
  // The chain holds only if a live hook names the backup and the backup is a regular file with the
  // marker in it. Each of the last three cases breaks one of the first two conditions or makes the
  // backup a directory.
  struct Case {
    const char* name;
    std::optional<std::string> live;
    bool backup_is_dir;
    bool chained;
  };
  const Case cases[] = {
      {"live hook runs the backup", "#!/bin/sh\n\"$(dirname \"$0\")/pre-commit.pre-entire\"\n", false, true},
      {"live hook does not mention it", "#!/bin/sh\nnpm test\n", false, false},
      {"live hook missing", std::nullopt, false, false},
      {"backup is a directory", "#!/bin/sh\npre-commit.pre-entire\n", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    TempRepo repo;
    const stdfs::path dir = repo.root() / ".git" / "hooks";
    if (c.backup_is_dir) {
      stdfs::create_directories(dir / "pre-commit.pre-entire");
    } else {
      write_raw(dir / "pre-commit.pre-entire", "#!/bin/sh\n" + M + "\n" + C + "\n");
    }
    if (c.live) write_raw(dir / "pre-commit", *c.live);
    // The function is given the live hook's path and finds the backup beside it, under the same
    // name with ".pre-entire" added.
    EXPECT_EQ(installer::_chained_via_entire_backup(dir / "pre-commit", installer::VORBIX_MARKER), c.chained);
  }
}

TEST(GitBlocks, InstalledMeansThePreCommitBlock) {
  TempHome home;
  TempRepo repo;
  // Installed first and alone, so that the false below shows that a post-commit block does not
  // count.
  installer::install_post_commit_hook(repo.root(), installer::POST_COMMIT_COMMAND);
  EXPECT_FALSE(installer::is_vorbix_installed(repo.root()));
  installer::install_hook(repo.root(), installer::PRE_COMMIT_COMMAND);
  EXPECT_TRUE(installer::is_vorbix_installed(repo.root()));
}

TEST(GitBlocks, MakeExecutableSetsExactly0755) {
  TempDir dir;
  write_raw(dir.path() / "script.sh", "#!/bin/sh\n");
  // Starting from 0777 tells setting the mode from merely adding execute bits, which would leave
  // 0777 as it is.
  stdfs::permissions(dir.path() / "script.sh", stdfs::perms(0777));
  installer::make_executable(dir.path() / "script.sh");
  EXPECT_EQ(mode_of(dir.path() / "script.sh"), 0755u);
}

TEST(GitBlocks, TheHooksDirectoryIsGitsOwnAnswer) {
  TempHome home;
  TempRepo repo;
  EXPECT_EQ(installer::_resolve_hooks_dir(repo.root()), repo.root() / ".git" / "hooks");
  repo.git({"config", "core.hooksPath", ".githooks"});
  // A relative value is taken from the repository's root. The directory does not exist yet, and
  // finding it must not depend on that.
  EXPECT_EQ(installer::_resolve_hooks_dir(repo.root()), repo.root() / ".githooks");
  TempDir elsewhere;
  repo.git({"config", "core.hooksPath", elsewhere.path().string()});
  EXPECT_EQ(installer::_resolve_hooks_dir(repo.root()), elsewhere.path());
}

}  // namespace
}  // namespace vorbix::testing
