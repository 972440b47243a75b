// The sync command end to end: the built binary, real git commits through
// the installed hooks, and the fake service on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "commands/sync/sync_fixture.hpp"
#include "support/pty_session.hpp"
#include "vorbix/records/log_index.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/sync_service.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Matches on the path alone, so a GET and a POST to the same route both count. Each comparison
// adds 0 or 1 to the total. Where the method matters, the tests use requests_to instead.
std::size_t count_of(const std::vector<RecordedRequest>& requests, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : requests) n += r.path == path;
  return n;
}

// The stats route extends the upload route, so count_of has to compare whole paths: a prefix match
// would count a stats call as an upload.
const std::string kUpload = routes::agent_project(kProject) + "/attestations";
const std::string kStats = routes::agent_project(kProject) + "/attestations/stats";

// Follows one attested commit through the hooks: the commit's own output must show the match, the
// upload and the start of the refresh, and the files, the log and the fake service must then agree
// with it.
TEST(SyncPostCommit, AttestedCommitIsArchivedUploadedAndRefreshed) {
  SyncRepo s;
  s.stage_change();
  // The attestation has to be in place before the commit, because the hooks run inside `git
  // commit` and look for it there.
  s.attest(s.valid_attestation());
  const Outcome commit = s.commit(s.path());
  ASSERT_EQ(commit.status, 0) << commit.all();
  // Read only after the commit: the archive's file name, the log line and the upload body are all
  // looked up by this full hash, while the printed message carries its first 12 characters.
  const std::string sha = s.repo.head();

  EXPECT_THAT(commit.all(), HasSubstr("Matched to commit " + sha.substr(0, 12)));
  EXPECT_THAT(commit.all(), HasSubstr("Uploaded 1 attestation(s)"));
  EXPECT_THAT(commit.all(), HasSubstr("Context refresh started"));
  EXPECT_TRUE(s.exists(".vorbix/.platform/attestations/" + sha + ".yaml"));
  // The pending file must be gone once the archive copy exists, or the next commit could find the
  // same attestation again.
  EXPECT_FALSE(s.exists(kPending));
  const auto line = s.logged(sha);
  // ASSERT rather than EXPECT, since the next line dereferences the optional. The fallback of
  // false there makes a missing field fail too.
  ASSERT_TRUE(line);
  EXPECT_EQ(line->value("synced", false), true);
  const auto requests = s.fake.requests();
  // Exactly one request is required before element 0 is read below. Two would mean that the commit
  // was uploaded twice.
  ASSERT_EQ(count_of(requests, kUpload), 1u);
  EXPECT_THAT(s.fake.requests_to("POST", kUpload)[0].body, HasSubstr(sha));
  EXPECT_EQ(count_of(requests, kStats), 0u);  // hook mode prints no spend summary
  // Empty porcelain output means that the archive, the log and the refreshed files leave nothing
  // modified or untracked for git to report.
  EXPECT_EQ(s.repo.git({"status", "--porcelain"}), "");
}

// Covers the two ways to commit without an attestation. Each leaves its own event in the log, and
// neither contacts the service.
TEST(SyncPostCommit, CommitsWithoutAttestationAreRecordedOffline) {
  SyncRepo s;
  s.stage_change("a.txt");
  // `--no-verify` skips the pre-commit and commit-msg hooks but not post-commit, so the commit
  // goes through unchecked and is still recorded, here as commit_unattested.
  ASSERT_EQ(s.run({"git", "commit", "-q", "--no-verify", "-m", "x"}, s.path()).status, 0);
  const std::string unattested = s.repo.head();
  s.stage_change("b.txt");
  // Here the hooks do run and the variable lets the commit pass, which the log must tell apart
  // from a commit that went round them.
  ASSERT_EQ(s.commit(s.path(), {{"SKIP_ATTESTATION", "1"}}).status, 0);
  const std::string skipped = s.repo.head();

  ASSERT_TRUE(s.logged(unattested));
  EXPECT_EQ(s.logged(unattested)->value("event", ""), "commit_unattested");
  ASSERT_TRUE(s.logged(skipped));
  EXPECT_EQ(s.logged(skipped)->value("event", ""), "attestation_skipped");
  EXPECT_TRUE(s.fake.requests().empty());
}

