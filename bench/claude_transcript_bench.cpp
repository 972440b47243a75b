// Reading Claude Code transcripts shaped like real ones (a tool call or result
// about every 700 bytes) against a plain chunked read of the same bytes: the
// session walk (telemetry and facts of one transcript, target 1 GB/s per
// core, memory flat) and the commit scan (50 shas over 500 transcripts). Each
// input size is measured in a process of its own, so that each peak RSS is
// that size's alone.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "support/claude_store.hpp"
#include "vorbix/agents/claude_code.hpp"
#include "vorbix/platform/process.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace store = vorbix::testing::claude_store;
using vorbix::agents::claude_code::ClaudeCodeAdapter;
namespace platform = vorbix::platform;
using namespace vorbix::bench;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kTranscripts = 500;
constexpr std::size_t kShas = 50;

// ---- inputs, built in the parent ----------------------------------------

std::string filler(std::mt19937& rng, std::size_t bytes) {
  static const char* const words[] = {"const", "return", "value", "the", "file", "=>", "{", "}", "if", "(x)",
                                      "\"quoted\"", "path/to/module.ts", "\\", "\t", "line\n", "über", "42"};
  std::string out;
  while (out.size() < bytes) {
    out += words[rng() % (sizeof words / sizeof *words)];
    out += ' ';
  }
  return out;
}

// One turn of a working session shaped like a real transcript: a tool call
// or a tool result about every 700 bytes, each line with its uuids, usage
// and the session's head fields; small results, now and then a longer read,
// and now and then a commit that names a sha.
void add_turn(store::Transcript& t, std::mt19937& rng, int turn, const std::vector<std::string>& shas) {
  using store::Block;
  const std::string n = std::to_string(turn);
  const store::Usage usage{.input_tokens = 3, .cache_creation_input_tokens = 300 + turn % 97,
                           .cache_read_input_tokens = 40000 + turn, .output_tokens = 120};
  const std::string file = "/work/repo/src/module" + std::to_string(turn % 40) + ".ts";
  if (turn % 8 == 0) t.user("Please fix the failing case " + n + " " + filler(rng, 120));
  t.response({Block::text(filler(rng, 80)), Block::tool_use("toolu_r" + n, "Read", {{"file_path", file}})}, usage,
             "claude-opus-4-6", {12, 120});
  t.tool_result("toolu_r" + n, false, filler(rng, turn % 10 == 0 ? 3000 : 200));
  t.response({Block::tool_use("toolu_g" + n, "Grep", {{"pattern", "handle" + n}, {"path", "src"}})}, usage);
  t.tool_result("toolu_g" + n, false, "src/module" + n + ".ts:12: handle" + n + "()\n" + filler(rng, 120));
  t.response({Block::tool_use("toolu_e" + n, "Edit",
                              {{"file_path", file}, {"old_string", filler(rng, 60)}, {"new_string", filler(rng, 60)}})},
             usage);
  t.tool_result("toolu_e" + n, false, "The file " + file + " has been updated.");
  std::string command = "npm test -- module" + n;
  if (!shas.empty() && turn % 7 == 0) command = "git commit -m 'fix " + shas[rng() % shas.size()].substr(0, 10) + "'";
  t.response({Block::tool_use("toolu_b" + n, "Bash", {{"command", command}, {"description", "Run the tests"}})}, usage);
  t.tool_result("toolu_b" + n, turn % 5 == 0, filler(rng, 200));
}

store::Transcript session_of(std::size_t bytes, const std::string& cwd, std::mt19937& rng,
                             const std::vector<std::string>& shas) {
  store::Transcript t(store::new_session_id(), cwd);
  for (int turn = 0; t.text().size() < bytes; ++turn) add_turn(t, rng, turn, shas);
  return t;
}

// ---- measurements, run in the child -------------------------------------

std::size_t bytes_of(const std::vector<stdfs::path>& files) {
  std::size_t total = 0;
  for (const auto& file : files) total += stdfs::file_size(file);
  return total;
}

