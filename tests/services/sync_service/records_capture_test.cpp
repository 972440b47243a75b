// Commit capture from every trigger: one record per sha, the deterministic
// record and its attribution, task-type inference, and sixteen processes
// capturing at once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "services/sync_service/records_fixture.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/records.hpp"

namespace vorbix::testing {
namespace {

namespace detail = sync::detail;

// A known subject prefix decides first, and the branch is asked when the subject gives nothing.
// "perf: faster" on fix/x is therefore a chore, not a bug-fix, while "style: x" on hotfix/y maps
// to nothing by itself and takes bug-fix from the branch.
TEST(InferTaskType, SubjectPrefixThenBranchPrefix) {
  struct Case {
    std::optional<std::string> subject, branch, expected;
  };
  // The near misses matter as much as the hits. A space before the colon, nested parentheses in
  // the scope and a longer word such as "follow-up" do not count as a prefix, though leading
  // blanks and a capital letter do no harm. On the branch side, "users/ann/fix" gives nothing
  // because the word has to stand at the front.
  const std::vector<Case> cases = {
      {"feat(auth)!: add login", std::nullopt, "feature"},
      {"Fix: crash", std::nullopt, "bug-fix"},
      {"  docs: readme", std::nullopt, "docs"},
      {"perf: faster", "fix/x", "chore"},
      {"fix : crash", "main", std::nullopt},
      {"follow-up: tidy", "feature/x", "feature"},
      {"feat(a(b)): x", std::nullopt, std::nullopt},
      {"style: x", "hotfix/y", "bug-fix"},
      {std::nullopt, "feature/x", "feature"},
      {"plain subject", "main", std::nullopt},
      {"plain subject", "release/1.2", std::nullopt},
      {"plain subject", "users/ann/fix", std::nullopt},
      {"plain subject", "HEAD", std::nullopt},
      {"plain subject", "unknown", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch. The message spells out both inputs,
    // since the compared values alone do not say which row failed.
    EXPECT_EQ(sync::infer_task_type(c.subject, c.branch), c.expected)
        << c.subject.value_or("<none>") << " on " << c.branch.value_or("<none>");
  }
}

class CaptureTest : public SyncRecordsTest {};

TEST_F(CaptureTest, OneRecordPerShaWhicheverTriggerComesFirst) {
  const std::string sha = commit_file("a.txt", "a\n", "fix(core): handle nulls");
  const auto first = sync::capture_commit(root(), "HEAD");
  EXPECT_TRUE(first.written);
  EXPECT_EQ(first.commit, sha);
  // The second trigger names the commit by ten characters of its sha. The result must still carry
  // the full sha, which shows that the revision is resolved before the log is searched; comparing
  // the short text would miss the existing line.
  const auto second = sync::capture_commit(root(), sha.substr(0, 10));
  EXPECT_FALSE(second.written);
  EXPECT_EQ(second.reason, "already recorded");
  EXPECT_EQ(second.commit, sha);
  EXPECT_EQ(sync::record_commit(root()), sha) << "already recorded still names HEAD";
  EXPECT_EQ(log_lines().size(), 1u);

  // With no adapter and no pending attestation, the record is built from git alone: the agent is
  // "unknown", the summary is the subject line, and the task type comes from "fix(core)", marked
  // as inferred.
  Json rec = record(sha);
  EXPECT_EQ(rec["source"], "harness");
  EXPECT_EQ(rec["agent"], "unknown");
  EXPECT_EQ(rec["task_type"], "bug-fix");
  EXPECT_EQ(rec["task_type_source"], "inferred");
  EXPECT_EQ(rec["summary"], "fix(core): handle nulls");
  EXPECT_EQ(rec["developer"], (Json{{"git_author_name", "Test Developer"}, {"git_author_email", "dev@example.com"}}));
  // The event stands in the log line and tells a commit without an attestation from an attested
  // one.
  EXPECT_EQ(log_lines()[0]["event"], "commit_unattested");
}

// "Recorded" is a line of the log. A record file without one is what a run
// killed between its two writes leaves: the next capture writes the line
// from that record, keeping the attestation in it.
TEST_F(CaptureTest, OnlyALineCountsAsRecordedAndARecordWithoutOneGetsIt) {
  // The three commits stand for three states: a has an attested record and no line, b has a line
  // and no record, c has an unattested record and no line.
  const std::string a = commit_file("a.txt", "a\n", "a");
  const std::string b = commit_file("b.txt", "b\n", "b");
  const std::string c = commit_file("c.txt", "c\n", "c");
  // The hash matches no real diff. The record is already filed under the commit's sha, so capture
  // has to accept it without comparing the hash again.
  write_file(record_path(a), "staged_diff_hash: " + std::string(64, 'a') + "\nagent: claude-code\nsummary: only the file\n");
  write_file(record_path(c), "source: post_commit\nagent: unknown\nsummary: c\n");
  write_file(log_path(), "{\"commit\": \"" + b + "\"}\n");
  // This attestation carries no hash, so an ordinary capture could use it. Healing takes its
  // content from the record file and must leave this one for a later commit.
  write_pending("summary: must stay\n");
  EXPECT_FALSE(sync::_already_recorded(root(), a));
  EXPECT_TRUE(records::is_recorded(root(), b));
  EXPECT_EQ(records::recorded_shas(root()), (std::unordered_set<std::string>{b}));

  const auto healed = sync::capture_commit(root(), a);
  EXPECT_TRUE(healed.written && healed.attested);
  EXPECT_EQ(record(a)["summary"], "only the file");
  EXPECT_EQ(sync::capture_commit(root(), b).reason, "already recorded");
  EXPECT_TRUE(sync::capture_commit(root(), c).written);
  EXPECT_TRUE(pending_exists());
  // b's line was there first, and the two healed lines follow in the order of their captures. The
  // refused capture of b added nothing, so the count is three.
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["commit"], a);
  EXPECT_FALSE(lines[1].contains("event"));
  EXPECT_EQ(lines[1]["agent"], "claude-code");
  EXPECT_EQ(lines[2]["commit"], c);
  // The healed line has the same event as a fresh unattested capture, so the line written late
  // does not hide that nobody attested c.
  EXPECT_EQ(lines[2]["event"], "commit_unattested");
  EXPECT_EQ(sync::capture_commit(root(), a).reason, "already recorded");
  EXPECT_EQ(sync::capture_commit(root(), "no-such-rev").reason, "no such commit in this repo");
  // A revision that looks like a git option comes back as the text that was given, not as whatever
  // git would print for that option.
  EXPECT_EQ(sync::capture_commit(root(), "--all").commit, "--all");
}

TEST_F(CaptureTest, PendingAttestationIsConsumedForTheCommitItMatches) {
  repo_.write("old.txt", "old\n");
  repo_.stage();
  // The hash has to be taken while old.txt is staged. After the commit the index equals HEAD and
  // the staged diff would be empty.
  const std::string hash = shared_services::shared::get_staged_diff_hash(root());
  const std::string older = repo_.commit("older", false);
  const std::string head = commit_file("new.txt", "new\n", "newer");
  // The pending hash belongs to the parent of HEAD. Capturing HEAD must not hand it to the newest
  // commit merely because that is the one being captured.
  write_pending("staged_diff_hash: " + hash + "\nsummary: the older work\n");

  // One call leaves two records: the attested one for the older commit and a plain one for HEAD.
  // The result describes HEAD, so it is written but not attested.
  const auto result = sync::capture_commit(root(), "HEAD");
  EXPECT_TRUE(result.written);
  EXPECT_FALSE(result.attested) << "the attestation went to the older commit";
  EXPECT_EQ(record(older)["summary"], "the older work");
  EXPECT_EQ(record(head)["summary"], "newer");
  EXPECT_FALSE(pending_exists());

  // Without a hash there is nothing to match, and the attestation goes to the commit being
  // captured.
  write_pending("summary: for this one\n");
  const std::string third = commit_file("third.txt", "3\n", "third");
  const auto attested = sync::capture_commit(root(), "HEAD");
  EXPECT_TRUE(attested.written && attested.attested);
  EXPECT_EQ(record(third)["summary"], "for this one");
  // The three lines are older, newer and third: two from the first capture and one from the
  // second.
  EXPECT_EQ(log_lines().size(), 3u);
}

TEST_F(CaptureTest, SessionAttribution) {
  auto codex = add_adapter("codex-cli");
  auto claude = add_adapter("claude-code");
  claude->telemetry_by_session["known"] = telemetry_with("opus");

  // The session is known to a store: that adapter, its telemetry and model.
  const std::string a = commit_file("a.txt", "a\n", "a");
  // The hint contradicts the store on purpose. The session is found with claude-code, and that
  // evidence outweighs the caller's "codex".
  auto r = sync::capture_commit(root(), "HEAD", {.session_id = "known", .agent = "codex"});
  EXPECT_TRUE(r.written && r.tokens);
  Json rec = record(a);
  EXPECT_EQ(rec["agent"], "claude-code");
  EXPECT_EQ(rec["agent_provider"], "test-provider");
  EXPECT_EQ(rec["agent_model"], "opus");
  EXPECT_EQ(rec["agent_session_id"], "known");
  EXPECT_EQ(rec["telemetry"]["session_id"], "known");
  EXPECT_EQ(rec["telemetry"]["source"], "harness");
  EXPECT_EQ(log_lines().back()["telemetry"]["agent_runtime"], "claude-code");

  // Unknown session with a known hint: the hint, the session id, nothing more.
  const std::string b = commit_file("b.txt", "b\n", "b");
  // The short hint "codex" is recorded under the adapter's full name, codex-cli. No store knows
  // the session, so there is no telemetry and no token count.
  r = sync::capture_commit(root(), "HEAD", {.session_id = "nobody", .agent = "codex"});
  EXPECT_TRUE(r.written);
  EXPECT_FALSE(r.tokens);
  rec = record(b);
  EXPECT_EQ(rec["agent"], "codex-cli");
  EXPECT_EQ(rec["agent_session_id"], "nobody");
  EXPECT_FALSE(rec.contains("telemetry") || rec.contains("agent_model"));

  // Unknown session without a hint: unknown, without the session.
  const std::string c = commit_file("c.txt", "c\n", "c");
  // A session id means little without the agent it belongs to, so it is dropped along with the
  // provider when neither a store nor a hint names one.
  sync::capture_commit(root(), "HEAD", {.session_id = "nobody"});
  rec = record(c);
  EXPECT_EQ(rec["agent"], "unknown");
  EXPECT_FALSE(rec.contains("agent_session_id") || rec.contains("agent_provider"));
}

TEST_F(CaptureTest, AmbientAgentAtTheCommit) {
  auto agent = add_adapter("claude-code");
  agent->active = true;  // installed here: no evidence of who commits
  // The lookup fails for both commits below. Capture has to go on without a session and still
  // write its record.
  agent->session_lookup_throws = true;
  const std::string installed = commit_file("i.txt", "i\n", "i");
  ASSERT_EQ(sync::record_commit(root()), installed);
  EXPECT_EQ(record(installed)["agent"], "unknown");
  // The environment variable is what turns an installed agent into one at work. The same adapter
  // gave "unknown" for the commit before it.
  home_.setenv("CLAUDECODE", "1");
  const std::string sha = commit_file("a.txt", "a\n", "a");
  // The second argument ends up as the event of the log line, in place of commit_unattested; the
  // record itself keeps post_commit as its source.
  ASSERT_EQ(sync::record_commit(root(), "attestation_skipped"), sha);
  Json rec = record(sha);
  EXPECT_EQ(rec["source"], "post_commit");
  EXPECT_EQ(rec["agent"], "claude-code");
  EXPECT_FALSE(rec.contains("agent_session_id"));
  // Index 1 is the second commit's line, as the first line belongs to the commit captured before
  // the variable was set.
  EXPECT_EQ(log_lines()[1]["event"], "attestation_skipped");
}

TEST_F(CaptureTest, CatchUpStyleCaptureTakesTheCommitsOwnAuthor) {
  auto agent = add_adapter("claude-code");
  agent->active = true;  // ambient, yet never credited here
  repo_.write("a.txt", "a\n");
  repo_.stage();
  // Author and date differ from the identity and clock of the test run, so a record filled from
  // the current configuration would fail below. The odd offset shows whether the timestamp is kept
  // as written or converted to UTC.
  repo_.git({"commit", "-q", "-m", "plain subject", "--author=Ann Other <ann@example.org>",
             "--date=2025-01-02T03:04:05+05:30"});
  const std::string sha = repo_.head();
  // Capturing past commits switches off both sources that describe the present: the pending
  // attestation and the agent running now. Either could credit old work to whoever happens to run
  // the capture.
  const auto r = sync::capture_commit(root(), sha, {.source = "catch_up", .consume_pending = false,
                                                    .attribute_ambient = false});
  ASSERT_TRUE(r.written);
  Json rec = record(sha);
  EXPECT_EQ(rec["agent"], "unknown");
  EXPECT_EQ(rec["timestamp"], "2025-01-02T03:04:05+05:30");
  EXPECT_EQ(rec["developer"], (Json{{"git_author_name", "Ann Other"}, {"git_author_email", "ann@example.org"}}));
  // "plain subject" gives no type, and the key is then left out and not written as null.
  EXPECT_FALSE(rec.contains("task_type"));
  for (const char* key : {"agent_provider", "agent_model", "agent_session_id", "telemetry"}) {
    EXPECT_FALSE(rec.contains(key)) << key;
  }
}

// HEAD read from .git agrees with git wherever it answers, and leaves to git
// the cases where the short branch name or the ref's place is not plain.
TEST_F(CaptureTest, HeadFromFilesAgreesWithGitOrAnswersNothing) {
  // EXPECT is used here because the fatal ASSERT macros need a function returning void, and this
  // one returns git's output without its line end.
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    platform::process::RunOptions options;
    options.cwd = root();
    const auto r = platform::process::run(args, options);
    EXPECT_TRUE(r.ok()) << r.err;
    return platform::text::strip(r.out);
  };
  commit_file("a.txt", "a\n", "a");
  struct Case {
    std::vector<std::vector<std::string>> setup;
    bool branch_from_files, commit_from_files;
  };
  // The rows build on each other in one repository: every setup starts from the refs the row
  // before it left, so reordering or removing one changes the later ones. The third row adds a tag
  // that makes the short name ambiguous, and the fourth deletes it and puts a remote ref of the
  // same name in its place.
  const std::vector<Case> cases = {
      {{}, true, true},
      {{{"checkout", "-q", "-b", "feature/x"}}, true, true},
      {{{"tag", "feature/x"}}, false, true},  // git says "heads/feature/x"
      {{{"tag", "-d", "feature/x"}, {"update-ref", "refs/remotes/feature/x", "HEAD"}, {"pack-refs", "--all"}},
       false, true},  // packed branch, read from packed-refs; a packed remote of that name
      {{{"commit", "-q", "--allow-empty", "-m", "b"}}, false, true},  // loose again; packed remote of that name
      {{{"update-ref", "-d", "refs/remotes/feature/x"}}, true, true},
      {{{"checkout", "-q", "--detach"}}, true, true},  // "HEAD"
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const auto& args : cases[i].setup) git(args);
    const auto head = records::head_from_files(root());
    const std::string branch = git({"rev-parse", "--abbrev-ref", "HEAD"});
    const std::string commit = git({"rev-parse", "HEAD"});
    // These two checks fix who answers. Without them, a reader that always returned nothing would
    // pass the comparisons below.
    EXPECT_EQ(head.branch.has_value(), cases[i].branch_from_files) << "case " << i;
    EXPECT_EQ(head.commit.has_value(), cases[i].commit_from_files) << "case " << i;
    // Where the files gave no answer, value_or puts in git's own and the comparison holds by
    // itself; a wrong answer from the files still fails.
    EXPECT_EQ(head.branch.value_or(branch), branch) << "case " << i;
    EXPECT_EQ(head.commit.value_or(commit), commit) << "case " << i;
  }
}

