// The log's side state: whatever happened to it, a read answers exactly as a
// read of the log alone; deliveries are marks beside the log, folded into
// its lines by a compaction that writes what a rewrite per delivery wrote.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "services/sync_service/records_fixture.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/agents/producer.hpp"
#include "vorbix/services/sync_service/attribution.hpp"
#include "vorbix/records/log_index.hpp"
#include "vorbix/records/log_index_internal.hpp"
#include "vorbix/services/sync_service/upload.hpp"
#include "vorbix/records.hpp"

namespace vorbix::testing {
namespace {

namespace index = records::log_index;

std::string sha_of(int n) {
  std::string hex = fmt::format("{:x}", n);
  return std::string(40 - hex.size(), 'a') + hex;
}

// The snapshot as one text: every count and every pending row.
std::string answer(const records::AttestationLog& log) {
  std::string text = fmt::format("pending {} uploaded {} skipped {} unaddressable {} corrupt {} attested {} unattested {}\n",
                                 log.size(), log.uploaded, log.skipped, log.unaddressable, log.corrupt, log.attested,
                                 log.unattested);
  for (const Json& row : log.pending) text += platform::json::dumps(row) + "\n";
  return text;
}

std::uint64_t inode_of(const stdfs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

class LogIndexTest : public SyncRecordsTest {
 public:
  // Every kind of line a log holds: pending and delivered, skipped and
  // unattested, the script's compact lines, odd line ends, corrupt and
  // unaddressable lines.
  void write_mixed_log() const {
    std::string text;
    for (int i = 0; i < 40; ++i) {
      Json line = {{"commit", sha_of(i)}, {"branch", "main"}, {"summary", "change " + std::to_string(i)}};
      line["synced"] = i % 3 == 0;
      if (i % 5 == 0) line["event"] = "commit_unattested";
      if (i % 7 == 0) line["event"] = "attestation_skipped";
      text += platform::json::dumps(line) + (i % 11 == 0 ? "\r\n" : "\n");
    }
    text += "not json\n\n[1, 2]\r{\"commit\": \"unknown\", \"synced\": false}\n";
    text += "{\"event\":\"commit_unattested\",\"commit\":\"" + sha_of(99) + "\",\"branch\":\"main\",\"synced\":false}\n";
    write_file(log_path(), text);
  }

  // The answer of a read with no side state at all.
  std::string fresh_answer() const {
    stdfs::remove(index::state_path(log_path()));
    const std::string text = answer(records::read_log(log_path()));
    return text;
  }

  std::string state_text() const { return file_text(index::state_path(log_path())); }
};

TEST_F(LogIndexTest, DamagedStateIsRebuiltAndAnswersAsTheLogAlone) {
  write_mixed_log();
  const std::string expected = fresh_answer();
  ASSERT_TRUE(stdfs::exists(index::state_path(log_path())));

  struct Damage {
    const char* name;
    std::function<void()> apply;
  };
  const std::string tail = platform::json::dumps(Json{{"commit", sha_of(500)}, {"synced", false}}) + "\n";
  const std::vector<Damage> cases = {
      {"deleted", [&] { stdfs::remove(index::state_path(log_path())); }},
      {"emptied", [&] { write_file(index::state_path(log_path()), ""); }},
      {"garbage", [&] { write_file(index::state_path(log_path()), "\x01\x02 not a state\n"); }},
      {"older than the log: the log touched",
       [&] {
         struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
         times[1].tv_sec = ::time(nullptr) + 100;
         times[1].tv_nsec = 0;
         ::utimensat(AT_FDCWD, log_path().c_str(), times, 0);
       }},
      {"pointing past the end: the log cut in place",
       [&] {
         const std::string text = file_text(log_path());
         std::ofstream(log_path(), std::ios::binary | std::ios::trunc) << text.substr(0, text.size() / 2);
       }},
      {"the log rewritten in place with other lines of the same size",
       [&] {
         std::string text = file_text(log_path());
         const std::size_t at = text.find("\"synced\": false");
         text.replace(at, 15, "\"synced\": 1e100");
         std::ofstream(log_path(), std::ios::binary | std::ios::trunc) << text;
       }},
      {"the log replaced by another file",
       [&] {
         const std::string text = file_text(log_path());
         write_file(log_path().string() + ".new", text + tail);
         stdfs::rename(log_path().string() + ".new", log_path());
       }},
      {"a pending line left out, its count kept in step",
       [&] {
         std::string text = state_text();
         const std::size_t first = text.find('\n') + 1;
         text.erase(first, text.find('\n', first) + 1 - first);
         const std::size_t count = text.find("\"pending\": ") + 11;
         const std::size_t digits = text.find_first_not_of("0123456789", count);
         text.replace(count, digits - count, std::to_string(std::stoi(text.substr(count, digits - count)) - 1));
         write_file(index::state_path(log_path()), text);
       }},
      {"written before it carried a checksum",
       [&] {
         std::string text = state_text();
         text.replace(text.find("\"version\": 4"), 12, "\"version\": 3");
         text.erase(text.rfind("\nend ") + 4);
         write_file(index::state_path(log_path()), text + "\n");
       }},
      {"a pending line it names is gone",
       [&] {
         std::string text = file_text(log_path());
         const std::size_t at = text.find("\"synced\": false");
         text.replace(at, 15, "\"synced\": true,");
         std::ofstream(log_path(), std::ios::binary | std::ios::trunc) << text;
       }},
  };
  for (const Damage& c : cases) {
    write_mixed_log();
    fresh_answer();
    c.apply();
    const std::string got = answer(records::read_log(log_path()));
    const std::string again = answer(records::read_log(log_path()));
    EXPECT_EQ(got, fresh_answer()) << c.name;
    EXPECT_EQ(again, got) << c.name << ", read again";
  }
  write_mixed_log();
  EXPECT_EQ(answer(records::read_log(log_path())), expected);
}

TEST_F(LogIndexTest, AStateCutAtAnyLengthIsAcceptedOrRebuilt) {
  write_mixed_log();
  const std::string expected = fresh_answer();
  const std::string good_state = state_text();
  // What a writer killed part way would leave, were its file not renamed
  // into place whole.
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0; at < good_state.size(); at += 29) cuts.push_back(at);
  for (std::size_t at = good_state.find('\n'); at != std::string::npos; at = good_state.find('\n', at + 1))
    cuts.insert(cuts.end(), {at - 1, at, at + 1});
  for (std::size_t cut : cuts) {
    write_file(index::state_path(log_path()), good_state.substr(0, cut));
    ASSERT_EQ(answer(records::read_log(log_path())), expected) << "cut at " << cut;
  }
  const std::string rebuilt = state_text();
  EXPECT_EQ(rebuilt.size() - rebuilt.rfind("\nend "), 22u) << "ends with its checksum";
}

TEST_F(LogIndexTest, LinesAppendedAfterTheStateCountAsInTheLog) {
  write_mixed_log();
  fresh_answer();
  // The tool's appender, the script's own lines without the lock, and a last
  // line still being written.
  records::append_line(log_path(), Json{{"commit", sha_of(200)}, {"synced", false}});
  platform::fs::append_line(log_path(), "{\"event\":\"attestation_skipped\",\"commit\":\"" + sha_of(201) +
                                            "\",\"branch\":\"main\",\"synced\":false}");
  std::ofstream(log_path(), std::ios::binary | std::ios::app) << "{\"commit\": \"" + sha_of(202) + "\"}";
  const std::string read = answer(records::read_log(log_path()));
  EXPECT_EQ(read, fresh_answer());
  EXPECT_NE(read.find(sha_of(202)), std::string::npos);
}

TEST_F(LogIndexTest, ADeliveryMarksWithoutRewritingTheLog) {
  write_file(log_path(), platform::json::dumps(Json{{"commit", sha_of(1)}, {"synced", false}}) + "\n" +
                             platform::json::dumps(Json{{"commit", sha_of(2)}, {"synced", false}}) + "\n");
  const std::string before = file_text(log_path());
  const auto inode = inode_of(log_path());
  ASSERT_TRUE(sync::detail::_mark_synced(log_path(), {Json{{"commit", sha_of(1)}}}));

  EXPECT_EQ(file_text(log_path()), before);
  EXPECT_EQ(inode_of(log_path()), inode);
  const auto log = records::read_log(log_path());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.pending[0]["commit"], sha_of(2));
  EXPECT_EQ(log.uploaded, 1);
  // The same with no side state: the marks are read beside the log.
  EXPECT_EQ(fresh_answer(), answer(log));

