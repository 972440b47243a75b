// Later upgrades of a recorded commit: the pending attestation attached, a
// past session's telemetry backfilled, and the refusals of both.
#include <gtest/gtest.h>
#include "services/sync_service/records_fixture.hpp"

#include "vorbix/records.hpp"

namespace vorbix::testing {
namespace {

// Checks two later upgrades of a commit's record: record_backfill, which fills in agent and
// telemetry from a past session, and attach_pending_attestation, which uses up a pending
// attestation file. The tests commit into the fixture's repository, in several cases capture the
// commit first, and then compare the archived record with its log line, since an upgrade has to
// change both. A session must be registered through the helper before the backfill that names it.
// Refused calls are checked by their reason text and by what they leave untouched.
class BackfillTest : public SyncRecordsTest {
 protected:
  std::shared_ptr<TestAdapter> agent_with_session(const std::string& session, std::optional<std::string> model) {
    auto agent = add_adapter("codex-cli");
    agent->telemetry_by_session[session] = telemetry_with(std::move(model));
    return agent;
  }
};

TEST_F(BackfillTest, EnrichesAnUnattestedCaptureInPlace) {
  const std::string sha = commit_file("a.txt", "a\n", "plain subject");
  ASSERT_TRUE(sync::capture_commit(root(), sha).written);
  const std::string other = commit_file("b.txt", "b\n", "b");
  // A second logged commit lets the later checks tell a line replaced in place from one appended
  // at the end.
  ASSERT_TRUE(sync::capture_commit(root(), other).written);
  // The line was delivered and names the branch the commit was made on.
  auto lines = log_lines();
  // Neither value is what a fresh capture would leave here, so the rewrite must carry the branch
  // over and turn synced back to false, which makes the upgraded line due for delivery again.
  lines[0]["branch"] = "feature/login";
  lines[0]["synced"] = true;
  std::string text;
  for (const auto& l : lines) text += records::encode_line(l) + "\n";
  write_file(log_path(), text);
  agent_with_session("s-42", "gpt-5");

  const auto r = sync::record_backfill(root(), sha.substr(0, 8), "s-42", "refactor");
  EXPECT_TRUE(r.written && r.enriched && r.tokens);
  EXPECT_EQ(r.commit, sha);
  Json rec = record(sha);
  EXPECT_EQ(rec["agent"], "codex-cli");
  EXPECT_EQ(rec["agent_model"], "gpt-5");
  EXPECT_EQ(rec["agent_session_id"], "s-42");
  // The summary still comes from the capture; the session supplies only the agent fields and
  // telemetry.
  EXPECT_EQ(rec["summary"], "plain subject");
  // Enriching keeps the record's first source; only the telemetry is marked as backfill.
  EXPECT_EQ(rec["source"], "harness");
  EXPECT_EQ(rec["task_type"], "refactor");
  EXPECT_EQ(rec["task_type_source"], "declared");
  EXPECT_EQ(rec["telemetry"]["source"], "backfill");
  EXPECT_EQ(rec["telemetry"]["session_id"], "s-42");

  lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["commit"], sha);
  EXPECT_EQ(lines[0]["branch"], "feature/login");
  // Telemetry does not attest a commit, so the line keeps its unattested event.
  EXPECT_EQ(lines[0]["event"], "commit_unattested");
  EXPECT_EQ(lines[0]["synced"], false);
  EXPECT_EQ(lines[0]["agent"], "codex-cli");

