#pragma once
// What the store-reading benchmarks share: the plain chunked read that is
// their baseline, the peak RSS, a reporter that keeps each benchmark's time,
// and a child process per measurement, so that each peak RSS is its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"

namespace vorbix::bench {

namespace stdfs = std::filesystem;

// Reads the files through a 256 KiB buffer; returns a checksum of sorts.
inline std::size_t plain_read(const std::vector<stdfs::path>& files) {
  static std::vector<char> buffer(256 * 1024);
  std::size_t total = 0;
  for (const auto& file : files) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + file.string());
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::size_t>(n) + buffer[0];
    ::close(fd);
  }
  return total;
}

inline double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Seconds per iteration of every benchmark that ran, by name: wall time,
// and the process's CPU time (what one core spent, whatever else runs).
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  std::map<std::string, double> cpu_seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / 1e3;
      cpu_seconds[run.benchmark_name()] = run.GetAdjustedCPUTime() / 1e3;
    }
  }
};

// Runs the benchmarks registered so far; their seconds per iteration (CPU
// seconds when `cpu`).
inline std::map<std::string, double> run_benchmarks(int argc, char** argv, bool cpu = false) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  return cpu ? collector.cpu_seconds : collector.seconds;
}

// The release vorbix the whole-process benches time ($VORBIX, else beside
// the bench folder), or none, with the reason on stderr, when it or
// hyperfine is missing.
inline std::optional<stdfs::path> release_vorbix(const char* bench) {
  const char* env_vorbix = std::getenv("VORBIX");
  const stdfs::path vorbix = env_vorbix ? stdfs::path(env_vorbix)
                                        : platform::process::self_executable().parent_path().parent_path() / "vorbix";
  if (!stdfs::exists(vorbix) || !platform::process::which("hyperfine")) {
    std::fprintf(stderr, "%s: needs the release vorbix (%s) and hyperfine\n", bench, vorbix.c_str());
    return std::nullopt;
  }
  return vorbix;
}

inline std::string temp_dir() {
  std::string templ = (stdfs::temp_directory_path() / "vorbix-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}

// git in `repo` without the user's or the system's configuration; a failure
// ends the program with git's message.
inline void git(const stdfs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", repo.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::process::RunOptions options;
  options.timeout = 120;
  options.env_set = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  const auto r = platform::process::run(argv, options);
  if (!r.ok()) {
    std::fprintf(stderr, "git %s failed: %s\n", args.front().c_str(), r.err.c_str());
    std::exit(1);
  }
}

// One ratio of a hyperfine run: the mean (and median) time of `side` over
// that of `base`, against `limit` (0: a figure only).
struct Ratio {
  const char* what;
  const char* side;
  const char* base;
  double limit = 0;
};

// Runs `hyperfine <args>` with its results exported into `dir`, in `env`,
// passes its output through and prints each ratio. False when hyperfine failed.
inline bool hyperfine_ratios(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                             const std::vector<Ratio>& ratios, const stdfs::path& dir) {
  const stdfs::path json = dir / "hyperfine.json";
  std::vector<std::string> argv = {"hyperfine", "--export-json", json.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::process::RunOptions options;
  options.timeout = 3600;
  options.env_set = env;
  const auto r = platform::process::run(argv, options);
  std::fputs(r.out.c_str(), stdout);
  if (!r.ok()) {
    std::fprintf(stderr, "hyperfine failed: %s\n", r.err.c_str());
    return false;
  }
  const Json results = platform::json::loads(platform::fs::read_bytes(json))["results"];
  const auto time_of = [&](const char* name, const char* field) {
    for (const auto& result : results)
      if (result["command"] == name) return result[field].get<double>();
    return 0.0;
  };
  for (const Ratio& ratio : ratios) {
    const double mean = time_of(ratio.side, "mean") / time_of(ratio.base, "mean");
    const double median = time_of(ratio.side, "median") / time_of(ratio.base, "median");
    std::printf("%-34s mean %.2f  median %.2f", ratio.what, mean, median);
    if (ratio.limit > 0) std::printf("  (at most %.1f)%s", ratio.limit, mean <= ratio.limit ? "" : "  OVER");
    std::printf("\n");
  }
  return true;
}

// This program again with `args`, then Google Benchmark's `forwarded`
// arguments, in `env`; its output is passed through. Its exit status.
inline int run_child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     const std::vector<std::string>& forwarded) {
  std::vector<std::string> argv{platform::process::self_executable().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), forwarded.begin(), forwarded.end());
  platform::process::RunOptions options;
  options.timeout = 1800;
  for (const auto& [name, value] : env) options.env_set[name] = value;
  const auto result = platform::process::run(argv, options);
  std::fputs(result.out.c_str(), stdout);
  std::fputs(result.err.c_str(), stderr);
  return result.exit_code;
}

}  // namespace vorbix::bench
