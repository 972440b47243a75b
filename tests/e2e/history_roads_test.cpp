// Every road git makes history by, through real git and the hooks setup
// installs: amend, merge, rebase, cherry-pick, revert and am are gated where
// git runs a gate, recorded at once, and attested where the commit holds the
// change the attestation was written for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/durable_road.hpp"
#include "support/filled_attestation.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace text = platform::text;

// The hash a refusal printed ("hash: <64 hex>"); "" when it printed none.
std::string refusal_hash(const Outcome& refused) {
  static const auto& re = platform::regex::cached(R"(hash: ([0-9a-f]{64}))");
  const auto m = re.search(refused.all());
  return m ? m->str(1) : "";
}

struct HistoryRoad : DurableRoad {
  // The example attestation filled in for `hash`, as an agent copies it.
  void attest_hash(const std::string& hash) {
    platform::fs::write_atomic(clone / kPending, filled_example_attestation(hash));
  }
  // `command` refused by the gate, attested with the hash it printed, run
  // again: what the second run said.
  // `between` runs after the refusal (a refused merge is aborted first).
  Outcome attested_as_refused(const std::string& command, const std::string& between = "") {
    const Outcome refused = sh(command);
    EXPECT_NE(refused.status, 0) << refused.all();
    const std::string hash = refusal_hash(refused);
    EXPECT_FALSE(hash.empty()) << refused.all();
    if (!between.empty()) ok(between);
    attest_hash(hash);
    last_hash = hash;
    const Outcome done = sh(command);
    EXPECT_EQ(done.status, 0) << done.all();
    return done;
  }
  // An attested commit of a new file `name` on the current branch.
  std::string commit_attested(const std::string& name) {
    stage(name);
    attest();
    ok("git commit -q -m 'add " + name + "'");
    return head();
  }
  std::vector<Json> lines_for(const std::string& sha) const {
    std::vector<Json> out;
    for (const Json& line : log_lines())
      if (line.value("commit", "") == sha) out.push_back(line);
    return out;
  }
  // The one line of `sha`, asserted to be the only one.
  Json line_of(const std::string& sha) const {
    const std::vector<Json> lines = lines_for(sha);
    EXPECT_EQ(lines.size(), 1u) << sha;
    return lines.empty() ? Json::object() : lines.front();
  }
  bool pending() const { return std::filesystem::exists(clone / kPending); }
  std::string last_hash;
};

bool attested(const Json& line) { return !line.contains("event"); }

// HEAD recorded once, attested with the hash its refusal printed, and the
// attestation no longer pending.
void expect_head_attested_as_refused(const HistoryRoad& road) {
  const std::string sha = road.head();
  const Json line = road.line_of(sha);
  EXPECT_TRUE(attested(line)) << line.dump();
  EXPECT_EQ(road.record(sha).value("staged_diff_hash", ""), road.last_hash);
  EXPECT_FALSE(road.pending());
}

TEST(HistoryRoads, AnAmendAttestedAsItsRefusalPrintedIsRecordedAttested) {
  HistoryRoad road;
  road.commit_attested("one.txt");
  road.stage("two.txt");
  const Outcome amended = road.attested_as_refused("git commit -q --amend -m 'one and two'");
  EXPECT_THAT(amended.all(), Not(HasSubstr("another change")));
  expect_head_attested_as_refused(road);
}

// The first commit of a history has no parent, nor has its amend: the
// amend attested for what was staged against it is recorded attested, as
// the new work that replaced it.
TEST(HistoryRoads, AnAttestedAmendOfAFirstCommitIsRecordedAttested) {
  HistoryRoad road;
  road.ok("git checkout -q --orphan fresh && git rm -rq --cached . >/dev/null");
  const std::string first = road.commit_attested("one.txt");
  road.stage("two.txt");
  road.attest();
  road.ok("git commit -q --amend -m 'one and two'");
  const std::string sha = road.head();
  ASSERT_EQ(road.sh("git rev-list --count HEAD").out, "1\n");
  const Json line = road.line_of(sha);
  EXPECT_TRUE(attested(line)) << line.dump();
  EXPECT_EQ(road.record(sha).value("rewritten_from", ""), first) << road.record(sha).dump();
  EXPECT_FALSE(road.pending());
}

