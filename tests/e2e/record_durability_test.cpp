// Every commit recorded once, with its own attestation, through real commits
// and the installed hooks: a sync between attesting and committing, a
// post-commit killed between its two writes, a torn last line, a long gap of
// commits made with hooks off, old committer dates, a tool run killed after
// its append, an empty archived record, and a records folder that fills up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "hooks/hook_fixture.hpp"
#include "support/durable_road.hpp"
#include "support/folded_log.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/sync_service.hpp"
#include "vorbix/records.hpp"
#include "vorbix/records/log_index_internal.hpp"
#include "vorbix/utils/filelock.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace stdfs = std::filesystem;

TEST(RecordDurability, AnAttestationWaitsThroughASyncForItsOwnCommit) {
  DurableRoad road;
  road.stage("one.txt");
  road.attest();
  ASSERT_EQ(road.sh("git commit -q -m one").status, 0);
  const std::string first = road.head();
  const std::string first_record = road.record_text(first);
  ASSERT_EQ(road.uploads_of(first), 1);

  road.stage("two.txt");
  const std::string hash = road.staged_hash();
  road.attest();
  for (const char* sync : {"vorbix sync", "vorbix sync"}) {
    const Outcome o = road.sh(sync);
    ASSERT_EQ(o.status, 0) << o.all();
    EXPECT_THAT(o.all(), HasSubstr(std::string(services::sync_service::ATTESTATION_WAITING)));
  }
  EXPECT_TRUE(stdfs::exists(road.clone / kPending));
  EXPECT_EQ(road.record_text(first), first_record);
  EXPECT_EQ(road.uploads_of(first), 1);

  const Outcome commit = road.sh("git commit -q -m two");
  ASSERT_EQ(commit.status, 0) << commit.all();
  const std::string second = road.head();
  EXPECT_EQ(road.record(second)["staged_diff_hash"], hash);
  EXPECT_EQ(road.uploads_of(second), 1);
  EXPECT_EQ(road.record_text(first), first_record);
  EXPECT_EQ(road.uploads_of(first), 1);
  EXPECT_EQ(road.lines_of(first), 1);
  EXPECT_EQ(road.lines_of(second), 1);
}

// Lines the post-commit script wrote where the tool could not run, in a
// repository whose deliveries left marks: the next commit completes one
// from git, and merges one that a full line of its sha stands beside; one
// line and one upload for each commit.
TEST(RecordDurability, ReducedLinesAmongDeliveryMarksAreCompletedAndMerged) {
  DurableRoad road;
  road.stage("one.txt");
  road.attest();
  ASSERT_EQ(road.sh("git commit -q -m one").status, 0);
  ASSERT_EQ(road.uploads_of(road.head()), 1);
  ASSERT_FALSE(platform::fs::read_text_lossy(records::log_index::marks_path(road.log_path())).value_or("").empty());

  const std::string without_tool = "PATH='" + HookRepo::path_without_vorbix() + "' ";
  std::vector<std::string> shas;
  for (const char* name : {"two", "three"}) {
    road.stage(std::string(name) + ".txt");
    const Outcome o = road.sh(without_tool + "git commit -q -m " + name, {{"SKIP_ATTESTATION", "1"}});
    ASSERT_EQ(o.status, 0) << o.all();
    shas.push_back(road.head());
  }
  const std::string two = shas[0], three = shas[1];
  // A full line of three's commit, as a run that recorded it beside the
  // script leaves it.
  platform::fs::append_line(road.log_path(), records::encode_line(Json{{"commit", three}, {"branch", "main"},
                                                                       {"timestamp", "2026-01-01T00:00:00Z"},
                                                                       {"agent", "unknown"}, {"summary", "three"},
                                                                       {"synced", false}, {"event", "attestation_skipped"}}));
  // A fold of the marks meanwhile, as a sync makes it.
  fold_delivery_marks(road.log_path());
  road.stage("four.txt");
  road.attest();
  ASSERT_EQ(road.sh("git commit -q -m four").status, 0);

  for (const std::string& sha : {two, three}) {
    EXPECT_EQ(road.lines_of(sha), 1) << sha;
    EXPECT_EQ(road.uploads_of(sha), 1) << sha;
  }
  for (const Json& line : road.log_lines()) {
    if (line.value("commit", "") != two) continue;
    EXPECT_EQ(line.value("summary", ""), "two") << line.dump();
    EXPECT_TRUE(line.contains("developer")) << line.dump();
  }
  EXPECT_EQ(road.delivered(two).front().value("summary", ""), "two") << road.delivered(two).front().dump();
}

