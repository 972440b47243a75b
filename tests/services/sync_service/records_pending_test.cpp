// The pending attestation archived as its commit's record: the diff-hash
// match, enrichment, the process section, the sealed ledger segment, and the
// failures that keep the pending file.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include "services/sync_service/records_fixture.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/ledger_service.hpp"
#include "vorbix/records.hpp"

namespace vorbix::testing {
namespace {

namespace ledger = vorbix::services::ledger_service;
namespace detail = sync::detail;

class PendingAttestationTest : public SyncRecordsTest {
 protected:
  // Stages a change, writes the attestation for exactly that staged diff and
  // commits; returns the commit.
  std::string attested_commit(const std::string& rel, const std::string& content, const std::string& extra_yaml = "") {
    repo_.write(rel, content);
    repo_.stage();
    // The hash has to be taken between staging and committing: before, the change is not in the
    // index, and afterwards nothing is staged any more.
    const std::string hash = shared_services::shared::get_staged_diff_hash(root());
    write_pending("---\nstaged_diff_hash: " + hash + "\nagent: Claude\nsummary: \"Add " + rel + "\"\n" + extra_yaml +
                  "---\n");
    // With false the commit takes the index as it stands, so its diff is exactly the one hashed
    // above.
    return repo_.commit("add " + rel, false);
  }
};

TEST_F(PendingAttestationTest, ArchivesTheRecordLineAndSealedLedgerOfTheMatchedCommit) {
  // The milestone gives the change a live ledger before any commit exists. The attestation below
  // names it only under its change specs, and the process section expected in the record comes
  // from that link.
  ledger::mark_milestone(root(), "add-login", "review-clean");
  const std::string first = commit_file("README", "hello\n", "init");
  const std::string sha =
      attested_commit("src/login.cpp", "int login();\n", "provenance:\n  vorbix_change_specs: [add-login]\n");
  commit_file("later.txt", "later\n", "a later commit");  // the match is not simply HEAD

  const auto result = sync::process_pending_attestation(root());

  EXPECT_TRUE(result.found);
  // The streamed part runs only if the expectation fails, so the empty optional is not
  // dereferenced on success.
  EXPECT_FALSE(result.error) << *result.error;
  EXPECT_EQ(result.matched_commit, sha);
  EXPECT_EQ(result.change_spec_slugs, std::vector<std::string>{"add-login"});
  EXPECT_FALSE(pending_exists());
  ASSERT_TRUE(stdfs::exists(record_path(sha)));
  Json rec = record(sha);
  EXPECT_EQ(rec["summary"], "Add src/login.cpp");
  EXPECT_EQ(rec["process"]["slug"], "add-login");
  EXPECT_EQ(rec["developer"]["git_author_email"], "dev@example.com");
  EXPECT_TRUE(rec["rules"]["available"].is_null());  // no rules cache yet

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["commit"], sha);
  EXPECT_EQ(lines[0]["branch"], "main");
  EXPECT_EQ(lines[0]["synced"], false);
  EXPECT_FALSE(lines[0].contains("event"));
  // The raw text is checked as well as the parsed value, because the space after the colon is part
  // of the format: another test marks lines as uploaded by replacing exactly this text.
  EXPECT_NE(file_text(log_path()).find("\"synced\": false"), std::string::npos);

