// The attention log and `vorbix attention`: what a record keeps, appends from
// many processes and past a held lock, hook mode that never fails the agent,
// and the listing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "support/temp_dirs.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/attention_service.hpp"
#include "vorbix/utils/filelock.hpp"

namespace vorbix::testing {
namespace {

namespace attention = services::attention_service;

// Gives each test a temporary home and repository of its own, and two views of the same log:
// log_text for the exact bytes and records for what the reader makes of them.
class AttentionTest : public ::testing::Test {
 protected:
  // Builds its options locally and changes nothing in the fixture, so several threads can call it
  // at once. Without stdin_data the option stays unset, which is different from passing an empty
  // string.
  RunResult vorbix(const std::vector<std::string>& args, std::optional<std::string> stdin_data = std::nullopt) const {
    RunOptions options;
    options.cwd = repo.root();
    options.stdin_data = std::move(stdin_data);
    return run_vorbix(args, options);
  }
  // A log that cannot be read counts as empty text.
  std::string log_text() const { return platform::fs::read_text_lossy(paths::attention_jsonl(repo.root())).value_or(""); }
  std::vector<Json> records() const { return attention::read(repo.root()); }

  TempHome home;
  TempRepo repo;
};

TEST_F(AttentionTest, ARecordKeepsItsKindTextAndIdentityAsGiven) {
  struct Case {
    std::string kind, text;
    std::string stored_kind, stored_text;
  };
  // One character over the limit of 500.
  const std::string long_text(501, 'x');
  // Each é takes two bytes in UTF-8, so this is 500 characters in 1000 bytes. With one more added
  // it must be cut back to exactly this string, which shows the limit counts characters and never
  // splits one.
  std::string wide;
  for (int i = 0; i < 500; ++i) wide += "é";
  // The kind is matched exactly: "Permission" with a capital falls back to "question", as does an
  // empty kind.
  const std::vector<Case> cases = {
      {"review", "look", "review", "look"},
      {"Permission", "p", "question", "p"},
      {"", "", "question", ""},
      {"task", long_text, "task", long_text.substr(0, 500)},
      {"question", wide + "é", "question", wide},
  };
  for (const auto& c : cases) attention::append(repo.root(), {.kind = c.kind, .text = c.text});
  attention::append(repo.root(), {.kind = "task", .text = "line\nbreak \"q\" \\", .agent = "claude-code", .session_id = ""});

  const auto all = records();
  // Must stop the test on a mismatch, since the loop below indexes the records by case number.
  ASSERT_EQ(all.size(), cases.size() + 1);
  std::set<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(all[i]["kind"], cases[i].stored_kind) << i;
    EXPECT_EQ(all[i]["text"], cases[i].stored_text) << i;
    EXPECT_EQ(all[i]["agent"], nullptr);
    ids.insert(all[i]["id"].get<std::string>());
  }
  // A set drops duplicates, so an equal size means that every id was different.
  EXPECT_EQ(ids.size(), cases.size());
  // An empty session id is kept as "", while one that was not given is stored as null.
  EXPECT_EQ(all.back()["session_id"], "");
  EXPECT_EQ(all.back()["agent"], "claude-code");
  // One pure-ASCII line per record, keys in order, \u escapes for the rest.
  const auto lines = platform::text::splitlines(log_text());
  ASSERT_EQ(lines.size(), cases.size() + 1);
  EXPECT_EQ(lines[4].find("\"text\":\"\\u00e9\\u00e9"), lines[4].find("\"text\":"));
  EXPECT_NE(lines[4].find("\",\"created_at\":\""), std::string::npos);
  EXPECT_EQ(lines[0].rfind("{\"id\":\"", 0), 0u);
  EXPECT_NE(lines[0].find("\",\"session_id\":null,\"agent\":null,\"kind\":\"review\",\"text\":\"look\",\"created_at\":\""),
            std::string::npos);
  for (const auto& line : lines) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative and pass as
    // less than 0x80.
    for (const char ch : line) EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
  }
}