TEST_F(CaptureTest, FailuresAreReasonsNeverErrors) {
  EXPECT_EQ(sync::record_commit(root()), std::nullopt) << "a repository without commits";
  // A failed capture must not leave an empty log or its directory behind.
  EXPECT_FALSE(stdfs::exists(log_path()));
  const std::string sha = commit_file("a.txt", "a\n", "a");
  // A plain file in the directory's place makes the write fail for every user, whereas removed
  // permissions would not stop root.
  write_file(paths::attestations_dir(root()), "a file where the directory belongs");
  const auto r = sync::capture_commit(root(), "HEAD");
  EXPECT_FALSE(r.written);
  EXPECT_EQ(r.commit, "HEAD");
  // rfind with position 0 tests for a prefix: the kind of error is fixed, while the system's own
  // text after it may vary.
  EXPECT_EQ(r.reason.rfind("OSError: ", 0), 0u) << r.reason;
  EXPECT_EQ(sync::record_commit(root()), std::nullopt);
}

TEST_F(CaptureTest, LineOfAnExistingShaIsRewrittenNotRepeated) {
  const std::string sha = commit_file("a.txt", "a\n", "a");
  // The existing line has a branch the repository is not on, so the test can tell a kept value
  // from a recomputed one.
  write_file(log_path(), "{\"commit\": \"" + sha + "\", \"branch\": \"topic\", \"synced\": true}\n");
  detail::_log_attestation(log_path(), paths::attestations_dir(root()), Json{{"summary", "again"}},
                           {.commit_override = sha, .repo_root = root()});
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["branch"], "topic");
  EXPECT_EQ(lines[0]["summary"], "again");
  // The line's content has changed, so its synced mark goes back to false, even though the old
  // line was already synced.
  EXPECT_EQ(lines[0]["synced"], false);
}