  // Sealing moves the ledger rather than copying it: the live file and its lock are gone, and the
  // archived segment is found by commit sha instead of by slug.
  EXPECT_FALSE(stdfs::exists(paths::ledger_jsonl(root(), "add-login")));
  EXPECT_FALSE(stdfs::exists(utils::filelock::lock_path(paths::ledger_jsonl(root(), "add-login"))));
  const std::string segment = file_text(paths::archived_ledger(root(), sha));
  EXPECT_NE(segment.find("\"kind\":\"sealed\""), std::string::npos) << segment;
  EXPECT_NE(segment.find(sha), std::string::npos) << "the seal names the commit";
  EXPECT_FALSE(stdfs::exists(record_path(first)));
}

TEST_F(PendingAttestationTest, RootCommitsMatchInBothObjectFormats) {
  // The object format is fixed when a repository is created, so each format needs its own. A root
  // commit has no parent and must be compared with the empty tree, whose id differs between the
  // two formats.
  for (const std::vector<std::string>& init : {std::vector<std::string>{}, {"--object-format=sha256"}}) {
    TempRepo repo(init);
    // The fixture sets up only its own repository, so this one needs the ignore rule written by
    // hand.
    write_file(repo.root() / ".git" / "info" / "exclude", ".vorbix/\n");
    repo.write("a.txt", "one\r\ntwo\r\n");  // CR LF hashes as LF
    repo.stage();
    const std::string hash = shared_services::shared::get_staged_diff_hash(repo.root());
    const std::string sha = repo.commit("root", false);
    EXPECT_EQ(detail::_find_commit_by_diff_hash(repo.root(), hash), sha) << (init.empty() ? "sha1" : "sha256");
    EXPECT_EQ(detail::_find_commit_by_diff_hash(repo.root(), ""), std::nullopt);
  }
}

TEST_F(PendingAttestationTest, MatchRules) {
  repo_.write("a.txt", "same change\n");
  repo_.stage();
  const std::string hash = shared_services::shared::get_staged_diff_hash(root());
  const std::string older = repo_.commit("first");
  // Removing the file and adding it again produces the same diff twice, so one hash fits both the
  // first and the third commit.
  repo_.git({"rm", "-q", "a.txt"});
  repo_.commit("remove", false);
  repo_.write("a.txt", "same change\n");
  const std::string newer = repo_.commit("again");
  EXPECT_EQ(detail::_find_commit_by_diff_hash(root(), hash), newer) << "two commits with one diff: the newer";
  EXPECT_NE(older, newer);

  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(detail::_find_commit_by_diff_hash(root(), upper), std::nullopt) << "upper-case hex never matches";
  // The third argument is how many commits are searched. With 1 only the newest is looked at, and
  // that is still the matching one.
  EXPECT_EQ(detail::_find_commit_by_diff_hash(root(), hash, 1), newer);
  // Without b.txt the whole tree of an empty commit would be a.txt alone, whose diff against
  // nothing is the very hash searched for.
  commit_file("b.txt", "b\n", "another file, so that an empty commit's whole tree differs");
  // In a linear history git log goes from child to parent, so a window of 3 holds just these three
  // empty commits, and the match two steps further back is not reached.
  for (int i = 0; i < 3; ++i) commit_at("empty " + std::to_string(i), 1700000000 + i);
  EXPECT_EQ(detail::_find_commit_by_diff_hash(root(), hash, 3), std::nullopt) << "outside the window";
}

TEST_F(PendingAttestationTest, MergeCommitsAreSkippedAndOnlyARootIsHashedWhole) {
  // A git first on PATH that notes every command it is given.
  TempDir bin;
  const stdfs::path calls = bin.path() / "calls";
  // Looked up before PATH changes: the script must call the real git by its full path, or it would
  // find itself and loop.
  const auto real_git = platform::process::which("git");
  ASSERT_TRUE(real_git);
  // Each call adds one line of arguments to the file, then exec hands over to the real git with
  // the arguments intact, so the caller sees normal output and exit codes.
  write_file(bin.path() / "git", "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\nexec '" + real_git->string() +
                                     "' \"$@\"\n");
  stdfs::permissions(bin.path() / "git", stdfs::perms(0755));

  // Commits a second apart, so that the newest twenty are the same in every
  // run (git orders commits of one second arbitrarily).
  long long clock = 1700000000;
  const auto git_at = [&](std::vector<std::string> args) {
    platform::process::RunOptions options;
    options.cwd = root();
    const std::string date = "@" + std::to_string(++clock) + " +0000";
    options.env_set = {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}};
    args.insert(args.begin(), "git");
    const auto r = platform::process::run(args, options);
    EXPECT_TRUE(r.ok()) << r.err;
  };
  repo_.write("root.txt", "root\n");
  repo_.stage();
  const std::string root_hash = shared_services::shared::get_staged_diff_hash(root());
  git_at({"commit", "-q", "-m", "root"});
  const std::string root_commit = repo_.head();
  // Each round adds a topic commit and a merge, so the history has 1 + 10 + 10 = 21 commits, with
  // the root the oldest. A search of the newest twenty sees ten merges and ten topic commits and
  // just misses the root.
  for (int i = 0; i < 10; ++i) {
    const std::string branch = "topic-" + std::to_string(i);
    repo_.git({"checkout", "-q", "-b", branch});
    repo_.write(branch + ".txt", branch + "\n");
    repo_.stage();
    git_at({"commit", "-q", "-m", branch});
    repo_.git({"checkout", "-q", "main"});
    // The merge needs --no-ff: main has not moved since the branch began, so git would otherwise
    // fast-forward and create no merge commit.
    git_at({"merge", "-q", "--no-ff", "-m", "merge " + branch, branch});
  }
  // The id is computed in this repository instead of being written as a constant, and before PATH
  // changes, so this call is not among those counted.
  const std::string empty_tree = platform::text::strip(repo_.git({"hash-object", "-t", "tree", "/dev/null"}));
  // From here on git resolves to the script. Everything above ran on the real git, so the count
  // below covers the search alone.
  home_.setenv("PATH", bin.path().string() + ":" + platform::process::getenv("PATH").value_or(""));
  const auto empty_tree_diffs = [&] {
    int n = 0;
    // The file does not exist until the script first runs, and reading starts from the whole file
    // each time, so the number returned is a running total.
    for (const auto& line : platform::text::splitlines(stdfs::exists(calls) ? file_text(calls) : "")) {
      if (line.find(" diff ") != std::string::npos && line.find(empty_tree) != std::string::npos) ++n;
    }
    return n;
  };

