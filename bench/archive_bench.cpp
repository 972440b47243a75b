// The offline archive of one commit, the work `git commit`'s post-commit hook
// waits for, beside the cost of single git runs measured in the same
// program: a pending attestation archived, and a commit recorded without one.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorbix/paths.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/services/sync_service.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace process = vorbix::platform::process;
namespace sync = vorbix::services::sync_service;

// Throws with git's own message when a run fails, so nothing is timed on a half-built repository.
// `args` must not be empty, because the message takes its first element.
std::string git(const stdfs::path& root, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunOptions options;
  options.cwd = root;
  const auto r = process::run(argv, options);
  if (!r.ok()) throw std::runtime_error("git " + args.front() + " failed: " + r.err);
  return r.out;
}

void write(const stdfs::path& file, const std::string& text) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// A set-up repository with some history, removed at exit.
class BenchRepo {
 public:
  BenchRepo() {
    std::string templ = (stdfs::temp_directory_path() / "vorbix-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
    git(root_, {"init", "-q", "--initial-branch=main"});
    // Set in the repository itself, so commits work without a git identity on the machine and do
    // not wait for a signature that the user's own configuration may ask for.
    git(root_, {"config", "user.name", "Bench"});
    git(root_, {"config", "user.email", "bench@example.com"});
    git(root_, {"config", "commit.gpgsign", "false"});
    // Keeps `git add -A` in stage_change from staging what lies under .vorbix/.
    write(root_ / ".git" / "info" / "exclude", ".vorbix/\n");
    write(vorbix::paths::config_yaml(root_), "project_id: bench\n");
    // Thirty commits pass over the eight files of stage_change at least three times, so the timed
    // commits edit existing files rather than add new ones.
    for (int i = 0; i < 30; ++i) commit("history " + std::to_string(i));
  }
  ~BenchRepo() {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  const stdfs::path& root() const { return root_; }

  // Stages one change of a source file; returns the staged-diff hash.
  std::string stage_change() {
    // The serial number in the text makes each call a real change, so the commit that follows is
    // not empty: serial 9 rewrites file1.cpp, replacing f1 with f9.
    write(root_ / "src" / ("file" + std::to_string(serial_ % 8) + ".cpp"),
          "// change " + std::to_string(serial_) + "\nint f" + std::to_string(serial_) + "() { return 1; }\n");
    ++serial_;
    git(root_, {"add", "-A"});
    return vorbix::shared_services::shared::get_staged_diff_hash(root_);
  }
  void commit(const std::string& message) {
    stage_change();
    git(root_, {"commit", "-q", "-m", message});
  }

 private:
  stdfs::path root_;
  int serial_ = 0;
};

BenchRepo& repo() {
  // Built on first use and shared by the benchmarks here, so its history grows as they run.
  static BenchRepo r;
  return r;
}

void BM_ArchivePendingAttestation(benchmark::State& state) {
  BenchRepo& r = repo();
  for (auto _ : state) {
    state.PauseTiming();
    // The hash describes the index, so it is taken after staging and before the commit empties the
    // staged diff. The attestation carries it so that the archive can match the commit.
    const std::string hash = r.stage_change();
    write(vorbix::paths::commit_attestation(r.root()),
          "---\nstaged_diff_hash: " + hash + "\nagent: claude-code\nsummary: bench change\ntask_type: feature\n---\n");
    git(r.root(), {"commit", "-q", "-m", "feat: bench change"});
    state.ResumeTiming();
    const auto result = sync::process_pending_attestation(r.root());
    // An iteration that matched nothing did not time the archive of a commit, so it counts as an
    // error.
    if (!result.matched_commit) state.SkipWithError("the attestation matched no commit");
  }
}
// Wall time, because the CPU time of git child processes is not part of this process's own.
BENCHMARK(BM_ArchivePendingAttestation)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordUnattestedCommit(benchmark::State& state) {
  BenchRepo& r = repo();
  for (auto _ : state) {
    state.PauseTiming();
    r.commit("fix: bench change");
    state.ResumeTiming();
    if (!sync::record_commit(r.root())) state.SkipWithError("HEAD was not recorded");
  }
}
BENCHMARK(BM_RecordUnattestedCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baselines: one git run of the kind the archive makes.
void BM_GitRevParseHead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(git(repo().root(), {"rev-parse", "HEAD"}));
}
BENCHMARK(BM_GitRevParseHead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitDiffTreeHead(benchmark::State& state) {
  // HEAD changes one small source file, so the patch stays short and the process start weighs
  // heavily.
  for (auto _ : state) benchmark::DoNotOptimize(git(repo().root(), {"diff-tree", "-p", "-M", "--no-commit-id", "HEAD"}));
}
BENCHMARK(BM_GitDiffTreeHead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
