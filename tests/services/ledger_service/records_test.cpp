// The ledger's record format, hash chain and the read / verify / append
// primitives. Golden lines and hashes were produced once by the reference
// serialiser (sorted keys, compact separators, ASCII escaping) and SHA-256.
#include <gtest/gtest.h>
#include <cmath>

#include "services/ledger_service/fixture.hpp"
#include "vorbix/utils/filelock.hpp"

namespace vorbix::testing {
namespace {

// The hash of the first golden record. It also stands inside L1 and as prev_hash in L2, so a
// change to the first record's data changes all three and H2 as well.
constexpr const char* H1 = "cf8957d98e93055f69534b7219f35f3509290a2d0514dfaf31d2cc91ae97f93b";
constexpr const char* L1 =
    R"({"seq":1,"ts":"2024-05-01T12:00:00Z","session_id":"sess-1","agent":"claude-code","event":"milestone",)"
    R"("data":{"kind":"tests-run","evidence":{"cmd":"make test","exit":0,"note":"caf\u00e9 \u2713 \ud83d\ude00",)"
    R"("ratio":0.5,"tiny":1e-07,"big":1e+16,"one":1.0,"path":"a/b"}},"provenance":"harness","prev_hash":"genesis",)"
    R"("hash":"cf8957d98e93055f69534b7219f35f3509290a2d0514dfaf31d2cc91ae97f93b"})";
constexpr const char* H2 = "f6e7c9312dc7e272f94f290cb0ca3f7eaed25dac35684ad65c8f230b6361ff86";
// The second record is written without options, which gives a null session and agent and the
// provenance "self".
constexpr const char* L2 =
    R"({"seq":2,"ts":"2024-05-01T12:00:00Z","session_id":null,"agent":null,"event":"milestone",)"
    R"("data":{"kind":"review-round","round":2},"provenance":"self",)"
    R"("prev_hash":"cf8957d98e93055f69534b7219f35f3509290a2d0514dfaf31d2cc91ae97f93b",)"
    R"("hash":"f6e7c9312dc7e272f94f290cb0ca3f7eaed25dac35684ad65c8f230b6361ff86"})";

// The values cover the writer's number and text spellings: 1e-07 keeps a two-digit exponent, 1e16
// is written 1e+16, and 1.0 keeps its ".0" so that it stays a float. The order of insertion must
// match L1.
Json golden_evidence() {
  Json evidence = Json::object();
  evidence["cmd"] = "make test";
  evidence["exit"] = 0;
  evidence["note"] = "caf\u00e9 \u2713 \U0001F600";
  evidence["ratio"] = 0.5;
  evidence["tiny"] = 1e-07;
  evidence["big"] = 1e16;
  evidence["one"] = 1.0;
  evidence["path"] = "a/b";
  return evidence;
}

// Fixture for the record format and the hash chain. The tests append real records, then damage the
// copies in memory or the file on disk and look at what read and verify_chain make of them.
class LedgerRecords : public LedgerTest {
 protected:
  // Three intact records on disk; returns them as read back.
  std::vector<Json> three(const std::string& slug = "feat") {
    for (int round = 1; round <= 3; ++round) {
      // In a fresh ledger seq and round are the same number, so tests can name a record by either.
      ledger::append(root(), slug, "milestone", Json{{"kind", "review-round"}, {"round", round}}, {.agent = "aider"});
    }
    return ledger::read(root(), slug);
  }
  // Returns the raw lines, including broken ones that read would skip. A last line without a
  // newline is returned too.
  std::vector<std::string> lines(const std::string& slug) {
    std::vector<std::string> out;
    std::stringstream ss(file_text(ledger_file(slug)));
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
  }
};

TEST_F(LedgerRecords, AppendWritesGoldenLinesAndHashes) {
  Json data = Json::object();
  data["kind"] = "tests-run";
  data["evidence"] = golden_evidence();
  const Json first = ledger::append(root(), "feat-x", "milestone", data,
                                    {.agent = "claude-code", .session_id = "sess-1", .provenance = "harness"});
  // No agent given and none detectable: the record says null.
  const Json second = ledger::append(root(), "feat-x", "milestone", Json{{"kind", "review-round"}, {"round", 2}});

  EXPECT_EQ(first["hash"], H1);
  EXPECT_EQ(second["hash"], H2);
  // Compares the whole file byte for byte, down to the newline that ends each record.
  EXPECT_EQ(file_text(ledger_file("feat-x")), std::string(L1) + "\n" + L2 + "\n");
  // What append returns must equal what a reader gets back, or callers could not rely on the
  // returned hash.
  EXPECT_EQ(ledger::read(root(), "feat-x"), (std::vector<Json>{first, second}));
  EXPECT_EQ(ledger::verify_chain({first, second}).ok, true);
}

TEST_F(LedgerRecords, CanonicalFormSortsEscapesAndSpellsSpecialFloats) {
  // Keys sorted at every depth, `hash` left out, control characters and
  // non-ASCII escaped, `/` kept, NaN and the infinities as bare words.
  Json record = Json::object();
  // An object within an array within an object, with keys out of order, shows that sorting reaches
  // every depth.
  record["zeta"] = Json::object({{"b", Json::array({3, Json::object({{"y", true}, {"x", false}})})}, {"a", nullptr}});
  record["nan"] = std::nan("");
  record["inf"] = HUGE_VAL;
  record["ninf"] = -HUGE_VAL;
  record["ctl"] = "tab\there\nquote\"back\\slash\b\f\r\x01\x7f";
  record["neg"] = -12;
  record["flt"] = -2.5e-10;
  // The hash cannot cover itself. Leaving it out lets a stored record be hashed again just as it
  // was read.
  record["hash"] = "ignored";
  // Inserted last but sorted first, so a hash over insertion order would differ.
  record["A"] = "\u00e9";
  EXPECT_EQ(ledger::detail::_record_hash(record), "e54a3689a4ca68ec8a5b47741d1eba42856bd7f5421e60e3bb14d802ae04da2d");
}

TEST_F(LedgerRecords, NonFiniteFloatsReadBackAndVerify) {
  // The text value holds the same words between escaped quotes. A reader that replaced NaN or
  // Infinity inside strings, or lost track of the escapes, would change it.
  Json data = Json::object({{"kind", "tests-run"}, {"nan", std::nan("")}, {"inf", HUGE_VAL}, {"ninf", -HUGE_VAL},
                            {"text", "NaN Infinity \"quoted\\\" NaN\""}});
  ledger::append(root(), "feat", "milestone", data, {.agent = "aider"});
  ledger::append(root(), "feat", "milestone", Json{{"kind", "released"}}, {.agent = "aider"});
  // Standard JSON has no spelling for these values, so the reader must accept the bare words.
  EXPECT_NE(file_text(ledger_file("feat")).find(R"("nan":NaN,"inf":Infinity,"ninf":-Infinity)"), std::string::npos);
  const auto records = ledger::read(root(), "feat");
  ASSERT_EQ(records.size(), 2u);
  // NaN is not equal to itself, so it needs isnan instead of a comparison.
  EXPECT_TRUE(std::isnan(records[0]["data"]["nan"].get<double>()));
  EXPECT_EQ(records[0]["data"]["ninf"].get<double>(), -HUGE_VAL);
  EXPECT_EQ(records[0]["data"]["text"], data["text"]);
  // The hashes are computed again from the values read back, so these must be spelled the same way
  // a second time.
  EXPECT_TRUE(ledger::verify_chain(records).ok);
}

// The agent whose process records the milestone, never one that its
// installed files make detectable.
TEST_F(LedgerRecords, AgentFallsBackToTheProcessesOwn) {
  // "installed" is the adapter that its files make detectable; it must never be recorded for that
  // reason.
  use_adapters({std::make_shared<FakeAdapter>("installed", std::vector<std::string>{}, true),
                std::make_shared<FakeAdapter>("claude-code", std::vector<std::string>{})});
  // No process variable is set yet, so the agent stays null.
  EXPECT_TRUE(ledger::append(root(), "feat", "milestone", Json{{"kind", "released"}})["agent"].is_null());
  home_.setenv("CLAUDECODE", "1");
  EXPECT_EQ(ledger::append(root(), "feat", "milestone", Json{{"kind", "released"}})["agent"], "claude-code");
  // An empty agent counts as not given and falls back to the process's own.
  EXPECT_EQ(ledger::append(root(), "feat", "milestone", Json{{"kind", "released"}}, {.agent = ""})["agent"],
            "claude-code");
  // A given name wins over the environment and is stored as it stands, although no adapter has it.
  EXPECT_EQ(ledger::append(root(), "feat", "milestone", Json{{"kind", "released"}}, {.agent = "mine"})["agent"], "mine");
}

TEST_F(LedgerRecords, FirstAppendStartsTheChainAndCreatesTheDirectory) {
  ASSERT_FALSE(stdfs::exists(paths::ledger_dir(root())));
  const Json record = ledger::append(root(), "new-change", "milestone", Json{{"kind", "sealed"}});
  EXPECT_EQ(record["seq"], 1);
  // The first record has no predecessor, so the fixed word "genesis" takes the place of a hash.
  EXPECT_EQ(record["prev_hash"], "genesis");
  EXPECT_EQ(record["ts"], "2024-05-01T12:00:00Z");
  EXPECT_TRUE(stdfs::is_regular_file(ledger_file("new-change")));
  const auto text = file_text(ledger_file("new-change"));
  // The byte is taken as unsigned char because a signed char above 0x7f would be negative and pass
  // the test.
  EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; }));
}