// The fold of the delivery marks runs off the commit: the commit whose
// delivery makes one due hands it to a detached child and returns. A commit
// made while a fold that has read the log waits for the lock appends, once
// it has waited out the lock itself, to the file the fold read; the fold
// carries its line over.
TEST(RecordDurability, TheFoldRunsOffTheCommitAndKeepsLinesAppendedMeanwhile) {
  DurableRoad road;
  std::vector<std::string> shas;
  const auto commit = [&](const std::string& name) {
    road.stage(name + ".txt");
    road.attest();
    const Outcome o = road.sh("git commit -q -m " + name);
    ASSERT_EQ(o.status, 0) << o.all();
    shas.push_back(road.head());
  };
  commit("one");
  const stdfs::path log = road.log_path();
  const stdfs::path marks = records::log_index::marks_path(log);
  // Marks of other clones' lines up to less than one mark short of a fold.
  {
    std::ofstream out(marks, std::ios::app);
    for (int i = 0; stdfs::file_size(marks) + 58 < records::log_index::detail::kFoldBytes; ++i)
      out << fmt::format("{:040x} {:016x}\n", i + 1, i) << std::flush;
  }
  commit("two");
  for (int i = 0; i < 300 && stdfs::file_size(marks) > 1024; ++i) ::usleep(100000);
  ASSERT_LE(stdfs::file_size(marks), 1024u) << "no fold ran after the commit that made it due";
  commit("three");

  std::optional<bool> folded;
  {
    std::optional<utils::filelock::Locked> held;
    held.emplace(log);
    ASSERT_TRUE(held->acquired());
    std::thread fold([&] { folded = records::log_index::fold_marks(log); });
    const auto reading = [&] {
      for (const auto& e : stdfs::directory_iterator(log.parent_path()))
        if (e.path().extension() == ".tmp" && e.path().filename().string().starts_with("log.jsonl.")) return true;
      return false;
    };
    for (int i = 0; i < 100 && !reading(); ++i) ::usleep(50000);
    ::usleep(500000);
    // The commit's append, once it has waited out the lock, lands in the
    // file the fold read; the fold gets the lock once the commit is done.
    const auto read_size = stdfs::file_size(log);
    commit("four");
    EXPECT_GT(stdfs::file_size(log), read_size);
    held.reset();
    fold.join();
  }
  EXPECT_EQ(folded, true);
  // The tool's own line, not one the script wrote after finding none.
  for (const Json& line : road.log_lines()) {
    if (line.value("commit", "") == shas.back()) {
      EXPECT_EQ(records::shape_of_members(line), records::LineShape::full) << line.dump();
    }
  }
  ASSERT_EQ(road.sh("vorbix sync").status, 0);
  for (const std::string& sha : shas) EXPECT_EQ(road.lines_of(sha), 1) << sha;
  for (std::size_t i = 0; i + 1 < shas.size(); ++i) EXPECT_EQ(road.uploads_of(shas[i]), 1) << shas[i];
  EXPECT_GE(road.uploads_of(shas.back()), 1);
  EXPECT_EQ(records::read_log(log).size(), 0u);
}

// A post-commit killed with its process group after the record is written
// and before its line, and a torn last line: the next commit records both
// once, and a sync uploads each once.
TEST(RecordDurability, AKilledPostCommitAndATornLineAreRecordedAndUploadedOnce) {
  DurableRoad road;
  if (!road.can_inject_kills())
    GTEST_SKIP() << "strace cannot inject faults here (scripts/install-deps.sh installs strace; a container must "
                    "allow ptrace)";
  road.stage("one.txt");
  road.attest();
  road.kill_next_post_commit_at_its_first_lock();
  road.sh("git commit -q -m one");
  const std::string killed = road.head();
  ASSERT_TRUE(stdfs::exists(paths::attestations_dir(road.clone) / (killed + ".yaml")));
  ASSERT_EQ(road.lines_of(killed), 0) << "the kill came between the record and its line";
  ASSERT_TRUE(stdfs::exists(road.clone / kPending));

  road.stage("two.txt");
  ASSERT_EQ(road.sh("git commit -q -m two", {{"SKIP_ATTESTATION", "1"}}).status, 0);
  const std::string torn = road.head();
  EXPECT_EQ(road.lines_of(killed), 1);
  EXPECT_EQ(road.record(killed)["summary"], road.attested_summary()) << "recorded with its attestation";
  road.tear_last_line();
  const std::string torn_sha = road.last_torn_sha();

  road.stage("three.txt");
  ASSERT_EQ(road.sh("git commit -q -m three", {{"SKIP_ATTESTATION", "1"}}).status, 0);
  const Outcome sync = road.sh("vorbix sync");
  ASSERT_EQ(sync.status, 0) << sync.all();
  EXPECT_TRUE(stdfs::exists(records::torn_lines_path(road.log_path())));
  for (const std::string& sha : {killed, torn, road.head(), torn_sha}) {
    EXPECT_EQ(road.lines_of(sha), 1) << sha;
    EXPECT_EQ(road.uploads_of(sha), 1) << sha;
  }
  EXPECT_FALSE(stdfs::exists(road.clone / kPending)) << "the attestation was filed, once";
}