  const auto again = sync::record_backfill(root(), sha, "s-42", "refactor");
  EXPECT_FALSE(again.written);
  EXPECT_EQ(again.reason, "already recorded") << "a record with telemetry is final";
}

TEST_F(BackfillTest, KeepsATaskTypeTheRecordAlreadyHas) {
  // The "docs:" prefix gives the capture an inferred type, which outranks the "feature" passed to
  // the backfill below. A subject without such a prefix leaves room for the declared one.
  const std::string sha = commit_file("a.txt", "a\n", "docs: explain");
  ASSERT_TRUE(sync::capture_commit(root(), sha).written);
  agent_with_session("s", "m");
  ASSERT_TRUE(sync::record_backfill(root(), sha, "s", "feature").written);
  EXPECT_EQ(record(sha)["task_type"], "docs");
  EXPECT_EQ(record(sha)["task_type_source"], "inferred");
}

TEST_F(BackfillTest, WritesANewRecordForAnUnrecordedCommit) {
  const std::string sha = commit_file("a.txt", "a\n", "no prefix");
  agent_with_session("s-1", "gpt-5");
  // With an empty task type and no prefix to infer from, the key is left out of the record, not
  // stored empty.
  const auto r = sync::record_backfill(root(), sha, "s-1", "");
  EXPECT_TRUE(r.written && r.tokens);
  EXPECT_FALSE(r.enriched);
  Json rec = record(sha);
  EXPECT_EQ(rec["source"], "backfill");
  EXPECT_EQ(rec["provenance"], (Json{{"type", "ad-hoc"}, {"ref", "backfill"}}));
  // The developer is the commit's author, as on every road.
  EXPECT_EQ(rec["developer"].value("git_author_email", ""), "dev@example.com");
  EXPECT_FALSE(rec.contains("task_type"));
  EXPECT_FALSE(log_lines()[0].contains("event"));
}

TEST_F(BackfillTest, Refusals) {
  const std::string sha = commit_file("a.txt", "a\n", "a");
  // This session has telemetry but no model, so it gets past the transcript lookup and fails on
  // the model.
  agent_with_session("tokens-only", std::nullopt);
  struct Case {
    // A name that resolves to no commit comes back in the result as it was given.
    std::string commit, session, reason, result_commit;
  };
  const std::vector<Case> cases = {
      {"nope", "s", "no such commit in this repo", "nope"},
      {sha, "unknown-session", "no agent transcript found for session unknown-session", sha},
      {sha, "tokens-only", "transcript for session tokens-only names no model", sha},
  };
  for (const auto& c : cases) {
    const auto r = sync::record_backfill(root(), c.commit, c.session, "feature");
    EXPECT_FALSE(r.written) << c.reason;
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.commit, c.result_commit);
  }
  EXPECT_FALSE(stdfs::exists(record_path(sha)));
  EXPECT_FALSE(stdfs::exists(log_path()));

  // A clone with the line but not the archived file cannot be enriched.
  write_file(log_path(), "{\"commit\": \"" + sha + "\"}\n");
  // The same session was refused above for its missing model, so this reason shows that the log
  // line is checked first.
  EXPECT_EQ(sync::record_backfill(root(), sha, "tokens-only", "x").reason, "already recorded");
}

TEST_F(BackfillTest, AttachingThePendingAttestationUpgradesTheLineInPlace) {
  EXPECT_EQ(sync::attach_pending_attestation(root(), "nope").reason, "no such commit in this repo");
  const std::string sha = commit_file("a.txt", "a\n", "a");
  // This commit supplies a valid diff hash that belongs to the wrong change.
  const std::string later = commit_file("b.txt", "b\n", "b");
  ASSERT_TRUE(sync::capture_commit(root(), sha).written);
  ASSERT_TRUE(sync::capture_commit(root(), later).written);
  auto r = sync::attach_pending_attestation(root(), sha);
  EXPECT_EQ(r.reason, "no pending attestation file");
  EXPECT_EQ(r.commit, sha);

  // Only the attestation of the commit's own change attaches to it.
  write_pending("staged_diff_hash: " + sync::detail::_commit_diff_hash(root(), later).value() +
                "\nsummary: another story\n");
  r = sync::attach_pending_attestation(root(), sha);
  EXPECT_FALSE(r.written);
  EXPECT_NE(r.reason.find("for another change"), std::string::npos) << r.reason;
  write_pending("staged_diff_hash: " + sync::detail::_commit_diff_hash(root(), sha).value() +
                "\nsummary: the real story\ntask_type: feature\n");
  // A seven-digit prefix is enough; the result carries the full sha.
  r = sync::attach_pending_attestation(root(), sha.substr(0, 7));
  EXPECT_TRUE(r.written && r.attested);
  EXPECT_EQ(r.commit, sha);
  // A successful attach removes the pending file, so it cannot be attached twice.
  EXPECT_FALSE(pending_exists());
  EXPECT_EQ(record(sha)["summary"], "the real story");
  const auto log = records::read_log(log_path());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log.pending[0]["commit"], sha);
  // Dropping the event is what moves this line to the attested count; the later commit's line
  // remains the one unattested.
  EXPECT_FALSE(log.pending[0].contains("event"));
  EXPECT_EQ(log.attested, 1);
  EXPECT_EQ(log.unattested, 1);
}

}  // namespace
}  // namespace vorbix::testing