  // After the delivery, the same line again is delivered; a line of the
  // commit that says something else is not.
  records::append_line(log_path(), Json{{"commit", sha_of(1)}, {"synced", false}});
  EXPECT_EQ(records::read_log(log_path()).size(), 1u);
  records::append_line(log_path(), Json{{"commit", sha_of(1)}, {"synced", false}, {"n", 2}});
  EXPECT_EQ(records::read_log(log_path()).size(), 2u);
  EXPECT_EQ(fresh_answer(), answer(records::read_log(log_path())));
}

// A commit logged and delivered after the state leaves the filter's file,
// which grows with the log, as it was: its entry waits in the state until
// enough have gathered. The lookups answer the same either way.
TEST_F(LogIndexTest, NewCommitsWaitInTheStateBeforeTheFilterIsWrittenAgain) {
  write_mixed_log();
  fresh_answer();
  const stdfs::path filter = index::state_path(log_path()).string() + ".shas";
  const auto filter_inode = inode_of(filter);
  auto deliver = [&](int n) {
    records::append_line(log_path(), Json{{"commit", sha_of(n)}, {"synced", false}});
    ASSERT_TRUE(sync::detail::_mark_synced(log_path(), {Json{{"commit", sha_of(n)}}}));
  };
  auto lookups = [&](int last) {
    std::string text;
    for (int n : {0, 39, 1000, last, last + 1}) text += records::is_logged(log_path(), sha_of(n)) ? "1" : "0";
    return text;
  };
  deliver(1000);
  EXPECT_EQ(inode_of(filter), filter_inode);
  EXPECT_EQ(lookups(1000), "11110");
  int n = 1000;
  while (inode_of(filter) == filter_inode && n < 1400) deliver(++n);
  EXPECT_LT(n, 1400) << "the filter's file was never written again";
  EXPECT_GT(n, 1010);
  const std::string with_state = lookups(n);
  EXPECT_EQ(with_state, "11110");
  const std::string snapshot = answer(records::read_log(log_path()));
  EXPECT_EQ(fresh_answer(), snapshot);
  EXPECT_EQ(lookups(n), with_state);
}

TEST_F(LogIndexTest, AReplacedLineIsSentAgainAndManyDeliveriesMakeAFoldDue) {
  std::string text;
  for (int i = 0; i < 3; ++i) text += platform::json::dumps(Json{{"commit", sha_of(i)}, {"synced", false}}) + "\n";
  write_file(log_path(), text);
  ASSERT_TRUE(sync::detail::_mark_synced(log_path(), {Json{{"commit", sha_of(0)}}, Json{{"commit", sha_of(1)}}}));

  // An upgrade of a delivered record, in the very bytes it had: the others
  // stay delivered, it is sent again.
  ASSERT_TRUE(records::replace_line(log_path(), Json{{"commit", sha_of(1)}, {"synced", false}}));
  auto log = records::read_log(log_path());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log.pending[0]["commit"], sha_of(1));
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["synced"], true);
  EXPECT_EQ(lines[1]["synced"], false);
  EXPECT_EQ(lines[2]["synced"], false);

  // Deliveries that add up leave the log alone and say a fold is due; the
  // fold then writes them into the lines by one rewrite.
  text.clear();
  std::vector<Json> batch;
  for (int i = 0; i < 5000; ++i) {
    text += platform::json::dumps(Json{{"commit", sha_of(i)}, {"synced", false}}) + "\n";
    batch.push_back(Json{{"commit", sha_of(i)}});
  }
  write_file(log_path(), text);
  EXPECT_FALSE(index::fold_due(log_path()));
  ASSERT_TRUE(sync::detail::_mark_synced(log_path(), batch));
  EXPECT_EQ(file_text(log_path()), text);
  EXPECT_TRUE(index::fold_due(log_path()));
  EXPECT_EQ(records::read_log(log_path()).uploaded, 5000);
  ASSERT_TRUE(index::fold_if_due(log_path()));
  EXPECT_FALSE(index::fold_due(log_path()));
  lines = log_lines();
  ASSERT_EQ(lines.size(), 5000u);
  EXPECT_TRUE(std::all_of(lines.begin(), lines.end(), [](const Json& l) { return l["synced"] == true; }));
  EXPECT_EQ(file_text(index::marks_path(log_path())), "");
  EXPECT_EQ(records::read_log(log_path()).uploaded, 5000);
  EXPECT_EQ(fresh_answer(), answer(records::read_log(log_path())));
}