TEST_F(CaptureTest, LogLineTakesRecordMembersAsTheyStand) {
  const std::string sha = commit_file("a.txt", "a\n", "a");
  // The four members cover different treatments: the null summary is kept as null, the empty
  // provider and the empty telemetry object are left out, and agent_id is copied although it is
  // not among the line's usual members.
  Json parsed = {{"summary", nullptr}, {"agent_provider", ""}, {"telemetry", Json::object()}, {"agent_id", "bot-7"}};
  detail::_log_attestation(log_path(), paths::attestations_dir(root()), parsed,
                           {.commit_override = sha, .repo_root = root(), .event = ""});
  const Json line = log_lines().at(0);
  // The encoded text is compared, not the parsed object, so the order of members and the spacing
  // are fixed too. The empty event leaves no key, a missing timestamp becomes an empty string, and
  // a missing agent becomes "unknown".
  EXPECT_EQ(records::encode_line(line), "{\"commit\": \"" + sha +
                                         "\", \"branch\": \"main\", \"timestamp\": \"\", \"agent\": \"unknown\", "
                                         "\"summary\": null, \"synced\": false, \"agent_id\": \"bot-7\"}");
  // At this level a bad commit id throws; turning failures into reasons is the work of
  // capture_commit.
  EXPECT_THROW(detail::_log_attestation(log_path(), paths::attestations_dir(root()), parsed,
                                        {.commit_override = "../escape"}),
               vorbix::ValueError);
}

