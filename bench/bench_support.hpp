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

// Seconds per iteration of every benchmark that ran, by name.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / 1e3;
  }
};

// Runs the benchmarks registered so far; their seconds per iteration.
inline std::map<std::string, double> run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  return collector.seconds;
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
