// Every commit recorded exactly once through the installed hooks and the
// built binary: commits landing together, a full disk under .vorbix/, the
// script's reduced lines completed later, and a skip marker bound to the
// change it waived.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "commands/sync/sync_fixture.hpp"
#include "vorbix/platform/yaml.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kUpload = routes::agent_project(kProject) + "/attestations";

// A setup moment in the past, and commits made before it with the hooks off:
// history no walk may record.
std::vector<std::string> history_before_setup(const SyncRepo& s, int n) {
  shared_services::shared::save_local_config(s.repo.root(),
                                      Json{{"project_id", kProject}, {"installed_at", "2023-01-01T00:00:00Z"}});
  std::vector<std::string> shas;
  for (int i = 0; i < n; ++i) {
    const std::string date = "@" + std::to_string(1640995200 + i) + " +0000";  // 2022
    const Outcome c = s.run({"git", "-c", "core.hooksPath=/dev/null", "commit", "-q", "--allow-empty", "-m",
                             "old " + std::to_string(i)},
                            s.path(), {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
    EXPECT_EQ(c.status, 0) << c.all();
    shas.push_back(s.repo.head());
  }
  // Set up after them: they are the history it came with.
  forget_set_up(s.repo.root());
  mark_set_up(s.repo.root());
  return shas;
}

std::map<std::string, int> lines_per_commit(const SyncRepo& s) {
  std::map<std::string, int> count;
  for (const Json& line : s.log_lines()) ++count[line.value("commit", "")];
  return count;
}

bool archived(const SyncRepo& s, const std::string& sha) {
  return stdfs::exists(paths::attestations_dir(s.repo.root()) / (sha + ".yaml"));
}

void expect_each_recorded_once(const SyncRepo& s, const std::vector<std::string>& shas,
                               const std::vector<std::string>& never) {
  const auto count = lines_per_commit(s);
  for (const std::string& sha : shas) {
    EXPECT_EQ(count.count(sha) ? count.at(sha) : 0, 1) << sha;
    EXPECT_TRUE(archived(s, sha)) << sha;
  }
  for (const auto& [sha, n] : count) EXPECT_EQ(n, 1) << "duplicate lines for " << sha;
  for (const std::string& sha : never) {
    EXPECT_EQ(count.count(sha), 0u) << sha;
    EXPECT_FALSE(archived(s, sha)) << sha;
  }
}

TEST(CommitCapture, ThirtyTwoCommitsLandingTogetherAreEachRecordedOnce) {
  SyncRepo s;
  const std::vector<std::string> before_setup = history_before_setup(s, 3);
  // Every process commits as soon as git's locks let it, its hooks included.
  std::string script;
  for (int i = 0; i < 32; ++i) {
    script += "( n=0; until git commit -q --no-verify --allow-empty -m 'together " + std::to_string(i) +
              "' 2>/dev/null; do n=$((n+1)); [ $n -lt 3000 ] || exit 1; sleep 0.01; done ) &\n";
  }
  script += "fail=0; for job in $(jobs -p); do wait $job || fail=1; done; exit $fail\n";
  const Outcome together = s.run({"bash", "-c", script}, s.path());
  ASSERT_EQ(together.status, 0) << together.all();

  const std::vector<std::string> shas =
      platform::text::splitlines(s.repo.git({"log", "--format=%H", "-n", "32"}));
  ASSERT_EQ(shas.size(), 32u);
  ASSERT_EQ(std::set<std::string>(shas.begin(), shas.end()).size(), 32u);
  EXPECT_THAT(s.repo.git({"log", "-1", "--format=%s", shas.back()}), HasSubstr("together"));
  expect_each_recorded_once(s, shas, before_setup);

  const Outcome sync = s.vorbix({"sync"});
  ASSERT_EQ(sync.status, 0) << sync.all();
  expect_each_recorded_once(s, shas, before_setup);
  std::string sent;
  for (const auto& r : s.fake.requests_to("POST", kUpload)) sent += r.body;
  for (const std::string& sha : shas) EXPECT_THAT(sent, HasSubstr(sha));
  for (const std::string& sha : before_setup) EXPECT_THAT(sent, Not(HasSubstr(sha)));
}

// A tmpfs of a few pages over .vorbix/, its content carried over; unmounted
// on destruction.
class SmallFilesystem {
 public:
  explicit SmallFilesystem(const stdfs::path& dir) : dir_(dir) {
    if (::geteuid() != 0) {
      why_not_ = "mounting a tmpfs needs root (run the tests as root to cover it)";
      return;
    }
    const stdfs::path saved = dir.parent_path() / ".vorbix-saved";
    stdfs::rename(dir, saved);
    stdfs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0) {
      why_not_ = std::string("mount refused: ") + std::strerror(errno);
      stdfs::remove(dir);
      stdfs::rename(saved, dir);
      return;
    }
    mounted_ = true;
    stdfs::copy(saved, dir, stdfs::copy_options::recursive);
    stdfs::remove_all(saved);
  }
  ~SmallFilesystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  const std::string& why_not() const { return why_not_; }
  bool mounted() const { return mounted_; }

  // Fills every free page; what is written short of a page stays possible
  // only inside pages a file already holds.
  void fill() {
    std::ofstream out(dir_ / "filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
    }
  }
  void free() const { stdfs::remove(dir_ / "filler"); }

 private:
  stdfs::path dir_;
  bool mounted_ = false;
  std::string why_not_;
};

TEST(CommitCapture, ACommitOnAFullDiskLeavesTheFallbackLineWhichSyncCompletes) {
  SyncRepo s;
  // The log exists, so that the script's short line fits in its last page.
  ASSERT_EQ(s.run({"git", "commit", "-q", "--no-verify", "--allow-empty", "-m", "first"}, s.path()).status, 0);
  ASSERT_TRUE(s.logged(s.repo.head()));
  SmallFilesystem small(s.repo.root() / ".vorbix");
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  small.fill();

  const Outcome full = s.run({"git", "commit", "-q", "--no-verify", "--allow-empty", "-m", "feat: on a full disk"},
                             s.path());
  ASSERT_EQ(full.status, 0) << full.all();
  const std::string sha = s.repo.head();
  EXPECT_THAT(full.err, HasSubstr("Could not record commit " + sha.substr(0, 12)));
  EXPECT_THAT(full.err, HasSubstr("no space left on device"));
  EXPECT_THAT(full.all(), HasSubstr("[test] post-commit status 0"));
  EXPECT_FALSE(archived(s, sha));
  const std::string log = platform::fs::read_bytes(paths::log_jsonl(s.repo.root()));
  EXPECT_THAT(log, HasSubstr("{\"event\":\"commit_unattested\",\"commit\":\"" + sha + "\",\"branch\":\"main\","));

  small.free();
  const Outcome sync = s.vorbix({"sync"});
  ASSERT_EQ(sync.status, 0) << sync.all();
  const auto line = s.logged(sha);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->value("summary", ""), "feat: on a full disk");
  EXPECT_EQ(line->value("event", ""), "commit_unattested");
  EXPECT_EQ(line->value("synced", false), true);
  ASSERT_TRUE(archived(s, sha));
  const Json record = platform::yaml::load(
      platform::fs::read_bytes(paths::attestations_dir(s.repo.root()) / (sha + ".yaml")));
  EXPECT_EQ(record.value("task_type", ""), "feature");
  EXPECT_EQ(record["developer"].value("git_author_name", ""), "Test Developer");
  std::string sent;
  for (const auto& r : s.fake.requests_to("POST", kUpload)) sent += r.body;
  EXPECT_THAT(sent, HasSubstr(sha));
  EXPECT_THAT(sent, HasSubstr("feat: on a full disk"));
  expect_each_recorded_once(s, {sha}, {});
}