TEST_F(LedgerRecords, ReadOfMissingOrInvalidSlugIsEmpty) {
  // Reading never throws on a bad slug; it acts as if there were no ledger. Appending refuses such
  // a slug.
  for (const char* slug : {"missing", "../x", "a b", "a/b", ""}) {
    EXPECT_TRUE(ledger::read(root(), slug).empty()) << slug;
  }
}

TEST_F(LedgerRecords, ReadSkipsBlankGarbageAndNonObjectLines) {
  three();
  const auto file = ledger_file("feat");
  const auto original = lines("feat");
  // Mixes blank lines, CRLF ends, text that is not JSON, and JSON that is not an object. The lone
  // \r after 42 must end a line too, or the second record would be lost with it. The last record
  // has no newline.
  write_file(file, "\n" + original[0] + "\r\n  \r\nnot json\n[1,2]\n\"text\"\n42\r" + original[1] + "\r\n" + original[2]);
  const auto records = ledger::read(root(), "feat");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2]["seq"], 3);
  EXPECT_TRUE(ledger::verify_chain(records).ok);
}

TEST_F(LedgerRecords, ReadFailsOnBytesThatAreNotUtf8) {
  write_file(ledger_file("feat"), "{\"seq\":1,\"x\":\"\xff\"}\n");
  // Broken JSON costs one line, but bytes that are not UTF-8 make the whole read fail.
  EXPECT_THROW(ledger::read(root(), "feat"), UnicodeDecodeError);
}