// The walk's target: one core reads a transcript at 1 GB/s or faster.
constexpr double kWalkTargetMBps = 1000;
// Memory flat: the peak RSS of the 50 MiB walk at most this much above the
// 5 MiB walk's.
constexpr double kWalkRssGrowthMiB = 8;

// Runs the benchmarks registered so far; prints one line per operation with
// its speed per core (CPU time), its ratio to the plain read and the process's peak RSS, which
// it also appends to $VORBIX_BENCH_RSS when set. `targeted` operations get
// the walk's target and "met" or "OVER".
void run_and_report(int argc, char** argv, const std::string& label, std::size_t bytes,
                    const std::vector<std::string>& operations, const std::vector<std::string>& targeted = {}) {
  // Per core: CPU time, so that other load on the machine does not count.
  auto seconds = run_benchmarks(argc, argv, true);
  const double read = seconds["plain read"];
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%-30s %8.1f MB  %8.0f MB/s\n", ("plain read, " + label).c_str(), mb, mb / read);
  for (const auto& op : operations) {
    const double s = seconds[op];
    std::printf("%-30s %8.1f MB  %8.0f MB/s  %5.2fx the read", (op + ", " + label).c_str(), mb, mb / s, s / read);
    if (std::find(targeted.begin(), targeted.end(), op) != targeted.end())
      std::printf("  (target at least %.0f MB/s per core) %s", kWalkTargetMBps, mb / s >= kWalkTargetMBps ? "met" : "OVER");
    std::printf("\n");
  }
  const double rss = peak_rss_mib();
  std::printf("peak RSS, %s: %.1f MiB\n", label.c_str(), rss);
  if (const char* file = std::getenv("VORBIX_BENCH_RSS")) {
    if (FILE* out = std::fopen(file, "a")) {
      std::fprintf(out, "%.3f\n", rss);
      std::fclose(out);
    }
  }
}