// A fold rewrites the delivered lines alone, each spaced as its writer
// spaced it; every other byte of the file stays, odd line ends, corrupt and
// blank lines and the script's compact lines included.
TEST_F(LogIndexTest, AFoldChangesOnlyTheDeliveredLines) {
  write_mixed_log();
  const std::string before = file_text(log_path());
  const auto line_of = [&](const std::string& sha) {
    const std::size_t at = before.rfind('{', before.find(sha));
    return before.substr(at, before.find_first_of("\r\n", at) - at);
  };
  // A tool line, one ended by CR LF, and one of the script's.
  const std::vector<std::string> delivered = {sha_of(1), sha_of(11), sha_of(99)};
  std::string expected = before;
  for (const std::string& sha : delivered) {
    const std::string line = line_of(sha);
    std::string now = platform::text::replace_all(line, "\"synced\": false", "\"synced\": true");
    now = platform::text::replace_all(now, "\"synced\":false", "\"synced\":true");
    ASSERT_NE(now, line);
    expected.replace(expected.find(line), line.size(), now);
  }
  std::vector<Json> batch;
  for (const std::string& sha : delivered) batch.push_back(Json{{"commit", sha}});
  ASSERT_TRUE(sync::detail::_mark_synced(log_path(), batch));
  ASSERT_TRUE(index::fold_marks(log_path()));
  EXPECT_EQ(file_text(log_path()), expected);
  EXPECT_EQ(file_text(index::marks_path(log_path())), "");
  EXPECT_EQ(answer(records::read_log(log_path())), fresh_answer());
}

