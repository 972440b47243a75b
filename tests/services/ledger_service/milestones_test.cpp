// Milestone marking (validation order, refs, review rounds, evidence) and
// the flat milestone form that readers see.
#include <gtest/gtest.h>
#include "services/ledger_service/fixture.hpp"

namespace vorbix::testing {
namespace {

// The names stand sorted and joined by ", ", just as the error message prints them. The cases
// compare whole messages, so a new kind must be added here at its sorted place.
constexpr const char* ALL_KINDS =
    "bypassed-control, dod-checked, gate-yield, human-approved, released, review-clean, review-round, "
    "rules-evaluated, scope-changed, sealed, spec-approved, tests-run, wave-verified";
// The ref_hash expected for a file holding exactly "# Design\n". Text and hash belong together: a
// test that writes other text needs another value.
constexpr const char* DESIGN_HASH = "2c1f01e37a150fd02e10dd63ce8a268c168a68813b40f16f18c3430319073ce6";

using Milestones = LedgerTest;

// Several cases are wrong in two ways at once, so the message shows which check runs first: the
// kind before the slug, and the ref before the slug too.
TEST_F(Milestones, ValidationOrderAndMessages) {
  struct Case {
    const char* slug;
    const char* kind;
    ledger::MarkOptions options;
    std::string error;
  };
  // With no ledger yet, the last round counts as 0. Round 0 is therefore refused and the first
  // numbered round must be at least 1.
  const std::vector<Case> cases = {
      {"feat", "done", {}, std::string("unknown milestone kind 'done' (valid: ") + ALL_KINDS + ")"},
      {"../bad", "done", {}, std::string("unknown milestone kind 'done' (valid: ") + ALL_KINDS + ")"},
      {"../bad", "released", {}, "invalid slug: '../bad'"},
      {"../bad", "released", {.ref = "nope.md"}, "ref does not exist: nope.md"},
      {"feat", "review-round", {.round = 0}, "review round must be monotonic: got 0, last was 0"},
      {"feat", "released", {.provenance = "witness"}, "unknown provenance 'witness' (valid: harness, platform, self)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validation_error([&] { mark(c.slug, c.kind, c.options); }), c.error) << c.slug << " " << c.kind;
  }
  // A refused mark must leave no trace, not even the ledger directory.
  EXPECT_FALSE(stdfs::exists(paths::ledger_dir(root())));
}

// The steps share one ledger, so each expected result depends on the steps before it. An empty
// error means the mark was accepted.
TEST_F(Milestones, ReviewRoundsOnlyGoUp) {
  struct Step {
    const char* kind;
    std::optional<std::int64_t> round;
    std::string error;
  };
  // The last round is the highest number stored by a review-round. After 1 and 3, the step without
  // a number and the review-clean with 2 leave it at 3, so 2 is refused and 4 passes.
  const std::vector<Step> steps = {
      {"review-round", 1, ""},
      {"review-round", 1, "review round must be monotonic: got 1, last was 1"},
      {"review-round", 3, ""},  // gaps are allowed
      {"review-round", std::nullopt, ""},
      {"review-clean", 2, ""},  // stored without a check, and not counted
      {"review-round", 2, "review round must be monotonic: got 2, last was 3"},
      {"review-round", 4, ""},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(validation_error([&] { mark("feat", s.kind, {.round = s.round}); }), s.error)
        << s.kind << " " << s.round.value_or(-1);
  }
  const auto records = ledger::read(root(), "feat");
  // Seven steps less the two refused ones give five records, which fixes the indexes used below.
  ASSERT_EQ(records.size(), 5u);
  // A round that was not given is left out of the data, not stored as null.
  EXPECT_FALSE(records[2]["data"].contains("round"));
  EXPECT_EQ(records[3]["data"]["round"], 2);
}

TEST_F(Milestones, RoundsThatAreNotIntegersDoNotCount) {
  // These records go straight to disk, because mark would not write such data. If the text "9"
  // counted as a round, round 1 below would be refused.
  Json text_round = Json::object({{"seq", 1}, {"event", "milestone"}, {"data", {{"kind", "review-round"}, {"round", "9"}}}});
  // Here the whole data is a string, so looking for a kind or round inside it must not throw.
  Json no_data = Json::object({{"seq", 2}, {"event", "milestone"}, {"data", "review-round"}});
  write_records("feat", {text_round, no_data});
  EXPECT_EQ(mark("feat", "review-round", {.round = 1})["data"]["round"], 1);
}

TEST_F(Milestones, RefIsCheckedAndHashedAtMarkingTime) {
  write_file(root() / "docs" / "design.md", "# Design\n");
  const Json record = mark("feat", "spec-approved", {.ref = "docs/design.md"});
  EXPECT_EQ(record["data"], Json({{"kind", "spec-approved"}, {"ref", "docs/design.md"}, {"ref_hash", DESIGN_HASH}}));

  // The hash is taken once, at marking. A later edit of the file must leave the stored value
  // alone, or the record would no longer say which text was approved.
  write_file(root() / "docs" / "design.md", "# Changed\n");
  EXPECT_EQ(ledger::read(root(), "feat")[0]["data"]["ref_hash"], DESIGN_HASH);

  // An absolute path inside the root is accepted and stored as given, not rewritten relative to
  // the root.
  const Json absolute = mark("feat", "spec-approved", {.ref = (root() / "docs" / "design.md").string()});
  EXPECT_EQ(absolute["data"]["ref"], (root() / "docs" / "design.md").string());

  const std::string outside = validation_error([&] { mark("feat", "spec-approved", {.ref = "../outside.md"}); });
  // rfind with position 0 can match at the start alone, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(outside.rfind("invalid ref: Error: ", 0), 0u) << outside;
  EXPECT_EQ(validation_error([&] { mark("feat", "spec-approved", {.ref = "docs/missing.md"}); }),
            "ref does not exist: docs/missing.md");
  // A directory exists but cannot serve as a ref, so it gets its own message instead of "does not
  // exist".
  EXPECT_EQ(validation_error([&] { mark("feat", "spec-approved", {.ref = "docs"}); }), "ref is not a file: docs");
  // Two marks were accepted; the three refused ones added nothing.
  EXPECT_EQ(ledger::read(root(), "feat").size(), 2u);
}

TEST_F(Milestones, DataMembersInOrderAndEmptyEvidenceLeftOut) {
  write_file(root() / "plan.md", "# Design\n");
  // Evidence is passed by pointer, so it has to be a named object that outlives the call to mark.
  const Json evidence{{"by", "ana"}, {"via", "chat"}};
  const Json empty = Json::object();
  const Json full = mark("feat", "human-approved",
                         {.ref = "plan.md", .round = 2, .evidence = &evidence, .agent = "codex-cli",
                          .session_id = "s-9", .provenance = "platform"});
  // The keys are gathered in iteration order, which is the order they were stored in. Agent,
  // session and provenance belong to the record itself and must not turn up among them.
  std::vector<std::string> keys;
  for (auto it = full["data"].begin(); it != full["data"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "ref", "ref_hash", "round", "evidence"}));
  EXPECT_EQ(full["data"]["evidence"], evidence);
  EXPECT_EQ(full["agent"], "codex-cli");
  EXPECT_EQ(full["session_id"], "s-9");
  EXPECT_EQ(full["provenance"], "platform");
  EXPECT_EQ(full["seq"], 1);

  // An empty evidence map is treated like none at all: the stored data holds the kind and no
  // "evidence" member.
  EXPECT_EQ(mark("feat", "dod-checked", {.evidence = &empty})["data"], Json({{"kind", "dod-checked"}}));
}

TEST_F(Milestones, FlatMilestonesNormaliseOddRecords) {
  // Builds a full record in stored member order. A discarded value for data leaves the member out,
  // while nullptr stores an explicit null; the two cases are tested apart.
  auto rec = [](Json seq, Json data, const char* event = "milestone") {
    Json r = Json::object({{"seq", seq}, {"ts", "T"}, {"session_id", "s"}, {"agent", "a"}, {"event", event}});
    if (!data.is_discarded()) r["data"] = data;
    r["provenance"] = "harness";
    r["prev_hash"] = "p";
    r["hash"] = "h";
    return r;
  };
  const Json discarded(Json::value_t::discarded);
  // Without a provenance the flat form must fill in "self", which the last check looks at.
  Json no_provenance = rec(8, Json{{"kind", "sealed"}});
  no_provenance.erase("provenance");
  const std::vector<Json> records = {
      rec(1, Json{{"kind", 5}}),                                  // dropped: kind not text
      rec(2, "text"),                                             // dropped: data not a map
      rec(3, Json::array({1})),                                   // dropped: data not a map
      rec(4, nullptr),                                            // kept, empty
      rec(5, discarded),                                          // kept, no data at all
      rec(6, Json{{"kind", "sealed"}}, "note"),                   // not a milestone
      rec(7, Json{{"kind", "tests-run"}, {"evidence", "text"}, {"ts", "mine"}, {"x", 1}}),
      no_provenance,
  };
  const auto flat = ledger::milestones(records);
  // Eight records go in. Three are dropped for their data or kind and one is another event, which
  // leaves seq 4, 5, 7 and 8 in that order.
  ASSERT_EQ(flat.size(), 4u);
  // The comparison is on dumped text, so member order counts as well: evidence comes first when
  // there is no kind, then ts, seq, session_id and provenance.
  const Json empty_flat = Json::object(
      {{"evidence", Json::object()}, {"ts", "T"}, {"seq", 4}, {"session_id", "s"}, {"provenance", "harness"}});
  EXPECT_EQ(flat[0].dump(), empty_flat.dump());
  EXPECT_EQ(flat[1]["seq"], 5);
  EXPECT_FALSE(flat[1].contains("kind"));
  // A data member named like a flat field keeps its place and takes the record's value.
  EXPECT_EQ(flat[2].dump(), R"({"kind":"tests-run","evidence":{},"ts":"T","x":1,"seq":7,"session_id":"s","provenance":"harness"})");
  EXPECT_EQ(flat[3]["provenance"], "self");
  EXPECT_TRUE(flat[3]["session_id"] == "s");
}

TEST(MilestoneEvidence, EvidenceIsAlwaysAMap) {
  namespace ledger = vorbix::services::ledger_service;
  const Json map{{"exit", 1}};
  // The first four have evidence that is not a map, the fifth has none, and in the last two the
  // data itself is not a map. Callers get an empty map in each case and need no type check.
  for (const Json& m : {Json{{"evidence", "text"}}, Json{{"evidence", Json::array({1})}}, Json{{"evidence", 3}},
                        Json{{"evidence", nullptr}}, Json::object(), Json("not a map"), Json(nullptr)}) {
    EXPECT_EQ(ledger::evidence_of(m), Json::object()) << m.dump();
  }
  EXPECT_EQ(ledger::evidence_of(Json{{"evidence", map}}), map);
}

}  // namespace
}  // namespace vorbix::testing