  // A hash that fits no commit forces the search through the entire window, which gives the
  // largest number of calls: 1 log + 10 diffs = 11.
  EXPECT_EQ(detail::_find_commit_by_diff_hash(root(), std::string(64, '0')), std::nullopt);
  EXPECT_EQ(platform::text::splitlines(file_text(calls)).size(), 11u)
      << "HEAD, a merge, read from its object, then the log and one diff per non-merge";
  EXPECT_EQ(empty_tree_diffs(), 0);
  // One commit more brings the root into the window. It is the only one compared with the empty
  // tree, so the total goes from 0 to 1.
  EXPECT_EQ(detail::_find_commit_by_diff_hash(root(), root_hash, 21), root_commit);
  EXPECT_EQ(empty_tree_diffs(), 1);
}

TEST_F(PendingAttestationTest, WithoutAMatchOnlyTheCapturedCommitIsUsedNeverHead) {
  const std::string first = commit_file("a.txt", "a\n", "first");
  const std::string head = commit_file("b.txt", "b\n", "second");
  write_pending("summary: no hash\ndiff_hash: ''\n");
  // The captured commit is the second argument. Without a usable hash the record is filed there,
  // although HEAD is already one commit further.
  auto result = sync::process_pending_attestation(root(), first);
  EXPECT_EQ(result.matched_commit, first);
  EXPECT_TRUE(stdfs::exists(record_path(first)));

  for (const std::string& text :
       std::vector<std::string>{"summary: no hash either\n", "staged_diff_hash: " + std::string(64, 'a') + "\n"}) {
    write_pending(text);
    result = sync::process_pending_attestation(root());
    EXPECT_TRUE(result.waiting) << text;
    EXPECT_EQ(result.matched_commit, std::nullopt) << text;
    EXPECT_FALSE(result.error) << text;
    EXPECT_TRUE(pending_exists()) << text;
    EXPECT_FALSE(stdfs::exists(record_path(head))) << text;
  }
  // The one line is from the first call; the waiting attestations logged nothing.
  EXPECT_EQ(log_lines().size(), 1u);
}