int child_walk(int argc, char** argv, const stdfs::path& repo, const std::string& session_id, const std::string& label) {
  static const ClaudeCodeAdapter adapter;
  const auto transcript = adapter.resolve_session_file(repo, session_id);
  if (!transcript) throw std::runtime_error("the bench transcript does not resolve");
  const std::vector<stdfs::path> files{*transcript};
  benchmark::RegisterBenchmark("plain read", [files](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(plain_read(files));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("telemetry", [repo, session_id](benchmark::State& state) {
    for (auto _ : state) {
      auto telemetry = adapter.get_telemetry_for_session(repo, session_id);
      if (!telemetry) state.SkipWithError("no telemetry");
      benchmark::DoNotOptimize(telemetry);
    }
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("facts", [repo, session_id](benchmark::State& state) {
    for (auto _ : state) {
      auto facts = adapter.get_session_facts(repo, session_id);
      if (!facts) state.SkipWithError("no facts");
      benchmark::DoNotOptimize(facts);
    }
  })->Unit(benchmark::kMillisecond);
  run_and_report(argc, argv, label, bytes_of(files), {"telemetry", "facts"}, {"telemetry", "facts"});
  return 0;
}

int child_scan(int argc, char** argv, const std::vector<std::string>& shas, const std::string& label) {
  static const ClaudeCodeAdapter adapter;
  const auto files = ClaudeCodeAdapter::_all_session_files(std::nullopt);
  if (files.size() != kTranscripts) throw std::runtime_error("the bench store holds the wrong number of transcripts");
  std::map<std::string, double> times;
  for (const auto& sha : shas) times[sha] = 1.7406e9;
  benchmark::RegisterBenchmark("plain read", [files](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(plain_read(files));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("sessions_mentioning", [shas, times](benchmark::State& state) {
    for (auto _ : state) {
      auto found = adapter.sessions_mentioning("/unused", shas, std::nullopt, times);
      if (found.empty()) state.SkipWithError("nothing found");
      benchmark::DoNotOptimize(found);
    }
  })->Unit(benchmark::kMillisecond);
  run_and_report(argc, argv, label, bytes_of(files), {"sessions_mentioning"});
  return 0;
}

// ---- the parent ---------------------------------------------------------

std::vector<std::string> bench_shas(std::mt19937& rng) {
  std::vector<std::string> shas;
  for (std::size_t i = 0; i < kShas; ++i) {
    std::string sha;
    for (int d = 0; d < 40; ++d) sha += "0123456789abcdef"[rng() % 16];
    shas.push_back(sha);
  }
  return shas;
}

// The session walk of a 5 and a 50 MiB transcript, each in a child, and
// whether the peak memory stayed flat between them.
int walk_rows(std::mt19937& rng, const std::vector<std::string>& forwarded) {
  int status = 0;
  const stdfs::path rss_file = stdfs::path(temp_dir()) / "rss";
  for (const std::size_t mib : {5, 50}) {
    const stdfs::path home = temp_dir();
    const stdfs::path repo = home / "repo";
    stdfs::create_directories(repo);
    // Just under the walk's 50 MiB cap for the larger size.
    const auto t = session_of(mib == 50 ? 50 * kMiB - 64 * 1024 : mib * kMiB, repo.string(), rng, {});
    store::write_session(home, store::project_dir_name(repo), t);
    status |= run_child({"--walk", repo.string(), t.session_id(), std::to_string(mib) + " MiB"},
                        {{"HOME", home.string()}, {"VORBIX_BENCH_RSS", rss_file.string()}}, forwarded);
    stdfs::remove_all(home);
  }
  std::vector<double> rss;
  std::ifstream in(rss_file);
  for (double value; in >> value;) rss.push_back(value);
  stdfs::remove_all(rss_file.parent_path());
  if (rss.size() == 2) {
    const double growth = rss[1] - rss[0];
    std::printf("transcript walk memory, 5 -> 50 MiB: peak RSS %.1f -> %.1f MiB, +%.1f MiB  (target at most +%.0f MiB) %s\n",
                rss[0], rss[1], growth, kWalkRssGrowthMiB, growth <= kWalkRssGrowthMiB ? "met" : "OVER");
  }
  std::printf("  reproduce: %s --walk-rows\n", platform::process::self_executable().c_str());
  return status;
}

int parent(const std::vector<std::string>& forwarded, bool walk_only) {
  std::mt19937 rng(7);
  int status = walk_rows(rng, forwarded);
  if (walk_only) return status;
  const auto shas = bench_shas(rng);
  for (const std::size_t mib : {10, 1024}) {
    const stdfs::path home = temp_dir();
    for (std::size_t i = 0; i < kTranscripts; ++i) {
      const auto t = session_of(mib * kMiB / kTranscripts, "/work/repo" + std::to_string(i % 20), rng, shas);
      store::write_session(home, "-work-repo" + std::to_string(i % 20), t);
    }
    std::vector<std::string> args{"--scan", mib == 1024 ? "1 GiB" : std::to_string(mib) + " MiB"};
    args.insert(args.end(), shas.begin(), shas.end());
    status |= run_child(args, {{"HOME", home.string()}}, forwarded);
    stdfs::remove_all(home);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    // The child's own arguments come first; what follows is Google
    // Benchmark's (such as --benchmark_min_time from bench/run.sh).
    if (mode == "--walk" && argc >= 5) {
      const std::string repo = argv[2], session = argv[3], label = argv[4];
      argv[4] = argv[0];
      return child_walk(argc - 4, argv + 4, repo, session, label);
    }
    if (mode == "--scan" && argc >= 3 + static_cast<int>(kShas)) {
      const std::string label = argv[2];
      const std::vector<std::string> shas(argv + 3, argv + 3 + kShas);
      const int used = 2 + static_cast<int>(kShas);
      argv[used] = argv[0];
      return child_scan(argc - used, argv + used, shas, label);
    }
    if (mode == "--walk-rows") return parent(std::vector<std::string>(argv + 2, argv + argc), true);
    return parent(std::vector<std::string>(argv + 1, argv + argc), false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "claude_transcript_bench: %s\n", e.what());
    return 1;
  }
}
