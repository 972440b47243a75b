// Building the map and rules indexes of a 5,000-file map with 50 rules, which
// every `state` command and impact check does once at its start, beside
// loading the three cached documents it builds them from, in the same
// iterations.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "vorbix/services/monitor_data.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace md = vorbix::services::monitor_data;

// The fixture writes three YAML documents to a temporary directory, and each iteration then loads
// them, builds the file-to-elements index from the map, and builds the file-to-rules index from
// the rules and that first index. The iteration time covers the two builds alone; loading is
// summed apart and reported through the counters. The map and the rules both name elements through
// element(), so each rule scope refers to a key the map has. The element and file counts shape the
// map and also the index size the benchmark expects.
constexpr int kElements = 200;
constexpr int kFilesPerElement = 25;
constexpr int kRules = 50;

void write(const stdfs::path& file, const std::string& text) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string element(int i) { return "architecture.element-" + std::to_string(i); }

// 200 elements of 25 files each, in the entry shapes the service writes.
std::string map_yaml() {
  std::string out = "metadata:\n  version: 3\n";
  for (int e = 0; e < kElements; ++e) {
    out += element(e) + ":\n";
    for (int f = 0; f < kFilesPerElement; ++f) {
      // The module and file numbers together make every path distinct, which gives 200 * 25 =
      // 5,000 paths. For e = 27 and f = 3 the path is packages/pkg-7/src/module-27/file_3.py.
      const std::string path = "packages/pkg-" + std::to_string(e % 20) + "/src/module-" + std::to_string(e) +
                               "/file_" + std::to_string(f) + (f % 3 ? ".ts" : ".py");
      if (f % 2) {
        out += "- " + path + "\n";
      } else {
        out += "- file: " + path + "\n  methods: [handle, validate]\n  role: implementation\n";
      }
    }
  }
  return out;
}

// 50 rules spread over the six sections: half scoped to three elements, half
// with two file patterns (a wildcard and a plain part of a path).
std::string rules_yaml() {
  const char* sections[] = {"principles", "adrs", "checks", "invariants", "constraints", "guardrails"};
  std::string out;
  for (int s = 0; s < 6; ++s) {
    out += std::string(sections[s]) + ":\n";
    // Principles gets rules 0, 6, ..., 48 and adrs gets 1, 7, ..., 49. The step is even, so the
    // rules of one section are either all scoped or all pattern-based.
    for (int r = s; r < kRules; r += 6) {
      out += "  rule-" + std::to_string(r) + ":\n    description: Rule number " + std::to_string(r) +
             " keeps the code honest\n    severity: error\n";
      if (r % 2) {
        // Rule 7 names elements 7, 57 and 107. The largest odd r is 49, so the highest element
        // used is 149, within the 200 of the map.
        out += "    scope: [" + element(r) + ", " + element(r + 50) + ", " + element(r + 100) + "]\n";
      } else {
        out += "    applicable_files: [\"packages/pkg-" + std::to_string(r % 20) + "/*.ts\", module-" +
               std::to_string(r) + "/]\n";
      }
    }
  }
  return out;
}

std::string state_yaml() {
  std::string out = "metadata: {version: 3, serial: 12}\narchitecture:\n";
  for (int e = 0; e < kElements; ++e)
    out += "  element-" + std::to_string(e) + ":\n    description: Element " + std::to_string(e) +
           " of the system\n    facts:\n    - Validates tokens before any read\n    - Writes through the cache\n";
  return out;
}

class Fixture {
 public:
  Fixture() {
    std::string templ = (stdfs::temp_directory_path() / "vorbix-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // templ holds the real path afterwards.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    write(dir_ / "vorbixmap.yaml", map_yaml());
    write(dir_ / "vorbixrules.yaml", rules_yaml());
    write(dir_ / "vorbixstate.yaml", state_yaml());
  }
  ~Fixture() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    stdfs::remove_all(dir_, ec);
  }
  const stdfs::path& dir() const { return dir_; }

 private:
  stdfs::path dir_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_MapIndexesAgainstLoadingTheDocuments(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; the
  // static keeps one set of documents for all calls.
  static Fixture f;
  double build_total = 0;
  double load_total = 0;
  double elements_total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto map = md::load_yaml_safe(f.dir() / "vorbixmap.yaml");
    auto rules = md::load_yaml_safe(f.dir() / "vorbixrules.yaml");
    auto doc = md::load_yaml_safe(f.dir() / "vorbixstate.yaml");
    const double load_seconds = seconds_since(start);
    if (!map || !rules || !doc) state.SkipWithError("a document did not load");
    benchmark::DoNotOptimize(doc);

    start = std::chrono::steady_clock::now();
    const auto elements = md::build_file_to_elements(*map);
    // Measured from the same start as build_seconds, so this time is a part of the build time, not
    // an addition to it.
    const double elements_seconds = seconds_since(start);
    const auto by_rule = md::build_file_to_rules(*rules, elements);
    const double build_seconds = seconds_since(start);
    if (elements.size() != kElements * kFilesPerElement || by_rule.empty()) state.SkipWithError("unexpected index");
    benchmark::DoNotOptimize(by_rule);

    state.SetIterationTime(build_seconds);
    build_total += build_seconds;
    elements_total += elements_seconds;
    load_total += load_seconds;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["build_ms"] = build_total / n * 1e3;
  state.counters["elements_ms"] = elements_total / n * 1e3;
  state.counters["load_ms"] = load_total / n * 1e3;
  state.counters["ratio"] = build_total / load_total;
}
BENCHMARK(BM_MapIndexesAgainstLoadingTheDocuments)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