// Each answer waits 30 s, fifteen times the hook's budget: only a broken
// budget comes near the bound, a busy machine does not.
TEST(SyncPostCommit, EveryAnswerLateStillEndsWithinTheBudget) {
  SyncRepo s;
  s.fake.set_global_delay(30);
  s.stage_change();
  s.attest(s.valid_attestation());
  // `--no-verify` does not stop the post-commit hook, so the PATH without vorbix keeps it from
  // syncing here. The commit is left for the timed run below.
  ASSERT_EQ(s.run({"git", "commit", "-q", "--no-verify", "-m", "x"}, HookRepo::path_without_vorbix()).status, 0);
  // The clock starts after the commit, so git's own time is not counted. A steady clock is not
  // moved by changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  const Outcome r = s.vorbix({"sync", "--hook"});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The bound lies between the budget of 2 s (30 / 15) and a single 30 s answer, so waiting out
  // even one answer in full fails the test.
  EXPECT_LT(took, 20.0);
  // The status is 1 because the upload did not finish, yet the archive file checked next must
  // exist: local work may not depend on the service answering.
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_TRUE(s.exists(".vorbix/.platform/attestations/" + s.repo.head() + ".yaml"));
}

// The post-commit script's exact words skip the parser; another spelling
// of the same run goes through it, and both record alike.
TEST(SyncPostCommit, TheScriptsWordsAnswerAsTheParsedCommand) {
  SyncRepo s;
  // In each pair the first spelling is word for word what the hook script passes. The second means
  // the same but joins the value with `=`, so it misses the exact match.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> spellings{
      {{"sync", "--record-commit", "unattested"}, {"sync", "--record-commit=unattested"}},
      {{"sync", "--record-commit", "skipped"}, {"sync", "--record-commit=skipped"}},
      {{"sync", "--hook"}, {"sync", "--hook=true"}},
  };
  for (const auto& [words, parsed] : spellings) {
    SCOPED_TRACE(words.back());
    std::vector<Outcome> outcomes;
    std::vector<std::string> events;
    // Both spellings run in the same repository, each on a new commit of its own, so slot 0 of the
    // two vectors belongs to the script's words and slot 1 to the parsed form.
    for (const auto& argv : {words, parsed}) {
      s.vorbix({"sync"});  // nothing left over: each run uploads its own record
      s.forget_refresh();
      // With hooksPath at /dev/null git finds no hooks, so the log line for this commit can come
      // only from the command run next.
      ASSERT_EQ(s.run({"git", "-c", "core.hooksPath=/dev/null", "commit", "-q", "--allow-empty", "-m", "x"},
                      HookRepo::path_without_vorbix())
                    .status,
                0);
      outcomes.push_back(s.vorbix(argv));
      const std::optional<Json> line = s.logged(s.repo.head());
      ASSERT_TRUE(line) << outcomes.back().all();
      // The two commits have different hashes, so only the fields that should agree are kept: the
      // event and the agent, joined by a space.
      events.push_back(line->value("event", "") + " " + line->value("agent", ""));
    }
    // The runs handle different commits, so equal output also requires that nothing specific to a
    // commit is printed on these roads.
    EXPECT_EQ(outcomes[0].status, outcomes[1].status);
    EXPECT_EQ(outcomes[0].out, outcomes[1].out);
    EXPECT_EQ(outcomes[0].err, outcomes[1].err);
    EXPECT_EQ(events[0], events[1]);
  }
}

