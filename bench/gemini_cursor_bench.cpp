// Two reads of agents' stores against a plain read of the same bytes: the
// Cursor walk of a store.db of 20,000 blobs, and the scan of a 50 MiB Gemini
// CLI telemetry outfile, whole and ending in a 10 MiB record cut off deep
// inside, which must not cost much more than the whole one. Figures are
// CPU time of the one thread, so a loaded machine does not skew them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>

#include "bench_support.hpp"
#include "support/cursor_store.hpp"
#include "support/gemini_store.hpp"
#include "vorbix/agents/cursor.hpp"
#include "vorbix/agents/gemini_cli.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/sqlite.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace cs = vorbix::testing::cursor_store;
namespace gs = vorbix::testing::gemini_store;
using vorbix::Json;

constexpr std::size_t kMiB = 1024 * 1024;

// Appends whole pool entries, each with a trailing space, so the result is at least `bytes` long
// and may overshoot by one entry. Quotes, newlines and a two-byte character are in the pool, so
// JSON text made from it has escapes to carry. The caller's generator advances across calls:
// successive texts differ, while a fixed seed yields the same data in each run.
std::string words(std::mt19937& rng, std::size_t bytes) {
  static const char* const pool[] = {"the", "file", "returns", "\"quoted\"", "src/app.ts", "line\n", "über", "42"};
  std::string out;
  while (out.size() < bytes) {
    out += pool[rng() % (sizeof pool / sizeof *pool)];
    out += ' ';
  }
  return out;
}

// 20,000 blobs of about 10 KB: messages, one in four with a tool call,
// among binary index blobs.
stdfs::path build_cursor_store(const stdfs::path& home) {
  std::mt19937 rng(3);
  cs::Session session(home, "/work/repo", "0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b", {.cwd = "/work/repo"});
  session.begin();
  for (int i = 0; i < 20000; ++i) {
    // The binary test comes first, but it takes only odd indexes, so it never displaces a tool
    // call. By example: 9 is binary, 8 an assistant message calling Read, 4 one calling Shell, 1 a
    // user message, 2 a tool message. Over the loop that makes 2,000 binary blobs, 5,000 messages
    // with a tool call and 13,000 without.
    if (i % 10 == 9) {
      session.add_binary(std::string(10000, static_cast<char>(i % 200)));
    } else if (i % 4 == 0) {
      session.add_message(cs::message("assistant", {cs::text_block(words(rng, 9800)),
                                                    cs::tool_call("t" + std::to_string(i), i % 8 ? "Shell" : "Read",
                                                                  {{"command", "npm test"}})}));
    } else {
      session.add_message(cs::message(i % 2 ? "user" : "tool", {cs::text_block(words(rng, 10000))}));
    }
  }
  session.commit();
  // The path is copied out before the session closes; the benchmarks later reach the store through
  // this path alone.
  const stdfs::path db = session.db_path();
  session.close();
  return db;
}

// 50 MiB of whole records; the cut-off variant ends in a 10 MiB record whose
// attributes hold nested objects and is never closed.
std::string outfile(bool cut_off) {
  std::mt19937 rng(5);
  std::string text;
  // The cut-off variant stops its complete records at 40 MiB, which leaves 10 MiB for the open
  // one.
  const std::size_t whole = cut_off ? 40 * kMiB : 50 * kMiB;
  while (text.size() < whole) {
    Json record = gs::otel_record(std::nullopt);
    record["body"] = words(rng, 2000);
    text += gs::outfile_text(record);
  }
  // Three levels stay open to the end of the text: the record, its attributes and the parts array.
  // Each appended part closes its own brackets, so the depth returns to three after it and no
  // later brace ends the record.
  if (cut_off) {
    text += "{\n  \"resource\": {\"attributes\": {\"service.name\": \"gemini-cli\"}},\n  \"attributes\": {\"parts\": [";
    while (text.size() < 50 * kMiB) text += "{\"part\": {\"text\": \"" + words(rng, 400) + "\", \"n\": [1, 2, {\"k\": 3}]}},";
  }
  // Both variants have reached 50 MiB by now, so this trims the overshoot and makes them equally
  // long. The throughput figures and the cut/whole ratio in main rely on that.
  text.resize(std::min(text.size(), 50 * kMiB));
  return text;
}