// One child's capture of its own commit; the exit status says whether it
// wrote.
int capture_in_child(const stdfs::path& root, const std::string& sha) {
  // No exception may leave this function, since in the child it would unwind into the parent's
  // copied test frames. Exit status 1 means a reason was given, 2 an exception. The reason goes to
  // stderr, which is unbuffered and so survives _exit.
  try {
    const auto r = sync::capture_commit(root, sha);
    if (!r.written) std::fprintf(stderr, "%s: %s\n", sha.c_str(), r.reason.c_str());
    return r.written ? 0 : 1;
  } catch (...) {
    return 2;
  }
}

TEST_F(CaptureTest, SixteenProcessesCapturingAtOnceLeaveSixteenWholeLines) {
  constexpr int kProcesses = 16;
  std::vector<std::string> shas;
  // The commits are made before the first fork, so the children contend for the records and the
  // log and not for git's own index lock.
  for (int i = 0; i < kProcesses; ++i) shas.push_back(commit_at("commit " + std::to_string(i), 1700000000 + i));
  std::vector<pid_t> children;
  // Every child is started before the first wait, which lets their captures overlap. Waiting
  // inside this loop would run them one after another and test nothing.
  for (const auto& sha : shas) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(capture_in_child(root(), sha));  // never back into the test runner
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }
  const auto log = records::read_log(log_path());
  // Two writes mixed into one line would not parse and would be counted here as corrupt.
  EXPECT_EQ(log.corrupt, 0);
  EXPECT_EQ(log.size(), static_cast<std::size_t>(kProcesses));
  // Sixteen lines with sixteen different shas mean one line for each commit; the count alone would
  // also accept a repeated sha beside a lost one.
  std::set<std::string> logged;
  for (const auto& line : log.pending) logged.insert(line["commit"].get<std::string>());
  EXPECT_EQ(logged, std::set<std::string>(shas.begin(), shas.end()));
  for (const auto& sha : shas) EXPECT_TRUE(stdfs::exists(record_path(sha))) << sha;
}

}  // namespace
}  // namespace vorbix::testing
