// One transaction per agent file: the written layout, files left alone
// because they cannot be understood, no write when nothing changed, the
// file's mode and links kept, concurrent installers, and the lock sidecar
// kept out of git status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/log_capture.hpp"
#include "hooks/installer/file_bytes.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::testing {
namespace {

namespace installer = vorbix::hooks::installer;
namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using platform::log::Level;

// Feeds hook rows to _apply_rows_to_file, and direct edits to _config_transaction, then checks
// what reached the disk: exact text, mode, inode, time and links, along with the warnings logged.
// Both take the path of an agent's settings file, which may be missing, hold the user's own
// members or be a link. row and pre_commit_row build the input; slurp and stat_of observe the
// result. The last tests run two processes against one file and look at what git reports about the
// lock file left beside it.
Json row(const char* event, const char* matcher, const char* command, const char* phase) {
  Json r = {{"type", "claude-code-hook"}, {"event", event}};
  // A null matcher leaves the key out of the row; the written file then shows "matcher": "".
  if (matcher) r["matcher"] = matcher;
  r["command"] = command;
  r["phase"] = phase;
  return r;
}

const Json kSync = row("SessionStart", nullptr, "vorbix sync --session-start", "session_sync");
// Rebuilds the row to put "if" in front of "command", while the written file has it after: the
// installer sets its own member order instead of copying the row's.
Json pre_commit_row() {
  Json r = row("PreToolUse", "Bash", "vorbix rules context --phase pre_commit --event PreToolUse", "pre_commit");
  Json out = Json::object();
  for (auto it = r.begin(); it != r.end(); ++it) {
    if (it.key() == "command") out["if"] = "Bash(git *)";
    out[it.key()] = it.value();
  }
  return out;
}

struct stat stat_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st;
}

TEST(AgentFiles, WrittenLayoutOfBothShapes) {
  TempHome home;
  const stdfs::path claude = home.path() / "repo" / ".claude" / "settings.json";
  // The test creates neither repo nor .claude, so the installer has to make the folders itself.
  installer::_apply_rows_to_file(claude, "claude-code-hook", {kSync, pre_commit_row()});
  EXPECT_EQ(slurp(claude),
            "{\n"
            "  \"hooks\": {\n"
            "    \"SessionStart\": [\n"
            "      {\n"
            "        \"matcher\": \"\",\n"
            "        \"hooks\": [\n"
            "          {\n"
            "            \"type\": \"command\",\n"
            "            \"command\": \"vorbix sync --session-start\",\n"
            "            \"vorbixPhase\": \"session_sync\"\n"
            "          }\n"
            "        ]\n"
            "      }\n"
            "    ],\n"
            "    \"PreToolUse\": [\n"
            "      {\n"
            "        \"matcher\": \"Bash\",\n"
            "        \"hooks\": [\n"
            "          {\n"
            "            \"type\": \"command\",\n"
            "            \"command\": \"vorbix rules context --phase pre_commit --event PreToolUse\",\n"
            "            \"if\": \"Bash(git *)\",\n"
            "            \"vorbixPhase\": \"pre_commit\"\n"
            "          }\n"
            "        ]\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}\n");

  const stdfs::path cursor = home.path() / "repo" / ".cursor" / "hooks.json";
  const Json cursor_row = {{"type", "cursor-hook"},
                           {"event", "sessionStart"},
                           {"command", "vorbix sync --session-start >/dev/null 2>&1; vorbix rules context --phase "
                                       "session_start --agent cursor"},
                           {"phase", "session_start"}};
  installer::_apply_rows_to_file(cursor, "cursor-hook", {cursor_row});
  // Cursor's shape is flat: no matcher group and no type on the hook, and a version number at the
  // top of the file.
  EXPECT_EQ(slurp(cursor),
            "{\n"
            "  \"version\": 1,\n"
            "  \"hooks\": {\n"
            "    \"sessionStart\": [\n"
            "      {\n"
            "        \"command\": \"vorbix sync --session-start >/dev/null 2>&1; vorbix rules context --phase "
            "session_start --agent cursor\",\n"
            "        \"vorbixPhase\": \"session_start\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}\n");

  // Members of the user's keep their place and their text, empty containers
  // and non-ASCII text included.
  const stdfs::path mine = home.path() / "mine.json";
  // The input is on one line. It comes back indented by two spaces, with {} and [] kept compact,
  // the accented letters not escaped, and hooks added after the user's last member.
  spit(mine, "{\"theme\": \"d\u00e9j\u00e0\", \"env\": {}, \"list\": []}");
  installer::_apply_rows_to_file(mine, "claude-code-hook", {kSync});
  EXPECT_THAT(slurp(mine), ::testing::StartsWith("{\n  \"theme\": \"d\u00e9j\u00e0\",\n  \"env\": {},\n  \"list\": [],\n"
                                                 "  \"hooks\": {"));
}