TEST_F(LedgerRecords, VerifyChainFindsTheFirstBreak) {
  const auto intact = three();
  struct Case {
    const char* name;
    std::vector<Json> records;
    bool ok;
    std::optional<std::int64_t> bad;
  };
  auto edited = intact;
  // The stored hash stays as it was, so hashing the record again gives another value.
  edited[1]["data"]["round"] = 7;
  auto without_second = intact;
  // Record 3 is intact in itself, but its prev_hash names the deleted record 2. The break is
  // therefore reported at 3, the first record that does not fit.
  without_second.erase(without_second.begin() + 1);
  auto text_seq = intact;
  // The verdict must still name 2 as a number, though the record holds text.
  text_seq[1]["seq"] = "2";
  auto no_hash = intact;
  no_hash[2].erase("hash");
  auto relabelled = intact;
  // The hash covers the provenance, so a record cannot be given another origin without breaking
  // the chain.
  relabelled[0]["provenance"] = "platform";
  // Deeper than the writer's limit, so the record cannot be hashed at all.
  auto too_deep = intact;
  Json* innermost = &too_deep[1]["data"]["evidence"];
  // Indexing a null value turns it into an object with a new null member, so each turn adds one
  // level, 1100 in all.
  for (int level = 0; level < 1100; ++level) innermost = &(*innermost)["x"];
  const std::vector<Case> cases = {
      {"intact", intact, true, std::nullopt},
      {"empty", {}, true, std::nullopt},
      {"data edited", edited, false, 2},
      {"second deleted", without_second, false, 3},
      {"seq is text", text_seq, false, 2},
      {"hash missing", no_hash, false, 3},
      {"provenance relabelled", relabelled, false, 1},
      {"nested past the writer's limit", too_deep, false, 2},
  };
  for (const auto& c : cases) {
    // A record that cannot be hashed must give a failed verdict, not an exception.
    const auto verdict = ledger::verify_chain(c.records);
    EXPECT_EQ(verdict.ok, c.ok) << c.name;
    EXPECT_EQ(verdict.first_bad_seq, c.bad) << c.name;
  }
}

