// The session view's shipped-commit lookup over 1,000 archived records of
// about 3 KB, three of them the session's, against reading the same bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vorbix/commands/session_cmd.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace fs = vorbix::platform::fs;

// Both benchmarks run over one archive of YAML records, written to a temporary directory on first
// use and removed when the program exits. One only reads the files, the other looks up one
// session's commits, and both report throughput over the same byte count, so their rates compare
// directly.
constexpr int kRecords = 1000;

struct Archive {
  stdfs::path root;
  std::vector<stdfs::path> files;
  std::size_t bytes = 0;
  ~Archive() {
    std::error_code ec;
    if (!root.empty()) stdfs::remove_all(root, ec);
  }
};

// A record as the commit road writes it, padded with telemetry to ~3 KB.
std::string record(int i, const std::string& session) {
  std::string yaml = "commit: " + std::to_string(100000 + i) + "abcdef\nsummary: change number " + std::to_string(i) +
                     "\ntimestamp: '2025-01-01T00:00:" + std::to_string(10 + i % 50) +
                     "Z'\nagent: claude-code\nagent_session_id: " + session + "\ntelemetry:\n  tool_breakdown:\n";
  // Lines are added until the text reaches 3,000 bytes, so a record ends less than one line above
  // that.
  for (int k = 0; yaml.size() < 3000; ++k) yaml += "    tool_" + std::to_string(k) + ": " + std::to_string(k * 7) + "\n";
  return yaml;
}

void build(Archive& out) {
  char pattern[] = "/tmp/vorbix-shipped-bench.XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  out.root = pattern;
  const auto dir = vorbix::paths::attestations_dir(out.root);
  stdfs::create_directories(dir);
  for (int i = 0; i < kRecords; ++i) {
    // The remainder is 7 for i = 7, 340 and 673, which gives the three records the lookup
    // benchmark checks for; another kRecords or divisor can change that number.
    const std::string session = i % 333 == 7 ? "the-session" : "other-" + std::to_string(i);
    const auto file = dir / ("sha" + std::to_string(i) + ".yaml");
    const std::string text = record(i, session);
    fs::write_atomic(file, text);
    out.files.push_back(file);
    out.bytes += text.size();
  }
}

const Archive& archive() {
  static Archive a;
  // This initializer runs once and fills the archive in place. Callers get a reference because a
  // copy's destructor would delete the directory the original still uses.
  static const bool built = (build(a), true);
  (void)built;
  return a;
}

void ReadTheSameBytes(benchmark::State& state) {
  // Fetched before the loop, so writing the records is not timed.
  const auto& a = archive();
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& file : a.files) total += fs::read_bytes(file).size();
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.bytes));
}
BENCHMARK(ReadTheSameBytes)->Unit(benchmark::kMillisecond);

void ShippedCommitLookup(benchmark::State& state) {
  const auto& a = archive();
  for (auto _ : state) {
    auto shipped = vorbix::commands::session_cmd::_shipped_commits(a.root, std::string("the-session"));
    if (shipped.size() != 3) state.SkipWithError("expected three records");
    benchmark::DoNotOptimize(shipped);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * a.bytes));
}
BENCHMARK(ShippedCommitLookup)->Unit(benchmark::kMillisecond);

}  // namespace
