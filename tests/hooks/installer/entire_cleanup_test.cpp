// What the retired Entire CLI left behind goes, and nothing else: its rows
// in the agent files, the hook lines that run it, then its executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>

#include <fstream>

#include "hooks/installer/file_bytes.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::testing {
namespace {

namespace installer = vorbix::hooks::installer;
namespace stdfs = std::filesystem;
using platform::json::loads;

// Each test sets up a temporary home and repository, plants leftovers with spit, runs the
// installer's cleanup and compares what remains, byte for byte or as parsed JSON. The boolean from
// cleanup_entire tells whether something was removed, so a repeated run must give false. Files
// that have to stay untouched are first aged to a fixed time, and an unchanged time then proves
// that no write happened. The test of line recognition works on plain strings and needs no files.
TEST(EntireCleanup, AgentRowsStartingWithItsPrefixGo) {
  TempHome home;
  TempRepo repo;
  const stdfs::path claude = repo.root() / ".claude/settings.json";
  // The Keep rows are near misses: nothing after "entire hooks", a leading space, a number as
  // command, and no command at all.
  spit(claude, R"({"hooks": {
    "SessionStart": [{"matcher": "startup", "hooks": [
      {"type": "command", "command": "entire hooks claude-code session-start"},
      {"type": "command", "command": "vorbix sync --session-start"}]}],
    "Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "entire hooks claude-code stop"}]}],
    "Keep": [{"matcher": "", "hooks": [{"command": "entire hooks"}, {"command": " entire hooks x"}, {"command": 5}, {"type": "command"}]}],
    "Empty": []}, "model": "m"})");
  const stdfs::path cursor = repo.root() / ".cursor/hooks.json";
  spit(cursor, R"({"version": 1, "hooks": {"sessionStart": [{"command": "entire hooks cursor session-start"}, {"command": "other"}]}})");

  EXPECT_TRUE(installer::cleanup_entire(repo.root()));
  // Compared as parsed JSON, so layout does not matter. Stop disappears because its only row went,
  // and Empty goes along with it since this file is rewritten anyway.
  EXPECT_EQ(loads(slurp(claude)), loads(R"({"hooks": {
    "SessionStart": [{"matcher": "startup", "hooks": [{"type": "command", "command": "vorbix sync --session-start"}]}],
    "Keep": [{"matcher": "", "hooks": [{"command": "entire hooks"}, {"command": " entire hooks x"}, {"command": 5}, {"type": "command"}]}]},
    "model": "m"})"));
  EXPECT_EQ(loads(slurp(cursor)), loads(R"({"version": 1, "hooks": {"sessionStart": [{"command": "other"}]}})"));

  // A second run, and a file with an empty event but no Entire row: no write.
  spit(repo.root() / ".cursor/hooks.json", R"({"version": 1, "hooks": {"stop": []}})");
  // Ageing has to follow the first cleanup and the spit above, as either write would reset the
  // time.
  age(claude);
  age(cursor);
  EXPECT_FALSE(installer::cleanup_entire(repo.root())) << "nothing was left to remove";
  EXPECT_EQ(mtime_of(claude), kAged);
  EXPECT_EQ(mtime_of(cursor), kAged);
}