TEST_F(LedgerRecords, HandEditOnDiskBreaksTheChainAtThatRecord) {
  // The change of one value by hand, as a user would do it in an editor.
  three();
  auto text = file_text(ledger_file("feat"));
  const auto at = text.find("\"round\":2");
  ASSERT_NE(at, std::string::npos);
  // The 9 is the length of "round":2 with its quotes. The replacement is just as long, so the line
  // stays valid JSON and the hash alone can reveal the edit.
  text.replace(at, 9, "\"round\":9");
  write_file(ledger_file("feat"), text);
  const auto verdict = ledger::verify_chain(ledger::read(root(), "feat"));
  EXPECT_FALSE(verdict.ok);
  EXPECT_EQ(verdict.first_bad_seq, 2);
}

TEST_F(LedgerRecords, GarbageLinesBetweenOrInPlaceOfRecords) {
  three();
  const auto original = lines("feat");
  // An extra garbage line is skipped and no record is missing, so the chain still holds.
  write_file(ledger_file("feat"), original[0] + "\n{garbage\n" + original[1] + "\n" + original[2] + "\n");
  EXPECT_TRUE(ledger::verify_chain(ledger::read(root(), "feat")).ok);

  // Now the garbage stands in place of record 2. It is skipped as before, but record 3 points to a
  // hash that is gone, so the break shows there.
  write_file(ledger_file("feat"), original[0] + "\n{garbage\n" + original[2] + "\n");
  const auto verdict = ledger::verify_chain(ledger::read(root(), "feat"));
  EXPECT_FALSE(verdict.ok);
  EXPECT_EQ(verdict.first_bad_seq, 3);
}

TEST_F(LedgerRecords, RecordWithoutProvenanceStillVerifies) {
  Json old = Json::object({{"seq", 1}, {"ts", "2023-01-01T00:00:00Z"}, {"session_id", nullptr}, {"agent", nullptr},
                           {"event", "milestone"}, {"data", {{"kind", "dod-checked"}}}, {"prev_hash", "genesis"}});
  // The hash is taken over the members that are present. If a default provenance were filled in
  // before hashing, such records would fail to verify.
  old["hash"] = ledger::detail::_record_hash(old);
  write_records("legacy", {old});
  const Json next = ledger::append(root(), "legacy", "milestone", Json{{"kind", "released"}});
  EXPECT_EQ(next["seq"], 2);
  // New records chain onto the old one without rewriting it.
  EXPECT_EQ(next["prev_hash"], old["hash"]);
  EXPECT_TRUE(ledger::verify_chain(ledger::read(root(), "legacy")).ok);
}