TEST_F(LogIndexTest, AMarkNamesTheLineItDelivered) {
  const std::string delivered = platform::json::dumps(Json{{"commit", sha_of(1)}, {"synced", false}});
  write_file(log_path(), delivered + "\n");
  ASSERT_TRUE(sync::detail::_mark_synced(log_path(), {Json{{"commit", sha_of(1)}}}));
  ASSERT_EQ(records::read_log(log_path()).size(), 0u);
  // The file replaced by another hand, with lines before the delivered one:
  // still delivered.
  const std::string other = platform::json::dumps(Json{{"commit", sha_of(2)}, {"synced", false}});
  write_file(log_path().string() + ".new", other + "\n" + delivered + "\n");
  stdfs::rename(log_path().string() + ".new", log_path());
  auto log = records::read_log(log_path());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.pending[0]["commit"], sha_of(2));
  // The line itself rewritten (an upgraded record): sent again.
  write_file(log_path(), other + "\n" + platform::json::dumps(Json{{"commit", sha_of(1)}, {"synced", false}, {"n", 2}}) + "\n");
  log = records::read_log(log_path());
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(fresh_answer(), answer(log));
}

TEST_F(LogIndexTest, LookupsAnswerAsTheLogAloneWhateverTheState) {
  write_mixed_log();
  records::append_line(log_path(), Json{{"commit", sha_of(300)}, {"branch", "first"}});
  fresh_answer();
  // After the state: a second line of a logged sha, and a new one.
  records::append_line(log_path(), Json{{"commit", sha_of(300)}, {"branch", "second"}});
  records::append_line(log_path(), Json{{"commit", sha_of(301)}, {"branch", "tail"}});
  const std::vector<std::string> asked = {sha_of(0), sha_of(39), sha_of(99), sha_of(300), sha_of(301),
                                          sha_of(302), "unknown", std::string(64, 'f')};
  auto lookups = [&] {
    std::string text;
    for (const std::string& sha : asked) {
      const auto entry = records::logged_line(log_path(), sha);
      text += sha + " " + (records::is_logged(log_path(), sha) ? "logged " : "absent ") +
              (entry ? platform::json::dumps(*entry) : "-") + "\n";
    }
    const auto among = records::logged_among(log_path(), asked);
    for (const std::string& sha : asked) text += among.count(sha) ? "1" : "0";
    return text;
  };
  const std::string with_state = lookups();
  for (const auto& side : {index::state_path(log_path()), stdfs::path(index::state_path(log_path()).string() + ".shas")}) {
    const std::string saved = file_text(side);
    stdfs::remove(side);
    EXPECT_EQ(lookups(), with_state) << side;
    write_file(side, saved.substr(0, saved.size() / 2));
    EXPECT_EQ(lookups(), with_state) << side << " cut";
    write_file(side, saved);
  }
  EXPECT_NE(with_state.find(sha_of(300) + " logged {\"commit\": \"" + sha_of(300) + "\", \"branch\": \"first\"}"),
            std::string::npos);
  EXPECT_NE(with_state.find(sha_of(301) + " logged"), std::string::npos);
  EXPECT_NE(with_state.find(sha_of(302) + " absent -"), std::string::npos);
  EXPECT_NE(with_state.find("unknown logged"), std::string::npos);
  EXPECT_EQ(with_state.substr(with_state.size() - asked.size()), "11111010");
}