// A reword holds the change its original's record attests: it is a copy of
// that record, whichever road let the commit through.
TEST(HistoryRoads, AMessageOnlyAmendKeepsTheAttestationOfItsChange) {
  HistoryRoad road;
  const std::string original = road.commit_attested("one.txt");
  road.ok("SKIP_ATTESTATION=1 git commit -q --amend -m 'reworded'");
  EXPECT_TRUE(attested(road.line_of(road.head())));
  const Json record = road.record(road.head());
  EXPECT_EQ(record.value("rewritten_from", ""), original) << record.dump();
  EXPECT_EQ(record.value("staged_diff_hash", ""), road.record(original).value("staged_diff_hash", "x"));
}

TEST(HistoryRoads, AnAttestationForAnotherChangeIsSaidSoAfterTheCommit) {
  HistoryRoad road;
  road.stage("one.txt");
  road.attest();
  // The attested change is followed by another staged in the same breath,
  // with the gate switched off: the commit holds more than was attested.
  road.stage("two.txt");
  const Outcome done = road.sh("git commit -q --no-verify -m both");
  ASSERT_EQ(done.status, 0) << done.all();
  EXPECT_THAT(done.all(), HasSubstr("recorded unattested: the attestation was for another change"));
  EXPECT_THAT(done.all(), Not(HasSubstr("Attestation saved")));
  EXPECT_EQ(road.line_of(road.head()).value("event", ""), "commit_unattested");
  EXPECT_TRUE(road.pending());
}

TEST(HistoryRoads, AMergeIsGatedAndRecordedWhenItIsMade) {
  HistoryRoad road;
  road.ok("git checkout -q -b side");
  road.commit_attested("side.txt");
  road.ok("git checkout -q main");
  road.commit_attested("main.txt");
  const Outcome merged = road.attested_as_refused("git merge -q --no-ff side -m 'merge side'", "git merge --abort");
  EXPECT_THAT(merged.all(), Not(HasSubstr("another change")));
  EXPECT_EQ(road.sh("git rev-list --parents -n 1 HEAD").out.size(), 3 * 41u);
  expect_head_attested_as_refused(road);
}

TEST(HistoryRoads, AConflictedMergeConcludedByCommitIsAttested) {
  HistoryRoad road;
  road.ok("git checkout -q -b side");
  road.ok("printf 'side\\n' > both.txt && git add both.txt");
  road.attest();
  road.ok("git commit -q -m side");
  road.ok("git checkout -q main && printf 'main\\n' > both.txt && git add both.txt");
  road.attest();
  road.ok("git commit -q -m main");
  EXPECT_NE(road.sh("git merge -q side -m 'merge side'").status, 0);
  road.ok("printf 'both\\n' > both.txt && git add both.txt");
  road.attested_as_refused("git commit -q --no-edit");
  expect_head_attested_as_refused(road);
}

TEST(HistoryRoads, RebasedCommitsKeepTheirAttestationsOnceWithTheirOrigin) {
  HistoryRoad road;
  road.ok("git checkout -q -b topic");
  const std::string first = road.commit_attested("t1.txt");
  const std::string second = road.commit_attested("t2.txt");
  // Their records carry the session's tokens, as an agent's commits do.
  for (const std::string& sha : {first, second}) {
    const std::filesystem::path file = paths::attestations_dir(road.clone) / (sha + ".yaml");
    platform::fs::write_atomic(file, road.record_text(sha) + "telemetry:\n  tokens:\n    input: 1200\n");
    ASSERT_TRUE(road.record(sha).contains("telemetry"));
  }
  road.ok("git checkout -q main");
  road.commit_attested("m1.txt");
  road.ok("git checkout -q topic && git rebase -q main");
  const std::vector<std::string> rebased =
      text::splitlines(text::strip(road.sh("git rev-list --reverse main..topic").out));
  ASSERT_EQ(rebased.size(), 2u);
  const std::vector<std::string> origins{first, second};
  for (std::size_t i = 0; i < rebased.size(); ++i) {
    SCOPED_TRACE(i);
    const Json line = road.line_of(rebased[i]);
    EXPECT_TRUE(attested(line)) << line.dump();
    const Json record = road.record(rebased[i]);
    EXPECT_EQ(record.value("rewritten_from", ""), origins[i]);
    EXPECT_EQ(record.value("staged_diff_hash", ""), road.record(origins[i]).value("staged_diff_hash", "x"));
    // The session's tokens stay on the first record of the change.
    EXPECT_FALSE(record.contains("telemetry")) << record.dump();
    EXPECT_EQ(line.value("branch", ""), "topic");
  }
}