// A sync between attesting and committing: the attestation belongs to the
// change still staged, never to HEAD, and an existing record is never
// replaced by another change's attestation.
TEST_F(PendingAttestationTest, AnAttestationWaitsForItsCommit) {
  const std::string previous = attested_commit("a.txt", "a\n");
  ASSERT_EQ(sync::process_pending_attestation(root()).matched_commit, previous);
  const std::string previous_record = file_text(record_path(previous));
  const std::string previous_log = file_text(log_path());

  // Staged and attested, not committed: every sync leaves it pending.
  repo_.write("b.txt", "b\n");
  repo_.stage();
  const std::string hash = shared_services::shared::get_staged_diff_hash(root());
  write_pending("staged_diff_hash: " + hash + "\nsummary: the second change, not yet committed\n");
  // The second run shows that waiting changes nothing: the attestation is still there and is
  // judged the same way again.
  for (int run = 0; run < 2; ++run) {
    const auto result = sync::process_pending_attestation(root());
    EXPECT_TRUE(result.found);
    EXPECT_TRUE(result.waiting);
    EXPECT_EQ(result.matched_commit, std::nullopt);
    EXPECT_TRUE(pending_exists());
  }
  EXPECT_EQ(file_text(record_path(previous)), previous_record);
  EXPECT_EQ(file_text(log_path()), previous_log);

  // Committed: it is filed under its own commit.
  const std::string second = repo_.commit("b", false);
  const auto filed = sync::process_pending_attestation(root());
  EXPECT_FALSE(filed.waiting);
  EXPECT_EQ(filed.matched_commit, second);
  EXPECT_EQ(record(second)["summary"], "the second change, not yet committed");
  EXPECT_EQ(file_text(record_path(previous)), previous_record);

  // The same attestation again (a run killed before it deleted the file):
  // already filed, so the file goes and nothing is rewritten or unsynced.
  std::string marked = file_text(log_path());
  // Marking the lines as uploaded makes a rewrite visible, since a line written afresh would be
  // back at false and be sent a second time.
  marked = platform::text::replace_all(marked, "\"synced\": false", "\"synced\": true");
  write_file(log_path(), marked);
  write_pending("staged_diff_hash: " + hash + "\nsummary: the second change, not yet committed\n");
  const auto again = sync::process_pending_attestation(root());
  EXPECT_EQ(again.matched_commit, second);
  EXPECT_FALSE(pending_exists());
  EXPECT_EQ(file_text(log_path()), marked);

  // A commit recorded without this attestation keeps its record.
  repo_.write("c.txt", "c\n");
  repo_.stage();
  const std::string third_hash = shared_services::shared::get_staged_diff_hash(root());
  const std::string third = repo_.commit("c", false);
  // Capturing with consume_pending off gives the commit a record that owes nothing to an
  // attestation, so the hash below matches a commit whose place is already taken.
  ASSERT_TRUE(sync::capture_commit(root(), third, {.consume_pending = false}).written);
  const std::string third_record = file_text(record_path(third));
  write_pending("staged_diff_hash: " + third_hash + "\nsummary: written after the commit\n");
  const auto late = sync::process_pending_attestation(root());
  // A matching hash is not enough here: the record in place wins, and the attestation stays
  // pending instead of being lost.
  EXPECT_TRUE(late.waiting);
  EXPECT_TRUE(pending_exists());
  EXPECT_EQ(file_text(record_path(third)), third_record);
}

TEST_F(PendingAttestationTest, OlderDiffHashNameIsUsedWhenTheNewOneIsEmpty) {
  repo_.write("a.txt", "a\n");
  repo_.stage();
  const std::string hash = shared_services::shared::get_staged_diff_hash(root());
  const std::string sha = repo_.commit("a", false);
  // This puts HEAD past the attested commit, so the right answer can come only from the hash.
  commit_file("b.txt", "b\n", "b");
  write_pending("staged_diff_hash: ''\ndiff_hash: " + hash + "\n");
  EXPECT_EQ(sync::process_pending_attestation(root()).matched_commit, sha);
}