// The gate's note of the staged change is a hint: with no room for it the
// gate still passes the attested commit, and leaves no temporary behind.
TEST(CommitCapture, TheGatePassesOnAFullDiskWithoutItsNote) {
  SyncRepo s;
  s.stage_change();
  s.attest(s.valid_attestation());
  SmallFilesystem small(s.repo.root() / ".vorbix");
  if (!small.mounted()) GTEST_SKIP() << small.why_not();
  small.fill();
  const Outcome gated = s.commit(s.path());
  ASSERT_EQ(gated.status, 0) << gated.all();
  EXPECT_THAT(gated.all(), HasSubstr("Attestation verified"));
  EXPECT_FALSE(stdfs::exists(paths::staged_note(s.repo.root())));
  for (const auto& entry : stdfs::directory_iterator(s.repo.root() / ".vorbix"))
    EXPECT_EQ(entry.path().filename().string().find(".staged-diff"), std::string::npos) << entry.path();
}

TEST(CommitCapture, ReducedLinesAreCompletedAndSentAgainWhenSentReduced) {
  struct Case {
    const char* name;
    bool attested;
    bool already_sent;
  } cases[] = {
      {"unattested, never sent", false, false},
      {"unattested, sent reduced", false, true},
      {"attested without the tool, sent reduced", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncRepo s;
    s.stage_change();
    // A process section written by hand: the record's is what vorbix
    // derives from the change's ledger (here there is none), on this road
    // as on every other.
    if (c.attested)
      s.attest(filled_example_attestation(s.staged_hash(),
                                          "process:\n  slug: hand-written\n  phases_completed: [design, review]\n"));
    // Without the tool the script writes its reduced line (and archives the
    // attestation as it stands).
    ASSERT_EQ(s.run({"git", "commit", "-q", "--no-verify", "-m", "fix: reduced"}, s.path_without_vorbix()).status, 0);
    const std::string sha = s.repo.head();
    if (c.already_sent) {
      ASSERT_EQ(s.vorbix({"sync"}).status, 0);
      ASSERT_EQ(s.logged(sha)->value("synced", false), true);
    }
    // A sync that sent the reduced line completed it in that same run; the
    // reduced form is written again to stand for one sent before completion.
    const std::string log_file = paths::log_jsonl(s.repo.root());
    if (c.already_sent) {
      std::string reduced = c.attested ? "{\"commit\":\"" + sha + "\",\"branch\":\"main\",\"timestamp\":\"x\","
                                                                   "\"agent\":\"\",\"summary\":\"\",\"synced\":true}"
                                       : "{\"event\":\"commit_unattested\",\"commit\":\"" + sha +
                                             "\",\"branch\":\"main\",\"timestamp\":\"x\",\"synced\":true}";
      platform::fs::write_atomic(log_file, reduced + "\n");
      if (!c.attested) stdfs::remove(paths::attestations_dir(s.repo.root()) / (sha + ".yaml"));
    }
    s.fake.clear_requests();

    const Outcome sync = s.vorbix({"sync"});
    ASSERT_EQ(sync.status, 0) << sync.all();
    const auto line = s.logged(sha);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->value("synced", false), true);
    EXPECT_EQ(line->value("branch", ""), "main");
    EXPECT_EQ(line->contains("event"), !c.attested);
    EXPECT_THAT(platform::fs::read_bytes(log_file), HasSubstr("{\"commit\": \"" + sha + "\""));
    const Json record = platform::yaml::load(
        platform::fs::read_bytes(paths::attestations_dir(s.repo.root()) / (sha + ".yaml")));
    EXPECT_EQ(record["developer"].value("git_author_name", ""), "Test Developer");
    EXPECT_FALSE(record.contains("process")) << record.dump();
    const auto uploads = s.fake.requests_to("POST", kUpload);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_THAT(uploads[0].body, HasSubstr(sha));
    EXPECT_THAT(uploads[0].body, HasSubstr("Test Developer"));
    if (!c.attested) {
      EXPECT_THAT(uploads[0].body, HasSubstr("fix: reduced"));
    }
    expect_each_recorded_once(s, {sha}, {});
  }
}

