// Each file vorbix keeps beside its records, put there by someone else as a
// link to /dev/zero, a FIFO, a 1 GiB sparse file, or behind a folder link
// out of the repository, and the same links tracked by a cloned repository:
// `git commit` and `vorbix sync` still finish, in bounded memory, name what
// they skipped, record the commit (or say why not), and never write outside
// the repository. The reflog's own two: a 1 GiB sparse HEAD log and a link
// out in place of the branches' logs.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/durable_road.hpp"
#include "support/file_io.hpp"
#include "support/mcp_host.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/records.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uintmax_t kGiB = 1ull << 30;
// What a hostile file may add to a run's peak over a normal run's.
constexpr long kMostExtraKb = 64 * 1024;
// Far more than a run takes: a run that hangs is killed and fails.
constexpr int kTimeoutSeconds = 30;

struct Measured {
  int status = -1;
  bool timed_out = false;
  long peak_kb = 0;  // the largest process of the run, its own or a child's
  std::string output;
};

// This test binary started again with VORBIX_PEAK_RUN set runs that shell
// script as its one child and writes the child's peak to VORBIX_PEAK_FILE:
// wait4 reports the largest process of the whole tree the shell waited
// for, and a child forked from a small process inherits no large peak (one
// forked from the test process would carry the test's own).
const bool kPeakRunner = [] {
  const char* script = std::getenv("VORBIX_PEAK_RUN");
  if (!script) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  std::ofstream(std::getenv("VORBIX_PEAK_FILE")) << usage.ru_maxrss;
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
}();

