// The changes in flight and the `process` section derived from a ledger.
#include <gtest/gtest.h>
#include "services/ledger_service/fixture.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {
namespace {

// Fixture for the views computed from change directories and ledgers: the list of changes in
// flight and the process section. The ledgers are mostly written through mark and append, so their
// hashes are real; single tests then add stray files or edit stored records.
class ProcessSection : public LedgerTest {
 protected:
  void change_dir(const std::string& name) const { stdfs::create_directories(paths::changes_dir(root()) / name); }
};

TEST_F(ProcessSection, InFlightSlugsFromChangeDirsAndLedgers) {
  EXPECT_TRUE(ledger::in_flight_slugs(root()).empty());

  change_dir("b");
  change_dir("a");
  // A dot directory, like the plain file below, is not a change.
  change_dir(".archived");
  write_file(paths::changes_dir(root()) / "notes.md", "x");
  // A release does not end a change; the seal does. So "a" stays in the list and "gone" drops out.
  mark("a", "released");
  mark("gone", "sealed");
  change_dir("gone");  // its change-spec directory outlives the seal
  write_file(paths::ledger_dir(root()) / "Bad Name.jsonl", "");
  write_file(paths::ledger_dir(root()) / "c.jsonl.lock", "");
  // An empty ledger has no seal, so its change counts as in flight even without a change
  // directory.
  write_file(paths::ledger_dir(root()) / "d.jsonl", "");
  ledger::detail::_write_pointer(root(), "default", "a", std::nullopt);

  // The result is sorted and free of duplicates: "a" has both a directory and a ledger but appears
  // once. Badly named, lock and pointer files are left out.
  EXPECT_EQ(ledger::in_flight_slugs(root()), (std::vector<std::string>{"a", "b", "d"}));
}

TEST_F(ProcessSection, SectionOfAFixtureLedger) {
  write_file(root() / "docs" / "plan.md", "# Design\n");
  const Json first_source{{"source", "plan-mode"}, {"plan_hash", "ph"}};
  const Json failing{{"cmd", ""}, {"exit", 1}};
  const Json passing{{"cmd", "ctest"}, {"exit", 0}};
  const Json no_cmd{{"exit", nullptr}};
  // This first approval has a ref and a hash, so the section would show them if it did not go by
  // the latest approval.
  mark("feat", "spec-approved", {.ref = "docs/plan.md", .evidence = &first_source, .session_id = "s-1"});
  mark("feat", "review-round", {.round = 1});
  mark("feat", "tests-run", {.evidence = &failing});
  // Stays among the milestones but is left out of "tests" because of its harness provenance.
  mark("feat", "tests-run", {.evidence = &passing, .provenance = "harness"});
  mark("feat", "tests-run", {.evidence = &passing});
  mark("feat", "review-round", {.round = 2});
  // The latest approval decides "spec". It has no ref, so path and hash are null and are not taken
  // over from the first.
  mark("feat", "spec-approved", {.session_id = "s-1"});
  // The jump to 5 tells counting from numbering: there are three review-round records, so
  // review_rounds is 3.
  mark("feat", "review-round", {.round = 5});
  // Evidence without a command gives a null cmd in "tests".
  mark("feat", "tests-run", {.evidence = &no_cmd});
  // A test run whose command sits in the stored data rather than the evidence.
  ledger::append(root(), "feat", "milestone", Json{{"kind", "tests-run"}, {"cmd", "make check"}},
                                 {.agent = "aider"});
  // Counts among the 11 records and supplies the head hash, but is not one of the 10 milestones.
  ledger::append(root(), "feat", "note", Json{{"text", "not a milestone"}}, {.agent = "aider"});

  const auto section = ledger::derive_process_section(root(), "feat");
  ASSERT_TRUE(section);
  const std::string ts = "2024-05-01T12:00:00Z";
  const Json expected = Json::parse(R"({
    "tier": "milestone", "slug": "feat",
    "ledger": {"records": 11, "head": null, "chain_verified": true},
    "milestones": [
      {"kind": "spec-approved", "ref": "docs/plan.md",
       "ref_hash": "2c1f01e37a150fd02e10dd63ce8a268c168a68813b40f16f18c3430319073ce6",
       "evidence": {"source": "plan-mode", "plan_hash": "ph"}, "ts": "TS", "seq": 1, "provenance": "self"},
      {"kind": "review-round", "round": 1, "evidence": {}, "ts": "TS", "seq": 2, "provenance": "self"},
      {"kind": "tests-run", "evidence": {"cmd": "", "exit": 1}, "ts": "TS", "seq": 3, "provenance": "self"},
      {"kind": "tests-run", "evidence": {"cmd": "ctest", "exit": 0}, "ts": "TS", "seq": 4, "provenance": "harness"},
      {"kind": "tests-run", "evidence": {"cmd": "ctest", "exit": 0}, "ts": "TS", "seq": 5, "provenance": "self"},
      {"kind": "review-round", "round": 2, "evidence": {}, "ts": "TS", "seq": 6, "provenance": "self"},
      {"kind": "spec-approved", "evidence": {}, "ts": "TS", "seq": 7, "provenance": "self"},
      {"kind": "review-round", "round": 5, "evidence": {}, "ts": "TS", "seq": 8, "provenance": "self"},
      {"kind": "tests-run", "evidence": {"exit": null}, "ts": "TS", "seq": 9, "provenance": "self"},
      {"kind": "tests-run", "cmd": "make check", "evidence": {}, "ts": "TS", "seq": 10, "provenance": "self"}
    ],
    "review_rounds": 3,
    "tests": [
      {"cmd": "ctest", "exit": 0, "ts": "TS"},
      {"cmd": null, "exit": null, "ts": "TS"},
      {"cmd": "make check", "exit": null, "ts": "TS"}
    ],
    "spec": {"path": null, "hash": null, "approved_at": "TS"}
  })");
  // The quotes are part of the search text, so just the whole value "TS" is replaced.
  Json want = Json::parse(platform::text::replace_all(expected.dump(), "\"TS\"", "\"" + ts + "\""));
  // The head depends on all the records before it, so it is taken from the ledger, not written out
  // here.
  want["ledger"]["head"] = ledger::read(root(), "feat").back()["hash"];
  EXPECT_EQ(section->dump(), want.dump());  // key order matters to consumers
  // Deriving changes nothing on disk, so a second call gives the same section.
  EXPECT_EQ(*ledger::derive_process_section(root(), "feat"), *section);
}

