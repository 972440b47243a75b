// The OpenCode adapter's commit-time reads (the session id from the current
// store, then the legacy store's token telemetry) against the same two
// SELECTs run bare, on 5,000 sessions and 200,000 messages, and on stores
// ten times smaller in a process of their own for the peak RSS.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "support/opencode_store.hpp"
#include "vorbix/agents/opencode.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/sqlite.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace store = vorbix::testing::opencode_store;
namespace sqlite = vorbix::platform::sqlite;
using vorbix::agents::opencode::OpenCodeAdapter;
using namespace vorbix::bench;

// Run without --read, the program is a parent that fills both stores at two sizes and starts a
// child process for each; the child times the bare SELECTs and the adapter on those files and
// prints the comparison with its peak memory. The child gets the repository and label on its
// command line and finds HOME pointing at the directory the current store was written under. This
// constant fixes how many sessions belong to the benched repository, and the newest of them is the
// one whose messages are read.
constexpr std::size_t kSessionsPerRepo = 100;

void write_stores(const stdfs::path& home, const stdfs::path& repo, std::size_t sessions, std::size_t messages) {
  const store::CurrentStore current(home);
  current.exec("BEGIN");
  for (std::size_t i = 0; i < sessions; ++i) {
    // With 5,000 sessions every 50th is the repository's: 0, 50, ..., 4950, a hundred in all.
    // Fewer than kSessionsPerRepo sessions would make the divisor zero.
    const bool mine = i % (sessions / kSessionsPerRepo) == 0;
    current.add({.id = "ses_" + std::to_string(i),
                 .directory = mine ? repo.string() : "/work/other" + std::to_string(i % 50),
                 .time_updated = static_cast<std::int64_t>(i)});
  }
  current.exec("COMMIT");
  const store::LegacyStore legacy(repo);
  legacy.exec("BEGIN");
  for (std::size_t i = 0; i < messages; ++i) {
    // The newest session of the repository holds one message in a hundred.
    const std::size_t session = i % 100 == 0 ? sessions - sessions / kSessionsPerRepo : i % sessions;
    // For 5,000 sessions the newest one is 4950, as time_updated grows with i. It gets 2,000 of
    // the 200,000 messages from this rule and 40 more where i % 5000 is 4950.
    legacy.add_message("ses_" + std::to_string(session), 4, 20, 30000 + static_cast<std::int64_t>(i % 7), 100);
  }
  legacy.exec("COMMIT");
  // Moves the write-ahead log into the database file and empties it, so the timed reads need not
  // look pages up in a log.
  legacy.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  current.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

int child(int argc, char** argv, const stdfs::path& repo, const std::string& label) {
  static const OpenCodeAdapter adapter;
  // Both lookups must succeed before anything is timed, or an empty result could pass for a fast
  // one. The exception ends in main, which prints it and returns 1.
  const auto expected = adapter.get_session_id(repo);
  if (!expected || !adapter.get_telemetry_for_session(repo)) throw std::runtime_error("the bench stores do not resolve");
  const std::string root = vorbix::platform::fs::resolve(repo).string();
  const stdfs::path current = *OpenCodeAdapter::_current_db();
  const stdfs::path legacy = repo / ".opencode" / "opencode.db";
  benchmark::RegisterBenchmark("bare selects", [=](benchmark::State& state) {
    for (auto _ : state) {
      std::string id;
      sqlite::Database::open_readonly(current).query(
          "SELECT id FROM session WHERE directory = ? ORDER BY time_updated DESC LIMIT 1", {root},
          [&id](const sqlite::Row& row) {
            id = row.text("id").value_or("");
            return false;
          });
      std::size_t bytes = 0;
      // Uses the id found by the first SELECT. Both databases are opened anew in every iteration,
      // so opening them counts in the time.
      sqlite::Database::open_readonly(legacy).query("SELECT tokens FROM messages WHERE session_id = ?", {id},
                                                    [&bytes](const sqlite::Row& row) {
                                                      bytes += row.text("tokens").value_or("").size();
                                                      return true;
                                                    });
      benchmark::DoNotOptimize(bytes);
    }
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("adapter", [=](benchmark::State& state) {
    for (auto _ : state) {
      auto id = adapter.get_session_id(repo);
      auto telemetry = adapter.get_telemetry_for_session(repo, id);
      if (!telemetry) state.SkipWithError("no telemetry");
      benchmark::DoNotOptimize(telemetry);
    }
  })->Unit(benchmark::kMillisecond);
  const auto seconds = run_benchmarks(argc, argv);
  std::printf("bare selects, %s: %.2f ms\n", label.c_str(), seconds.at("bare selects") * 1e3);
  std::printf("get_session_id + get_telemetry_for_session, %s: %.2f ms  %5.2fx the bare selects\n", label.c_str(),
              seconds.at("adapter") * 1e3, seconds.at("adapter") / seconds.at("bare selects"));
  std::printf("peak RSS, %s: %.1f MiB\n", label.c_str(), peak_rss_mib());
  return 0;
}

int parent(const std::vector<std::string>& forwarded) {
  int status = 0;
  for (const std::size_t scale : {10, 1}) {
    const stdfs::path home = temp_dir();
    const stdfs::path repo = home / "repo";
    stdfs::create_directories(repo);
    const std::size_t sessions = 5000 / scale, messages = 200000 / scale;
    write_stores(home, repo, sessions, messages);
    const std::string label = std::to_string(sessions) + " sessions, " + std::to_string(messages) + " messages";
    // A nonzero status from either size is kept in the result, and the other size still runs.
    status |= run_child({"--read", repo.string(), label}, {{"HOME", home.string()}}, forwarded);
    stdfs::remove_all(home);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 4 && std::string(argv[1]) == "--read") {
      const std::string repo = argv[2], label = argv[3];
      // The slot of the label becomes the program name for the benchmark arguments: prog --read R
      // L --flag turns into prog --flag, with argc 5 - 3 = 2. The label is copied out first
      // because its slot is overwritten.
      argv[3] = argv[0];
      return child(argc - 3, argv + 3, repo, label);
    }
    return parent(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "opencode_store_bench: %s\n", e.what());
    return 1;
  }
}