// Refused values end with status 2, unlike the status 1 that a run gives when it could not upload.
TEST(SyncUsage, RefusedValuesAndHiddenCatchUp) {
  SyncRepo s;
  // The value is matched with case: `skipped` is accepted in the test above, `SKIPPED` is not.
  EXPECT_EQ(s.vorbix({"sync", "--record-commit", "SKIPPED"}).status, 2);
  EXPECT_EQ(s.vorbix({"sync", "--team-id", "x"}).status, 2);
  // The refusal has to come before any recording, so the log is still empty after both runs.
  EXPECT_TRUE(s.log_lines().empty());
  const Outcome help = s.vorbix({"sync", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--record-commit"));
  EXPECT_THAT(help.out, Not(HasSubstr("--catch-up")));
}

TEST(SyncInteractive, UploadsPendingThenPrintsSpendAndRefreshes) {
  SyncRepo s;
  // These numbers come back in the printed summary: days 30 gives "last 30 days", and the totals
  // give "2 sessions · 3 commits".
  routes::attestation_stats(s.fake, kProject, Json{{"days", 30}, {"totals", {{"sessions", 2}, {"commits", 3}}}});
  s.pending_commits(3);
  const Outcome first = s.vorbix({"sync"});
  EXPECT_EQ(first.status, 0) << first.all();
  EXPECT_THAT(first.out, HasSubstr("Uploaded 3 attestation(s)"));
  EXPECT_THAT(first.out, HasSubstr("spend · last 30 days"));
  EXPECT_THAT(first.out, HasSubstr("2 sessions · 3 commits"));
  EXPECT_THAT(first.out, HasSubstr("vorbix spend show --json for the full payload"));
  EXPECT_THAT(first.out, HasSubstr("Context refreshed"));

  // Clearing the list makes the last count cover the second run alone. The first run may ask for
  // the stats; the second has nothing to upload and must not.
  s.fake.clear_requests();
  const Outcome again = s.vorbix({"sync"});
  EXPECT_EQ(again.status, 0);
  EXPECT_THAT(again.out, HasSubstr("All uploaded"));
  EXPECT_EQ(count_of(s.fake.requests(), kStats), 0u);
}

TEST(SyncInteractive, RefusedUploadIsReportedAndTheRefreshStillRuns) {
  SyncRepo s;
  // This answer replaces the fixture's own for the upload route only, so the context refresh still
  // gets its normal reply.
  s.fake.on("POST", kUpload, json_answer(Json{{"error", "slow down"}}, 429));
  s.pending_commits(1);
  const Outcome r = s.vorbix({"sync"});
  // The refused upload alone decides the status: it stays 1 although the refresh afterwards
  // succeeds.
  EXPECT_EQ(r.status, 1);
  // The message is checked as a beginning and an end, which leaves the wording of the reason
  // between them free.
  EXPECT_THAT(r.err, HasSubstr("Upload failed: "));
  EXPECT_THAT(r.err, HasSubstr(" — saved locally"));
  EXPECT_THAT(r.out, HasSubstr("Context refreshed"));
}

TEST(SyncInteractive, NoKeyArchivesAndSendsNothing) {
  SyncRepo s;
  // The repository stays linked and only the key is missing. That ends with status 1, while an
  // unlinked repository without a key ends with 0 in SyncUnlinked.
  s.home.unsetenv("VORBIX_API_KEY");
  s.stage_change();
  s.attest(s.valid_attestation());
  // The hook cannot find vorbix on this PATH, so the attestation is still pending when the
  // explicit sync runs and has to archive it.
  ASSERT_EQ(s.run({"git", "commit", "-q", "--no-verify", "-m", "x"}, HookRepo::path_without_vorbix()).status, 0);
  const Outcome r = s.vorbix({"sync"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("API key not configured"));
  EXPECT_THAT(r.out, HasSubstr("printf '%s' \"$KEY\" | vorbix setup auth -  or  vorbix auth login  or  set VORBIX_API_KEY"));
  EXPECT_TRUE(s.exists(".vorbix/.platform/attestations/" + s.repo.head() + ".yaml"));
  EXPECT_TRUE(s.fake.requests().empty());
}

// A URL the key may not go to, or none at all: the run sends nothing, as
// without a key, and says only why.
TEST(SyncInteractive, ARefusedOrMissingUrlArchivesThenSaysWhy) {
  // A null local_url means that api_url is left out of the config, so the second case has no URL
  // at all.
  struct Case {
    const char* local_url;
    const char* reason;
  };
  for (const Case& c : {Case{"https://elsewhere.example", "API URL https://elsewhere.example in "
                                                           ".vorbix/.platform/config.yaml is not permitted"},
                        Case{nullptr, "No vorbix API URL configured"}}) {
    SyncRepo s;
    // The URL in the environment has to go first, so that the config file written below settles
    // the outcome.
    s.home.unsetenv("VORBIX_API_URL");
    // The project id is written along with the URL, so the repository counts as linked and the URL
    // is the only thing wrong.
    Json cfg{{"project_id", kProject}};
    if (c.local_url) cfg["api_url"] = c.local_url;
    shared_services::shared::save_local_config(s.repo.root(), cfg);
    s.stage_change();
    s.attest(s.valid_attestation());
    ASSERT_EQ(s.run({"git", "commit", "-q", "--no-verify", "-m", "x"}, HookRepo::path_without_vorbix()).status, 0);
    const Outcome r = s.vorbix({"sync"});
    EXPECT_EQ(r.status, 1) << c.reason;
    EXPECT_THAT(r.err, HasSubstr(c.reason)) << r.all();
    // The key is still set in these cases, so a message about it or its setup command would send
    // the user after the wrong cause.
    EXPECT_THAT(r.all(), Not(HasSubstr("API key not configured"))) << c.reason;
    EXPECT_THAT(r.all(), Not(HasSubstr("vorbix setup auth -")));
    EXPECT_TRUE(s.exists(".vorbix/.platform/attestations/" + s.repo.head() + ".yaml")) << c.reason;
    EXPECT_TRUE(s.fake.requests().empty()) << c.reason;
  }
}

// Without a project the records cannot be sent, but that is no failure: the run warns, exits with
// 0 and goes on to the seeding step, which finds no instruction files here.
TEST(SyncUnlinked, NotSignedInReportsTheWaitingRecordsThenSeeds) {
  SyncRepo s(false);
  s.home.unsetenv("VORBIX_API_KEY");
  s.pending_commits(3);
  const Outcome r = s.vorbix({"sync"});
  EXPECT_EQ(r.status, 0) << r.all();
  // The count is that of the pending commits made above, and the text after the colon is the
  // reason that no project was resolved.
  EXPECT_THAT(r.err, HasSubstr("3 commit record(s) recorded locally and not uploaded — could not resolve a project: "
                               "not signed in."));
  EXPECT_THAT(r.out, HasSubstr("They are kept in .vorbix/.platform/log.jsonl. Run `vorbix auth login` and they "
                               "upload on the next `vorbix sync`."));
  EXPECT_THAT(r.err, HasSubstr("No agent instruction files found in " + s.repo.root().string()));
  EXPECT_TRUE(s.fake.requests().empty());
}

TEST(SyncUnlinked, ResolvedByOriginLinksAndUploadsInTheSameRun) {
  SyncRepo s(false);
  // `git remote add` only stores the URL and contacts nothing. The project is resolved from it by
  // the fake service.
  s.repo.git({"remote", "add", "origin", "https://github.com/acme/widgets.git"});
  routes::resolve_project(s.fake, kProject, "Widgets");
  s.pending_commits(1);
  // One run has to do both steps in order: resolve and store the project, then upload the waiting
  // record to it.
  const Outcome r = s.vorbix({"sync", "--team-id", "7"});
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_THAT(r.out, HasSubstr("Linked to Widgets."));
  EXPECT_THAT(r.out, HasSubstr("Uploaded 1 attestation(s)"));
  const auto resolve = s.fake.requests_to("POST", "/api/agent/projects/resolve");
  ASSERT_EQ(resolve.size(), 1u);
  // The option arrives as the text "7" but must be sent as a number. Json(7) does not equal
  // Json("7"), so a string here would fail.
  EXPECT_EQ(platform::json::loads(resolve[0].body).value("teamId", Json()), Json(7));
  // Read back from disk, which shows that the link outlives the run and that the next sync need
  // not resolve again.
  const Json cfg = shared_services::shared::load_local_config(s.repo.root());
  EXPECT_EQ(cfg.value("project_id", Json()), Json(kProject));
  EXPECT_EQ(cfg.value("team_id", Json()), Json(7));
}

TEST(SyncUnlinked, AmbiguousTeamShowsTheServiceReasonAndTheRemedy) {
  SyncRepo s(false);
  s.repo.git({"remote", "add", "origin", "https://github.com/acme/widgets.git"});
  // The square brackets are part of the check: the service's reason must reach the terminal
  // unchanged and not be taken for formatting.
  routes::resolve_refused(s.fake, 409, "ambiguous_team", "You belong to teams 3 and [7].");
  const Outcome r = s.vorbix({"sync", "--hook"});
  // An unresolved project in hook mode is only a warning, so the status stays 0.
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_THAT(r.err, HasSubstr("could not resolve a project: You belong to teams 3 and [7]."));
  EXPECT_THAT(r.all(), HasSubstr("You belong to several teams."));
  EXPECT_THAT(r.all(), Not(HasSubstr("No agent instruction files")));  // hook mode never seeds
}

TEST(SyncSeeding, RefusesTheDataDirectoryAndNamesUnknownAgents) {
  SyncRepo s(false);
  s.home.unsetenv("VORBIX_API_KEY");
  const auto data_dir = s.home.path() / ".vorbix";
  // The folder lies one level below the data directory, so the refusal must cover everything
  // beneath it and not just the directory itself.
  std::filesystem::create_directories(data_dir / "sub");
  // Even an agent named explicitly does not lift the refusal. It exits with 0 and, as checked
  // below, writes no file.
  const Outcome refused = s.vorbix({"sync", "--dir", (data_dir / "sub").string(), "--agent", "claude-code"});
  EXPECT_EQ(refused.status, 0) << refused.all();
  EXPECT_THAT(refused.err, HasSubstr("Refusing to seed inside the vorbix data directory (" + data_dir.string() + ")"));
  EXPECT_FALSE(std::filesystem::exists(data_dir / "sub" / "CLAUDE.md"));

  const TempDir empty("vorbix-empty");
  const Outcome unknown = s.vorbix({"sync", "--dir", empty.path().string(), "--agent", "nope"});
  EXPECT_THAT(unknown.err, HasSubstr("Unknown agent 'nope' (options: claude-code, codex, copilot, cursor, devin, "
                                     "gemini-cli, opencode, windsurf)"));
  EXPECT_THAT(unknown.err, HasSubstr("No agent instruction files found in " + empty.path().string()));
  // An unknown name must not fall back to some default agent, so the folder stays untouched.
  EXPECT_TRUE(std::filesystem::is_empty(empty.path()));

  // The home directory holds the agents' own folders: nothing is offered there.
  std::filesystem::create_directories(s.home.path() / ".claude");
  // The .claude folder just made in the home directory could pass for a sign that an agent is used
  // here. The run must still neither write there nor suggest doing so.
  const Outcome home = s.vorbix({"sync", "--dir", s.home.path().string()});
  EXPECT_EQ(home.status, 0) << home.all();
  EXPECT_THAT(home.all(), HasSubstr("Nothing to seed in your home directory"));
  EXPECT_THAT(home.all(), Not(HasSubstr("seed one explicitly")));
  EXPECT_FALSE(std::filesystem::exists(s.home.path() / "CLAUDE.md"));
}

TEST(SyncSeeding, AnAgentsFileAloneSeedsItsFourAgentsWithTheCounts) {
  SyncRepo s(false);
  s.home.unsetenv("VORBIX_API_KEY");
  // The data directory itself is refused as well, here without an agent being named.
  const Outcome refused = s.vorbix({"sync", "--dir", (s.home.path() / ".vorbix").string()});
  EXPECT_THAT(refused.err, HasSubstr("Refusing to seed inside the vorbix data directory ("));

  const TempDir folder("vorbix-seed");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // sync reads it.
  std::ofstream(folder.path() / "AGENTS.md") << "# House rules\n";
  // The skill sits in the home directory's personal tree, not in the seeded folder. It accounts
  // for the single skill in the counts, and its folder name, not its title, appears in the text as
  // `triage`.
  const auto skill = s.home.path() / ".vorbix" / "user" / "skills" / "triage" / "SKILL.md";
  std::filesystem::create_directories(skill.parent_path());
  std::ofstream(skill) << "---\nname: Triage\n---\nSort the queue.\n";
  const Outcome r = s.vorbix({"sync", "--dir", folder.path().string()});
  EXPECT_EQ(r.status, 0) << r.all();
  EXPECT_THAT(r.out, HasSubstr("Seeded codex, devin, opencode, windsurf\n"));
  EXPECT_THAT(r.out, HasSubstr("0 rules · 0 memories · 1 skill available to your agents here"));
  std::ifstream agents_file(folder.path() / "AGENTS.md");
  const std::string text((std::istreambuf_iterator<char>(agents_file)), std::istreambuf_iterator<char>());
  // The seeded block is added to the file: the user's own heading has to survive next to it.
  EXPECT_THAT(text, HasSubstr("# House rules\n"));
  EXPECT_THAT(text, HasSubstr("<!-- vorbix-start -->"));
  EXPECT_THAT(text, HasSubstr("(`triage`)"));
}

TEST(SyncUnlinked, AProjectDeclaredInACommittedFileIsNamedInTheWarning) {
  SyncRepo s(false);
  s.home.unsetenv("VORBIX_API_KEY");
  s.pending_commits(2);
  // The id is read from the block between the two markers. With no key it cannot be used, so the
  // warning names it instead.
  std::ofstream(s.repo.root() / "CLAUDE.md") << "<!-- vorbix-start -->\nProject ID: 42\n<!-- vorbix-end -->\n";
  const Outcome r = s.vorbix({"sync"});
  EXPECT_THAT(r.err, HasSubstr("cannot reach project 42 from this checkout."));
}

TEST(SyncRefresh, AFailedRefreshSaysWhyInTheServicesOwnWords) {
  // Pairs a scripted answer with the text that must follow "Could not refresh context: ".
  struct Case {
    const char* what;
    Scripted answer;
    std::string reason;
  };
  // Both bodies are empty objects, so the explanation has to be worked out from the status code.
  const Case cases[] = {
      {"an unknown project", Scripted{404, "{}"},
       "Project 42 not found or not accessible with current API key (HTTP 404)."},
      {"a rejected key", Scripted{401, "{}"}, "API key was rejected (HTTP 401). Run `vorbix auth login`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyncRepo s;
    // Only the context route fails. Nothing is pending, so no upload can influence the result.
    s.fake.on("GET", routes::agent_project(kProject) + "/context/full", c.answer);
    const Outcome sync = s.vorbix({"sync"});
    // The refresh never decides the status; the upload had nothing to send.
    EXPECT_EQ(sync.status, 0) << sync.all();
    EXPECT_THAT(sync.all(), HasSubstr("Could not refresh context: " + c.reason));
    EXPECT_THAT(sync.all(), HasSubstr("details: VORBIX_DEBUG=1 vorbix sync\n"));
    // Names of internal errors and functions, and hints for another platform, must not show up in
    // what the user reads.
    for (const char* hidden : {"RuntimeError", "Error)", "fetch_context", "Windows", "PowerShell"})
      EXPECT_THAT(sync.all(), Not(HasSubstr(hidden)));
  }
}

TEST(SyncUploadCount, ManyRecordsAreCountedOnATerminalOnly) {
  SyncRepo s;
  // 300 commits made here with hooks off, each recorded offline as the
  // post-commit road would.
  const Outcome made = s.run({"bash", "-c",
                              "for i in $(seq 300); do git -c core.hooksPath=/dev/null commit -q --allow-empty -m "
                              "\"c$i\" || exit 1; git rev-parse HEAD; done"},
                             s.path());
  ASSERT_EQ(made.status, 0) << made.all();
  const auto shas = platform::text::split_whitespace(made.out);
  ASSERT_EQ(shas.size(), 300u);
  // Called inside the test process rather than through the binary, which avoids 300 process
  // starts. It only records, so all 300 wait for the run below.
  for (const std::string& sha : shas) services::sync_service::capture_commit(s.repo.root(), sha);

  PtyOptions options;
  options.cwd = s.repo.root();
  options.env = {{"PATH", s.path()}, {"ASAN_OPTIONS", "detect_leaks=0"}};
  // The run gets a pseudo-terminal, because the progress lines appear only when the output is a
  // terminal.
  PtySession pty({"sync"}, options);
  ASSERT_EQ(pty.wait_exit(120), 0) << pty.output();
  EXPECT_THAT(pty.output(), HasSubstr("uploading 0/300 records"));
  EXPECT_THAT(pty.output(), HasSubstr("uploading 300/300 records"));
  EXPECT_THAT(pty.output(), HasSubstr("Uploaded 300 attestation(s)"));
  // 300 records arrive in three POSTs, so they travel in batches and not one request each.
  EXPECT_EQ(s.fake.requests_to("POST", kUpload).size(), 3u);

  // In a pipe the same run says nothing of the kind.
  for (int i = 0; i < 150; ++i) {
    s.run({"git", "-c", "core.hooksPath=/dev/null", "commit", "-q", "--allow-empty", "-m", "p" + std::to_string(i)},
          s.path());
    services::sync_service::capture_commit(s.repo.root(), s.repo.head());
  }
  // The first 300 are already marked as uploaded, so only the 150 new records count. The summary
  // remains in a pipe, while the progress lines do not.
  const Outcome piped = s.vorbix({"sync"});
  ASSERT_EQ(piped.status, 0) << piped.all();
  EXPECT_THAT(piped.all(), HasSubstr("Uploaded 150 attestation(s)"));
  EXPECT_THAT(piped.all(), Not(HasSubstr("uploading")));
}

// What the README says of a line's synced state and of the doctor's rows is
// what the tool does.
TEST(ReadmeStatements, SyncedLinesAndDoctorRowsAreAsTheReadmeSays) {
  std::ifstream readme_file(source_dir() / "README.md");
  std::string readme((std::istreambuf_iterator<char>(readme_file)), std::istreambuf_iterator<char>());
  // The README wraps its lines, so newlines become spaces. Otherwise a quoted sentence that runs
  // over a line break would not be found.
  readme = platform::text::replace_all(readme, "\n", " ");

  SyncRepo s;
  s.stage_change();
  s.attest(s.valid_attestation());
  ASSERT_EQ(s.commit(s.path()).status, 0);
  ASSERT_EQ(s.vorbix({"sync"}).status, 0);
  const std::string sha = s.repo.head();
  EXPECT_THAT(readme, HasSubstr("An uploaded line gets its mark in `log.jsonl.synced` beside the log; its own "
                                "`\"synced\"` stays `false` until the marks are folded into the lines"));
  // Reads the raw file and not s.logged, which reports synced as true after an upload. The stored
  // line itself must still say false.
  const auto raw = platform::fs::read_text_lossy(paths::log_jsonl(s.repo.root()));
  ASSERT_TRUE(raw);
  const auto lines = platform::json::parse_lines(*raw);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value->value("commit", ""), sha);
  // The fallback is true, the opposite of what is expected, so a line without the field fails
  // instead of passing by accident.
  EXPECT_EQ(lines[0].value->value("synced", true), false);
  const auto marks = platform::fs::read_text_lossy(records::log_index::marks_path(paths::log_jsonl(s.repo.root())));
  ASSERT_TRUE(marks);
  EXPECT_THAT(*marks, HasSubstr(sha));

  // A width of 200 columns leaves room for the rows, so the searched texts are not broken by
  // wrapping.
  const Outcome doctor = s.vorbix({"setup", "doctor"}, {{"COLUMNS", "200"}});
  const char* const rows[] = {"git config",  "git hooks",    "project config",   "rules cache",
                              "agent hooks", "hook manager", "shareable harness"};
  for (const char* row : rows) {
    EXPECT_THAT(doctor.out, HasSubstr(row));
    EXPECT_THAT(readme, HasSubstr(row));
  }
  // The total comes from the list above, so seven names require "/7 passed". A row added to the
  // doctor fails here until it is listed, and the loop then requires it in the README too.
  EXPECT_THAT(doctor.out, HasSubstr("/" + std::to_string(std::size(rows)) + " passed"));
  EXPECT_THAT(doctor.out, HasSubstr("not checked with the service"));
  EXPECT_THAT(readme, HasSubstr("project id, not checked with the service"));
  EXPECT_THAT(readme, HasSubstr("It does not look at the key"));
}

}  // namespace
}  // namespace vorbix::testing