TEST_F(PendingAttestationTest, EnrichmentFromRulesCacheAndDetectedAgent) {
  // Two principles and one constraint make the 3 expected below. The count is used because the
  // recorded status 304 is a successful fetch.
  write_file(paths::rules_yaml(root()), "principles:\n  p1: {}\n  p2: {}\nconstraints:\n  c1: {}\n");
  write_file(paths::config_yaml(root()), "cache:\n  fetch_status:\n    vorbixrules: 304\n");
  auto agent = add_adapter("claude-code");
  // The agent is detectable for the whole test, which matters further down, where being detectable
  // alone must not be enough.
  agent->active = true;
  agent->current_session = "sess-1";
  agent->telemetry_by_session["sess-1"] = telemetry_with("opus");
  const std::string sha = commit_file("a.txt", "a\n", "a");

  // There is no hash, so the commit passed in decides where the record goes. The malformed rules
  // value is replaced by a map, not merged or kept.
  write_pending("rules: [not, a, map]\nagent: claude\nsummary: s\n");
  ASSERT_FALSE(sync::process_pending_attestation(root(), sha).error);
  Json rec = record(sha);
  EXPECT_EQ(rec["rules"], (Json{{"available", 3}}));
  EXPECT_EQ(rec["agent"], "claude-code") << "an agent name is normalised";
  EXPECT_FALSE(rec.contains("agent_provider")) << "the provider follows only an agent filled in here";
  EXPECT_EQ(rec["agent_session_id"], "sess-1");
  EXPECT_EQ(rec["telemetry"]["model"], "opus");
  EXPECT_EQ(rec["telemetry"]["source"], "adapter_direct");
  EXPECT_EQ(rec["telemetry"]["agent_runtime"], "claude-code");
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.items()) keys.push_back(k);
  // The attestation's own keys keep their order and place, with rules overwritten where it stood,
  // and the added sections follow at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"rules", "agent", "summary", "developer", "agent_session_id", "telemetry"}));

  // Without an agent of its own, an attestation takes the one whose process
  // archives it, never one merely detectable here.
  write_pending("summary: t\n");
  ASSERT_FALSE(sync::process_pending_attestation(root(), sha).error);
  EXPECT_FALSE(record(sha).contains("agent"));
  EXPECT_FALSE(record(sha).contains("telemetry"));
  // Nothing in the agent's store for the session: one warning naming it.
  home_.setenv("CLAUDECODE", "1");
  agent->telemetry_by_session.clear();
  write_pending("summary: t\n");
  ASSERT_FALSE(sync::process_pending_attestation(root(), sha).error);
  EXPECT_EQ(record(sha)["agent"], "claude-code");
  EXPECT_EQ(record(sha)["agent_provider"], "test-provider");
  // The list has been collecting since SetUp, so this also shows that the two earlier archivings
  // logged no warning.
  EXPECT_EQ(captured_warnings(), std::vector<std::string>{"No telemetry source for claude-code"});
}

// The attestation's own agent stands and its own adapter is asked, whatever
// runs the archive; an agent without an adapter stays as written.
TEST_F(PendingAttestationTest, TheAttestationsOwnAgentNamesTheAdapterAsked) {
  auto claude = add_adapter("claude-code");  // not detectable here
  claude->current_session = "sess-2";
  claude->telemetry_by_session["sess-2"] = telemetry_with("sonnet");
  add_adapter("codex-cli");
  // If the process chose the adapter, codex-cli would be asked; the expectations below show that
  // neither registered agent lends its session to the record.
  home_.setenv("CODEX_THREAD_ID", "thread-9");  // another agent's process
  const std::string sha = commit_file("a.txt", "a\n", "a");
  write_file(paths::rules_yaml(root()), "principles:\n  p1: {}\n");
  // One rule is cached, but the recorded 401 means the cache may be out of date, so the count is
  // stored as null instead of 1.
  write_file(paths::config_yaml(root()), "cache:\n  fetch_status:\n    vorbixrules: 401\n");
  write_pending("agent: Windsurf\nsummary: s\n");
  ASSERT_FALSE(sync::process_pending_attestation(root(), sha).error);
  Json rec = record(sha);
  EXPECT_EQ(rec["agent"], "Windsurf");
  EXPECT_FALSE(rec.contains("telemetry"));
  EXPECT_FALSE(rec.contains("agent_session_id"));
  EXPECT_TRUE(rec["rules"]["available"].is_null()) << "a failed fetch makes the count untrustworthy";
  // An agent nobody has an adapter for is a normal case and draws no warning, unlike a known agent
  // whose store has nothing.
  EXPECT_TRUE(captured_warnings().empty());

  // The spelling is normalised to the adapter's name, and that adapter supplies session and
  // telemetry although its detection still says no.
  write_pending("agent: Claude\nsummary: s\n");
  ASSERT_FALSE(sync::process_pending_attestation(root(), sha).error);
  rec = record(sha);
  EXPECT_EQ(rec["agent"], "claude-code");
  EXPECT_EQ(rec["agent_session_id"], "sess-2");
  EXPECT_EQ(rec["telemetry"]["model"], "sonnet");
}

