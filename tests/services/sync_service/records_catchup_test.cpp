// The catch-up walk: which commits it takes, the setup floor, attribution by
// exactly one session, walks taking turns, and the log's lock held only line
// by line.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "services/sync_service/records_fixture.hpp"
#include "support/record_road.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/records.hpp"

namespace vorbix::testing {
namespace {

namespace detail = sync::detail;

// 2025-01-02T03:04:05Z
constexpr long long kSetup = 1735787045;

class CatchUpTest : public SyncRecordsTest {
 protected:
  // A repository set up by an earlier version: its record knows no set-up
  // HEAD, only the moment.
  static void forget_setup_head(const stdfs::path& root) {
    // A failed ASSERT returns from this helper only, and the calling test goes on. The other keys
    // of the record are read and written back, so just the set-up HEAD is lost.
    const auto file = shared_services::shared::setup_record_path(root);
    ASSERT_TRUE(file);
    Json record = platform::yaml::load(file_text(*file));
    record.erase(std::string(shared_services::shared::SETUP_HEAD_KEY));
    write_file(*file, platform::yaml::dump(record));
  }

  // A walk also returns results for commits it could not write, so the number of results and the
  // number of records are checked separately.
  std::size_t recorded(const std::vector<sync::BackfillResult>& results) const {
    std::size_t n = 0;
    for (const auto& r : results) n += r.written ? 1 : 0;
    return n;
  }
};

TEST_F(CatchUpTest, NothingHappensInARepositoryThatWasNeverSetUp) {
  TempRepo bare;
  bare.write("a.txt", "a\n");
  bare.commit("a");
  EXPECT_TRUE(sync::catch_up_commits(bare.root()).empty());
  // The walk has to find out that there is no set-up without creating the repository's directory
  // on the way.
  EXPECT_FALSE(stdfs::exists(paths::repo_dir(bare.root())));
}

TEST_F(CatchUpTest, SeventyUnrecordedCommitsAreRecordedFiftyARunUntilNoneIsLeft) {
  const std::string base = commit_at("base", kSetup - 1000);
  ASSERT_TRUE(sync::capture_commit(root(), base).written);  // not a first run
  std::vector<std::string> shas;
  // The dates rise by one second, so newest first is the reverse of this vector: shas[69] comes
  // first and shas[0] last.
  for (int i = 0; i < 70; ++i) shas.push_back(commit_at("work " + std::to_string(i), kSetup + i));
  auto agent = add_adapter("claude-code");

  const auto results = sync::catch_up_commits(root());
  ASSERT_EQ(results.size(), 50u);
  EXPECT_EQ(recorded(results), 50u);
  EXPECT_EQ(results.front().commit, shas.back()) << "newest first";
  // Fifty commits from shas[69] downwards end at shas[20], which leaves shas[19] as the first one
  // of the next run.
  EXPECT_EQ(results.back().commit, shas[20]);
  EXPECT_FALSE(stdfs::exists(record_path(shas[19])));
  EXPECT_EQ(record(shas.back())["source"], "catch_up");
  EXPECT_EQ(agent->scans, 1) << "one scan for the whole batch";
  EXPECT_FALSE(sync::caught_up_at_head(root())) << "a walk stopped at its cap leaves HEAD unmarked";

  // The next run goes on below the fifty it recorded, down to the gap's end.
  const auto rest = sync::catch_up_commits(root());
  // The fifty recorded commits now lie on top of the gap. They are passed over without counting
  // against the limit, and the remaining 20 fit into one run.
  ASSERT_EQ(rest.size(), 20u);
  EXPECT_EQ(recorded(rest), 20u);
  EXPECT_EQ(rest.front().commit, shas[19]);
  EXPECT_EQ(rest.back().commit, shas[0]);
  EXPECT_TRUE(sync::caught_up_at_head(root()));

  EXPECT_TRUE(sync::catch_up_commits(root()).empty()) << "nothing is left";
  // Three walks have run by now and the scan count stands at two, because the third one found no
  // commit to attribute.
  EXPECT_EQ(agent->scans, 2) << "no adapter is asked when nothing is new";
  // 50 and 20 commits from the walks plus the base captured by hand make 71 lines.
  EXPECT_EQ(records::read_log(log_path()).size(), 71u);
}

// The set-up HEAD ends history: its ancestors are never recorded, whatever
// their dates, and every commit made after set-up is, however it is dated
// (a rebase or an import keeps old committer dates).
TEST_F(CatchUpTest, TheSetUpHeadIsTheFloorWhateverTheDates) {
  const long long year = 365LL * 24 * 3600;
  const std::string future_dated = commit_at("made before set-up, dated 2035", 2051222400);
  const std::string old_dated = commit_at("made before set-up, dated 1995", 800000000);
  // The fixture's set-up came before these two commits. Doing it again makes old_dated the set-up
  // HEAD and future_dated its ancestor.
  forget_set_up(root());
  mark_set_up(root());
  EXPECT_EQ(detail::_walk_floor(root()).setup_head, old_dated);
  const long long now = static_cast<long long>(::time(nullptr));
  // A floor that went by dates would lose this commit, which is a year older than the set-up, and
  // would let in the ancestor dated 2035. Each of the two would break the expected list.
  const std::string rebased = commit_at("made after set-up, dated a year before", now - year);
  const std::string plain = commit_at("made after set-up", now);

  const auto results = sync::catch_up_commits(root());
  std::vector<std::string> walked;
  for (const auto& r : results) walked.push_back(r.commit);
  EXPECT_EQ(walked, (std::vector<std::string>{plain, rebased}));
  EXPECT_FALSE(stdfs::exists(record_path(future_dated)));
  EXPECT_FALSE(stdfs::exists(record_path(old_dated)));

  // A set-up HEAD that history rewriting took away leaves the set-up moment.
  const auto file = *shared_services::shared::setup_record_path(root());
  Json rec = platform::yaml::load(file_text(file));
  // Forty f's name no commit of this repository, so the floor cannot rest on ancestry and has to
  // turn to time.
  rec[std::string(shared_services::shared::SETUP_HEAD_KEY)] = std::string(40, 'f');
  write_file(file, platform::yaml::dump(rec));
  const auto floor = detail::_walk_floor(root());
  EXPECT_FALSE(floor.setup_head);
  ASSERT_TRUE(floor.time);
  // The floor lies one tolerance before the set-up moment. The moment itself was not captured, so
  // it is compared with a clock read just after it, and 120 seconds leave room for a slow run.
  EXPECT_NEAR(*floor.time, static_cast<double>(now) - detail::FLOOR_CLOCK_TOLERANCE, 120.0);
}

TEST_F(CatchUpTest, FirstRunOverSeventyCommitsRecordsOnlyThoseSinceSetup) {
  forget_setup_head(root());
  write_file(paths::config_yaml(root()), "installed_at: '2025-01-02T03:04:05Z'\n");
  std::vector<std::string> since_setup;
  for (int i = 0; i < 70; ++i) {
    // Commits 0 to 29 are dated two days before the set-up, beyond the day of tolerance; commits
    // 30 to 69 fall after it. That leaves 40 to record.
    const long long when = i < 30 ? kSetup - 2 * 86400 + i : kSetup + i;
    const std::string sha = commit_at("commit " + std::to_string(i), when);
    // Inserting at the front builds the list newest first, the order in which the walk returns its
    // results.
    if (i >= 30) since_setup.insert(since_setup.begin(), sha);
  }
  const auto results = sync::catch_up_commits(root());
  std::vector<std::string> walked;
  for (const auto& r : results) walked.push_back(r.commit);
  EXPECT_EQ(walked, since_setup);
  EXPECT_EQ(records::read_log(log_path()).size(), 40u);
  EXPECT_TRUE(sync::catch_up_commits(root()).empty()) << "everything since setup is recorded";
}

// Without a set-up HEAD (set up by an earlier version) the set-up moment
// less a day is the floor: a clock a little behind loses no commit.
TEST_F(CatchUpTest, WithoutASetUpHeadTheSetUpMomentLessADayIsTheFloor) {
  // The same second in three spellings: with a zone, with a fraction, and without a zone, which
  // has to be read as UTC and not as local time.
  for (const std::string installed : {"2025-01-02T03:04:05Z", "2025-01-02T03:04:05.900Z", "2025-01-02T03:04:05"}) {
    TempRepo repo;
    forget_setup_head(repo.root());
    write_file(repo.root() / ".git" / "info" / "exclude", ".vorbix/\n");
    write_file(paths::config_yaml(repo.root()), "installed_at: '" + installed + "'\n");
    auto commit = [&](const std::string& message, long long epoch) {
      platform::process::RunOptions options;
      options.cwd = repo.root();
      // The leading @ marks a count of seconds for git. Both dates are set, so neither of them
      // falls back to the present.
      const std::string date = "@" + std::to_string(epoch) + " +0000";
      options.env_set = {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}};
      EXPECT_TRUE(platform::process::run({"git", "commit", "-q", "--allow-empty", "-m", message}, options).ok());
      return repo.head();
    };
    const std::string ancient = commit("ancient", kSetup - 2 * 86400);
    // One second further back than the tolerance, right beyond the edge of the floor.
    const std::string a_day_before = commit("a day before", kSetup - 86400 - 1);
    const std::string at_setup = commit("at setup", kSetup);
    // Made after at_setup but dated an hour before it. The walk must keep it, and the expected
    // list has it ahead of at_setup, following ancestry and not dates.
    const std::string just_before = commit("clock skew", kSetup - 3600);
    const std::string after = commit("after", kSetup + 60);

    // The fraction .900 is dropped, so the three spellings give exactly kSetup.
    EXPECT_EQ(detail::_installed_at(repo.root()), static_cast<double>(kSetup)) << installed;
    const auto results = sync::catch_up_commits(repo.root());
    std::vector<std::string> walked;
    for (const auto& r : results) walked.push_back(r.commit);
    EXPECT_EQ(walked, (std::vector<std::string>{after, just_before, at_setup})) << installed;
    EXPECT_FALSE(stdfs::exists(paths::attestations_dir(repo.root()) / (ancient + ".yaml")));
    EXPECT_FALSE(stdfs::exists(paths::attestations_dir(repo.root()) / (a_day_before + ".yaml")));
  }
}

TEST_F(CatchUpTest, FloorFallsBackToTheConfigurationFileTime) {
  write_file(paths::config_yaml(root()), "installed_at: not a time\n");
  const auto when = std::filesystem::file_time_type::clock::now();
  // The file's time is set to a moment that usually has a fraction of a second, so that the
  // truncation checked below has something to cut.
  stdfs::last_write_time(paths::config_yaml(root()), when);
  // An unreadable time is an absent one and not an error, which is what lets the file's own time
  // step in.
  EXPECT_EQ(detail::_installed_at(root()), std::nullopt);
  const auto anchor = detail::_config_anchor(root());
  ASSERT_TRUE(anchor);
  EXPECT_EQ(*anchor, std::trunc(*platform::fs::mtime(paths::config_yaml(root()))));

  EXPECT_TRUE(detail::_nothing_recorded_yet(root()));
  write_file(log_path(), "");
  EXPECT_TRUE(detail::_nothing_recorded_yet(root())) << "an empty log is still a first run";
  // One byte is enough, although it is not a valid line: the answer depends on whether the log has
  // content, not on what can be parsed from it.
  write_file(log_path(), "x");
  EXPECT_FALSE(detail::_nothing_recorded_yet(root()));
}

TEST_F(CatchUpTest, ACommitIsAttributedOnlyToItsOneSession) {
  const std::string base = commit_at("base", kSetup);
  // With base recorded, the walk is not a first run and finds exactly the four commits below.
  ASSERT_TRUE(sync::capture_commit(root(), base).written);
  const std::string solo = commit_at("solo", kSetup + 1);
  const std::string shared_one = commit_at("two sessions of one agent", kSetup + 2);
  const std::string across = commit_at("two agents", kSetup + 3);
  const std::string scanned_by_broken = commit_at("the broken scanner's", kSetup + 4);

  auto claude = add_adapter("claude-code");
  claude->active = true;  // the session start running the walk: never credited
  claude->current_session = "ambient";
  claude->telemetry_by_session["s1"] = telemetry_with("opus");
  // The mentions map a commit to the sessions that name it. Solo has one session; shared_one has
  // two within one agent; across has one here and another with codex-cli, so it is ambiguous only
  // when the adapters are taken together.
  claude->mentions = {{solo, {"s1"}}, {shared_one, {"s2", "s3"}}, {across, {"s4"}}};
  auto codex = add_adapter("codex-cli");
  codex->mentions = {{across, {"c1"}}};
  auto broken = add_adapter("devin");
  // A scanner that throws costs its own evidence alone: its commit stays unknown, while solo still
  // gets its session from claude-code.
  broken->scan_throws = true;
  broken->mentions = {{scanned_by_broken, {"d1"}}};
  // There is no hash in it, so a capture that consumed pending attestations could give it to any
  // of these commits.
  write_pending("summary: written between attest and commit\n");

  const auto results = sync::catch_up_commits(root());
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(pending_exists()) << "a session start never eats the pending attestation";

  Json rec = record(solo);
  EXPECT_EQ(rec["agent"], "claude-code");
  EXPECT_EQ(rec["agent_session_id"], "s1");
  // The telemetry says that it was gathered by the walk; a capture at commit time has "harness"
  // here.
  EXPECT_EQ(rec["telemetry"]["source"], "catch_up");
  EXPECT_EQ(rec["developer"]["git_author_name"], "Test Developer");
  // An ambiguous commit is recorded all the same, without a session, since choosing one of several
  // would be a guess.
  for (const auto& sha : {shared_one, across, scanned_by_broken}) {
    EXPECT_EQ(record(sha)["agent"], "unknown") << sha;
    EXPECT_FALSE(record(sha).contains("agent_session_id")) << sha;
  }
}

TEST_F(CatchUpTest, NothingIsRecordedWhileAnotherWalkHoldsItsTurn) {
  // Made after setup, so that the first-run floor keeps it.
  const std::string sha = commit_at("waiting", static_cast<long long>(::time(nullptr)) + 60);
  // The pipe puts the two processes in order: the parent reads from it and goes on only after the
  // child has tried for the lock.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    utils::filelock::Locked lock(detail::_catch_up_lock_path(root()), 1.0);
    // The child reports whether it got the lock, so a failed set-up stops the test here and is not
    // mistaken for a walk that ran when it should have waited.
    const char byte = lock.acquired() ? '1' : '0';
    (void)!::write(ready[1], &byte, 1);
    ::pause();  // held until the test kills this child
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, '1');

