// Walking one long Devin session (telemetry, then facts) against a plain
// ordered read of the same chat_message column through the same SQLite
// layer. Devin re-records the whole chain on every request, so the rows grow
// with the square of the session; the walk must stay near the read's speed
// and its memory must not grow with the store. Each store size runs in a
// process of its own, so that each peak RSS is that size's alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/devin_store.hpp"
#include "vorbix/agents/devin.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/sqlite.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace ds = vorbix::testing::devin_store;
using vorbix::Json;
using vorbix::agents::devin::DevinAdapter;

constexpr const char* kSession = "bench-session";

std::string prose(std::mt19937& rng, std::size_t bytes) {
  static const char* const words[] = {"the", "module", "returns", "a", "value", "when", "\"quoted\"", "src/app.ts",
                                      "line\n", "\t", "{", "}", "über", "42", "=>", "test"};
  std::string out;
  while (out.size() < bytes) {
    out += words[rng() % (sizeof words / sizeof *words)];
    out += ' ';
  }
  return out;
}

// `steps` writes of the chain, each adding one message: an assistant
// request with one tool call, then that call's result, in turn.
void build_store(const stdfs::path& file, const std::string& repo, int steps) {
  std::mt19937 rng(11);
  ds::Store store(file);
  store.add_session(kSession, repo, "claude-sonnet-4-6", 1.75e9);
  ds::Chain chain(store, kSession, 1.75e9);
  for (int i = 0; i < steps; ++i) {
    const std::string n = std::to_string(i / 2);
    if (i % 2 == 0) {
      const Json call = i % 4 == 0 ? ds::tool_call("c" + n, "exec", {{"command", "npm test -- case" + n}})
                                   : ds::tool_call("c" + n, "edit", {{"file_path", repo + "/src/m" + n + ".ts"},
                                                                     {"old_string", prose(rng, 300)},
                                                                     {"new_string", prose(rng, 300)}});
      chain.request("r" + n, ds::Metrics{3, 40000 + i, 500, 300}, {call}, prose(rng, 3000));
    } else {
      chain.tool_result("c" + n, prose(rng, 3600) + (i % 8 == 1 ? "\nExit code: 1" : "\nExit code: 0")).rerecord();
    }
  }
}

double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The chat_message bytes of the session, read in order and dropped.
std::size_t plain_read(const stdfs::path& file) {
  const auto db = vorbix::platform::sqlite::Database::open_readonly(file, 2000);
  std::size_t bytes = 0;
  db.query("SELECT chat_message FROM message_nodes WHERE session_id = ? ORDER BY row_id", {std::string(kSession)},
           [&](const vorbix::platform::sqlite::Row& row) {
             if (const auto* text = std::get_if<std::string>(row.get("chat_message"))) bytes += text->size();
             return true;
           });
  return bytes;
}

class SecondsByName : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / 1e3;
  }
};

int measure(int argc, char** argv, const stdfs::path& file, const std::string& repo, const std::string& label) {
  static const DevinAdapter adapter;
  const std::size_t bytes = plain_read(file);
  benchmark::RegisterBenchmark("plain read", [file](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(plain_read(file));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("telemetry and facts", [repo](benchmark::State& state) {
    for (auto _ : state) {
      auto telemetry = adapter.get_telemetry_for_session(repo, std::string(kSession));
      auto facts = adapter.get_session_facts(repo, std::string(kSession));
      if (!telemetry || !facts) state.SkipWithError("the session does not walk");
      benchmark::DoNotOptimize(telemetry);
      benchmark::DoNotOptimize(facts);
    }
  })->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  SecondsByName reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Telemetry and facts are two walks, each reading the rows once.
  const double read = reporter.seconds["plain read"];
  const double walk = reporter.seconds["telemetry and facts"] / 2;
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("devin store %s: %.0f MB of chat_message\n", label.c_str(), mb);
  std::printf("  plain read  %8.0f MB/s\n", mb / read);
  std::printf("  one walk    %8.0f MB/s  %5.2fx the read\n", mb / walk, walk / read);
  std::printf("  peak RSS    %8.1f MiB\n", peak_rss_mib());
  return 0;
}

int parent(const std::vector<std::string>& forwarded) {
  int status = 0;
  // 126 and 400 writes of the chain: about 8,000 and 80,000 rows, 30 and
  // 300 MB of chat_message.
  for (const auto& [steps, label] : std::vector<std::pair<int, std::string>>{{126, "small"}, {400, "large"}}) {
    std::string dir = (stdfs::temp_directory_path() / "vorbix-devin-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
    const stdfs::path file = stdfs::path(dir) / "sessions.db";
    const std::string repo = dir + "/repo";
    stdfs::create_directories(repo);
    build_store(file, repo, steps);
    std::vector<std::string> argv{vorbix::platform::process::self_executable().string(), "--measure", file.string(),
                                  repo, label};
    argv.insert(argv.end(), forwarded.begin(), forwarded.end());
    vorbix::platform::process::RunOptions options;
    options.timeout = 1800;
    options.env_set = {{"CHISEL_SESSION_DB", file.string()}, {"HOME", dir}};
    const auto result = vorbix::platform::process::run(argv, options);
    std::fputs(result.out.c_str(), stdout);
    std::fputs(result.err.c_str(), stderr);
    status |= result.exit_code;
    stdfs::remove_all(dir);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // --measure <store> <repo> <label>, then Google Benchmark's own flags.
    if (argc >= 5 && std::string(argv[1]) == "--measure") {
      const std::string file = argv[2], repo = argv[3], label = argv[4];
      argv[4] = argv[0];
      return measure(argc - 4, argv + 4, file, repo, label);
    }
    return parent(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devin_store_bench: %s\n", e.what());
    return 1;
  }
}
