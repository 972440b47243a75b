// The pre-commit gate's whole-process time against hashing the staged diff by
// hand, on a one-file diff and on a 10 MB diff, and `vorbix _hook-runtime
// version` against `git --version`: one hyperfine run, printed as ratios;
// then `git commit` through the installed gate against the same commit
// without hooks, printed with its target and "met" or "OVER".
// A program of its own (its own main): the commands run in repositories that
// this program sets up through the installer, as setup would.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "support/filled_attestation.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/hooks/scripts.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace fs = vorbix::platform::fs;
namespace process = vorbix::platform::process;
namespace installer = vorbix::hooks::installer;
namespace scripts = vorbix::hooks::scripts;
using vorbix::Json;

constexpr std::size_t kLargeDiffBytes = 10u << 20;

using vorbix::bench::git;

// A set-up repository whose staged change is `bytes` long, with a pending
// attestation that passes the gate (hash and fields).
void set_up(const stdfs::path& repo, std::size_t bytes) {
  git(repo, {"init", "-q"});
  stdfs::create_directories(repo / "scripts");
  installer::write_shell_script(repo / "scripts/vorbix-attestation-check.sh", scripts::attestation_pre_commit_script());
  fs::write_atomic(repo / ".vorbix/.platform/config.yaml", "installed_at: '2024-01-01T00:00:00Z'\n");
  std::string content;
  content.reserve(bytes);
  for (std::size_t line = 0; content.size() < bytes; ++line)
    content += "line " + std::to_string(line) + " of the staged change, long enough to look like code\n";
  content.resize(bytes - 1);
  content += "\n";
  fs::write_atomic(repo / "change.txt", content);
  git(repo, {"add", "change.txt"});
  fs::write_atomic(repo / ".vorbix/.commit-attestation.yaml",
                   vorbix::testing::filled_example_attestation(vorbix::shared_services::shared::get_staged_diff_hash(repo)));
}

std::string quoted(const stdfs::path& p) { return "'" + p.string() + "'"; }

// A repository whose last commit holds a small attested change, with the
// hooks installed as setup installs them: each timed run takes the commit
// back (--soft), puts its attestation back in place (the last commit's
// post-commit filed it) and makes the commit again.
void set_up_committing(const stdfs::path& repo, const stdfs::path& kept) {
  git(repo, {"init", "-q"});
  git(repo, {"config", "user.name", "Bench"});
  git(repo, {"config", "user.email", "bench@example.com"});
  git(repo, {"commit", "-q", "--allow-empty", "-m", "base"});
  set_up(repo, 200);
  const auto installed = installer::install_hook(repo, installer::PRE_COMMIT_COMMAND);
  if (installed.status != installer::InstallStatus::INSTALLED) {
    std::fprintf(stderr, "installing the gate failed: %s\n", installed.message.c_str());
    std::exit(1);
  }
  stdfs::copy_file(repo / ".vorbix/.commit-attestation.yaml", kept, stdfs::copy_options::overwrite_existing);
  git(repo, {"-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "change"});
}

// A ratio beside the most the commit road may cost over plain git, so a
// slower gate shows as "OVER" in the run's own output, not only in a table
// read later.
void print_target(const stdfs::path& dir, const char* what, const char* side, const char* base, double limit) {
  const Json results = vorbix::platform::json::loads(fs::read_bytes(dir / "hyperfine.json"))["results"];
  double side_mean = 0, base_mean = 0;
  for (const auto& r : results) {
    if (r["command"] == side) side_mean = r["mean"].get<double>();
    if (r["command"] == base) base_mean = r["mean"].get<double>();
  }
  const double ratio = side_mean / base_mean;
  std::printf("%-34s %.2f x (target <= %.1f x) %s\n", what, ratio, limit, ratio <= limit ? "met" : "OVER");
}

}  // namespace

int main() {
  const auto found = vorbix::bench::release_vorbix("hook_gate_bench");
  if (!found) return 1;
  const stdfs::path vorbix = *found;
  const stdfs::path root = ::vorbix::bench::temp_dir();
  const stdfs::path small = root / "small", large = root / "large", bin = root / "bin";
  stdfs::create_directories(small), stdfs::create_directories(large), stdfs::create_directories(bin);
  stdfs::create_symlink(vorbix, bin / "vorbix");
  set_up(small, 200);
  set_up(large, kLargeDiffBytes);

  const std::string by_hand = "git diff --staged | tr -d '\\r' | sha256sum";
  const std::string gate = "bash scripts/vorbix-attestation-check.sh";
  const std::vector<std::string> args = {
      "--warmup", "5", "--min-runs", "40", "--style", "basic",
      "-n", "gate 1 file", "cd " + quoted(small) + " && " + gate,
      "-n", "by hand 1 file", "cd " + quoted(small) + " && " + by_hand,
      "-n", "gate 10 MB", "cd " + quoted(large) + " && " + gate,
      "-n", "by hand 10 MB", "cd " + quoted(large) + " && " + by_hand,
      "-n", "runtime version", "vorbix _hook-runtime version",
      "-n", "git --version", "git --version"};
  const char* path = std::getenv("PATH");
  const std::map<std::string, std::string> env = {{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                                                   {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                                   {"GIT_CONFIG_NOSYSTEM", "1"}};
  const bool ran = vorbix::bench::hyperfine_ratios(
      args, env,
      {{"gate / by hand, 1 file", "gate 1 file", "by hand 1 file", 3.0},
       {"gate / by hand, 10 MB", "gate 10 MB", "by hand 10 MB", 1.3},
       {"runtime version / git --version", "runtime version", "git --version", 1.5}},
      root);
  if (!ran) return 1;

  // `git commit` of a small change through the installed gate, against the
  // same commit without hooks; reproduce with `build/release/bench/hook_gate_bench`.
  const stdfs::path gated = root / "gated";
  stdfs::create_directories(gated);
  const stdfs::path kept = root / "attestation.yaml";
  set_up_committing(gated, kept);
  const std::string undo = "cd " + quoted(gated) + " && git reset -q --soft HEAD~1 && cp " + quoted(kept) +
                           " .vorbix/.commit-attestation.yaml";
  const std::vector<std::string> commit_args = {
      "--warmup", "5", "--min-runs", "40", "--style", "basic", "--prepare", undo,
      "-n", "commit through the gate", "cd " + quoted(gated) + " && git commit -q -m change",
      "-n", "commit without hooks", "cd " + quoted(gated) + " && git -c core.hooksPath=/dev/null commit -q -m change"};
  if (!vorbix::bench::hyperfine_ratios(commit_args, env, {}, root)) return 1;
  print_target(root, "git commit through the gate", "commit through the gate", "commit without hooks", 3.0);
  stdfs::remove_all(root);
  return 0;
}