// A filter whose bits no longer prove themselves: the first lookup that
// reads a damaged block rebuilds it from the log, and answers as the log.
TEST_F(LogIndexTest, AFilterThatFailsItsChecksumsIsRebuiltFromTheLog) {
  write_mixed_log();
  fresh_answer();
  std::vector<std::string> asked;
  for (int i = 0; i < 45; ++i) asked.push_back(sha_of(i));
  asked.push_back(sha_of(99));
  const auto expected = records::logged_among(log_path(), asked);
  ASSERT_EQ(expected.size(), 41u);
  const stdfs::path filter = index::state_path(log_path()).string() + ".shas";
  const std::string good = file_text(filter);
  const std::size_t bits = good.size() - 24 - (good.size() - 24) / 4104 * 8;
  struct Damage {
    const char* name;
    std::function<std::string(std::string)> apply;
  };
  const std::vector<Damage> cases = {
      {"its bits cleared", [&](std::string f) { return f.replace(24, bits, bits, '\0'); }},
      {"half its bits cleared", [&](std::string f) { return f.replace(24 + bits / 2, bits / 2, bits / 2, '\0'); }},
      {"zero-filled", [&](std::string f) { return std::string(f.size(), '\0'); }},
      {"a block's checksum cleared", [&](std::string f) { return f.replace(24 + bits, 8, 8, '\0'); }},
      {"written before it carried checksums",
       [&](std::string f) { return f.replace(7, 1, "1").substr(0, 24 + bits); }},
  };
  for (const Damage& c : cases) {
    write_mixed_log();
    fresh_answer();
    const std::string damaged = c.apply(file_text(filter));
    write_file(filter, damaged);
    EXPECT_EQ(records::logged_among(log_path(), asked), expected) << c.name;
    EXPECT_NE(file_text(filter), damaged) << c.name << ": rebuilt";
    const auto state = index::detail::load_state(index::state_path(log_path()), false);
    ASSERT_TRUE(state) << c.name;
    EXPECT_TRUE(index::detail::load_bloom(log_path(), *state)) << c.name << ": the new filter proves itself";
  }
}

