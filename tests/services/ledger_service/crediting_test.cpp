// Which milestones count as process evidence, and the words for why one
// does not. No stored shape may make these fail.
#include <gtest/gtest.h>
#include "services/ledger_service/fixture.hpp"

namespace vorbix::testing {
namespace {

// Hands milestones built in memory to the crediting functions and compares both the verdict and
// the wording of the reason. tests_run builds the usual shape, leaving the exit key out when it is
// given a discarded value. In both tables the reason is empty exactly when the milestone is
// credited, so is_credited and why_uncredited have to change together. Only the last test writes a
// ledger, through the fixture's mark, and asks whether it is sealed.
Json tests_run(const Json& exit, const char* provenance = "self") {
  Json m{{"kind", "tests-run"}, {"evidence", Json::object()}, {"provenance", provenance}};
  if (!exit.is_discarded()) m["evidence"]["exit"] = exit;
  return m;
}
// A discarded value can never be part of a parsed document, so it can stand for "no exit key"
// while nullptr remains a real exit of null.
const Json NO_EXIT(Json::value_t::discarded);

TEST(Crediting, ExitValuesOfSelfReportedTestRuns) {
  struct Case {
    Json exit;
    bool credited;
    std::string why;
  };
  const std::string bar = "it did not meet the evidence bar";
  // Only a value that reads as a non-zero whole number counts as failing; whatever cannot be read
  // gets the benefit of the doubt. Numbers are cut toward zero, so 0.4 and -0.9 pass while 1.5
  // becomes 1 and fails. Text must be a whole number: "1.0" and "0x1" are not, but "1_0" is. Text
  // of 31 characters is still read and 33 is not, and a value too large for 64 bits still fails.
  // The reason quotes the value as stored, spaces included.
  const std::vector<Case> cases = {
      {NO_EXIT, true, ""},
      {nullptr, true, ""},
      {false, true, ""},
      {0, true, ""},
      {"0", true, ""},
      {" 0 ", true, ""},
      {"-0", true, ""},
      {"+0", true, ""},
      {0.4, true, ""},
      {-0.9, true, ""},
      {"1.0", true, ""},
      {"abc", true, ""},
      {"0x1", true, ""},
      {"", true, ""},
      {Json::array({1}), true, ""},
      {Json::object({{"code", 1}}), true, ""},
      {std::string(33, '1'), true, ""},
      {std::string(30, ' ') + "1", false, "it reported a failing exit (" + std::string(30, ' ') + "1)"},
      {true, false, "it reported a failing exit (True)"},
      {1, false, "it reported a failing exit (1)"},
      {-1, false, "it reported a failing exit (-1)"},
      {"-1", false, "it reported a failing exit (-1)"},
      {"1", false, "it reported a failing exit (1)"},
      {" 2 ", false, "it reported a failing exit ( 2 )"},
      {1.5, false, "it reported a failing exit (1.5)"},
      {2.0, false, "it reported a failing exit (2.0)"},
      {"99999999999999999999999999", false, "it reported a failing exit (99999999999999999999999999)"},
      {"1_0", false, "it reported a failing exit (1_0)"},
      {std::numeric_limits<double>::quiet_NaN(), true, ""},
      {std::numeric_limits<double>::infinity(), true, ""},
  };
  for (const auto& c : cases) {
    const Json m = tests_run(c.exit);
    EXPECT_EQ(ledger::is_credited(m), c.credited) << m.dump();
    // The two verdicts coincide here because every row is self-reported, which leaves the exit
    // value as the only thing that can decide.
    EXPECT_EQ(ledger::detail::_exit_says_passed(m), c.credited) << m.dump();
    EXPECT_EQ(ledger::why_uncredited(m), c.why) << m.dump();
  }
}

TEST(Crediting, KindsAndProvenance) {
  const std::string guessed =
      "it was auto-marked by a hook that guessed from the command text, which vorbix no longer treats as evidence";
  struct Case {
    const char* name;
    Json milestone;
    bool credited;
    std::string why;
  };
  // Harness provenance discredits a test run even with exit 0, but not a review round or a spec
  // approval. Evidence that is plain text is not searched, so "exit 1" does not count as a failing
  // exit. Values that are not maps get an ordinary refusal, not an exception.
  const std::vector<Case> cases = {
      {"harness test run", tests_run(0, "harness"), false, guessed},
      {"harness review round", Json{{"kind", "review-round"}, {"provenance", "harness"}}, true, ""},
      {"harness spec approval", Json{{"kind", "spec-approved"}, {"provenance", "harness"}}, true, ""},
      {"evidence is text", Json{{"kind", "tests-run"}, {"evidence", "exit 1"}}, true, ""},
      {"empty kind", Json{{"kind", ""}}, false, "it did not meet the evidence bar"},
      {"no kind", Json{{"evidence", Json::object()}}, false, "it did not meet the evidence bar"},
      {"not a map", Json::array({"tests-run"}), false, "it did not meet the evidence bar"},
      {"null", Json(nullptr), false, "it did not meet the evidence bar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ledger::is_credited(c.milestone), c.credited) << c.name;
    EXPECT_EQ(ledger::why_uncredited(c.milestone), c.why) << c.name;
  }
}

TEST(Crediting, UncreditedAndCreditedKindsTellMissingFromFailing) {
  const Json failing = tests_run(1);
  const Json passing = tests_run(0);
  const Json review{{"kind", "review-round"}};
  const std::vector<Json> mixed = {failing, review, passing};
  // The failing run is listed even though a later run passed; credited_kinds still holds tests-run
  // because one good run is enough.
  EXPECT_EQ(ledger::uncredited(mixed, "tests-run"), std::vector<Json>{failing});
  EXPECT_EQ(ledger::credited_kinds(mixed), (std::set<std::string>{"review-round", "tests-run"}));

  const std::vector<Json> only_failing = {review, failing};
  // A non-empty list together with a kind absent from credited_kinds means it was tried and
  // failed. In the next case the list is empty too, which means it was never recorded.
  EXPECT_EQ(ledger::uncredited(only_failing, "tests-run"), std::vector<Json>{failing});
  EXPECT_EQ(ledger::credited_kinds(only_failing), std::set<std::string>{"review-round"});

  const std::vector<Json> none = {review};
  EXPECT_TRUE(ledger::uncredited(none, "tests-run").empty());
  EXPECT_EQ(ledger::credited_kinds(none), std::set<std::string>{"review-round"});
}

TEST(Crediting, ExitReportedIsNullWhenMissing) {
  EXPECT_TRUE(ledger::detail::_exit_reported(tests_run(NO_EXIT)).is_null());
  EXPECT_TRUE(ledger::detail::_exit_reported(Json("x")).is_null());
  // The value comes back as stored, as the text "3" and not the number.
  EXPECT_EQ(ledger::detail::_exit_reported(tests_run("3")), "3");
}

TEST_F(LedgerTest, SealedWhateverTheProvenance) {
  EXPECT_FALSE(ledger::is_sealed(root(), "feat"));
  // A slug that points outside the ledger directory is answered with false, not with an exception.
  EXPECT_FALSE(ledger::is_sealed(root(), "../feat"));
  mark("feat", "tests-run", {.provenance = "harness"});
  EXPECT_FALSE(ledger::is_sealed(root(), "feat"));
  // The options take a pointer to the evidence, so it needs a named object that lives through the
  // call.
  const Json evidence{{"commit", "abc123"}};
  mark("feat", "sealed", {.evidence = &evidence, .provenance = "harness"});
  EXPECT_TRUE(ledger::is_sealed(root(), "feat"));
}

}  // namespace
}  // namespace vorbix::testing