TEST_F(PendingAttestationTest, UnreadableAttestationsAreReportedAndKept) {
  const std::string sha = commit_file("a.txt", "a\n", "a");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not UTF-8", "summary: caf\xe9\n"},
      {"a list", "- one\n- two\n"},
      {"a scalar", "just text\n"},
      {"a YAML syntax error", "agent: claude-code\nsummary: [unclosed\n"},
  };
  for (const auto& [name, text] : cases) {
    write_pending(text);
    sync::AttestationResult result;
    // The commit is passed in, so each case has somewhere to go and only its content can stop it.
    // The failure has to come back as a result, since an exception would end the whole sync.
    ASSERT_NO_THROW(result = sync::process_pending_attestation(root(), sha)) << name;
    EXPECT_TRUE(result.found) << name;
    EXPECT_TRUE(result.error) << name;
    // The file is compared byte for byte, so that the person who wrote it can still correct it.
    EXPECT_EQ(file_text(paths::commit_attestation(root())), text) << name;
    EXPECT_FALSE(stdfs::exists(record_path(sha))) << name;
  }
  // A directory with no attestation is not an error, only nothing found.
  EXPECT_FALSE(sync::process_pending_attestation(TempDir().path()).found);
}

// The attestation then waits under its commit, where no later attestation
// replaces it, and the next run that can write files it there.
TEST_F(PendingAttestationTest, RecordIsRemovedAgainWhenItsLineCannotBeWritten) {
  const std::string sha = commit_file("a.txt", "a\n", "a");
  // A directory where the log should be makes opening it for appending fail for every user, root
  // included, which file permissions would not do.
  stdfs::create_directories(log_path());  // the log cannot be appended to
  write_pending("summary: s\n");
  const auto result = sync::process_pending_attestation(root(), sha);
  EXPECT_TRUE(result.error);
  // The attestation has been moved, not lost: it now sits under the commit's sha, which leaves the
  // pending path free for the next change.
  EXPECT_FALSE(pending_exists());
  EXPECT_EQ(file_text(records::kept_attestation_path(root(), sha)), "summary: s\n");
  EXPECT_EQ(records::commits_with_kept_attestations(root()), std::vector<std::string>{sha});
  EXPECT_FALSE(stdfs::exists(record_path(sha))) << "a record without a line would never be sent";
  ASSERT_EQ(captured_warnings().size(), 2u);
  EXPECT_EQ(captured_warnings()[0].rfind("Could not archive attestation: ", 0), 0u) << captured_warnings()[0];
  EXPECT_NE(captured_warnings()[1].find("waits for its record"), std::string::npos) << captured_warnings()[1];

  // Another change is attested meanwhile; once the log can be written, the
  // kept one is filed under its commit first, the new one waits for its own.
  const std::string next = commit_file("b.txt", "b\n", "b");
  write_pending("summary: t\n");
  // The empty directory is removed, so the log can be created as a normal file.
  stdfs::remove(log_path());
  ASSERT_FALSE(sync::process_pending_attestation(root(), next).error);
  EXPECT_TRUE(records::commits_with_kept_attestations(root()).empty());
  // One call files two attestations, and the order of the lines shows that the kept one went
  // first.
  ASSERT_EQ(log_lines().size(), 2u);
  EXPECT_EQ(log_lines()[0]["commit"], sha);
  EXPECT_EQ(log_lines()[0]["summary"], "s");
  EXPECT_EQ(log_lines()[1]["commit"], next);
  EXPECT_EQ(log_lines()[1]["summary"], "t");
}