TEST(RecordDurability, SixtyCommitsWithHooksOffAreAllRecordedAndUploadedOnce) {
  DurableRoad road;
  std::vector<std::string> made;
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(road.sh("git -c core.hooksPath=/dev/null commit -q --allow-empty -m 'hooks off " + std::to_string(i) + "'")
                  .status,
              0);
    made.push_back(road.head());
  }
  road.stage("normal.txt");
  road.attest();
  ASSERT_EQ(road.sh("git commit -q -m normal").status, 0);
  made.push_back(road.head());

  int starts = 0;
  while (road.unrecorded(made) > 0 && starts < 3) {
    ++starts;
    ASSERT_EQ(road.sh("vorbix sync --catch-up").status, 0);
  }
  EXPECT_EQ(road.unrecorded(made), 0) << "after " << starts << " session starts";
  ASSERT_EQ(road.sh("vorbix sync").status, 0);
  for (const std::string& sha : made) {
    EXPECT_EQ(road.lines_of(sha), 1) << sha;
    EXPECT_EQ(road.uploads_of(sha), 1) << sha;
  }
}

TEST(RecordDurability, ACommitDatedBeforeSetUpButMadeAfterIsRecorded) {
  DurableRoad road;
  const std::string year_ago = "@" + std::to_string(static_cast<long long>(::time(nullptr)) - 366LL * 24 * 3600) + " +0000";
  ASSERT_EQ(road.sh("git -c core.hooksPath=/dev/null commit -q --allow-empty -m imported",
                    {{"GIT_COMMITTER_DATE", year_ago}, {"GIT_AUTHOR_DATE", year_ago}})
                .status,
            0);
  const std::string imported = road.head();
  ASSERT_EQ(road.sh("vorbix sync --catch-up").status, 0);
  EXPECT_EQ(road.lines_of(imported), 1);
  EXPECT_EQ(road.lines_of(road.setup_head()), 0) << "history from before set-up stays unrecorded";
}

// The tool wrote its line and was killed before it could say so: the
// script adds no line of its own.
TEST(RecordDurability, ARecordRunKilledAfterItsAppendLeavesOneLine) {
  DurableRoad road;
  road.stage("one.txt");
  road.fail_next_record_run_after_it_finishes();
  const Outcome commit = road.sh("git commit -q -m one", {{"SKIP_ATTESTATION", "1"}});
  ASSERT_EQ(commit.status, 0) << commit.all();
  const std::string sha = road.head();
  EXPECT_EQ(road.lines_of(sha), 1) << platform::fs::read_text_lossy(road.log_path()).value_or("");
  ASSERT_EQ(road.sh("vorbix sync").status, 0);
  EXPECT_EQ(road.lines_of(sha), 1);
  EXPECT_EQ(road.uploads_of(sha), 1);
}

TEST(RecordDurability, AnEmptyRecordIsNeverDeliveredAsAnEmptyAttestation) {
  DurableRoad road;
  road.stage("one.txt");
  ASSERT_EQ(road.sh("git commit -q -m one", {{"SKIP_ATTESTATION", "1"}}).status, 0);
  const std::string sha = road.head();
  const stdfs::path record = paths::attestations_dir(road.clone) / (sha + ".yaml");
  stdfs::resize_file(record, 0);

  const Outcome sync = road.sh("vorbix sync");
  ASSERT_EQ(sync.status, 0) << sync.all();
  EXPECT_THAT(sync.all(), HasSubstr("Corrupt attestation file"));
  EXPECT_TRUE(stdfs::exists(record.string() + ".unusable"));
  const std::vector<Json> sent = road.delivered(sha);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].contains("attestation"));
  EXPECT_TRUE(sent[0]["attestation"].is_object());
  EXPECT_FALSE(sent[0]["attestation"].empty());
  EXPECT_EQ(sent[0]["attestation"]["summary"], "one");
  EXPECT_EQ(road.lines_of(sha), 1);
}