TEST(CommitCapture, AStaleSkipMarkerDivertsNoAttestedCommit) {
  SyncRepo s;
  routes::spec_deltas_upload(s.fake, kProject, Json{{"ok", true}});
  const stdfs::path deltas = paths::changes_dir(s.repo.root()) / "throttle-auth" / "deltas";
  stdfs::create_directories(deltas);
  std::ofstream(deltas / "architecture.md") << "# Architecture delta\n\n- the gateway throttles auth requests\n";
  // A waiver by hand that no commit followed.
  const Outcome waived = s.vorbix({"check"}, {{"SKIP_ATTESTATION", "1"}});
  ASSERT_EQ(waived.status, 0) << waived.all();
  ASSERT_TRUE(s.exists(".vorbix/.skip-marker"));

  s.stage_change();
  s.attest(filled_example_attestation(s.staged_hash(), "", "throttle-auth"));
  const Outcome commit = s.commit(s.path());
  ASSERT_EQ(commit.status, 0) << commit.all();
  const std::string sha = s.repo.head();
  EXPECT_FALSE(s.exists(".vorbix/.skip-marker"));
  EXPECT_FALSE(s.exists(kPending));
  const auto line = s.logged(sha);
  ASSERT_TRUE(line);
  EXPECT_FALSE(line->contains("event")) << "attested, not skipped";
  EXPECT_EQ(line->value("synced", false), true);
  const auto uploads = s.fake.requests_to("POST", kUpload);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_THAT(uploads[0].body, HasSubstr(sha));
  const auto sent_deltas = s.fake.requests_to("POST", routes::agent_project(kProject) + "/specs/deltas");
  ASSERT_EQ(sent_deltas.size(), 1u);
  EXPECT_THAT(sent_deltas[0].body, HasSubstr("the gateway throttles auth requests"));
  ASSERT_TRUE(s.refresh_ended());  // the refresh the commit handed to its child
  EXPECT_FALSE(s.fake.requests_to("GET", routes::agent_project(kProject) + "/context/full").empty());
}