// Where nothing names the commit a pick or a rebase step copied (git ran
// no hook: a later walk records them), the same change among the newest
// attested records is that commit's attestation, counted once.
TEST(HistoryRoads, ARemadeCommitNothingNamesKeepsTheAttestationOfTheSameChange) {
  struct Case {
    const char* name;
    const char* remake;
  };
  for (const Case& c : {Case{"rebase", "git -c core.hooksPath=/dev/null rebase -q main"},
                        Case{"pick", "git checkout -q main && git -c core.hooksPath=/dev/null cherry-pick topic~1 topic "
                                     ">/dev/null"}}) {
    SCOPED_TRACE(c.name);
    HistoryRoad road;
    road.ok("git checkout -q -b topic");
    const std::vector<std::string> origins{road.commit_attested("t1.txt"), road.commit_attested("t2.txt")};
    for (const std::string& sha : origins) {
      const std::filesystem::path file = paths::attestations_dir(road.clone) / (sha + ".yaml");
      platform::fs::write_atomic(file, road.record_text(sha) + "telemetry:\n  tokens:\n    input: 1200\n");
    }
    road.ok("git checkout -q main");
    road.commit_attested("m1.txt");
    road.ok("git checkout -q topic");
    road.ok(c.remake);
    road.ok("vorbix sync --catch-up");
    const std::vector<std::string> remade = text::splitlines(text::strip(road.sh("git rev-list --reverse -2 HEAD").out));
    ASSERT_EQ(remade.size(), 2u);
    for (std::size_t i = 0; i < remade.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_NE(remade[i], origins[i]);
      EXPECT_TRUE(attested(road.line_of(remade[i])));
      const Json record = road.record(remade[i]);
      EXPECT_EQ(record.value("rewritten_from", ""), origins[i]) << record.dump();
      EXPECT_EQ(record.value("staged_diff_hash", ""), road.record(origins[i]).value("staged_diff_hash", "x"));
      EXPECT_FALSE(record.contains("telemetry")) << record.dump();
    }
  }
}

TEST(HistoryRoads, APickKeepsTheAttestationWithItsOwnFacts) {
  HistoryRoad road;
  road.ok("git checkout -q -b side");
  const std::string original = road.commit_attested("picked.txt");
  road.ok("git checkout -q main");
  road.commit_attested("main.txt");
  // A second later, so that the pick's own time shows.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  road.ok("git cherry-pick " + original + " >/dev/null");
  const std::string pick = road.head();
  const Json line = road.line_of(pick);
  EXPECT_TRUE(attested(line)) << line.dump();
  EXPECT_EQ(line.value("branch", ""), "main");
  const Json record = road.record(pick);
  EXPECT_EQ(record.value("rewritten_from", ""), original);
  // The statement is the attestation's, the facts the pick's own.
  EXPECT_EQ(record.value("summary", ""), "Adds the staged change under test.");
  EXPECT_EQ(record.value("timestamp", ""), text::strip(road.sh("git log -1 --format=%aI " + pick).out));
  EXPECT_FALSE(record.contains("telemetry"));
}

TEST(HistoryRoads, RevertAndAmAreRecordedAtOnceAsTheMakers) {
  HistoryRoad road;
  const std::string original = road.commit_attested("one.txt");
  road.ok("git format-patch -q -1 " + original + " -o ../patches >/dev/null");
  road.ok("git revert --no-edit HEAD >/dev/null");
  EXPECT_EQ(road.line_of(road.head()).value("event", ""), "commit_unattested");
  road.ok("git am -q ../patches/*.patch");
  EXPECT_EQ(road.line_of(road.head()).value("event", ""), "commit_unattested");
}

TEST(HistoryRoads, AWalkDuringALatePostCommitLeavesTheCommitToItsOwnCapture) {
  for (const bool with_attestation : {true, false}) {
    SCOPED_TRACE(with_attestation ? "attested" : "unattested");
    HistoryRoad road;
    // The post-commit hook starts 3 s late.
    road.ok("sed -i '1a sleep 3' .git/hooks/post-commit");
    road.stage("late.txt");
    if (with_attestation) road.attest();
    const Outcome committing = road.sh(
        "SKIP_ATTESTATION=" + std::string(with_attestation ? "0" : "1") +
        " git commit -q -m late > ../commit.out 2>&1 & sleep 1.2; vorbix sync --catch-up; wait $!; cat ../commit.out");
    ASSERT_EQ(committing.status, 0) << committing.all();
    const Json line = road.line_of(road.head());
    EXPECT_EQ(line.value("event", ""), with_attestation ? "" : "attestation_skipped") << line.dump();
    // The record is the commit's own capture's, not the walk's guess.
    EXPECT_EQ(road.record(road.head()).value("source", "post_commit"), "post_commit");
    EXPECT_FALSE(road.pending());
    EXPECT_THAT(committing.all(), Not(HasSubstr("waiting for its commit")));
  }
}