// The records folder on a small file system that fills after the 25th of
// 30 commits, every other one attested: each attestation of a commit whose
// record cannot be written waits under that commit, and once space is freed
// a sync files each, so that every attested commit is recorded attested,
// once, and none is lost or sent twice. (Some 20 s: thirty commits through
// the hooks, so that the full folder meets attestations on both sides.)
TEST(RecordDurability, AFullRecordsFolderLosesNoAttestation) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root (run the tests as root to cover it)";
  DurableRoad road;
  const stdfs::path platform_dir = road.clone / ".vorbix/.platform";
  const stdfs::path saved = road.work.path() / "platform-saved";
  stdfs::copy(platform_dir, saved, stdfs::copy_options::recursive);
  if (::mount("tmpfs", platform_dir.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    stdfs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{platform_dir};
  stdfs::copy(saved, platform_dir, stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing);
  const stdfs::path filler = platform_dir / "filler";

  std::vector<std::string> attested, waived;
  for (int i = 1; i <= 30; ++i) {
    road.stage("file" + std::to_string(i) + ".txt");
    const bool attest = i % 2 == 1;
    if (attest) road.attest();
    const Outcome commit = road.sh(attest ? "git commit -q -m c" + std::to_string(i)
                                          : "SKIP_ATTESTATION=1 git commit -q -m c" + std::to_string(i));
    ASSERT_EQ(commit.status, 0) << i << "\n" << commit.all();
    (attest ? attested : waived).push_back(road.head());
    if (i <= 25) {
      ASSERT_EQ(road.lines_of(road.head()), 1) << i << "\n" << commit.all();
    }
    if (i == 25) road.sh("dd if=/dev/zero of='" + filler.string() + "' bs=4k 2>/dev/null");
    if (i > 25 && attest) {
      EXPECT_THAT(commit.all(), HasSubstr("waits for its record")) << i << "\n" << commit.all();
      EXPECT_FALSE(stdfs::exists(road.clone / kPending)) << i;
    }
  }
  EXPECT_EQ(road.unrecorded(attested), 2);  // the 27th and the 29th

  stdfs::remove(filler);
  const Outcome sync = road.sh("vorbix sync");
  EXPECT_EQ(sync.status, 0) << sync.all();
  EXPECT_EQ(road.unrecorded(attested), 0) << sync.all();
  road.sh("vorbix sync --catch-up && vorbix sync");
  for (const std::string& sha : attested) {
    EXPECT_EQ(road.lines_of(sha), 1) << sha;
    EXPECT_EQ(road.uploads_of(sha), 1) << sha;
    EXPECT_EQ(road.record(sha).value("summary", ""), "Adds the staged change under test.") << sha;
    for (const Json& line : road.log_lines()) {
      if (line.value("commit", "") == sha) {
        EXPECT_FALSE(line.contains("event")) << line.dump();
      }
    }
  }
  for (const std::string& sha : waived) EXPECT_EQ(road.lines_of(sha), 1) << sha;
  EXPECT_TRUE(records::commits_with_kept_attestations(road.clone).empty());
}

// An attestation whose commit exists without a record (made with hooks
// off) is not lost to the next `vorbix attest`: it waits under its commit,
// and each commit is recorded with its own statement.
TEST(RecordDurability, TheNextAttestKeepsAnUnrecordedCommitsAttestation) {
  DurableRoad road;
  road.stage("a.txt");
  road.attest();
  road.ok("git -c core.hooksPath=/dev/null commit -q -m a");
  const std::string a = road.head();
  road.stage("b.txt");
  const Outcome attest = road.sh("vorbix attest --staged-diff-hash " + road.staged_hash() +
                                 " --model m --summary 'Adds b' --task-type feature --no-verify");
  ASSERT_EQ(attest.status, 0) << attest.all();
  EXPECT_THAT(attest.all(), HasSubstr("The attestation of commit " + a.substr(0, 12) + " waits for its record"));
  EXPECT_TRUE(stdfs::exists(records::kept_attestation_path(road.clone, a)));
  const Outcome commit = road.sh("VORBIX_NO_VERIFY=1 git commit -q -m b");
  ASSERT_EQ(commit.status, 0) << commit.all();
  const std::string b = road.head();
  road.sh("vorbix sync");
  EXPECT_EQ(road.record(a).value("summary", ""), "Adds the staged change under test.");
  EXPECT_EQ(road.record(b).value("summary", ""), "Adds b");
  for (const std::string& sha : {a, b}) {
    EXPECT_EQ(road.lines_of(sha), 1) << sha;
    EXPECT_EQ(road.uploads_of(sha), 1) << sha;
  }
  EXPECT_TRUE(records::commits_with_kept_attestations(road.clone).empty());
}

}  // namespace
}  // namespace vorbix::testing