TEST_F(PendingAttestationTest, ReplacingKeepsTheLinesBranchAndPosition) {
  const std::string first = commit_file("a.txt", "a\n", "a");
  const std::string second = commit_file("b.txt", "b\n", "b");
  // The first line says the commit had no attestation and was already uploaded from another
  // branch. The second checks that its neighbour neither vanishes nor moves ahead.
  write_file(log_path(), "{\"commit\": \"" + first + "\", \"branch\": \"feature/x\", \"synced\": true, \"event\": "
                         "\"commit_unattested\"}\n{\"commit\": \"" + second + "\", \"synced\": true}\n");
  write_pending("summary: attached later\n");
  // The last argument allows the existing line to be replaced. It is rewritten in place, with the
  // old branch kept although main is checked out, and set to unsynced so that the new content is
  // sent.
  ASSERT_FALSE(sync::process_pending_attestation(root(), first, true).error);
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["commit"], first);
  EXPECT_EQ(lines[0]["branch"], "feature/x");
  EXPECT_EQ(lines[0]["synced"], false);
  EXPECT_FALSE(lines[0].contains("event")) << "now attested";
  EXPECT_EQ(lines[0]["summary"], "attached later");
}

TEST_F(PendingAttestationTest, ProcessSectionFollowsTheLedger) {
  const std::string sha = commit_file("a.txt", "a\n", "a");
  // No live ledger and no archived segment for the commit: dropped.
  write_pending("process: {slug: gone, tier: milestone}\nsummary: s\n");
  ASSERT_FALSE(sync::process_pending_attestation(root(), sha).error);
  EXPECT_FALSE(record(sha).contains("process"));

  // The change-spec slug wins over the section's own slug.
  ledger::mark_milestone(root(), "real-change", "review-clean");
  ledger::mark_milestone(root(), "other-change", "review-clean");
  const std::string next = commit_file("b.txt", "b\n", "b");
  write_pending("process: {slug: other-change}\nprovenance: {vorbix_change_specs: [real-change]}\n");
  ASSERT_FALSE(sync::process_pending_attestation(root(), next).error);
  EXPECT_EQ(record(next)["process"]["slug"], "real-change");
  EXPECT_TRUE(stdfs::exists(paths::archived_ledger(root(), next)));
  EXPECT_TRUE(stdfs::exists(paths::ledger_jsonl(root(), "other-change"))) << "other changes stay in flight";
}

TEST_F(PendingAttestationTest, ASlugOutsideThePatternMovesNothing) {
  const std::string sha = commit_file("a.txt", "a\n", "a");
  // The slug climbs out of the folder the ledgers are kept in. The file and its lock are really
  // created there, so that a move or deletion would show.
  const stdfs::path outside = paths::ledger_jsonl(root(), "../victim");
  write_file(outside, "{}\n");
  write_file(utils::filelock::lock_path(outside), "");
  write_pending("process: {slug: ../victim}\n");
  ASSERT_FALSE(sync::process_pending_attestation(root(), sha).error);
  // Called directly too, because the archiving step must refuse such a slug itself, even when no
  // earlier step has dropped the process section.
  detail::_archive_ledger_segment(root(), paths::attestations_dir(root()), Json{{"process", {{"slug", "../victim"}}}},
                                  sha);
  EXPECT_TRUE(stdfs::exists(outside));
  EXPECT_TRUE(stdfs::exists(utils::filelock::lock_path(outside)));
  EXPECT_FALSE(stdfs::exists(paths::archived_ledger(root(), sha)));
}

TEST_F(PendingAttestationTest, LegacyLogIsMergedWithALineBreakBetween) {
  const std::string sha = commit_file("a.txt", "a\n", "a");
  const std::string other(40, 'd');
  // The last line has no line break. Appending straight after it would join two objects on one
  // line, and neither could be read.
  write_file(log_path(), "{\"commit\": \"" + std::string(40, 'e') + "\", \"synced\": true}");  // torn
  write_file(root() / ".vorbixlog", "{\"commit\": \"" + other + "\", \"synced\": false}\n");
  write_pending("summary: s\n");
  ASSERT_FALSE(sync::process_pending_attestation(root(), sha).error);
  EXPECT_FALSE(stdfs::exists(root() / ".vorbixlog"));
  const auto log = records::read_log(log_path());
  EXPECT_EQ(log.corrupt, 0);
  // The uploaded line is only counted, while the two unsynced ones are held in pending, which is
  // what size() reports. The older log's line comes before the new one.
  EXPECT_EQ(log.uploaded, 1);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log.pending[0]["commit"], other);
  EXPECT_EQ(log.pending[1]["commit"], sha);
}