TEST(CommitCapture, TheSkipMarkerWaivesOnlyTheChangeItNames) {
  enum class Waiver { gate, gate_without_sha_tools, check, none };
  struct Case {
    const char* name;
    Waiver waiver;        // how this commit's change was waived, if at all
    std::string marker;   // a marker left before; "" leaves none
    const char* event;
  } cases[] = {
      {"waived by its own gate", Waiver::gate, "", "attestation_skipped"},
      {"waived by a gate that could not hash", Waiver::gate_without_sha_tools, "", "attestation_skipped"},
      {"waived by vorbix check for this change", Waiver::check, "", "attestation_skipped"},
      {"a marker naming another change", Waiver::none, std::string(64, 'a') + "\n", "commit_unattested"},
      {"a marker older than the commit's parent", Waiver::none, "1000000000\n", "commit_unattested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncRepo s;
    if (!c.marker.empty()) s.repo.write(".vorbix/.skip-marker", c.marker);
    s.stage_change();
    const std::map<std::string, std::string> skip{{"SKIP_ATTESTATION", "1"}};
    if (c.waiver == Waiver::check) { ASSERT_EQ(s.vorbix({"check"}, skip).status, 0); }
    // A commit the gate let through: waived there, or not gated at all.
    Outcome commit;
    if (c.waiver == Waiver::gate) commit = s.commit(s.path(), skip);
    if (c.waiver == Waiver::gate_without_sha_tools)
      commit = s.commit(HookRepo::path_with_vorbix({"sha256sum", "shasum"}), skip);
    if (c.waiver == Waiver::check || c.waiver == Waiver::none)
      commit = s.run({"git", "commit", "-q", "--no-verify", "-m", "change"}, s.path());
    ASSERT_EQ(commit.status, 0) << commit.all();
    EXPECT_FALSE(s.exists(".vorbix/.skip-marker"));
    const auto line = s.logged(s.repo.head());
    ASSERT_TRUE(line);
    EXPECT_EQ(line->value("event", ""), c.event);
  }
}

}  // namespace
}  // namespace vorbix::testing
