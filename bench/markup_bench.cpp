// Markup rendering against the number of open tags: "[bold]" repeated 5,000,
// 10,000 and 20,000 times before one letter. Linear parsing shows as each
// doubling of the tags at most doubling the time; the ratios are printed
// after the timings.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "vorbix/platform/terminal.hpp"

namespace {

constexpr int kTagCounts[] = {5000, 10000, 20000};

std::string nested_bold(int tags) {
  std::string markup;
  markup.reserve(static_cast<std::size_t>(tags) * 6 + 1);
  for (int i = 0; i < tags; ++i) markup += "[bold]";
  return markup + "x";
}

void BM_RenderNestedBold(benchmark::State& state) {
  const std::string markup = nested_bold(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(vorbix::platform::terminal::render(markup, true));
}
BENCHMARK(BM_RenderNestedBold)->Arg(kTagCounts[0])->Arg(kTagCounts[1])->Arg(kTagCounts[2])->Unit(benchmark::kMillisecond);

// The console report, then the time of each size against the size before it.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs)
      if (!run.error_occurred && run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double previous = 0;
    for (int tags : kTagCounts) {
      const auto it = times_.find("BM_RenderNestedBold/" + std::to_string(tags));
      if (it == times_.end()) continue;
      std::printf("%6d tags  %9.3f ms", tags, it->second);
      if (previous > 0) std::printf("  ratio to half as many %.2f", it->second / previous);
      std::printf("\n");
      previous = it->second;
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
