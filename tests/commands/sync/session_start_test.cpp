// `vorbix sync --session-start` as the agents' session-start rows run it:
// one line of hook JSON or nothing on stdout, status 0, no request, and the
// catch-up walk in a detached child of the same installation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "commands/sync/sync_fixture.hpp"
#include "support/fake_agent.hpp"
#include "vorbix/hooks/installer.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(SyncSessionStart, PrintsOneHookLineAndSendsNothing) {
  SyncRepo s;
  const Outcome r = s.vorbix({"sync", "--session-start"});
  EXPECT_EQ(r.status, 0);
  ASSERT_FALSE(r.out.empty());
  // The first newline being the last character proves both that the line is terminated and that
  // nothing follows it.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;  // exactly one line
  const Json payload = platform::json::loads(r.out);
  EXPECT_EQ(payload["hookSpecificOutput"]["hookEventName"], "SessionStart");
  EXPECT_THAT(payload["hookSpecificOutput"]["additionalContext"].get<std::string>(), HasSubstr("  project: 42"));
  // The escape is looked for in the raw output, since parsing the JSON would turn it back into the
  // dash.
  EXPECT_THAT(r.out, HasSubstr("\\u2014"));  // the em dashes, escaped
  EXPECT_THAT(r.out, Not(HasSubstr("—")));
  EXPECT_TRUE(s.fake.requests().empty());
}

TEST(SyncSessionStart, HealsARemovedGitBlock) {
  SyncRepo s;
  const auto hook = s.repo.root() / ".git" / "hooks" / "post-commit";
  // The removal must report success, or the test would pass with a block that had never gone away.
  ASSERT_TRUE(hooks::installer::_remove_marked_block(hook, hooks::installer::VORBIX_POST_COMMIT_MARKER));
  ASSERT_EQ(s.vorbix({"sync", "--session-start"}).status, 0);
  ASSERT_TRUE(std::filesystem::exists(hook));
  EXPECT_THAT(platform::fs::read_bytes(hook), HasSubstr(std::string(hooks::installer::VORBIX_POST_COMMIT_MARKER)));
}

TEST(SyncSessionStart, ChildRecordsAMissedCommitWithTheOwnInstallation) {
  SyncRepo s;
  // An older vorbix first on PATH leaves a mark if anything runs it.
  const TempDir bin("vorbix-old-bin");
  const auto mark = bin.path() / "ran";
  write_executable(bin.path() / "vorbix", "#!/bin/sh\ntouch '" + mark.string() + "'\n");
  // With the hooks path pointed at /dev/null no hook runs, so this commit gets no log line of its
  // own and is left for the catch-up walk.
  s.repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "--allow-empty", "-m", "missed"});
  const std::string missed = s.repo.head();

  const std::filesystem::path sub = s.repo.root() / "sub";
  std::filesystem::create_directories(sub);
  // The run starts in a subdirectory, so the repository has to be found from below. The old
  // binary's directory goes in front of the usual PATH, which still follows it.
  const Outcome r =
      s.vorbix({"sync", "--session-start"}, {{"PATH", bin.path().string() + ":" + s.path()}}, sub.string());
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(s.wait_logged(missed)) << "the catch-up child did not record the commit";
  // Checked after the wait, when the child has done its recording and would already have left the
  // mark had it gone through PATH.
  EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST(SyncSessionStart, StaysQuietWhenItCannotWriteOrRead) {
  {
    SyncRepo s;
    // stdout closed by the caller
    const Outcome r = s.run({"sh", "-c", "'" + vorbix_binary().string() + "' sync --session-start >&-"}, s.path(),
                            {{"ASAN_OPTIONS", "detect_leaks=0"}});
    EXPECT_EQ(r.status, 0) << r.all();
  }
  {
    SyncRepo s;
    std::filesystem::remove_all(s.repo.root() / ".vorbix" / ".platform");
    // A regular file in the directory's place makes each path below it impossible to read or
    // create.
    std::ofstream(s.repo.root() / ".vorbix" / ".platform") << "not a directory";
    const Outcome r = s.vorbix({"sync", "--session-start"});
    EXPECT_EQ(r.status, 0) << r.all();
    // Either silence or whole JSON is accepted here; a half-written object is not.
    if (!r.out.empty()) { EXPECT_NO_THROW(platform::json::loads(r.out)); }
  }
}