TEST_F(ProcessSection, NoLedgerNoSection) {
  EXPECT_FALSE(ledger::derive_process_section(root(), "missing"));
  // A bad slug is answered like a missing ledger here, while append throws on it.
  EXPECT_FALSE(ledger::derive_process_section(root(), "../feat"));
  // The file exists but holds no readable record, which counts as no ledger.
  write_file(ledger_file("junk"), "not json\n");
  EXPECT_FALSE(ledger::derive_process_section(root(), "junk"));
}

TEST_F(ProcessSection, EditedLedgerStillGivesASectionMarkedUnverified) {
  for (int round = 1; round <= 4; ++round) mark("feat", "review-round", {.round = round});
  auto records = ledger::read(root(), "feat");
  // The stored hash is left as it was, so record 3 no longer matches its content.
  records[2]["data"]["round"] = 30;
  write_records("feat", records);
  const auto section = ledger::derive_process_section(root(), "feat");
  ASSERT_TRUE(section);
  EXPECT_EQ((*section)["ledger"]["chain_verified"], false);
  EXPECT_EQ((*section)["ledger"]["records"], 4);
  // The head is the hash stored in the last record, even when the chain before it is broken.
  EXPECT_EQ((*section)["ledger"]["head"], records[3]["hash"]);
  // A part without data is left out, not given as null or an empty list.
  EXPECT_FALSE(section->contains("tests"));
  EXPECT_FALSE(section->contains("spec"));
}

TEST_F(ProcessSection, OnlyHarnessTestRunsGiveNoTestsKey) {
  const Json passing{{"exit", 0}};
  mark("feat", "tests-run", {.evidence = &passing, .provenance = "harness"});
  const auto section = ledger::derive_process_section(root(), "feat");
  ASSERT_TRUE(section);
  // With harness runs left out no test is left, so the key is missing although the milestone
  // itself is listed.
  EXPECT_FALSE(section->contains("tests"));
  EXPECT_EQ((*section)["milestones"].size(), 1u);
}

}  // namespace
}  // namespace vorbix::testing