TEST(AgentFiles, FilesThatCannotBeUnderstoodAreLeftByteForByte) {
  TempHome home;
  struct Case {
    const char* name;
    std::string content;
    const char* warning;
  };
  // An empty file is not treated like a missing one: a missing file is created, this one stays
  // empty with a warning. Valid JSON that is not an object has its own message.
  const Case cases[] = {
      {"invalid", "{\"hooks\": ", "could not be read, so vorbix's hooks were not installed (JSONDecodeError: "},
      {"comments", "{\n  // mine\n  \"hooks\": {}\n}\n", "could not be read"},
      {"trailing comma", "{\"hooks\": {},}\n", "could not be read"},
      {"empty", "", "could not be read"},
      {"bom", "\xEF\xBB\xBF{\"hooks\": {}}\n", "could not be read"},
      {"list", "[]\n", "is not a JSON object, so vorbix's hooks were not installed"},
      {"null", "null", "is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path file = home.path() / c.name / "settings.json";
    spit(file, c.content);
    LogCapture log;
    installer::_apply_rows_to_file(file, "claude-code-hook", {kSync});
    EXPECT_EQ(slurp(file), c.content);
    const auto warnings = log.messages(Level::warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr(file.string() + " " + c.warning));
  }

  // Bytes that are not UTF-8 are the caller's to report; the file stays.
  const stdfs::path latin1 = home.path() / "latin1" / "settings.json";
  // The byte 0xE9 followed by a quote is not valid UTF-8, and the call throws where the cases
  // above only log.
  spit(latin1, "{\"theme\": \"caf\xE9\"}");
  EXPECT_THROW(installer::_apply_rows_to_file(latin1, "claude-code-hook", {kSync}), UnicodeDecodeError);
  EXPECT_EQ(slurp(latin1), "{\"theme\": \"caf\xE9\"}");
}

TEST(AgentFiles, UnchangedDocumentsAreNotWritten) {
  TempHome home;
  const stdfs::path file = home.path() / ".claude" / "settings.json";
  installer::_apply_rows_to_file(file, "claude-code-hook", {kSync, pre_commit_row()});
  age(file);
  // The inode would change if the same text were written to a scratch file and renamed into place,
  // even with the time restored.
  const ino_t inode = stat_of(file).st_ino;

  installer::_apply_rows_to_file(file, "claude-code-hook", {kSync, pre_commit_row()});
  EXPECT_EQ(mtime_of(file), kAged);
  EXPECT_EQ(stat_of(file).st_ino, inode);

  // Key order alone is no change either.
  spit(file, "{\"b\": 1, \"a\": {\"y\": 2, \"x\": 3}}");
  age(file);
  // The callback edits the parsed document in place, and what it leaves there decides whether to
  // write. The members are the same at both levels and only their order differs, hence no write.
  installer::_config_transaction(file, [](Json* doc) {
    ASSERT_NE(doc, nullptr);
    Json reordered = {{"a", {{"x", 3}, {"y", 2}}}, {"b", 1}};
    *doc = reordered;
  });
  EXPECT_EQ(mtime_of(file), kAged);

  // A missing file without rows is not created.
  const stdfs::path absent = home.path() / ".codex" / "hooks.json";
  installer::_apply_rows_to_file(absent, "codex-hook", {});
  EXPECT_FALSE(stdfs::exists(absent));
}

TEST(AgentFiles, AFailingBlockWritesNothing) {
  TempHome home;
  const stdfs::path file = home.path() / "settings.json";
  spit(file, "{}");
  // The document is already changed in memory when the exception comes. It has to reach the caller
  // with the file still holding {}.
  EXPECT_THROW(installer::_config_transaction(file,
                                              [](Json* doc) {
                                                (*doc)["hooks"] = Json::object();
                                                throw ValueError("stop");
                                              }),
               ValueError);
  EXPECT_EQ(slurp(file), "{}");
}

TEST(AgentFiles, ModeAndLinksAreKept) {
  TempHome home;
  // A private settings file stays private.
  const stdfs::path secret = home.path() / ".claude" / "settings.json";
  spit(secret, "{\"apiKeyHelper\": \"x\"}");
  ::chmod(secret.c_str(), 0600);
  installer::_apply_rows_to_file(secret, "claude-code-hook", {kSync});
  // The mask drops the file type bits of st_mode and keeps the permissions.
  EXPECT_EQ(stat_of(secret).st_mode & 07777, 0600u);
  EXPECT_THAT(slurp(secret), HasSubstr("session_sync"));

  // A new file gets 0644 less the umask.
  const mode_t old_mask = ::umask(027);
  const stdfs::path fresh = home.path() / "fresh" / "settings.json";
  // The umask belongs to the whole process, so it is put back right after this call. 0644 without
  // the bits of 027 is 0640: others lose read access.
  installer::_apply_rows_to_file(fresh, "claude-code-hook", {kSync});
  ::umask(old_mask);
  EXPECT_EQ(stat_of(fresh).st_mode & 07777, 0640u);

  // A file linked from a dotfiles directory: the target changes, the link stays.
  const stdfs::path target = home.path() / "dotfiles" / "settings.json";
  spit(target, "{}");
  const stdfs::path link = home.path() / "linked" / ".claude" / "settings.json";
  stdfs::create_directories(link.parent_path());
  stdfs::create_symlink(target, link);
  installer::_apply_rows_to_file(link, "claude-code-hook", {kSync});
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_THAT(slurp(target), HasSubstr("session_sync"));
  // The lock sits beside the path given, not beside the link's target, which keeps the dotfiles
  // folder free of it.
  EXPECT_TRUE(stdfs::exists(link.parent_path() / "settings.json.lock"));
  EXPECT_FALSE(stdfs::exists(target.parent_path() / "settings.json.lock"));

  // A dangling link counts as a missing file and becomes a regular file.
  const stdfs::path dangling = home.path() / "dangling" / "settings.json";
  stdfs::create_directories(dangling.parent_path());
  stdfs::create_symlink(home.path() / "nowhere.json", dangling);
  installer::_apply_rows_to_file(dangling, "claude-code-hook", {kSync});
  EXPECT_FALSE(stdfs::is_symlink(dangling));
  EXPECT_THAT(slurp(dangling), HasSubstr("session_sync"));
}

TEST(AgentFiles, ConcurrentInstallersBothLand) {
  TempHome home;
  const stdfs::path file = home.path() / ".claude" / "settings.json";
  // The pipe is a starting gate: each child blocks in read until every write end is closed, which
  // is why a child first closes its own copy. The parent's close then gives both of them end of
  // file.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (const char* phase : {"pre_commit", "pre_push"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)::read(gate[0], &c, 1);
      // The number changes the command in each round, so each round has something new to write
      // rather than taking the path for unchanged documents.
      for (int i = 0; i < 40; ++i) {
        const std::string command = std::string("vorbix rules context --phase ") + phase + " #" + std::to_string(i);
        installer::_apply_rows_to_file(file, "claude-code-hook", {row("PreToolUse", "Bash", command.c_str(), phase)});
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // both start at once
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = slurp(file);
  // Each installer reads the file, changes it and writes it back. If the two could interleave, one
  // would write back an older text and lose the other's last row, number 39.
  EXPECT_THAT(text, HasSubstr("--phase pre_commit #39"));
  EXPECT_THAT(text, HasSubstr("--phase pre_push #39"));
  // Neither left a scratch file behind.
  for (const auto& entry : stdfs::directory_iterator(file.parent_path()))
    EXPECT_THAT(entry.path().filename().string(), ::testing::AnyOf("settings.json", "settings.json.lock"));
}

TEST(AgentFiles, TheLockSidecarStaysOutOfGitStatus) {
  TempHome home;
  TempRepo repo;
  installer::_apply_rows_to_file(repo.root() / ".claude" / "settings.json", "claude-code-hook", {kSync});
  installer::_apply_rows_to_file(repo.root() / ".claude" / "settings.json", "claude-code-hook", {kSync});
  // Without --untracked-files=all git would report only the folder .claude/, and a lock file
  // inside it would not show.
  const std::string status = repo.git({"status", "--porcelain", "--untracked-files=all"});
  EXPECT_THAT(status, HasSubstr(".claude/settings.json"));
  EXPECT_THAT(status, ::testing::Not(HasSubstr(".lock")));
  // First and last occurrence are at the same place, so the second run added no second entry. A
  // missing entry would also compare equal, but then the check above would see the lock file.
  EXPECT_EQ(repo.read(".git/info/exclude").find("/.claude/settings.json.lock"),
            repo.read(".git/info/exclude").rfind("/.claude/settings.json.lock"));
  EXPECT_FALSE(stdfs::exists(repo.root() / ".gitignore"));
}

}  // namespace
}  // namespace vorbix::testing