  // The short wait replaces the default of 30 seconds, which would only make the test slow.
  const auto results = sync::catch_up_commits(root(), sync::CATCH_UP_LIMIT, 0.3);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  // Giving up the turn is an empty result and not an error, and it leaves neither a record nor a
  // log.
  EXPECT_TRUE(results.empty());
  EXPECT_FALSE(stdfs::exists(record_path(sha)));
  EXPECT_FALSE(stdfs::exists(log_path()));
  EXPECT_EQ(sync::CATCH_UP_LOCK_TIMEOUT, 30.0);

  // The holder was killed without a chance to unlock. That this walk gets its turn shows that the
  // lock ends with its process.
  const auto later = sync::catch_up_commits(root(), sync::CATCH_UP_LIMIT, 0.3);
  ASSERT_EQ(later.size(), 1u) << "the next session start records it";
  EXPECT_TRUE(later[0].written);
}

TEST_F(CatchUpTest, RecordedCommitsArePassedOverNotAnEnd) {
  const std::string base = commit_at("base", kSetup);
  const std::string ours = commit_at("ours", kSetup + 1);
  // The side branch starts at base, so ours and theirs are siblings that the merge joins, and both
  // lie between two recorded commits.
  repo_.git({"checkout", "-q", "-b", "side", base});
  const std::string theirs = commit_at("theirs", kSetup + 2);
  repo_.git({"checkout", "-q", "-"});
  repo_.git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});
  const std::string merge = repo_.head();
  // HEAD itself is recorded before the walk. A walk that stopped at the first recorded commit
  // would find nothing, and one that followed first parents would miss theirs.
  ASSERT_TRUE(sync::capture_commit(root(), merge).written);
  ASSERT_TRUE(sync::capture_commit(root(), base).written);

  RunOptions options;
  options.cwd = root();
  // Leak checking is switched off for the child process, because a leak report would change the
  // exit status checked below.
  options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  const RunResult walk = run_vorbix({"sync", "--catch-up"}, options);
  ASSERT_EQ(walk.status, 0) << walk.err;
  for (const std::string& sha : {ours, theirs}) {
    ASSERT_TRUE(stdfs::exists(record_path(sha))) << sha;
    EXPECT_EQ(record(sha)["source"], "catch_up");
  }
  // Counting lines per sha shows both a missing commit and a repeated one, including merge and
  // base, which the walk must not write again.
  std::map<std::string, int> lines;
  for (const Json& line : log_lines()) ++lines[line["commit"].get<std::string>()];
  EXPECT_EQ(lines, (std::map<std::string, int>{{merge, 1}, {base, 1}, {ours, 1}, {theirs, 1}}));

  // That walk covered everything below this HEAD; a new commit needs one.
  EXPECT_TRUE(sync::caught_up_at_head(root()));
  // The mark belongs to one HEAD, so a single new commit on top is enough to make it out of date.
  commit_at("later", kSetup + 3);
  EXPECT_FALSE(sync::caught_up_at_head(root()));
}