// Agent settings with a comment: valid for the agent, not JSON for vorbix.
const std::string kCommented = "{\n  // the user's note\n  \"ui\": {\"theme\": \"dark\"}\n}\n";

// The agents listed here decide whose files a start looks after, which lets a test set configured
// agents against unconfigured ones.
void configure_agents(const SyncRepo& s, const std::vector<std::string>& agents) {
  shared_services::shared::save_local_config(s.repo.root(), Json{{"project_id", kProject}, {"agents", agents}});
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The start's stdout is its one JSON object, whatever went on besides.
Outcome session_start(const SyncRepo& s) {
  // The checks are EXPECT ones because gtest's ASSERT macros return void, which a function
  // returning an Outcome cannot do.
  const Outcome r = s.vorbix({"sync", "--session-start"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NO_THROW(platform::json::loads(r.out)) << r.out;
  return r;
}

// The two commented files must go unnamed and come out byte for byte as written, while the rows in
// .claude show that the upkeep did run for the configured agent.
TEST(SyncSessionStart, UnreadableFilesOfAgentsNotConfiguredGoUnmentioned) {
  SyncRepo s;
  configure_agents(s, {"claude-code"});
  s.repo.write(".gemini/settings.json", kCommented);
  s.repo.write(".devin/config.json", kCommented);
  const Outcome r = session_start(s);
  EXPECT_THAT(r.err, Not(HasSubstr(".gemini"))) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr(".devin"))) << r.err;
  EXPECT_EQ(s.repo.read(".gemini/settings.json"), kCommented);
  EXPECT_EQ(s.repo.read(".devin/config.json"), kCommented);
  EXPECT_THAT(s.repo.read(".claude/settings.json"), HasSubstr("sync --session-start"));
}

TEST(SyncSessionStart, AConfiguredAgentsUnreadableFileIsNamedOncePerChange) {
  SyncRepo s;
  configure_agents(s, {"gemini-cli"});
  s.repo.write(".gemini/settings.json", kCommented);
  // Each call is a full session start, so the order of the four expectations matters: warned,
  // quiet, then warned and quiet again after the edit.
  const auto warnings = [&] { return count_of(session_start(s).err, "could not be read"); };
  EXPECT_EQ(warnings(), 1u);
  EXPECT_EQ(warnings(), 0u);
  s.repo.write(".gemini/settings.json", kCommented + "// edited\n");
  EXPECT_EQ(warnings(), 1u);
  EXPECT_EQ(warnings(), 0u);
}

// First a start with nothing to heal is shown to leave the files alone, then one thing at a time
// is broken and the next start must put it back.
TEST(SyncSessionStart, ASteadyStartRewritesNothingAndAnyChangeIsHealedAtTheNext) {
  SyncRepo s;
  configure_agents(s, {"claude-code"});
  const auto root = s.repo.root();
  const auto settings = root / ".claude" / "settings.json";
  const auto fingerprint = hooks::installer::heal_fingerprint_path(root);
  // The inode tells whether a file was replaced: a new file renamed over the path brings another
  // number even when the bytes are equal. A missing file gives 0.
  const auto inode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  // This start does the healing and leaves the fingerprint; the inode is taken after it, so that
  // the second start is the one being measured.
  session_start(s);
  const std::string healed = s.repo.read(".claude/settings.json");
  ASSERT_THAT(healed, HasSubstr("sync --session-start"));
  ASSERT_TRUE(std::filesystem::exists(fingerprint));
  const auto recorded = inode(fingerprint);
  session_start(s);
  EXPECT_EQ(inode(fingerprint), recorded) << "a steady start took the heal road";
  EXPECT_EQ(s.repo.read(".claude/settings.json"), healed);

  struct Change {
    const char* name;
    std::function<void()> make;
  };
  // The changes run in order on the same repository, and each starts from what the previous start
  // healed.
  const Change changes[] = {
      {"rows removed by hand", [&] { s.repo.write(".claude/settings.json", "{}\n"); }},
      {"rows removed, same size and times", [&] {
         // The blank object is padded to the old size: for a 200-byte file, 199 characters and the
         // newline. The padding is spaces, so the file stays valid JSON without rows.
         struct stat before {};
         ::stat(settings.c_str(), &before);
         std::string blank = "{}";
         blank.resize(static_cast<std::size_t>(before.st_size) - 1, ' ');
         s.repo.write(".claude/settings.json", blank + "\n");
         // Access time comes first and modification time second, as utimensat expects. With size
         // and both times restored, a comparison of those alone would miss the edit; the inode's
         // change time cannot be set back this way.
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ::utimensat(AT_FDCWD, settings.c_str(), times, 0);
       }},
      {"file deleted", [&] { std::filesystem::remove(settings); }},
      {"fingerprint damaged, rows removed", [&] {
         // The rows go together with the fingerprint, so that a start which trusted a damaged one
         // would be caught by the missing rows.
         s.repo.write(".claude/settings.json", "{}\n");
         std::ofstream(fingerprint) << "not a fingerprint";
       }},
      {"fingerprint gone, rows removed", [&] {
         s.repo.write(".claude/settings.json", "{}\n");
         std::filesystem::remove(fingerprint);
       }},
      {"post-commit block removed", [&] {
         hooks::installer::_remove_marked_block(root / ".git/hooks/post-commit",
                                                hooks::installer::VORBIX_POST_COMMIT_MARKER);
       }},
      {"a merge's hook removed", [&] { std::filesystem::remove(root / ".git/hooks/post-merge"); }},
      {"a rewrite's block removed", [&] {
         hooks::installer::_remove_marked_block(root / ".git/hooks/post-rewrite",
                                                hooks::installer::VORBIX_POST_COMMIT_MARKER);
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    change.make();
    session_start(s);
    EXPECT_THAT(s.repo.read(".claude/settings.json"), HasSubstr("sync --session-start"));
    // The settings and the three git hooks are checked after each change, not just the piece that
    // was broken, so a repair that loses another piece fails too.
    for (const char* hook : {".git/hooks/post-commit", ".git/hooks/post-merge", ".git/hooks/post-rewrite"})
      EXPECT_THAT(s.repo.read(hook), HasSubstr(std::string(hooks::installer::VORBIX_POST_COMMIT_MARKER))) << hook;
  }
}

// Every agent file's lock is held for good. The run shares one 5 s wait
// among all its steps and files; a wait of 5 s for each step and file (three
// files, each met by several steps) is what comes near the 30 s bound, not a
// busy machine.
TEST(SyncSessionStart, AHeldAgentFileLockCostsOneWaitAndTheNextStartHeals) {
  SyncRepo s;
  configure_agents(s, {"claude-code", "gemini-cli", "cursor"});
  std::vector<int> held;
  for (const char* file : {".claude/settings.json", ".gemini/settings.json", ".cursor/hooks.json"}) {
    s.repo.write(file, "{}\n");
    const auto sidecar = (s.repo.root() / file).string() + ".lock";
    // The lock sits on a sidecar, such as .claude/settings.json.lock. O_CLOEXEC keeps the
    // descriptor out of the vorbix process: an flock belongs to the open file, so an inherited
    // copy would hold the lock after the test closed its own.
    const int fd = ::open(sidecar.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    held.push_back(fd);
  }
  // Run directly, because the vorbix helper allows 60 s and drops timed_out, and this test needs
  // the tighter bound and the flag.
  platform::process::RunOptions options;
  options.cwd = s.repo.root();
  options.timeout = 30;
  options.env_set = {{"PATH", s.path()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
  const auto r = platform::process::run({vorbix_binary().string(), "sync", "--session-start"}, options);
  // Closing the descriptors releases the locks, and it has to come before the second start, which
  // is expected to heal.
  for (const int fd : held) ::close(fd);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(platform::json::loads(r.out)["hookSpecificOutput"]["hookEventName"], "SessionStart");
  session_start(s);
  EXPECT_THAT(s.repo.read(".claude/settings.json"), HasSubstr("sync --session-start"));
}

// The hook's exact words skip the parser; any other spelling of the same
// run goes through it, and both must answer alike.
TEST(SyncSessionStart, TheHookWordsAnswerAsTheParsedCommand) {
  SyncRepo s;
  // Without this first start, the shortcut run could do the healing and the parsed run find
  // nothing left, and their output might differ for that reason alone.
  session_start(s);  // healed: both runs below are steady starts
  const TempDir outside("vorbix-outside");
  // Both spellings are compared inside a repository and outside one, where the answer is a message
  // on stderr.
  for (const std::string& dir : {s.repo.root().string(), outside.path().string()}) {
    SCOPED_TRACE(dir);
    const Outcome shortcut = s.vorbix({"sync", "--session-start"}, {}, dir);
    const Outcome parsed = s.vorbix({"sync", "--session-start=true"}, {}, dir);
    EXPECT_EQ(shortcut.status, 0);
    EXPECT_EQ(shortcut.status, parsed.status);
    EXPECT_EQ(shortcut.out, parsed.out);
    EXPECT_EQ(shortcut.err, parsed.err);
  }
}

// Cursor runs user-level hooks from ~/.cursor and names the project in the
// payload; its project hooks run in the project.
TEST(SyncSessionStart, CursorsUserRowServesTheRepositoryThePayloadNamesAndAddsNoSecondContext) {
  SyncRepo s;
  // Cursor is not configured here, so the start's upkeep adds no project row.
  configure_agents(s, {"claude-code"});
  hooks::installer::install_user_session_start_hooks({"cursor"});
  s.repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "--allow-empty", "-m", "missed"});
  const std::string missed = s.repo.head();

  const FakeAgent cursor("cursor", s.repo.root(), s.home.path());
  const Json payload = {{"hook_event_name", "sessionStart"},
                        {"conversation_id", "c-1"},
                        {"workspace_roots", {std::filesystem::canonical(s.repo.root()).string()}}};
  // Fires Cursor's session start and returns the level of each row that printed an
  // additional_context. Rows that print nothing, or JSON without that key, must still exit with 0
  // but are left out.
  auto contexts = [&] {
    std::vector<std::string> levels;
    for (const auto& run : cursor.fire("sessionStart", payload, {{"PATH", s.path()}, {"CURSOR_PROJECT_DIR", ""}})) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.shape_error, "") << run.out;
      if (!run.out.empty() && platform::json::loads(run.out).contains("additional_context"))
        levels.push_back(run.row.level);
    }
    return levels;
  };
  EXPECT_EQ(contexts(), std::vector<std::string>{"user"});
  // The commit was made with hooks off, so its log line has to come from the catch-up that the
  // user row's sync started in the repository named by the payload.
  EXPECT_TRUE(s.wait_logged(missed)) << "the user row's sync did not run in the repository";

  // With a project row installed next to the user row, the context has to move to the project row
  // and not appear twice.
  hooks::installer::install_session_start_hooks(s.repo.root(), std::vector<std::string>{"cursor"});
  EXPECT_EQ(contexts(), std::vector<std::string>{"repo"}) << "one context per session";
}

// Having no repository is not an error for the agent: the status stays 0 and the explanation goes
// to stderr, away from the stdout that is read as hook JSON.
TEST(SyncSessionStart, OutsideARepositoryStdoutStaysEmpty) {
  SyncRepo s;
  const TempDir outside("vorbix-outside");
  const Outcome r = s.vorbix({"sync", "--session-start"}, {}, outside.path().string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("No agent instruction files found in"));
}

}  // namespace
}  // namespace vorbix::testing