TEST_F(PendingAttestationTest, UnquotedTimestampsKeepTheirKindQuotedOnesStayText) {
  const std::string sha = commit_file("a.txt", "a\n", "a");
  write_pending("timestamp: 2026-02-11T12:00:00Z\nprovenance:\n  ref: 2026-02-11\nsummary: s\n");
  ASSERT_FALSE(sync::process_pending_attestation(root(), sha).error);
  // Unquoted, the value is a YAML timestamp, so it is written in a normal form: the T becomes a
  // space and Z becomes +00:00. In the record it stays unquoted and therefore reads back as a
  // timestamp, and a bare date gains no time.
  EXPECT_NE(file_text(log_path()).find(R"("timestamp": "2026-02-11 12:00:00+00:00")"), std::string::npos)
      << file_text(log_path());
  EXPECT_NE(file_text(record_path(sha)).find("timestamp: 2026-02-11 12:00:00+00:00\nprovenance:\n  ref: 2026-02-11\n"),
            std::string::npos)
      << file_text(record_path(sha));

  const std::string next = commit_file("b.txt", "b\n", "b");
  write_pending("timestamp: '2026-02-11T12:00:00Z'\nsummary: s\n");
  ASSERT_FALSE(sync::process_pending_attestation(root(), next).error);
  EXPECT_EQ(log_lines().back()["timestamp"], "2026-02-11T12:00:00Z");
  // The record keeps the quotes, since without them the next reader would take the text for a
  // timestamp.
  EXPECT_NE(file_text(record_path(next)).find("timestamp: '2026-02-11T12:00:00Z'\n"), std::string::npos)
      << file_text(record_path(next));
}

TEST_F(PendingAttestationTest, NonFiniteValuesKeepTheLineReadable) {
  const std::string sha = commit_file("a.txt", "a\n", "a");
  write_pending("summary: .nan\n");
  ASSERT_FALSE(sync::process_pending_attestation(root(), sha).error);
  // Strict JSON has no NaN, so the raw text is checked here, and the log's own reader has to
  // accept the line instead of counting it as corrupt.
  EXPECT_NE(file_text(log_path()).find(R"("summary": NaN)"), std::string::npos) << file_text(log_path());
  const auto log = records::read_log(log_path());
  EXPECT_EQ(log.corrupt, 0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.pending[0]["commit"], sha);
  EXPECT_TRUE(records::is_logged(log_path(), sha)) << "a second capture finds the line";
}

TEST_F(PendingAttestationTest, EachUnknownRecordKeepsItsLine) {
  for (const char* summary : {"first", "second"}) {
    detail::LogAttestationOptions options;
    options.commit_override = "unknown";
    options.repo_root = root();
    // Without a real sha, two entries cannot be known to describe the same commit, so the second
    // is added to the log instead of replacing the first. The record file is named after the
    // commit, so there the later one wins.
    detail::_log_attestation(log_path(), paths::attestations_dir(root()), Json{{"summary", summary}}, options);
  }
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["summary"], "first");
  EXPECT_EQ(lines[1]["summary"], "second");
  EXPECT_EQ(record("unknown")["summary"], "second") << "only the record is overwritten";
}

TEST_F(PendingAttestationTest, ArchivedRecordEscapesNonAsciiAndReadsBack) {
  const std::string sha = commit_file("a.txt", "a\n", "a");
  write_pending("summary: \"caf\u00e9 \u2014 ok\"\n");
  ASSERT_FALSE(sync::process_pending_attestation(root(), sha).error);
  const std::string text = file_text(record_path(sha));
  // The loop variable is unsigned because a plain char may be negative for bytes above 0x7F and
  // would then pass the comparison.
  for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;
  EXPECT_EQ(record(sha)["summary"], "caf\u00e9 \u2014 ok");
}

}  // namespace
}  // namespace vorbix::testing