TEST_F(LedgerRecords, TornLastLineIsNeverFusedWithTheNextRecord) {
  three();
  const auto before = ledger::read(root(), "feat");
  append_raw(ledger_file("feat"), R"({"seq":4,"ts":"2024-)");  // a write cut short
  // The file does not end in a newline, so append has to start a new line first. Otherwise the new
  // record would join the fragment and be lost as garbage.
  const Json next = ledger::append(root(), "feat", "milestone", Json{{"kind", "released"}});

  // The fragment is no readable record, so its number 4 is still free and the chain goes on from
  // record 3.
  EXPECT_EQ(next["seq"], 4);
  EXPECT_EQ(next["prev_hash"], before.back()["hash"]);
  const auto all = lines("feat");
  // Three records, the fragment and the new record make five lines, of which read returns four.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3], R"({"seq":4,"ts":"2024-)");  // the fragment stays a skipped corrupt line
  const auto records = ledger::read(root(), "feat");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records.back(), next);
  EXPECT_TRUE(ledger::verify_chain(records).ok);
}

TEST_F(LedgerRecords, TailWithoutIntegerSeqOrHashFallsBack) {
  write_records("odd", {Json{{"seq", "x"}, {"hash", ""}}, Json{{"seq", "y"}}});
  const Json next = ledger::append(root(), "odd", "milestone", Json{{"kind", "released"}});
  EXPECT_EQ(next["seq"], 3);  // records read + 1
  // The last record has no hash to point to, so the chain starts over with "genesis".
  EXPECT_EQ(next["prev_hash"], "genesis");
}

TEST_F(LedgerRecords, AppendRefusesBadSlugThenBadProvenance) {
  const Json data{{"kind", "released"}};
  // Slug and provenance are both bad here, and the slug is reported.
  EXPECT_EQ(validation_error([&] { ledger::append(root(), "../up", "milestone", data, {.provenance = "witness"}); }),
            "invalid slug: '../up'");
  // A slug with a single quote is shown in double quotes, so the message stays readable.
  EXPECT_EQ(validation_error([&] { ledger::append(root(), "it's", "milestone", data); }), "invalid slug: \"it's\"");
  EXPECT_EQ(validation_error([&] { ledger::append(root(), "feat", "milestone", data, {.provenance = "witness"}); }),
            "unknown provenance 'witness' (valid: harness, platform, self)");
  EXPECT_FALSE(stdfs::exists(paths::ledger_dir(root())));
  try {
    // An empty provenance is refused; it does not count as left out, which would give "self".
    ledger::append(root(), "feat", "milestone", data, {.provenance = ""});
    FAIL();
  } catch (const ValueError& e) {
    // Callers can catch the error as a ValueError, while its kind name tells it from other value
    // errors.
    EXPECT_EQ(platform::errors::kind_name(e), "LedgerValidationError");
  }
}

TEST_F(LedgerRecords, AppendGoesAheadWhenTheLockCannotBeHad) {
  // Another holder keeps the lock past the append's 5 s time-out.
  utils::filelock::Locked other(ledger_file("feat"), 0.0);
  // Without this lock the append would simply get its own, and the test would show nothing.
  ASSERT_TRUE(other.acquired());
  // The call waits until its time-out and then writes without the lock, so this test takes several
  // seconds.
  const Json record = ledger::append(root(), "feat", "milestone", Json{{"kind", "released"}});
  EXPECT_EQ(ledger::read(root(), "feat"), std::vector<Json>{record});
}

}  // namespace
}  // namespace vorbix::testing
