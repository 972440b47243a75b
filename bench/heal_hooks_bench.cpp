// heal_hooks at steady state in a set-up repository with three agents
// (repository and home files in place, both git blocks installed), against
// one `git rev-parse --git-path hooks` process, measured in the same run and
// printed as a ratio. The heal runs at every agent session start while the
// agent waits, so it should cost about what one git call costs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "support/row_adapters.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/hooks/scripts.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace fs = vorbix::platform::fs;
namespace process = vorbix::platform::process;
namespace installer = vorbix::hooks::installer;
namespace scripts = vorbix::hooks::scripts;

constexpr double kLimit = 1.5;

stdfs::path g_repo;

void git(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", g_repo.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!process::run(argv).ok()) {
    std::fprintf(stderr, "git %s failed\n", args.front().c_str());
    std::exit(1);
  }
}

void set_up(const stdfs::path& root) {
  g_repo = root / "repo";
  stdfs::create_directories(g_repo);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT"}) ::unsetenv(name);
  git({"init", "-q"});
  stdfs::create_directories(g_repo / "scripts");
  installer::write_shell_script(g_repo / "scripts/vorbix-attestation-check.sh", scripts::attestation_pre_commit_script());
  installer::write_shell_script(g_repo / "scripts/vorbix-post-commit-upload.sh", scripts::post_commit_upload_script());
  fs::write_atomic(g_repo / ".vorbix/.platform/config.yaml",
                   "installed_at: '2024-01-01T00:00:00Z'\nagents:\n- claude-code\n- codex\n- cursor\n");
  installer::heal_hooks(g_repo);  // the first heal writes; every later one is the steady state
}

void BM_HealHooks(benchmark::State& state) {
  for (auto _ : state) installer::heal_hooks(g_repo);
}

void BM_GitRevParseHooks(benchmark::State& state) {
  process::RunOptions options;
  options.cwd = g_repo;
  for (auto _ : state) benchmark::DoNotOptimize(process::run({"git", "rev-parse", "--git-path", "hooks"}, options));
}

BENCHMARK(BM_GitRevParseHooks)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_HealHooks)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_GitRevParseHooks)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_HealHooks)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each benchmark's mean time per iteration, runs alternated so that a
// change of machine load weighs on both sides.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto& [total, count] = times_[run.benchmark_name()];
      total += run.GetAdjustedRealTime();
      ++count;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double mean(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second.first / it->second.second;
  }

 private:
  std::map<std::string, std::pair<double, int>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/vorbix-heal-bench.XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const stdfs::path root = pattern;
  vorbix::testing::RowAdapters adapters;
  set_up(root);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double heal = reporter.mean("BM_HealHooks/min_time:1.000");
  const double git = reporter.mean("BM_GitRevParseHooks/min_time:1.000");
  if (heal > 0 && git > 0) {
    const double ratio = heal / git;
    std::printf("heal_hooks / git rev-parse --git-path hooks: %.2f  (at most %.1f)%s\n", ratio, kLimit,
                ratio <= kLimit ? "" : "  OVER");
  }
  stdfs::remove_all(root);
  return 0;
}
