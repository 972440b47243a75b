// The whole-process time of the two hook-mode actuators that run inside an
// agent's tool calls, against `git --version`, in one hyperfine run:
// `ledger mark spec-approved --from-hook` with a new plan on every run, on a
// ledger of 5,000 records, and `attention record --from-hook` with a
// Notification payload. A program of its own (its own main).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/services/ledger_service.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace fs = vorbix::platform::fs;
namespace process = vorbix::platform::process;
namespace ledger = vorbix::services::ledger_service;
using vorbix::Json;

constexpr int kLedgerRecords = 5000;

std::string quoted(const stdfs::path& p) { return "'" + p.string() + "'"; }

double mean_of(const Json& results, const std::string& name) {
  for (const auto& r : results)
    if (r["command"] == name) return r["mean"].get<double>();
  return 0;
}

// A set-up repository whose session (claude-code, s1) is bound to a change
// with kLedgerRecords milestones.
bool set_up(const stdfs::path& repo) {
  process::RunOptions options;
  options.env_set = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  if (!process::run({"git", "init", "-q", repo.string()}, options).ok()) return false;
  fs::write_atomic(vorbix::paths::config_yaml(repo), "project_id: 1\n");
  const auto slug = ledger::bind_session_slug(repo, {.agent = "claude-code", .session_id = "s1"});
  if (!slug) return false;
  const Json evidence{{"cmd", "ctest"}, {"exit", 0}};
  for (int i = 0; i < kLedgerRecords; ++i) {
    ledger::mark_milestone(repo, *slug, "tests-run", {.evidence = &evidence, .agent = "claude-code", .session_id = "s1"});
  }
  return true;
}

}  // namespace

int main() {
  const auto found = vorbix::bench::release_vorbix("session_hooks_bench");
  if (!found) return 1;
  const stdfs::path vorbix = *found;
  const stdfs::path root = ::vorbix::bench::temp_dir();
  const stdfs::path repo = root / "repo", home = root / "home";
  stdfs::create_directories(home);
  if (!set_up(repo)) {
    std::fprintf(stderr, "session_hooks_bench: cannot set up %s\n", repo.c_str());
    return 1;
  }
  fs::write_atomic(root / "notification.json",
                   R"({"session_id":"s1","hook_event_name":"Notification","message":"Claude needs your permission to use Bash"})");

  const stdfs::path plan = root / "plan.json";
  const stdfs::path json = root / "results.json";
  const std::string in_repo = "cd " + quoted(repo) + " && ";
  const std::vector<std::string> argv = {
      "hyperfine", "--warmup", "10", "--min-runs", "100", "--style", "basic", "--export-json", json.string(),
      // A new plan before every run, so that each mark is appended, not a duplicate.
      "--prepare",
      "printf '{\"session_id\":\"s1\",\"tool_name\":\"ExitPlanMode\",\"tool_input\":{\"plan\":\"%s\"}}' "
      "\"$(date +%s%N)\" > " + quoted(plan),
      "-n", "ledger mark --from-hook",
      in_repo + quoted(vorbix) + " ledger mark spec-approved --from-hook --agent claude-code < " + quoted(plan),
      "-n", "attention record --from-hook",
      in_repo + quoted(vorbix) + " attention record --from-hook --agent claude-code < " +
          quoted(root / "notification.json"),
      "-n", "git --version", in_repo + "git --version"};
  process::RunOptions options;
  options.timeout = 1800;
  options.env_set = {{"HOME", home.string()}};
  options.env_unset = {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE", "VORBIX_SESSION_ID", "VORBIX_AGENT"};
  const auto r = process::run(argv, options);
  std::fputs(r.out.c_str(), stdout);
  if (!r.ok()) {
    std::fprintf(stderr, "hyperfine failed: %s\n", r.err.c_str());
    return 1;
  }
  const Json results = vorbix::platform::json::loads(fs::read_bytes(json))["results"];
  const std::size_t records = ledger::read(repo, *ledger::resolve_session_slug(repo, {.session_id = "s1", .agent = "claude-code"})).size();
  for (const char* side : {"ledger mark --from-hook", "attention record --from-hook"}) {
    const double value = mean_of(results, side) / mean_of(results, "git --version");
    std::printf("%-34s %.2f x git --version  (at most 1.5)%s\n", side, value, value <= 1.5 ? "" : "  OVER");
  }
  std::printf("ledger records after the run: %zu (each mark appended)\n", records);
  stdfs::remove_all(root);
  return 0;
}