// A filter that proves itself and is wrong all the same (written from the
// wrong bits): a walk's commits made before the part it covers ended are
// looked for in the log before they count as unrecorded.
TEST_F(LogIndexTest, AWalkAsksTheLogOfOlderCommitsTheFilterRulesOut) {
  write_mixed_log();
  fresh_answer();
  auto state = index::detail::load_state(index::state_path(log_path()));
  ASSERT_TRUE(state);
  index::detail::write_bloom(log_path(), *state, std::string(state->bloom_bits / 8, '\0'));
  index::detail::write_state(index::state_path(log_path()), *state);
  ASSERT_TRUE(records::logged_among(log_path(), {sha_of(1), sha_of(2)}).empty()) << "the filter is believed";
  const double before = platform::time::now_seconds() - 3600;
  const auto found = records::confirmed_logged_among(
      log_path(), {{sha_of(1), before}, {sha_of(2), std::nullopt}, {sha_of(3), before + 1e7}, {sha_of(500), before}});
  EXPECT_EQ(found, (std::unordered_set<std::string>{sha_of(1), sha_of(2), sha_of(3)}));
}

// The producer's spent test reads only the lines after the state when its
// filter rules out every record of the calls' sessions and sessionless
// records of their agents; whatever the state and wherever the spending
// record lies, the verdict is the one a read of the log alone gives.
// A log put in place of the one the state describes (restored, moved in,
// written by an older version): the first lookup of a commit's record
// rebuilds the state, so that the commits after it read no whole log.
TEST_F(LogIndexTest, TheFirstLookupRebuildsAStateThatNoLongerDescribesTheLog) {
  write_mixed_log();
  fresh_answer();
  const std::string before = state_text();
  const std::string text = file_text(log_path());
  const stdfs::path moved = log_path().string() + ".new";
  write_file(moved, text + platform::json::dumps(Json{{"commit", sha_of(400)}, {"synced", false}}) + "\n");
  stdfs::rename(moved, log_path());
  const auto size_in_state = [&] { return platform::json::loads(state_text().substr(0, state_text().find('\n')))["size"]; };
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "under the caller's lock" : "the lock free");
    write_file(index::state_path(log_path()), before);
    {
      std::optional<utils::filelock::Locked> lock;
      if (held) lock.emplace(log_path());
      EXPECT_FALSE(records::logged_line(log_path(), sha_of(401), held ? &*lock : nullptr));
      EXPECT_TRUE(records::logged_line(log_path(), sha_of(400), held ? &*lock : nullptr));
    }
    EXPECT_EQ(size_in_state(), stdfs::file_size(log_path()));
    EXPECT_EQ(fresh_answer(), answer(records::read_log(log_path())));
  }
}