TEST(HistoryRoads, ARewordOfARecordedHeadPassesTheGateWithoutANewAttestation) {
  HistoryRoad road;
  const std::string first = road.commit_attested("a.txt");
  const Outcome reworded = road.sh("git commit -q --amend -m 'a better subject'");
  ASSERT_EQ(reworded.status, 0) << reworded.all();
  EXPECT_THAT(reworded.all(), HasSubstr("Nothing new is staged: HEAD's change is recorded already"));
  EXPECT_NE(road.head(), first);
  EXPECT_EQ(text::strip(road.sh("git log -1 --format=%s").out), "a better subject");
  // An empty commit of its own is new work, no reword: refused as nothing
  // staged, however the options are spelled, and waived as any commit is.
  const std::string reworded_head = road.head();
  for (const char* empty : {"git commit -q --allow-empty -m empty", "git commit -q --allow-empty -m x --amend --no-amend",
                            "git -C . commit -q --only --allow-empty -m empty"}) {
    SCOPED_TRACE(empty);
    const Outcome refused_empty = road.sh(empty);
    EXPECT_NE(refused_empty.status, 0);
    EXPECT_THAT(refused_empty.all(), HasSubstr("Nothing is staged: stage your change, then attest."));
    EXPECT_EQ(road.head(), reworded_head);
  }
  road.ok("SKIP_ATTESTATION=1 git commit -q --allow-empty -m 'empty, waived'");
  EXPECT_EQ(road.line_of(road.head()).value("event", ""), "attestation_skipped");
  // An amend that keeps the change empty still rewords it.
  road.ok("git commit -q --amend --allow-empty -m 'empty, reworded'");
  // A HEAD this clone has no record of is no recorded change: nothing
  // staged on it is still refused.
  road.ok("printf 'b\\n' > b.txt && git add b.txt && git -c core.hooksPath=/dev/null commit -q -m unrecorded");
  const Outcome refused = road.sh("git commit -q --amend -m 'another subject'");
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.all(), HasSubstr("Nothing is staged: stage your change, then attest."));
}

TEST(HistoryRoads, ACommitStagingItsOwnPathsIsAttestedAsPrintedAndCommitsNothingMore) {
  struct Case {
    const char* name;
    const char* command;
    const char* committed;  // what the commit holds; the rest stays staged
    const char* left_staged;
  };
  for (const Case& c : {Case{"-a", "git commit -q -a -m edit", "other.txt\ntracked.txt", ""},
                        Case{"a path", "git commit -q -m edit tracked.txt", "tracked.txt", "other.txt"},
                        Case{"--only", "git commit -q --only -m edit tracked.txt", "tracked.txt", "other.txt"}}) {
    SCOPED_TRACE(c.name);
    HistoryRoad road;
    road.stage("tracked.txt");
    road.attest();
    road.ok("git commit -q -m tracked");
    road.ok("printf 'more\\n' >> tracked.txt");
    road.ok("printf 'other\\n' > other.txt && git add other.txt");
    const Outcome refused = road.sh(c.command);
    EXPECT_NE(refused.status, 0);
    const std::string hash = refusal_hash(refused);
    ASSERT_FALSE(hash.empty()) << refused.all();
    // The printed line, filled in and run as it is.
    const Outcome attesting = road.sh("vorbix attest --staged-diff-hash " + hash +
                                      " --model m-1 --task-type feature --summary 'Edited the tracked file' "
                                      "--provenance '{\"type\": \"ad-hoc\"}' "
                                      "--rules '{\"checked\": true, \"applicable\": []}' "
                                      "--arch-changes '{\"architecture\": {\"elements\": []}}'");
    ASSERT_EQ(attesting.status, 0) << attesting.all();
    road.ok(c.command);
    EXPECT_TRUE(attested(road.line_of(road.head())));
    EXPECT_EQ(text::strip(road.sh("git show --name-only --format= HEAD").out), c.committed);
    EXPECT_EQ(text::strip(road.sh("git diff --cached --name-only").out), c.left_staged);
  }
  // A hash the gate did not note for a commit's own index is still refused.
  HistoryRoad road;
  road.stage("tracked.txt");
  const Outcome refused = road.sh("vorbix attest --staged-diff-hash " + std::string(64, 'a') +
                                  " --model m-1 --summary 'Edited the tracked file'");
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.all(), HasSubstr("Diff hash mismatch"));
}

}  // namespace
}  // namespace vorbix::testing