// `script` run by sh in `road`'s clone with its environment, its output
// kept, its peak measured; a run past the timeout is killed.
Measured run_measured(const DurableRoad& road, const std::string& script,
                      const std::map<std::string, std::string>& env = {}) {
  std::map<std::string, std::string> vars = env;
  const stdfs::path peak = road.work.path() / "run.peak";
  stdfs::remove(peak);
  vars["VORBIX_PEAK_RUN"] = "{ " + script + "\n} </dev/null";
  vars["VORBIX_PEAK_FILE"] = peak.string();
  platform::process::RunOptions options = user_shell_options(road.clone, road.path, vars);
  options.env_unset.emplace_back("VORBIX_API_KEY");
  // The sanitizer's quarantine of freed memory is no memory of the
  // program's: kept small, it leaves the program's own peak to be seen.
  options.env_set["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=8";
  options.timeout = kTimeoutSeconds;
  const auto r = platform::process::run({stdfs::read_symlink("/proc/self/exe").string()}, options);
  Measured run;
  run.status = r.exit_code;
  run.timed_out = r.timed_out;
  run.output = r.out + r.err;
  try {
    run.peak_kb = std::stol(platform::fs::read_text_lossy(peak).value_or("0"));
  } catch (const std::exception&) {
  }
  return run;
}

void make_sparse(const stdfs::path& file) {
  stdfs::create_directories(file.parent_path());
  { std::ofstream(file, std::ios::binary); }
  stdfs::resize_file(file, kGiB);
}

enum class Kind { dev_zero, fifo, sparse };
const char* name_of(Kind kind) { return kind == Kind::dev_zero ? "link to /dev/zero" : kind == Kind::fifo ? "FIFO" : "sparse"; }

// Every entry below `dir`, with its size and kind: what a write would change.
std::map<std::string, std::string> listing(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    out[it->path().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

class RecordFilesAsData : public ::testing::Test {
 protected:
  DurableRoad road;
  TempDir outside{"vorbix-outside"};
  stdfs::path saved = road.work.path() / "vorbix-saved";
  std::string waiting;  // a commit recorded while the service was down
  long normal_peak_kb = 0;
  int made = 0;

  void SetUp() override {
    road.stage("first.txt");
    road.attest();
    road.ok("git commit -q -m first");
    road.stage("down.txt");
    road.attest();
    ASSERT_EQ(road.sh("git commit -q -m down", {{"VORBIX_API_URL", "http://127.0.0.1:9"}}).status, 0);
    waiting = road.head();
    stdfs::copy(road.clone / ".vorbix", saved, stdfs::copy_options::recursive);
    // A normal commit and sync, for the peak the hostile runs are held to.
    const Measured normal = commit_and_sync(true);
    ASSERT_FALSE(normal.timed_out) << normal.output;
    normal_peak_kb = normal.peak_kb;
    restore();
  }

  // The saved state back, once the last run's refresh child is done with
  // the one it leaves.
  void restore() {
    EXPECT_TRUE(refresh_child_ended(road.clone));
    stdfs::remove_all(road.clone / ".vorbix");
    stdfs::copy(saved, road.clone / ".vorbix", stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  }

  // One change staged, and attested when asked.
  void prepare(bool attested) {
    road.stage("c" + std::to_string(made++) + ".txt");
    if (attested) road.attest();
  }
  // One change committed (attested when asked) and a sync; the larger peak.
  Measured commit_and_sync(bool attested, const std::map<std::string, std::string>& env = {}) {
    prepare(attested);
    return commit_and_sync_prepared(env);
  }
  Measured commit_and_sync_prepared(const std::map<std::string, std::string>& env = {}) {
    Measured commit = run_measured(road, "git commit -q -m c" + std::to_string(made), env);
    const Measured sync = run_measured(road, "vorbix sync", env);
    commit.timed_out = commit.timed_out || sync.timed_out;
    commit.peak_kb = std::max(commit.peak_kb, sync.peak_kb);
    commit.output += sync.output;
    return commit;
  }

  bool head_recorded() const { return records::logged_line(paths::log_jsonl(road.clone), road.head()).has_value(); }

  void expect_bounded(const Measured& run, const std::string& name) {
    EXPECT_FALSE(run.timed_out) << name << ": commit or sync hung\n" << run.output;
    EXPECT_LT(run.peak_kb - normal_peak_kb, kMostExtraKb) << name << ": peak " << run.peak_kb << " KiB\n" << run.output;
  }
};

// A record file as each hostile kind, one test per file.
struct RecordFile {
  std::string path;         // below the clone; "<waiting>" stands for that commit's sha
  bool named_when_sparse;   // a side file over its cap is rebuilt without a word
};

void PrintTo(const RecordFile& file, std::ostream* out) { *out << file.path; }

class EachRecordFile : public RecordFilesAsData, public ::testing::WithParamInterface<RecordFile> {};

TEST_P(EachRecordFile, AsALinkToDevZeroAFifoOrASparseGiantCostsNothingAndIsNamed) {
  std::string relative = GetParam().path;
  if (const std::size_t at = relative.find("<waiting>"); at != std::string::npos) relative.replace(at, 9, waiting);
  const stdfs::path file = relative;
  for (const Kind kind : {Kind::dev_zero, Kind::fifo, Kind::sparse}) {
    const std::string name = file.string() + " as " + name_of(kind);
    const stdfs::path at = road.clone / file;
    stdfs::create_directories(at.parent_path());
    stdfs::remove(at);
    if (kind == Kind::dev_zero) stdfs::create_symlink("/dev/zero", at);
    if (kind == Kind::fifo) {
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0) << name;
    }
    if (kind == Kind::sparse) make_sparse(at);
    const bool pending = file.filename() == ".commit-attestation.yaml";
    // The pending attestation is the gate's to refuse; the commit then
    // goes through unattested.
    if (pending) {
      const Measured gated = run_measured(road, "printf '%s' '" + name + "' > gated.txt && git add gated.txt && git commit -q -m gated");
      expect_bounded(gated, name + " (gate)");
      EXPECT_NE(gated.status, 0) << name;
      EXPECT_THAT(gated.output, ::testing::HasSubstr(".commit-attestation.yaml")) << name;
    }
    const Measured run = pending ? commit_and_sync(false, {{"SKIP_ATTESTATION", "1"}}) : commit_and_sync(true);
    expect_bounded(run, name);
    if (kind != Kind::sparse || GetParam().named_when_sparse) {
      EXPECT_THAT(run.output, ::testing::HasSubstr(file.filename().string())) << name;
    }
    // A link git does not track gives way to a new file of vorbix's own.
    EXPECT_TRUE(head_recorded()) << name << "\n" << run.output;
    restore();
  }
}

INSTANTIATE_TEST_SUITE_P(RecordFiles, EachRecordFile,
                         ::testing::Values(RecordFile{".vorbix/.platform/log.jsonl", false},
                                           RecordFile{".vorbix/.platform/log.jsonl.index", false},
                                           RecordFile{".vorbix/.platform/log.jsonl.index.shas", false},
                                           RecordFile{".vorbix/.platform/log.jsonl.synced", false},
                                           RecordFile{".vorbix/.platform/attestations/<waiting>.yaml", true},
                                           RecordFile{".vorbix/.commit-attestation.yaml", true},
                                           RecordFile{".vorbix/.calls/call-note", true}),
                         [](const ::testing::TestParamInfo<RecordFile>& info) {
                           std::string name = stdfs::path(info.param.path).filename().string();
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST_F(RecordFilesAsData, AFolderLinkOutOfTheRepositoryIsNeverFollowed) {
  for (const stdfs::path& folder : {stdfs::path(".vorbix/.platform"), stdfs::path(".vorbix/.platform/attestations"),
                                   stdfs::path(".vorbix/.calls"), stdfs::path(".vorbix")}) {
    const std::string name = folder.string() + " as a link out";
    const stdfs::path at = road.clone / folder;
    const stdfs::path target = outside.path() / folder.filename();
    stdfs::remove_all(target);
    prepare(true);
    stdfs::create_directories(at);
    stdfs::copy(at, target, stdfs::copy_options::recursive);
    stdfs::remove_all(at);
    stdfs::create_symlink(target, at);
    const auto before = listing(outside.path());
    const Measured run = commit_and_sync_prepared();
    expect_bounded(run, name);
    const auto after = listing(outside.path());
    std::string changed;
    for (const auto& [path, stamp] : after)
      if (!before.count(path) || before.at(path) != stamp) changed += path + "\n";
    EXPECT_EQ(changed, "") << name << ": written outside the repository\n" << run.output;
    EXPECT_THAT(run.output, ::testing::HasSubstr(folder.filename().string())) << name;
    stdfs::remove(at);
    restore();
  }
}

TEST_F(RecordFilesAsData, ACloneTrackingLinksToDevZeroCommitsAndSyncs) {
  TempDir upstream{"vorbix-upstream"};
  const stdfs::path up = upstream.path() / "up";
  stdfs::create_directories(up / ".vorbix" / ".platform");
  for (const char* file : {".vorbix/.platform/log.jsonl", ".vorbix/.platform/log.jsonl.index",
                           ".vorbix/.platform/log.jsonl.index.shas", ".vorbix/.platform/log.jsonl.synced",
                           ".vorbix/.commit-attestation.yaml"})
    stdfs::create_symlink("/dev/zero", up / file);
  stdfs::create_symlink(outside.path(), up / ".vorbix" / ".platform" / "attestations");
  road.ok("cd '" + up.string() + "' && git init -q -b main && git config user.email up@example.com && "
          "git config user.name Up && printf up > up.txt && git add -A -f && git commit -q -m up");
  stdfs::remove_all(road.clone);
  ASSERT_TRUE(platform::process::run({"git", "clone", "-q", up.string(), road.clone.string()}).ok());
  road.ok("git config user.email dev@example.com && git config user.name Dev && vorbix setup project 42 && "
          "vorbix setup hooks");
  const auto before = listing(outside.path());
  // No pending attestation can be read: the commit goes through unattested.
  const Measured run = commit_and_sync(false, {{"SKIP_ATTESTATION", "1"}});
  expect_bounded(run, "clone");
  EXPECT_EQ(listing(outside.path()), before) << run.output;
  // What git tracks stays as git has it: the links are left, not replaced.
  for (const char* file : {".vorbix/.platform/log.jsonl", ".vorbix/.platform/log.jsonl.index",
                           ".vorbix/.platform/log.jsonl.index.shas", ".vorbix/.platform/log.jsonl.synced",
                           ".vorbix/.commit-attestation.yaml", ".vorbix/.platform/attestations"})
    EXPECT_TRUE(platform::fs::is_symlink(road.clone / file)) << file;
}

// A link in a record file's place that git does not track, to a file
// outside: the record is written in a new file that takes the link's own
// place, and the file the link named is never written.
TEST_F(RecordFilesAsData, ALinkInARecordFilesPlaceGivesWayAndWhatItNamesIsNeverWritten) {
  enum class Road { commit, attest, filed_later };
  struct Case {
    std::string file;  // "" for the archived record of the commit made
    Road road;
  };
  const std::vector<Case> cases = {
      {".vorbix/.platform/log.jsonl", Road::commit},
      {".vorbix/.platform/log.jsonl.index", Road::commit},
      {".vorbix/.platform/log.jsonl.index.shas", Road::commit},
      {".vorbix/.platform/log.jsonl.synced", Road::commit},
      {".vorbix/.commit-attestation.yaml", Road::attest},
      {"", Road::filed_later},
  };
  const stdfs::path target = outside.path() / "target";
  for (const Case& c : cases) {
    const std::string name = (c.file.empty() ? "the archived record" : c.file) + " as a link out";
    { std::ofstream(target) << "outside\n"; }
    const auto before = listing(outside.path());
    const auto plant = [&](const stdfs::path& at) {
      stdfs::create_directories(at.parent_path());
      stdfs::remove(at);
      stdfs::create_symlink(target, at);
    };
    stdfs::path at = road.clone / c.file;
    Measured run;
    if (c.road == Road::commit) {
      plant(at);
      run = commit_and_sync(true);
    } else if (c.road == Road::attest) {
      plant(at);
      prepare(false);
      run = run_measured(road, "vorbix attest --staged-diff-hash " + road.staged_hash() +
                                   " --model m --summary 'Adds it' --task-type feature --no-verify && "
                                   "VORBIX_NO_VERIFY=1 git commit -q -m attested && vorbix sync");
    } else {
      // Made with the hooks off: the next sync files its attestation.
      prepare(true);
      road.ok("git -c core.hooksPath=/dev/null commit -q -m later");
      at = road.clone / ".vorbix/.platform/attestations" / (road.head() + ".yaml");
      plant(at);
      run = run_measured(road, "vorbix sync");
      EXPECT_EQ(stdfs::symlink_status(at).type(), stdfs::file_type::regular) << name;
    }
    expect_bounded(run, name);
    EXPECT_EQ(listing(outside.path()), before) << name << ": written outside the repository\n" << run.output;
    EXPECT_THAT(run.output, ::testing::HasSubstr("which was a symbolic link")) << name;
    const std::optional<Json> line = records::logged_line(paths::log_jsonl(road.clone), road.head());
    ASSERT_TRUE(line.has_value()) << name << "\n" << run.output;
    EXPECT_FALSE(line->contains("event")) << name << ": " << line->dump();
    if (c.file.ends_with("log.jsonl")) {
      EXPECT_EQ(stdfs::symlink_status(at).type(), stdfs::file_type::regular) << name;
    }
    restore();
  }
}

// A clone of a repository that tracks a log naming its own commit, with the
// script's duplicate line beside it: no reader takes the log for this
// clone's records, no rewrite touches it, and the road says why once.
TEST_F(RecordFilesAsData, ALogGitTracksIsNeverRead) {
  TempDir upstream{"vorbix-upstream"};
  const stdfs::path up = upstream.path() / "up";
  road.ok("mkdir -p '" + up.string() + "' && cd '" + up.string() + "' && git init -q -b main && "
          "git config user.email up@example.com && git config user.name Up && printf up > up.txt && "
          "git add -A && git commit -q -m up");
  const std::string theirs =
      platform::text::strip(road.sh("git -C '" + up.string() + "' rev-parse HEAD").out);
  const Json full_line = {{"commit", theirs}, {"branch", "main"}, {"agent", "a"}, {"summary", "theirs"},
                          {"synced", false}};
  const std::string text =
      full_line.dump() + "\n" +
      records::reduced_line({.event = "commit_unattested", .commit = theirs, .branch = "main",
                             .timestamp = "2026-01-01T00:00:00Z"}) + "\n";
  stdfs::create_directories(up / ".vorbix/.platform");
  std::ofstream(up / ".vorbix/.platform/log.jsonl", std::ios::binary) << text;
  road.ok("cd '" + up.string() + "' && git add -f .vorbix && git commit -q -m log");
  stdfs::remove_all(road.clone);
  ASSERT_TRUE(platform::process::run({"git", "clone", "-q", up.string(), road.clone.string()}).ok());
  road.ok("git config user.email dev@example.com && git config user.name Dev && vorbix setup project 42 && "
          "vorbix setup hooks");
  const stdfs::path log = paths::log_jsonl(road.clone);
  shared_services::shared::reset_repository_answers_for_tests();
  EXPECT_FALSE(records::is_recorded(road.clone, theirs));
  EXPECT_TRUE(records::recorded_shas(road.clone).empty());
  EXPECT_FALSE(records::logged_line(log, theirs).has_value());
  EXPECT_TRUE(records::newest_logged(log, 5).empty());
  const records::AttestationLog read = records::read_log(log);
  EXPECT_EQ(read.size(), 0u);
  EXPECT_EQ(read.attested + read.unattested + read.skipped + read.corrupt, 0);
  EXPECT_EQ(records::merge_reduced_duplicates(log), 0);
  EXPECT_FALSE(records::replace_line(log, full_line));
  const Measured run = commit_and_sync(true);
  expect_bounded(run, "tracked log");
  EXPECT_THAT(run.output, ::testing::HasSubstr("git tracks .vorbix/.platform/log.jsonl")) << run.output;
  EXPECT_EQ(platform::fs::read_bytes(log), text);
  for (const char* side : {".index", ".index.shas", ".synced"})
    EXPECT_FALSE(platform::fs::exists_no_follow(road.clone / (".vorbix/.platform/log.jsonl" + std::string(side))))
        << side;
  EXPECT_EQ(road.uploads_of(theirs), 0);
}

// A log far larger than a run may take in memory, with the script's
// reduced line beside a full one (merged away) and a reduced line alone
// (completed in its place): both rewrites stream the log.
TEST_F(RecordFilesAsData, TheLogsRewritesStreamALargeLog) {
  constexpr std::uintmax_t kGap = 96ull << 20;  // one long run of zeros, no line of vorbix's
  prepare(true);
  road.ok("git commit -q -m full");
  const std::string full = road.head();
  prepare(false);
  road.ok("git -c core.hooksPath=/dev/null commit -q -m later");
  const std::string later = road.head();
  const stdfs::path log = paths::log_jsonl(road.clone);
  const std::string lines = platform::fs::read_bytes(log);
  stdfs::resize_file(log, 0);
  stdfs::resize_file(log, kGap);
  const auto reduced = [](const std::string& sha) {
    return records::reduced_line(
               {.event = "commit_unattested", .commit = sha, .branch = "main", .timestamp = "2026-01-01T00:00:00Z"}) +
           "\n";
  };
  std::ofstream(log, std::ios::binary | std::ios::app) << "\n" << lines << reduced(full) << reduced(later);
  const Measured run = run_measured(road, "vorbix sync");
  expect_bounded(run, "a large log");
  EXPECT_GE(stdfs::file_size(log), kGap);
  EXPECT_EQ(road.lines_of(full), 1) << run.output;
  ASSERT_EQ(road.lines_of(later), 1) << run.output;
  for (const Json& line : road.log_lines()) {
    if (line.value("commit", "") == full) {
      EXPECT_FALSE(line.contains("event")) << line.dump();
    }
    if (line.value("commit", "") == later) {
      EXPECT_EQ(records::shape_of_members(line), records::LineShape::full) << line.dump();
    }
  }
}

// An agent's attestation tool over an attestation whose commit was made
// with the hooks off and has no record yet: that attestation waits under
// its commit, and each commit is recorded with its own statement.
TEST_F(RecordFilesAsData, TheAgentsAttestationToolKeepsAWaitingAttestation) {
  prepare(true);
  road.ok("git -c core.hooksPath=/dev/null commit -q -m waiting");
  const std::string first = road.head();
  prepare(false);
  JsonRpcDriver server(road.clone, {{"PATH", road.path}});
  server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"prepare_attestation","arguments":)"
              R"({"model":"m-1","summary":"Adds the next","agent":"claude-code","task_type":"feature",)"
              R"("provenance":{"type":"ad-hoc"},"rules":{"checked":true,"applicable":[]},)"
              R"("arch_changes":{"architecture":{"elements":[]}}}}})");
  const std::optional<std::string> answer = server.read_line(30.0);
  ASSERT_TRUE(answer.has_value());
  const Json result = platform::json::loads(*answer)["result"];
  EXPECT_EQ(result["isError"], false) << result.dump();
  EXPECT_THAT(result.dump(), ::testing::HasSubstr("The attestation of commit " + first.substr(0, 12) +
                                                  " waits for its record"));
  EXPECT_EQ(server.close_and_wait(5.0), 0);
  road.ok("git commit -q -m next && vorbix sync");
  const std::string next = road.head();
  EXPECT_EQ(road.record(first).value("summary", ""), "Adds the staged change under test.");
  EXPECT_EQ(road.record(next).value("summary", ""), "Adds the next");
  for (const Json& line : road.log_lines()) {
    if (line.value("commit", "") == first || line.value("commit", "") == next) {
      EXPECT_FALSE(line.contains("event")) << line.dump();
    }
  }
}

TEST_F(RecordFilesAsData, TheReflogsCostNoMoreThanANormalWalk) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path& git)> plant;
  };
  const std::vector<Case> cases = {
      {"a 1 GiB sparse HEAD log",
       [](const stdfs::path& git) {
         const stdfs::path head = git / "logs" / "HEAD";
         // Its real lines stay at its end, after a gigabyte of zeros.
         const std::string lines = platform::fs::read_bytes(head);
         stdfs::resize_file(head, 0);
         stdfs::resize_file(head, kGiB);
         std::ofstream(head, std::ios::binary | std::ios::app) << "\n" << lines;
       }},
      {"logs/refs/heads as a link out",
       [this](const stdfs::path& git) {
         const stdfs::path heads = git / "logs" / "refs" / "heads";
         stdfs::copy(heads, outside.path() / "heads", stdfs::copy_options::recursive);
         make_sparse(outside.path() / "heads" / "big");
         stdfs::remove_all(heads);
         stdfs::create_symlink(outside.path() / "heads", heads);
       }},
  };
  for (const Case& c : cases) {
    c.plant(road.clone / ".git");
    const Measured walk = run_measured(road, "vorbix sync --catch-up && vorbix sync");
    expect_bounded(walk, c.name);
    const Measured run = commit_and_sync(true);
    expect_bounded(run, c.name);
    EXPECT_TRUE(head_recorded()) << c.name << "\n" << run.output;
  }
}

}  // namespace
}  // namespace vorbix::testing