TEST_F(LogIndexTest, TheSpentTestAnswersAsTheLogAloneWhateverTheState) {
  auto agent = add_adapter("test-agent");
  std::string history;
  for (int i = 0; i < 300; ++i)
    history += platform::json::dumps(Json{{"commit", sha_of(i)}, {"agent", "test-agent"},
                                          {"agent_session_id", "other-" + std::to_string(i)}, {"synced", true}}) + "\n";
  history += platform::json::dumps(Json{{"commit", sha_of(400)}, {"synced", true}}) + "\n";
  const std::string spends_a = platform::json::dumps(Json{{"commit", sha_of(500)}, {"agent", "test-agent"},
                                                          {"agent_session_id", "sess-a"}, {"agent_call_start", 1000.0}});
  const std::string sessionless = platform::json::dumps(Json{{"commit", sha_of(501)}, {"agent", "test-agent"}});
  auto call = [&](const std::string& session, double start) {
    agents::producer::AgentCall c;
    c.adapter = agent;
    c.call.session_id = session;
    c.call.directory = root().string();
    c.call.start = start;
    return c;
  };
  const std::vector<agents::producer::AgentCall> calls = {call("sess-a", 1000.0), call("sess-b", 1001.0)};
  auto verdict = [&] {
    const auto v = sync::detail::_producer_of_commit(root(), sha_of(9999), 1100.0, calls);
    return v.producer ? "producer " + v.producer->call.session_id : v.contested ? std::string("contested") : "none";
  };
  struct Case {
    const char* name;
    std::string covered, tail;
    const char* expected;
  };
  const Case cases[] = {
      {"no record of either session", history, "", "contested"},
      {"the spending record covered", history + spends_a + "\n", "", "producer sess-b"},
      {"the spending record after the state", history, spends_a + "\n", "producer sess-b"},
      {"a sessionless record of the agent covered", history + sessionless + "\n", "", "contested"},
      {"a sessionless record after the state", history, sessionless + "\n", "contested"},
  };
  for (const Case& c : cases) {
    write_file(log_path(), c.covered);
    stdfs::remove(index::state_path(log_path()));
    records::read_log(log_path());  // the state covers what is there
    ASSERT_TRUE(stdfs::exists(index::state_path(log_path()))) << c.name;
    write_file(log_path(), c.covered + c.tail);
    const std::string with_state = verdict();
    for (const auto& side : {index::state_path(log_path()), stdfs::path(index::state_path(log_path()).string() + ".shas")}) {
      const std::string saved = file_text(side);
      stdfs::remove(side);
      EXPECT_EQ(verdict(), with_state) << c.name << ": " << side;
      write_file(side, saved);
    }
    EXPECT_EQ(with_state, c.expected) << c.name;
  }
}

TEST_F(LogIndexTest, TheWalkFindsLoggedCommitsFromTheEnd) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += platform::json::dumps(Json{{"commit", sha_of(i)}, {"synced", true}}) + "\n";
  text += "not json " + sha_of(30001) + "\n";
  write_file(log_path(), text);
  const auto found = records::logged_among(log_path(), {sha_of(0), sha_of(12345), sha_of(19999), sha_of(30000),
                                                             sha_of(30001)});
  EXPECT_EQ(found, (std::unordered_set<std::string>{sha_of(0), sha_of(12345), sha_of(19999)}));
  // A commit's own line, read back the same way, wherever it stands.
  for (const int i : {0, 12345, 19999}) {
    const auto line = records::logged_line(log_path(), sha_of(i));
    ASSERT_TRUE(line) << i;
    EXPECT_EQ(line->value("commit", ""), sha_of(i));
  }
  EXPECT_FALSE(records::logged_line(log_path(), sha_of(30001))) << "a line that is no record";
  // Many shas at once are looked up line by line.
  std::vector<std::string> many;
  std::unordered_set<std::string> logged;
  for (int i = 0; i < 40; ++i) {
    many.push_back(sha_of(i * 997));
    if (i * 997 < 20000) logged.insert(many.back());
  }
  many.push_back(sha_of(30001));
  EXPECT_EQ(records::logged_among(log_path(), many), logged);
  EXPECT_TRUE(records::logged_among(root() / "nowhere.jsonl", {sha_of(0)}).empty());
}

}  // namespace
}  // namespace vorbix::testing