// Prints the usual console table and keeps each run's CPU time for the summary in main. The
// adjusted time is in the benchmark's own unit, so the division by 1e3 gives seconds only while
// every benchmark here is registered with kMillisecond. A later run of the same name replaces the
// earlier value.
class SecondsByName : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) seconds[run.benchmark_name()] = run.GetAdjustedCPUTime() / 1e3;
  }
};

// Serves as both the timed baseline for the walk and, called once outside the timing, the source
// of the byte total. Values of `data` that are not blobs add nothing.
std::size_t read_blobs(const stdfs::path& db_path) {
  const auto db = vorbix::platform::sqlite::Database::open_readonly(db_path, 1000);
  std::size_t bytes = 0;
  db.query("SELECT id, data FROM blobs", {}, [&](const vorbix::platform::sqlite::Row& row) {
    if (const auto* blob = std::get_if<vorbix::platform::sqlite::Blob>(row.get("data"))) bytes += blob->bytes.size();
    return true;
  });
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const stdfs::path home = vorbix::bench::temp_dir();
    const stdfs::path db = build_cursor_store(home);
    const std::size_t blob_bytes = read_blobs(db);
    std::map<std::string, stdfs::path> outfiles;
    for (const bool cut : {false, true}) {
      const stdfs::path file = home / (cut ? "cut.log" : "whole.log");
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before a benchmark reads it.
      std::ofstream(file, std::ios::binary) << outfile(cut);
      outfiles[cut ? "cut" : "whole"] = file;
    }

    benchmark::RegisterBenchmark("cursor plain read", [db](benchmark::State& state) {
      for (auto _ : state) benchmark::DoNotOptimize(read_blobs(db));
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("cursor walk", [db](benchmark::State& state) {
      for (auto _ : state) {
        auto walk = vorbix::agents::cursor::CursorAdapter::_walk_session(db);
        // The store holds 5,000 tool calls, so a walk that counts none has missed the messages and
        // its speed would mean nothing.
        if (!walk || walk->tool_call_count == 0) state.SkipWithError("nothing walked");
        benchmark::DoNotOptimize(walk);
      }
    })->Unit(benchmark::kMillisecond);
    for (const auto& [name, file] : outfiles) {
      // The closure runs only later, in RunSpecifiedBenchmarks, and holds its own copy of the
      // path. The name must match the string that the summary looks up.
      benchmark::RegisterBenchmark(("outfile plain read, " + name).c_str(), [file = file](benchmark::State& state) {
        for (auto _ : state) benchmark::DoNotOptimize(vorbix::platform::fs::read_bytes(file));
      })->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("outfile scan, " + name).c_str(), [file = file](benchmark::State& state) {
        for (auto _ : state) {
          // The read is inside the timed loop, so the scan's figure includes it: a 20 ms read and
          // 30 ms of scanning show as 2.5x the read.
          const std::string text = vorbix::platform::fs::read_bytes(file);
          benchmark::DoNotOptimize(vorbix::agents::gemini_cli::_otel_object_spans(text));
        }
      })->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    SecondsByName reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& s = reporter.seconds;
    const double blob_mb = static_cast<double>(blob_bytes) / 1e6;
    // Decimal megabytes, as for the blobs: 50 MiB is about 52.4 MB.
    const double out_mb = 50.0 * kMiB / 1e6;
    std::printf("cursor store.db: %.0f MB of blobs\n", blob_mb);
    std::printf("  plain read    %8.0f MB/s\n", blob_mb / s["cursor plain read"]);
    std::printf("  walk          %8.0f MB/s  %5.2fx the read\n", blob_mb / s["cursor walk"],
                s["cursor walk"] / s["cursor plain read"]);
    for (const char* name : {"whole", "cut"}) {
      const double read = s[std::string("outfile plain read, ") + name];
      const double scan = s[std::string("outfile scan, ") + name];
      std::printf("gemini outfile, %s: read %6.0f MB/s  scan %6.0f MB/s  %5.2fx the read\n", name, out_mb / read,
                  out_mb / scan, scan / read);
    }
    std::printf("  cut-off scan  %5.2fx the whole scan\n", s["outfile scan, cut"] / s["outfile scan, whole"]);
    std::printf("peak RSS: %.1f MiB\n", vorbix::bench::peak_rss_mib());
    stdfs::remove_all(home);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gemini_cursor_bench: %s\n", e.what());
    return 1;
  }
}