TEST_F(AttentionTest, ReadingSkipsWhatIsNotARecord) {
  EXPECT_TRUE(records().empty());
  // Reading a log that does not exist must not create its directory as a side effect.
  EXPECT_FALSE(stdfs::exists(paths::attention_jsonl(repo.root()).parent_path()));
  platform::fs::make_dirs(paths::attention_jsonl(repo.root()).parent_path());
  // Seven lines, of which two are records: the first ends in \r\n, then come an empty line, a
  // blank one, an array, a number, a record cut off in the middle, and a last good record. Binary
  // mode keeps the bytes as written, and the temporary stream is flushed and closed at the end of
  // the statement, before the read.
  std::ofstream(paths::attention_jsonl(repo.root()), std::ios::binary)
      << "{\"id\":\"a\"}\r\n\n   \n[1]\n7\n{\"id\":\"cut\n{\"id\":\"b\"}\n";
  const auto all = records();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], "a");
  EXPECT_EQ(all[1]["id"], "b");
}

TEST_F(AttentionTest, FiftyProcessesAppendFiftyWholeLines) {
  std::vector<std::thread> runs;
  // Each thread starts a separate vorbix process, so the appends compete between processes and not
  // just between threads of one.
  for (int i = 0; i < 50; ++i) runs.emplace_back([this] { vorbix({"attention", "record", "--text", "x"}); });
  for (auto& run : runs) run.join();
  const auto lines = platform::text::splitlines(log_text());
  ASSERT_EQ(lines.size(), 50u);
  std::set<std::string> ids;
  // Parsing doubles as the check that no line was torn or interleaved.
  for (const auto& line : lines) ids.insert(platform::json::loads(line)["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 50u);
}

TEST_F(AttentionTest, AnAppendWaitsOutAHeldLockThenWritesAnyway) {
  const auto log = paths::attention_jsonl(repo.root());
  platform::fs::make_dirs(log.parent_path());
  // The pipe orders the two processes: the child writes its byte after its attempt at the lock,
  // and the parent starts the clock once that byte has arrived.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    // The child reports whether it got the lock through its exit status, because a failed
    // expectation recorded in a forked copy would not reach the parent. It leaves by _exit so that
    // the fixture's destructors do not run a second time in the child.
    utils::filelock::Locked hold(log, 1.0);
    (void)!::write(ready[1], "x", 1);
    ::sleep(6);
    ::_exit(hold.acquired() ? 0 : 1);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const auto start = std::chrono::steady_clock::now();
  const auto r = vorbix({"attention", "record", "--text", "late"});
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int status = 0;
  ::waitpid(holder, &status, 0);
  // Without this the time measured below would prove nothing about waiting.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the holder had the lock";
  EXPECT_EQ(r.status, 0) << r.err;
  // A lower bound only. The holder sleeps for 6 seconds after signalling, so a run that paid no
  // heed to the lock would finish far below 4.5.
  EXPECT_GE(waited, 4.5);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0]["text"], "late");
}