TEST(EntireCleanup, GitHookLinesThatRunItGo) {
  TempHome home;
  TempRepo repo;
  const stdfs::path hooks = repo.root() / ".git/hooks";
  const std::string marker(installer::VORBIX_MARKER);
  struct Case {
    const char* hook;
    std::string before;
    std::optional<std::string> after;  // none: the file is deleted
  };
  // A hook left with only its shebang is deleted, as commit-msg is. In post-commit the block goes
  // from its if line through fi, although its body does not name the tool. In pre-push no fi
  // closes the block, so the if line stays, only the line running the executable goes, and CRLF
  // becomes LF.
  const Case cases[] = {
      {"commit-msg", "#!/bin/sh\n# Entire CLI hooks\n~/.vorbix/bin/entire hooks git commit-msg \"$1\" || exit 1\n",
       std::nullopt},
      {"pre-commit",
       "#!/bin/sh\n" + marker + "\nbash scripts/vorbix-attestation-check.sh || exit $?\n/root/.vorbix/bin/entire hooks git pre-commit\n",
       "#!/bin/sh\n" + marker + "\nbash scripts/vorbix-attestation-check.sh || exit $?\n"},
      {"post-commit",
       "#!/bin/sh\nif command -v entire >/dev/null 2>&1; then\n  anything here\nfi\n_entire_hook_dir=x\n. \"$_entire_hook_dir/post-commit.pre-entire\"\n",
       "#!/bin/sh\n_entire_hook_dir=x\n. \"$_entire_hook_dir/post-commit.pre-entire\"\n"},
      {"pre-push", "#!/bin/sh\r\nif command -v entire >/dev/null 2>&1; then\r\n  \"/opt/x/entire\" hooks push\r\necho keep\r\n",
       "#!/bin/sh\nif command -v entire >/dev/null 2>&1; then\necho keep\n"},
      {"post-rewrite", "#!/bin/sh\necho entirely mine\n", "#!/bin/sh\necho entirely mine\n"},
  };
  for (const auto& c : cases) spit(hooks / c.hook, c.before, 0755);
  // Equal bytes alone could not tell an untouched hook from one rewritten with the same text.
  age(hooks / "post-rewrite");
  installer::cleanup_entire(repo.root());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hook);
    if (!c.after) {
      EXPECT_FALSE(stdfs::exists(hooks / c.hook));
      continue;
    }
    EXPECT_EQ(slurp(hooks / c.hook), *c.after);
    struct stat st {};
    ::stat((hooks / c.hook).c_str(), &st);
    // The mask drops the file type bits. A rewritten hook that lost its execute bits would be
    // ignored by git.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  EXPECT_EQ(mtime_of(hooks / "post-rewrite"), kAged);
}

TEST(EntireCleanup, LineRecognition) {
  // The word counts as the command itself, bare, quoted or at the end of a path, or at the start
  // of a comment. As an argument, a suffix or part of a longer word it does not.
  const std::pair<const char*, bool> cases[] = {
      {"~/.vorbix/bin/entire hooks git commit-msg", true},
      {"/home/me/.vorbix/bin/entire hooks git commit-msg", true},
      {"  # entire hooks installed here", true},
      {"entire enable --agent x", true},
      {"entire", true},
      {"\"/usr/local/bin/entire\" hooks", true},
      {"'entire' run", true},
      {"_entire_hook_dir=$(dirname \"$0\")", false},
      {". \"$(dirname \"$0\")/pre-commit.pre-entire\"", false},
      {"echo the entire thing", false},
      {"   ", false},
      {"entirely", false},
  };
  for (const auto& [line, runs] : cases) EXPECT_EQ(installer::_line_invokes_entire(line), runs) << line;
}

TEST(EntireCleanup, TheExecutableGoesAfterTheHooks) {
  TempHome home;
  TempRepo repo;
  const stdfs::path bin = home.path() / ".vorbix/bin";
  stdfs::create_directories(bin);
  // The target is never created, so a check that follows links would see nothing here to delete;
  // the assertion below uses is_symlink for the same reason.
  stdfs::create_symlink(home.path() / "gone/entire", bin / "entire");  // dangling
  spit(bin / "other", "x");
  spit(repo.root() / ".git/hooks/commit-msg", "#!/bin/sh\n" + (bin / "entire").string() + " hooks git commit-msg || exit 1\n", 0755);
  EXPECT_TRUE(installer::cleanup_entire(repo.root()));
  EXPECT_FALSE(stdfs::exists(repo.root() / ".git/hooks/commit-msg"));
  EXPECT_FALSE(stdfs::is_symlink(bin / "entire"));
  EXPECT_TRUE(stdfs::exists(bin / "other"));

  // Outside a repository, and with nothing left, it returns quietly.
  TempDir plain;
  EXPECT_FALSE(installer::cleanup_entire(plain.path()));
  EXPECT_FALSE(installer::cleanup_entire(repo.root()));
}

}  // namespace
}  // namespace vorbix::testing