TEST_F(CatchUpTest, AWriterBesideAFiftyCommitWalkNeverWaitsOutItsLock) {
  const std::string base = commit_at("base", kSetup);
  ASSERT_TRUE(sync::capture_commit(root(), base).written);
  std::vector<std::string> shas;
  for (int i = 0; i < 50; ++i) shas.push_back(commit_at("work " + std::to_string(i), kSetup + 1 + i));

  // The other writer appends a line at a time under the log's lock, waiting
  // a fifth of a writer's usual time for it, and reports every line whose
  // lock it did not get in that time: a walk holding the lock across commits
  // keeps it for seconds.
  int stop[2], report[2];
  // The first pipe carries no data: the parent closes its writing end to say stop. The child has
  // to close its own copy of that end, or it would never see the hang-up. The second pipe brings
  // back the counts.
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(stop[1]);
    int written = 0, unlocked = 0;
    for (;;) {
      {
        // The inner block releases the lock before the poll below, so the writer does not hold it
        // during its pause.
        utils::filelock::Locked lock(log_path(), utils::filelock::DEFAULT_TIMEOUT / 5);
        // A timeout is counted and the line is appended anyway, so written also numbers the
        // entries without gaps, which the check by name relies on.
        if (!lock.acquired()) ++unlocked;
        const Json entry = {{"commit", "other-" + std::to_string(written)}, {"synced", false}};
        records::append_line(log_path(), entry, &lock);
        ++written;
      }
      // The poll is both pause and stop signal: it waits up to 5 milliseconds between lines and
      // returns more than zero once the parent's end is closed.
      pollfd p{stop[0], POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) break;
    }
    const int counts[2] = {written, unlocked};
    (void)!::write(report[1], counts, sizeof counts);
    ::_exit(0);
  }
  ::close(stop[0]);

  RunOptions options;
  options.cwd = root();
  options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  const RunResult walk = run_vorbix({"sync", "--catch-up"}, options);
  ::close(stop[1]);
  int counts[2] = {0, 0};
  // The read blocks until the writer has finished its last line and reported, so the log no longer
  // changes when it is examined.
  ASSERT_EQ(::read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
  ::waitpid(writer, nullptr, 0);
  ::close(report[0]);
  ::close(report[1]);

  ASSERT_EQ(walk.status, 0) << walk.err;
  // Without a single line from the writer, the two processes never met and the zero below would
  // prove nothing.
  EXPECT_GT(counts[0], 0);
  EXPECT_EQ(counts[1], 0) << "lines written after the writer gave up waiting";
  std::map<std::string, int> lines;
  // Indexing the map gives 0 for a sha it does not hold, so a lost line fails the comparison with
  // 1 just as a repeated one does.
  for (const Json& line : log_lines()) ++lines[line["commit"].get<std::string>()];
  for (const std::string& sha : shas) EXPECT_EQ(lines[sha], 1) << sha;
  for (int i = 0; i < counts[0]; ++i) EXPECT_EQ(lines["other-" + std::to_string(i)], 1) << i;
  // The total is base, the fifty walked commits and the writer's lines; anything beyond that would
  // be a line belonging to neither process.
  EXPECT_EQ(log_lines().size(), 51u + static_cast<std::size_t>(counts[0]));
}

}  // namespace
}  // namespace vorbix::testing
