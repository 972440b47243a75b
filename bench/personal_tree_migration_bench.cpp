// The one-time move of a legacy personal tree of 1,000 small files (backup,
// two content manifests, moves, swap), fresh tree per iteration, beside
// `cp -a` of the same tree in the same run. The move runs at most once per
// machine, but it may run inside an agent's session-start hook.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "vorbix/config/personal_tree_migration.hpp"
#include "vorbix/platform/process.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace migration = vorbix::config::personal_tree_migration;

constexpr int kFiles = 1000;

// A temporary HOME for the whole program, removed at exit.
class BenchHome {
 public:
  BenchHome() {
    std::string templ = (stdfs::temp_directory_path() / "vorbix-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
    ::setenv("HOME", root_.c_str(), 1);
  }
  ~BenchHome() {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  stdfs::path config() const { return root_ / ".vorbix"; }

  // A fresh legacy tree: memories, skills and some residue.
  void lay_legacy_tree() {
    std::error_code ec;
    stdfs::remove_all(config(), ec);
    const stdfs::path legacy = config() / "context";
    for (int i = 0; i < kFiles; ++i) {
      stdfs::path file;
      if (i % 10 == 0) {
        file = legacy / (std::to_string(i) + ".json");
      } else if (i % 3 == 0) {
        file = legacy / "skills" / ("skill-" + std::to_string(i)) / "SKILL.md";
      } else {
        file = legacy / "memories" / ("note-" + std::to_string(i) + ".md");
      }
      stdfs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << "---\nname: note " << i << "\n---\n\nA short personal note.\n";
    }
    // As older clients left it: the memories folder then moves file by file.
    stdfs::create_directories(legacy / "memories" / ".disabled");
  }

 private:
  stdfs::path root_;
};

BenchHome& home() {
  static BenchHome h;
  return h;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both sides in each iteration, so a change of machine load weighs on both
// alike; the iteration time is the migration's, the counters give the cp -a
// time and the ratio.
void BM_MigrateLegacyTreeAgainstCp(benchmark::State& state) {
  namespace process = vorbix::platform::process;
  double migrate = 0, copy = 0;
  for (auto _ : state) {
    home().lay_legacy_tree();
    auto start = std::chrono::steady_clock::now();
    if (migration::resolve_user_dir() != home().config() / "user") state.SkipWithError("the tree did not migrate");
    const double one = seconds_since(start);
    migrate += one;
    state.SetIterationTime(one);

    home().lay_legacy_tree();
    start = std::chrono::steady_clock::now();
    const auto r = process::run({"cp", "-a", (home().config() / "context").string(), (home().config() / "copy").string()});
    copy += seconds_since(start);
    if (!r.ok()) state.SkipWithError("cp -a failed");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["migrate_ms"] = migrate / n * 1000;
  state.counters["cp_a_ms"] = copy / n * 1000;
  state.counters["ratio"] = copy > 0 ? migrate / copy : 0;
}
BENCHMARK(BM_MigrateLegacyTreeAgainstCp)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1.0);

}  // namespace