TEST_F(AttentionTest, HookModeRecordsANotificationAndNeverFailsTheAgent) {
  const std::string notification =
      R"({"session_id": "s-1", "hook_event_name": "Notification", "message": "Claude needs your permission to use Bash"})";
  auto r = vorbix({"attention", "record", "--from-hook", "--agent", "claude-code"}, notification);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(records().size(), 1u);
  // No --kind was passed; the kind comes from the hook payload, as do the session id and the text.
  EXPECT_EQ(records()[0]["kind"], "permission");
  EXPECT_EQ(records()[0]["session_id"], "s-1");
  EXPECT_EQ(records()[0]["agent"], "claude-code");

  // Nothing to record: no object, no adapter, an event the adapter ignores.
  for (const auto& [args, payload] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--agent", "claude-code"}, "[1, 2]"},
           {{"--agent", "nope"}, notification},
           {{"--agent", "claude-code"}, R"({"hook_event_name": "PreToolUse", "message": "x"})"},
       }) {
    std::vector<std::string> argv{"attention", "record", "--from-hook"};
    argv.insert(argv.end(), args.begin(), args.end());
    r = vorbix(argv, payload);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  // Still the single record from the first call, so none of the three runs above added one.
  EXPECT_EQ(records().size(), 1u);

  // An unwritable state directory: silent in hook mode, a failure by hand.
  stdfs::remove_all(repo.root() / ".vorbix" / "state");
  // A plain file where the directory belongs makes the write fail for root too, which taking away
  // permission bits would not do.
  std::ofstream(repo.root() / ".vorbix" / "state") << "not a directory";
  r = vorbix({"attention", "record", "--from-hook", "--agent", "claude-code"}, notification);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  // The same failure as in the hook run above, now with exit status 1 and a message, since a
  // person is there to read it.
  r = vorbix({"attention", "record", "--text", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("attention record failed: "), std::string::npos) << r.err;
}

TEST_F(AttentionTest, ByHandTheTextIsRequiredAndJsonPrintsTheRecord) {
  auto r = vorbix({"attention", "record"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--text is required (non-hook use)"), std::string::npos) << r.err;
  // The missing text is noticed before anything is created on disk.
  EXPECT_FALSE(stdfs::exists(paths::attention_jsonl(repo.root())));

  r = vorbix({"attention", "record", "--kind", "permission", "--agent", "claude-code", "--text", "ok?", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  const Json printed = platform::json::loads(r.out);
  // Parsing the output and dumping it again must give the same bytes, which pins the layout
  // without spelling out the random id or the time.
  EXPECT_EQ(r.out, platform::json::dumps(printed) + "\n") << "the \", \" and \": \" layout";
  EXPECT_EQ(printed, records()[0]);
}

TEST_F(AttentionTest, ShowListsTheLogAndLeavesMarkupInTextAlone) {
  auto r = vorbix({"attention", "show"});
  // An absent log is a normal state with a line of its own, while --json prints nothing at all for
  // it.
  EXPECT_EQ(r.out, "  (no attention records)\n");
  EXPECT_EQ(vorbix({"attention", "show", "--json"}).out, "");

  platform::fs::make_dirs(paths::attention_jsonl(repo.root()).parent_path());
  // The middle line is not JSON and must be passed over. The records are written without spaces
  // after the separators, so the spaced --json output shows that they are parsed and printed anew,
  // not copied through.
  std::ofstream(paths::attention_jsonl(repo.root()), std::ios::binary)
      << R"({"id":"1","session_id":null,"agent":null,"kind":"question","text":"use [red] here","created_at":"2025-01-02T03:04:05Z"})"
      << "\nbroken\n"
      << R"({"id":"2","session_id":"s","agent":"claude-code","kind":"permission","text":"caf\u00e9","created_at":"2025-01-02T03:04:06Z"})"
      << "\n";
  r = vorbix({"attention", "show"});
  // "[red]" is printed literally and not taken for a colour tag, and the escape in the second
  // record is decoded to é for the reader.
  EXPECT_EQ(r.out,
            "  · 2025-01-02T03:04:05Z  question  use [red] here\n"
            "  · 2025-01-02T03:04:06Z  permission  café\n");
  r = vorbix({"attention", "show", "--json"});
  // Here the é stays escaped, as in the log.
  EXPECT_EQ(r.out,
            R"({"id": "1", "session_id": null, "agent": null, "kind": "question", "text": "use [red] here", )"
            R"("created_at": "2025-01-02T03:04:05Z"})" "\n"
            R"({"id": "2", "session_id": "s", "agent": "claude-code", "kind": "permission", "text": "caf\u00e9", )"
            R"("created_at": "2025-01-02T03:04:06Z"})" "\n");
}

}  // namespace
}  // namespace vorbix::testing
