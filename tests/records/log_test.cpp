// The attestation log: how lines are classified, the bytes of a line, the
// appender's torn-write repair and the in-place rewrite of one commit's line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include "services/sync_service/records_fixture.hpp"

#include "vorbix/platform/fs.hpp"
#include "vorbix/records.hpp"

namespace vorbix::testing {
namespace {

namespace detail = sync::detail;

const std::string SHA_A(40, 'a');
const std::string SHA_B(40, 'b');
const std::string SHA_256(64, 'c');

// Expected tallies for one case, filled in by position, so the order here must match the rows
// below. They overlap: {0, 1, 0, 0, 0, 1, 0} is a single line counted once as uploaded and again
// as attested.
struct Counts {
  std::size_t pending;
  int uploaded, skipped, unaddressable, corrupt, attested, unattested;
};

struct ClassifyCase {
  const char* name;
  std::string text;
  Counts expected;
};

class AttestationLogTest : public SyncRecordsTest {};

// Delivery and kind are judged separately: a line with a usable commit is pending or uploaded, and
// its event makes it attested, unattested or skipped. A corrupt line enters no other count, while
// an unaddressable one still counts by kind, which is why five such lines give 5 attested and
// nothing pending.
TEST_F(AttestationLogTest, ClassifiesEveryLine) {
  // Event names match exactly, so "Commit_Unattested" counts as attested, just like a null event.
  // In the last row a lone CR ends the first line and CR LF the second; a reader that split on LF
  // alone would see one corrupt line instead of two pending ones.
  const std::vector<ClassifyCase> cases = {
      {"blank lines only", "\n   \n\t\r\n", {0, 0, 0, 0, 0, 0, 0}},
      {"a list, a string and a truncated line", "[1]\n\"x\"\n{\"commit\": \"" + SHA_A + "\"\n", {0, 0, 0, 0, 3, 0, 0}},
      {"valid sha, no synced, no event", "{\"commit\": \"" + SHA_A + "\"}\n", {1, 0, 0, 0, 0, 1, 0}},
      {"synced", "{\"commit\": \"" + SHA_A + "\", \"synced\": true}\n", {0, 1, 0, 0, 0, 1, 0}},
      {"legacy uploaded", "{\"commit\": \"" + SHA_A + "\", \"uploaded\": true}\n", {0, 1, 0, 0, 0, 1, 0}},
      {"both false", "{\"commit\": \"" + SHA_A + "\", \"synced\": false, \"uploaded\": false}\n", {1, 0, 0, 0, 0, 1, 0}},
      {"delivered skip", "{\"commit\": \"" + SHA_A + "\", \"synced\": true, \"event\": \"attestation_skipped\"}\n",
       {0, 1, 1, 0, 0, 0, 0}},
      {"other event and null event",
       "{\"commit\": \"" + SHA_A + "\", \"event\": \"Commit_Unattested\"}\n{\"commit\": \"" + SHA_B +
           "\", \"event\": null}\n",
       {2, 0, 0, 0, 0, 2, 0}},
      {"unattested pending", "{\"commit\": \"" + SHA_A + "\", \"event\": \"commit_unattested\"}\n",
       {1, 0, 0, 0, 0, 0, 1}},
      {"unaddressable commits",
       "{\"commit\": \"unknown\"}\n{\"commit\": \"abc1234\"}\n{\"commit\": \"" + std::string(40, 'A') +
           "\"}\n{\"commit\": \"" + std::string(41, 'a') + "\"}\n{\"summary\": \"no commit\"}\n",
       {0, 0, 0, 5, 0, 5, 0}},
      {"sha-256 commit", "{\"commit\": \"" + SHA_256 + "\"}\n", {1, 0, 0, 0, 0, 1, 0}},
      {"shell fallback line, CR line ends",
       "{\"event\":\"commit_unattested\",\"commit\":\"" + SHA_A + "\",\"branch\":\"main\",\"synced\":false}\r{\"commit\":\"" +
           SHA_B + "\",\"branch\":\"main\",\"agent\":\"x\",\"summary\":\"\",\"synced\":false}\r\n",
       {2, 0, 0, 0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    write_file(log_path(), c.text);
    const auto log = records::read_log(log_path());
    // size() covers the pending lines alone, so the "synced" row expects 0 although its log holds
    // a line.
    const Counts got{log.size(), log.uploaded, log.skipped, log.unaddressable, log.corrupt, log.attested, log.unattested};
    EXPECT_EQ(got.pending, c.expected.pending) << c.name;
    EXPECT_EQ(got.uploaded, c.expected.uploaded) << c.name;
    EXPECT_EQ(got.skipped, c.expected.skipped) << c.name;
    EXPECT_EQ(got.unaddressable, c.expected.unaddressable) << c.name;
    EXPECT_EQ(got.corrupt, c.expected.corrupt) << c.name;
    EXPECT_EQ(got.attested, c.expected.attested) << c.name;
    EXPECT_EQ(got.unattested, c.expected.unattested) << c.name;
  }
}

TEST_F(AttestationLogTest, MissingLogIsAnEmptySnapshot) {
  const auto log = records::read_log(root() / "nowhere" / "log.jsonl");
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(log.uploaded + log.skipped + log.unaddressable + log.corrupt + log.attested + log.unattested, 0);
  EXPECT_EQ(records::read_log(root()).size(), 0u);  // a directory
}

TEST_F(AttestationLogTest, LineBytesKeepKeyOrderAndEscapeNonAscii) {
  Json entry = Json::object();
  entry["commit"] = SHA_A;
  entry["branch"] = "main";
  entry["summary"] = "caf\u00e9 \U0001F600";
  entry["synced"] = false;
  entry["developer"] = {{"name", "Z"}, {"email", "z@x"}};
  EXPECT_EQ(records::encode_line(entry), "{\"commit\": \"" + SHA_A +
                                          "\", \"branch\": \"main\", \"summary\": \"caf\\u00e9 \\ud83d\\ude00\", "
                                          "\"synced\": false, \"developer\": {\"name\": \"Z\", \"email\": \"z@x\"}}");
}

// A torn last line (power loss) is set aside, named once, so that its
// commit counts as unrecorded and is captured again; a whole line that only
// lost its line end stays.
TEST_F(AttestationLogTest, AppendSetsATornLastLineAside) {
  const std::string whole = "{\"commit\": \"" + SHA_B + "\", \"synced\": true}\n";
  const std::string torn = "{\"commit\": \"" + SHA_A + "\", \"synced\": fal";
  write_file(log_path(), whole + torn);
  // The append has to move the torn bytes out first. They have no line end, so the new line would
  // otherwise run on from them as one unparsable line, leaving corrupt at 1 and nothing pending.
  records::append_line(log_path(), Json{{"commit", SHA_A}, {"synced", false}});
  const auto log = records::read_log(log_path());
  EXPECT_EQ(log.corrupt, 0);
  EXPECT_EQ(log.uploaded, 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.pending[0]["commit"], SHA_A);
  EXPECT_EQ(file_text(records::torn_lines_path(log_path())), torn + "\n");
  ASSERT_EQ(captured_warnings().size(), 1u);
  EXPECT_NE(captured_warnings()[0].find(records::torn_lines_path(log_path()).string()), std::string::npos)
      << captured_warnings()[0];

  // This tail parses and lacks just its line end, so setting aside leaves the file byte for byte
  // as it was.
  write_file(log_path(), whole + "{\"commit\": \"" + SHA_A + "\"}");
  records::set_aside_torn_tail(log_path());
  EXPECT_EQ(file_text(log_path()), whole + "{\"commit\": \"" + SHA_A + "\"}");
  // The append must supply the missing line end before its own text; otherwise two objects would
  // share a line and count as corrupt.
  records::append_line(log_path(), Json{{"commit", SHA_B}});
  EXPECT_EQ(records::read_log(log_path()).corrupt, 0);
  EXPECT_EQ(captured_warnings().size(), 1u);
}

// The tool's copy of the post-commit script's own line waits for the log's
// lock like every other append, and adds nothing where the commit's full
// line stands already.
TEST_F(AttestationLogTest, AReducedAppendTakesTheLogsLock) {
  const records::ReducedFacts facts{
      .event = "commit_unattested", .commit = SHA_A, .branch = "main", .timestamp = "2024-01-01T00:00:00Z"};
  write_file(log_path(), "{\"commit\": \"" + SHA_B + "\"}\n");
  // An optional lets the test drop the lock at a chosen point with reset() rather than at the end
  // of the scope.
  std::optional<utils::filelock::Locked> held(std::in_place, log_path());
  // Checked before the thread starts, because an early return with a joinable std::thread would
  // end the program.
  ASSERT_TRUE(held->acquired());
  std::thread twin([&] { records::append_reduced(log_path(), facts); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(file_text(log_path()), "{\"commit\": \"" + SHA_B + "\"}\n");
  // The lock must go before the join: joining first would leave this thread waiting on one that
  // waits for the lock it holds.
  held.reset();
  twin.join();
  EXPECT_EQ(file_text(log_path()), "{\"commit\": \"" + SHA_B + "\"}\n" + records::reduced_line(facts) + "\n");

  const std::string full_a = "{\"commit\": \"" + SHA_A + "\", \"synced\": false}\n";
  write_file(log_path(), full_a);
  records::append_reduced(log_path(), facts);
  EXPECT_EQ(file_text(log_path()), full_a);
}

// The script's fallback line beside the tool's own (a run killed after its
// append) is merged away: one sha, one line, wherever the two stand.
TEST_F(AttestationLogTest, ReducedLinesBesideAFullLineAreMerged) {
  const std::string full_a = "{\"commit\": \"" + SHA_A +
                             "\", \"branch\": \"main\", \"agent\": \"unknown\", \"summary\": \"a\", \"synced\": false}";
  const std::string reduced_a = "{\"event\":\"commit_unattested\",\"commit\":\"" + SHA_A + "\",\"synced\":false}";
  // SHA_B has no full line, so its reduced line is the sole record of that commit and must survive
  // the merge.
  const std::string reduced_b = "{\"commit\":\"" + SHA_B + "\",\"branch\":\"main\",\"synced\":false}";
  // As a rewrite by an older version spaced it: still the script's.
  const std::string respaced_a = "{\"event\": \"commit_unattested\", \"commit\": \"" + SHA_A + "\", \"synced\": true}";
  write_file(log_path(), reduced_a + "\n" + full_a + "\n" + reduced_b + "\n" + respaced_a + "\n");
  // Two lines go: reduced_a before the full line and respaced_a after it. The full line keeps
  // synced false, although the dropped respaced_a said true.
  EXPECT_EQ(records::merge_reduced_duplicates(log_path()), 2);
  EXPECT_EQ(file_text(log_path()), full_a + "\n" + reduced_b + "\n");
  EXPECT_EQ(records::merge_reduced_duplicates(log_path()), 0);
}

TEST_F(AttestationLogTest, ReplaceRewritesTheFirstLineOfTheShaOnly) {
  const std::string before = "not json\r\n\r\n{\"commit\": \"" + SHA_A + "\", \"synced\": true, \"n\": 1}\r\n{\"commit\": \"" +
                             SHA_B + "\"}\r\n{\"commit\": \"" + SHA_A + "\", \"n\": 2}";
  write_file(log_path(), before);
  const Json entry = {{"commit", SHA_A}, {"branch", "dev"}, {"synced", false}};
  // The entry replaces the whole line and is not merged into it: "n": 1 disappears and synced goes
  // from true to false. The later line of the same sha keeps "n": 2.
  ASSERT_TRUE(records::replace_line(log_path(), entry));
  // The other lines as they were, line ends included.
  EXPECT_EQ(file_text(log_path()), "not json\r\n\r\n" + records::encode_line(entry) + "\r\n{\"commit\": \"" + SHA_B +
                                       "\"}\r\n{\"commit\": \"" + SHA_A + "\", \"n\": 2}");
  // The rewritten log ends up with mode 0600, for its owner alone.
  EXPECT_EQ(stdfs::status(log_path()).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  for (const auto& e : stdfs::directory_iterator(log_path().parent_path())) {
    EXPECT_NE(e.path().extension(), ".tmp") << "temporary file left behind: " << e.path();
  }
}

TEST_F(AttestationLogTest, ReplaceWithoutALineLeavesTheFileUntouched) {
  // Without a log there is no line to replace, and the call must not create the file.
  EXPECT_FALSE(records::replace_line(log_path(), Json{{"commit", SHA_A}}));
  EXPECT_FALSE(stdfs::exists(log_path()));
  const std::string before = "{\"commit\": \"" + SHA_B + "\"}\r\n";
  write_file(log_path(), before);
  EXPECT_FALSE(records::replace_line(log_path(), Json{{"commit", SHA_A}}));
  EXPECT_EQ(file_text(log_path()), before);
}

// A rewrite made while others append: what they added after its read is
// carried over; a log replaced or cut short meanwhile is left as it is.
TEST_F(AttestationLogTest, ARewriteKeepsWhatWasAppendedAfterItsRead) {
  // meanwhile plays the other process between the rewrite's read and its replace, replaced is the
  // result replace() must return, and after is the log's full text at the end.
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    bool replaced;
    std::string after;
  } cases[] = {
      {"an append", [&] { platform::fs::append_line(log_path(), "{\"n\": 3}"); }, true, "new\n{\"n\": 3}\n"},
      {"a torn append",
       [&] {
         platform::fs::append_line(log_path(), "{\"n\": 3}");
         // The temporary stream closes at the end of this statement, so the half line is on disk
         // before replace() runs. It is carried over as it stands, still without a line end.
         std::ofstream(log_path(), std::ios::app) << "{\"n\": 4";
       },
       true, "new\n{\"n\": 3}\n{\"n\": 4"},
      {"another rewrite",
       [&] {
         write_file(log_path().string() + ".other", "other\n");
         // The rename puts another file under the log's name while fd still refers to the old one,
         // so the rewrite has to give way.
         stdfs::rename(log_path().string() + ".other", log_path());
       },
       false, "other\n"},
      {"cut short and grown again",
       [&] {
         // Size alone can't reveal this cut: 18 bytes shrink to 5, then grow to 24 (5, a line end
         // and two lines of 9), more than the rewrite had read.
         stdfs::resize_file(log_path(), 5);
         platform::fs::append_line(log_path(), "{\"n\": 3}");
         platform::fs::append_line(log_path(), "{\"n\": 4}");
       },
       false, "{\"n\":\n{\"n\": 3}\n{\"n\": 4}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(log_path(), "{\"n\": 1}\n{\"n\": 2}\n");
    const int fd = ::open(log_path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
      // The 18 bytes present now count as read, and what lies beyond them at replace() is the
      // appended part to carry over. The inner scope destroys the rewrite before fd is closed and
      // the directory is searched for leftovers.
      records::LogRewrite rewrite(log_path(), fd, stdfs::file_size(log_path()));
      rewrite.put("new\n");
      c.meanwhile();
      EXPECT_EQ(rewrite.replace(), c.replaced);
    }
    ::close(fd);
    EXPECT_EQ(file_text(log_path()), c.after);
    for (const auto& e : stdfs::directory_iterator(log_path().parent_path()))
      EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

// An append that landed in a file a rewrite had just replaced: the line is
// appended to the new log, unless the rewrite carried it over.
TEST_F(AttestationLogTest, AnAppendToAReplacedLogIsMadeAgain) {
  const std::string line = records::encode_line(Json{{"commit", SHA_A}, {"synced", false}});
  for (const bool carried : {false, true}) {
    SCOPED_TRACE(carried ? "carried over" : "lost with the old file");
    write_file(log_path(), "{\"n\": 1}\n");
    // The returned key identifies the file that actually took the line, which the rename below
    // removes from the log's name.
    const platform::fs::FileKey old_file = platform::fs::append_line(log_path(), line);
    write_file(log_path().string() + ".new", carried ? "{\"n\": 1}\n" + line + "\n" : "{\"n\": 1}\n");
    stdfs::rename(log_path().string() + ".new", log_path());
    records::detail::settle_append(log_path(), line, old_file);
    // The same expected text for both runs catches a lost line as well as a doubled one.
    EXPECT_EQ(file_text(log_path()), "{\"n\": 1}\n" + line + "\n");
  }
}

TEST_F(AttestationLogTest, LoggedEntryIsTheFirstLineOfTheSha) {
  // The first line names the sha too but lacks its closing brace, so it is passed over and the
  // line with n = 1 counts as the first.
  write_file(log_path(), "{\"commit\": \"" + SHA_A + "\"\n{\"commit\": \"" + SHA_A + "\", \"n\": 1}\n{\"commit\": \"" +
                             SHA_A + "\", \"n\": 2}\n");
  auto entry = records::logged_line(log_path(), SHA_A);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["n"], 1);
  EXPECT_FALSE(records::logged_line(log_path(), SHA_B));
  EXPECT_FALSE(records::is_logged(root() / "missing.jsonl", SHA_A));
}

TEST_F(AttestationLogTest, CommitHashForm) {
  EXPECT_TRUE(records::is_valid_commit_hash(SHA_A));
  EXPECT_TRUE(records::is_valid_commit_hash(SHA_256));
  // Length and alphabet are tested apart. The newline cases catch a pattern match that tolerates a
  // line end, 52 lies between the two allowed lengths, and the last value has a NUL in the middle
  // but is still 20 + 1 + 19 = 40 characters, so the character check alone must refuse it.
  for (const std::string& bad :
       {std::string(), std::string("unknown"), SHA_A + "\n", "\n" + SHA_A, std::string(40, 'g'), std::string(39, 'a'),
        std::string(41, 'a'), std::string(52, 'a'), std::string(63, 'a'), std::string(65, 'a'), std::string(40, 'F'),
        SHA_A.substr(0, 39) + "A", SHA_256.substr(0, 63) + "g",
        SHA_A.substr(0, 20) + std::string(1, '\0') + SHA_A.substr(21)}) {
    EXPECT_FALSE(records::is_valid_commit_hash(bad)) << bad;
  }
}

}  // namespace
}  // namespace vorbix::testing
