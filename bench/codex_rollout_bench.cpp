// Reading Codex CLI rollouts against a baseline measured in the same run:
// the walk (telemetry, then facts, of one rollout) against a plain chunked
// read of the same bytes, and the session lookup in a store of 10,000
// rollouts against `find` over that store. Each walk size runs in a process
// of its own, so that each peak RSS is that size's alone.
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "support/claude_store.hpp"
#include "support/codex_store.hpp"
#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/platform/process.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace store = vorbix::testing::codex_store;
using store::Usage;
using vorbix::agents::codex_cli::CodexCliAdapter;
using namespace vorbix::bench;
using vorbix::testing::claude_store::new_session_id;
using vorbix::testing::claude_store::set_mtime;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kStoreRollouts = 10000;

// ---- inputs, built in the parent ----------------------------------------

std::string filler(std::mt19937& rng, std::size_t bytes) {
  // Quotes, backslashes, tabs, newlines and a non-ASCII letter are mixed in so that the JSON
  // strings hold escapes and multibyte text, not just plain words.
  static const char* const words[] = {"const", "return", "value", "the", "file", "=>", "{", "}", "if", "(x)",
                                      "\"quoted\"", "src/module.rs", "\\", "\t", "line\n", "über", "42", "fn"};
  std::string out;
  // Whole words are added until the size is reached, so the result can run up to 13 bytes over
  // `bytes`.
  while (out.size() < bytes) {
    out += words[rng() % (sizeof words / sizeof *words)];
    out += ' ';
  }
  return out;
}

std::string base64ish(std::mt19937& rng, std::size_t bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out(bytes, 'A');
  // The array holds 64 symbols and a terminating NUL; the remainder by 64 stays within 0 to 63 and
  // never picks the NUL.
  for (char& c : out) c = alphabet[rng() % 64];
  return out;
}

// One turn of a working session, about 20 KB: a prompt, reasoning, a shell
// call with its output, an answer, token counts and now and then a patch.
void add_turn(store::Rollout& r, std::mt19937& rng, int turn, Usage& totals) {
  // The turn number goes into the call ids, which tie each output to its call and stay distinct
  // within one rollout.
  const std::string n = std::to_string(turn);
  r.turn_context("gpt-5-codex");
  r.user_message("Please fix the failing case " + n + " " + filler(rng, 300));
  r.reasoning(filler(rng, 300), "gAAAAAB" + base64ish(rng, 3000));
  const char* commands[] = {"rg -n 'fn parse' src", "sed -n 1,200p src/module.rs", "cargo test -q", "git status"};
  const std::string command = commands[turn % 4];
  r.exec_command("call_" + n, command);
  r.function_call_output("call_" + n, turn % 9 == 0 ? 1 : 0, filler(rng, 12000));
  // Turns 0, 5, 10 and so on carry a patch; the filler after the patch text makes it longer.
  if (turn % 5 == 0) {
    r.apply_patch("patch_" + n, store::patch_text({{"Update", "src/module" + n + ".rs"}}) + filler(rng, 1500));
    r.custom_tool_call_output("patch_" + n, "Exit code: 0\nWall time: 0 seconds\nOutput:\nSuccess.");
  }
  r.assistant_message(filler(rng, 1200));
  // `last` is this turn's use and `totals` the running sum, kept by the caller across turns:
  // input_tokens reaches 30000 after turn 0 and 60001 after turn 1.
  const Usage last{30000 + turn, 28000, 400, 120};
  totals.input_tokens += last.input_tokens;
  totals.cached_input_tokens += last.cached_input_tokens;
  totals.output_tokens += last.output_tokens;
  r.token_count(totals, last);
  // The totals are unchanged here, so a reader that added up the `last` values would count this
  // turn twice.
  if (turn % 3 == 0) r.token_count(totals, last);  // a repeat on a rate-limit update
}

