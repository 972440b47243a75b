// The change-spec upgrade that every post-commit sync runs, over 500 change
// specs already in the current layout, beside a bare listing of the same
// tree measured in the same run; the ratio is printed against its limit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.hpp"
#include "vorbix/commands/spec_cmd.hpp"
#include "vorbix/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
constexpr int kChangeSpecs = 500;
constexpr double kLimit = 2.0;

// A repository root holding kChangeSpecs change specs with deltas/, plus an
// archived one; removed at exit.
class Tree {
 public:
  Tree() : root_(vorbix::bench::temp_dir()) {
    const stdfs::path changes = vorbix::paths::changes_dir(root_);
    for (int i = 0; i < kChangeSpecs; ++i) {
      const stdfs::path spec = changes / ("change-" + std::to_string(i));
      stdfs::create_directories(spec / "deltas");
      for (const char* file : {"proposal.md", "design.md", "tasks.md", "deltas/architecture.md"})
        std::ofstream(spec / file) << "# stub\n";
    }
    stdfs::create_directories(changes / ".archived" / "old" / "specs");
  }
  ~Tree() {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  const stdfs::path& root() const { return root_; }

 private:
  stdfs::path root_;
};

const Tree& tree() {
  static const Tree t;
  return t;
}

void BM_MigrateChangeSpecs(benchmark::State& state) {
  for (auto _ : state) {
    const auto counts = vorbix::commands::spec_cmd::auto_migrate_specs_to_deltas(tree().root());
    if (counts.skipped_already != kChangeSpecs) state.SkipWithError("unexpected counts");
  }
}
BENCHMARK(BM_MigrateChangeSpecs)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline: every directory of the changes tree opened and read once.
void BM_ListChangesTree(benchmark::State& state) {
  const stdfs::path changes = vorbix::paths::changes_dir(tree().root());
  for (auto _ : state) {
    std::size_t entries = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(changes)) entries += entry.path().native().size();
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_ListChangesTree)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto seconds = vorbix::bench::run_benchmarks(argc, argv);
  const auto migrate = seconds.find("BM_MigrateChangeSpecs");
  const auto listing = seconds.find("BM_ListChangesTree");
  if (migrate == seconds.end() || listing == seconds.end()) return 0;
  const double ratio = migrate->second / listing->second;
  std::printf("spec migration / listing of the changes tree (%d change specs): %.2f  (at most %.1f)%s\n",
              kChangeSpecs, ratio, kLimit, ratio <= kLimit ? "" : "  OVER");
  return 0;
}