// Streams a rollout of about `bytes` into the store, turn by turn, so that
// the parent never holds it whole.
std::string write_big_rollout(const stdfs::path& codex_home, const std::string& cwd, std::size_t bytes) {
  // The fixed seed gives the same filler and tool output on each run, so sizes stay comparable
  // between runs.
  std::mt19937 rng(7);
  const std::string id = new_session_id();
  store::Rollout head(id, cwd);
  // The head is written once and creates the file; the turns are then appended to it. Its size
  // starts the count in `written`.
  const stdfs::path file = store::write_rollout(codex_home, head.meta());
  std::ofstream out(file, std::ios::binary | std::ios::app);
  Usage totals;
  std::size_t written = head.text().size();
  for (int turn = 0; written < bytes; ++turn) {
    // A fresh Rollout for each turn holds that turn's lines alone, since meta() is not called on
    // it. The loop ends with the first turn that reaches `bytes`, so the file overshoots by less
    // than one turn.
    store::Rollout part(id, cwd);
    add_turn(part, rng, turn, totals);
    out << part.text();
    written += part.text().size();
  }
  // A failed open or write leaves the stream in a failed state, so one check after the loop covers
  // the earlier turns.
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return id;
}

// 10,000 small rollouts over 100 days, the repository's the tenth newest.
void write_store(const stdfs::path& codex_home, const std::string& repo) {
  for (std::size_t i = 0; i < kStoreRollouts; ++i) {
    const int day = static_cast<int>(i % 100);
    char start[40];
    // Months of 28 days keep each date valid. For i = 9990 the day is 90, which gives month 4, day
    // 7 and hour 99 % 24 = 3: 2025-04-07T03:00.
    std::snprintf(start, sizeof start, "2025-%02d-%02dT%02d:00:00.000Z", 1 + day / 28, 1 + day % 28,
                  static_cast<int>(i / 100 % 24));
    const bool mine = i == kStoreRollouts - 10;
    store::Rollout r(new_session_id(), mine ? repo : "/work/other" + std::to_string(i % 37), start);
    r.meta().turn_context("gpt-5-codex").exec_command("c1", "git status").function_call_output("c1", 0, "clean");
    // Modification times rise by one second per rollout, whatever the real speed of writing, so
    // exactly nine files are newer than the repository's, at i = 9990.
    set_mtime(store::write_rollout(codex_home, r), 1.7e9 + static_cast<double>(i));
  }
}

// ---- measurements, run in the child -------------------------------------

int child_walk(int argc, char** argv, const stdfs::path& repo, const std::string& session_id, const std::string& label) {
  // Static, so the benchmark lambdas can use it without capturing it.
  static const CodexCliAdapter adapter;
  const auto file = CodexCliAdapter::_resolve_session_file(repo, session_id);
  if (!file) throw std::runtime_error("the bench rollout does not resolve");
  const stdfs::path rollout = *file;
  benchmark::RegisterBenchmark("plain read", [rollout](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(plain_read({rollout}));
  })->Unit(benchmark::kMillisecond);
  // Both views are read in each iteration, so one iteration passes over the rollout twice.
  benchmark::RegisterBenchmark("walk", [repo, session_id](benchmark::State& state) {
    for (auto _ : state) {
      auto telemetry = adapter.get_telemetry_for_session(repo, session_id);
      auto facts = adapter.get_session_facts(repo, session_id);
      if (!telemetry || !facts) state.SkipWithError("no telemetry or facts");
      benchmark::DoNotOptimize(telemetry);
      benchmark::DoNotOptimize(facts);
    }
  })->Unit(benchmark::kMillisecond);
  const auto seconds = run_benchmarks(argc, argv);
  // The walk reads the rollout twice: once for each view.
  const double mb = 2 * static_cast<double>(stdfs::file_size(rollout)) / 1e6;
  // Doubled to match the bytes of the two passes. With a plain read of 5 ms and a walk of 30 ms,
  // the ratio is 30 / 10 = 3.00.
  const double read = seconds.at("plain read") * 2;
  const double walk = seconds.at("walk");
  std::printf("plain read x2, %s: %8.1f MB  %8.0f MB/s\n", label.c_str(), mb, mb / read);
  std::printf("walk (telemetry + facts), %s: %8.1f MB  %8.0f MB/s  %5.2fx the read\n", label.c_str(), mb, mb / walk,
              walk / read);
  std::printf("peak RSS, %s: %.1f MiB\n", label.c_str(), peak_rss_mib());
  return 0;
}

int child_lookup(int argc, char** argv, const stdfs::path& repo, const stdfs::path& codex_home) {
  static const CodexCliAdapter adapter;
  // Checked before timing, so that a lookup that finds nothing is not measured as a fast one.
  if (!adapter.get_session_id(repo)) throw std::runtime_error("the bench store does not resolve");
  const std::vector<std::string> find{"find", (codex_home / "sessions").string(), "-name", "rollout-*.jsonl"};
  benchmark::RegisterBenchmark("find", [find](benchmark::State& state) {
    for (auto _ : state) {
      // The time includes starting `find` and collecting its output, not just walking the
      // directories.
      auto result = vorbix::platform::process::run(find, {});
      if (result.exit_code != 0) state.SkipWithError("find failed");
      benchmark::DoNotOptimize(result);
    }
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("get_session_id", [repo](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(adapter.get_session_id(repo));
  })->Unit(benchmark::kMillisecond);
  // Wall time, the default of run_benchmarks; CPU time would leave out the work `find` does in its
  // own process.
  const auto seconds = run_benchmarks(argc, argv);
  std::printf("find over %zu rollouts: %.2f ms\n", kStoreRollouts, seconds.at("find") * 1e3);
  std::printf("get_session_id over %zu rollouts: %.2f ms  %5.2fx the find\n", kStoreRollouts,
              seconds.at("get_session_id") * 1e3, seconds.at("get_session_id") / seconds.at("find"));
  return 0;
}

// ---- the parent ---------------------------------------------------------

std::map<std::string, std::string> env_of(const stdfs::path& home) {
  // Both variables point into the temporary home, so the child reads the generated store and not
  // the user's own sessions.
  return {{"HOME", home.string()}, {"CODEX_HOME", (home / ".codex").string()}};
}

int parent(const std::vector<std::string>& forwarded) {
  int status = 0;
  // Each size gets its own home, removed before the next, so the store of a walk holds a single
  // rollout.
  for (const std::size_t mib : {10, 1024}) {
    const stdfs::path home = temp_dir();
    const stdfs::path repo = home / "repo";
    stdfs::create_directories(repo);
    const std::string id = write_big_rollout(home / ".codex", repo.string(), mib * kMiB);
    // The statuses are or-ed together, so a failed child does not stop the later ones but still
    // makes the program's exit status non-zero.
    status |= run_child({"--walk", repo.string(), id, mib == 1024 ? "1 GiB" : "10 MiB"}, env_of(home), forwarded);
    stdfs::remove_all(home);
  }
  const stdfs::path home = temp_dir();
  const stdfs::path repo = home / "repo";
  write_store(home / ".codex", repo.string());
  status |= run_child({"--lookup", repo.string()}, env_of(home), forwarded);
  stdfs::remove_all(home);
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
      // The program name moves to the slot before the forwarded arguments, so child_walk gets an
      // ordinary argv. The label was copied into a string first, as this overwrites its slot. With
      // one forwarded flag, argc 6 becomes 2.
      argv[4] = argv[0];
      return child_walk(argc - 4, argv + 4, repo, session, label);
    }
    if (mode == "--lookup" && argc >= 3) {
      const std::string repo = argv[2];
      argv[2] = argv[0];
      // This mode relies on CODEX_HOME being set, which env_of does for the child.
      return child_lookup(argc - 2, argv + 2, repo, stdfs::path(std::getenv("CODEX_HOME")));
    }
    // Without a child mode the program is the parent, and all its arguments go on to the children.
    return parent(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "codex_rollout_bench: %s\n", e.what());
    return 1;
  }
}
