// The hook-time `rules context` (enforcement on a PreToolUse payload, and
// the session-start briefing) with a 40-rule and a 200 KB cache against
// `git --version` started the same way, and `rules check` on a 10 MB staged
// diff with 20 patterns against `git diff --staged > /dev/null`: one
// hyperfine run, printed as ratios. `vorbix --version` is timed beside them:
// the share of the process start-up in the hook-time figures.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace fs = vorbix::platform::fs;
namespace process = vorbix::platform::process;
using vorbix::Json;

constexpr std::size_t kLargeDiffBytes = 10u << 20;

using vorbix::bench::git;

// A rules cache of `per_section` rules in each of the four judgment sections,
// the process rules with enforcement patterns that the benched command does
// not match, so that every pattern is tried.
std::string rules_cache(int per_section, std::size_t description_bytes) {
  const std::string description(description_bytes, 'd');
  std::string out;
  for (const char* section : {"principles", "process", "adrs", "checks"}) {
    out += std::string(section) + ":\n";
    for (int i = 0; i < per_section; ++i) {
      const std::string slug = std::string(section) + "-" + std::to_string(i);
      out += "  " + slug + ":\n    title: Rule " + std::to_string(i) + " of " + section + "\n    description: " +
             description + "\n    applies_at: [" + (i % 2 ? "session_start" : "pre_commit") + "]\n";
      if (std::string(section) == "process")
        out += "    enforcement: ask\n    command_pattern: '\\bnpm\\s+publish\\s+--tag\\s+v" + std::to_string(i) + "\\b'\n";
    }
  }
  return out;
}

void set_up_context_repo(const stdfs::path& repo, int per_section, std::size_t description_bytes) {
  git(repo, {"init", "-q"});
  fs::write_atomic(repo / ".vorbix/.platform/config.yaml", "installed_at: '2024-01-01T00:00:00Z'\n");
  fs::write_atomic(repo / ".vorbix/.platform/vorbixrules.yaml", rules_cache(per_section, description_bytes));
}

// A staged 10 MB change and 20 constraints whose patterns it does not hold.
void set_up_check_repo(const stdfs::path& repo) {
  git(repo, {"init", "-q"});
  std::string rules = "constraints:\n";
  for (int i = 0; i < 20; ++i)
    rules += "  no-token-" + std::to_string(i) +
             ":\n    condition: {check_type: diff_must_not_contain, patterns: ['forbidden_token_" + std::to_string(i) +
             "\\(']}\n";
  fs::write_atomic(repo / ".vorbix/.platform/vorbixrules.yaml", rules);
  std::string content;
  content.reserve(kLargeDiffBytes);
  for (std::size_t line = 0; content.size() < kLargeDiffBytes; ++line)
    content += "const value" + std::to_string(line) + " = compute(" + std::to_string(line) + "); // staged change\n";
  fs::write_atomic(repo / "src/change.ts", content);
  git(repo, {"add", "src/change.ts"});
}

std::string quoted(const stdfs::path& p) { return "'" + p.string() + "'"; }


}  // namespace

int main() {
  const auto found = vorbix::bench::release_vorbix("rules_context_bench");
  if (!found) return 1;
  const std::string vorbix = quoted(*found);
  const stdfs::path root = ::vorbix::bench::temp_dir();
  const stdfs::path small = root / "rules-40", large = root / "rules-200k", check = root / "check";
  for (const auto& dir : {small, large, check}) stdfs::create_directories(dir);
  set_up_context_repo(small, 10, 80);
  set_up_context_repo(large, 100, 420);
  set_up_check_repo(check);
  const stdfs::path payload = root / "payload.json";
  fs::write_atomic(payload, R"({"tool_name": "Bash", "tool_input": {"command": "git status --short"}})");
  std::fprintf(stdout, "caches: %ju and %ju bytes\n", static_cast<std::uintmax_t>(stdfs::file_size(small / ".vorbix/.platform/vorbixrules.yaml")),
               static_cast<std::uintmax_t>(stdfs::file_size(large / ".vorbix/.platform/vorbixrules.yaml")));

  const std::string stdin_from = " < " + quoted(payload);
  const std::string enforce = vorbix + " rules context --event PreToolUse --agent claude-code" + stdin_from;
  const std::string brief = vorbix + " rules context --phase session_start --event SessionStart" + stdin_from;
  const std::vector<std::string> args = {
      "--warmup", "10", "--min-runs", "100", "--style", "basic",
      "-n", "enforcement 40 rules", "cd " + quoted(small) + " && " + enforce,
      "-n", "session start 40 rules", "cd " + quoted(small) + " && " + brief,
      "-n", "git --version (in repo)", "cd " + quoted(small) + " && git --version" + stdin_from,
      "-n", "vorbix --version (in repo)", "cd " + quoted(small) + " && " + vorbix + " --version" + stdin_from,
      "-n", "enforcement 200 KB", "cd " + quoted(large) + " && " + enforce,
      "-n", "session start 200 KB", "cd " + quoted(large) + " && " + brief,
      "-n", "rules check 10 MB", "cd " + quoted(check) + " && " + vorbix + " rules check > /dev/null",
      "-n", "git diff 10 MB", "cd " + quoted(check) + " && git diff --staged > /dev/null"};
  const bool ran = vorbix::bench::hyperfine_ratios(
      args, {{"HOME", (root / "home").string()}},
      {{"vorbix --version / git", "vorbix --version (in repo)", "git --version (in repo)"},
       {"enforcement, 40 rules / git", "enforcement 40 rules", "git --version (in repo)", 1.5},
       {"session start, 40 rules / git", "session start 40 rules", "git --version (in repo)", 1.5},
       {"enforcement, 200 KB / git", "enforcement 200 KB", "git --version (in repo)"},
       {"session start, 200 KB / git", "session start 200 KB", "git --version (in repo)"},
       {"rules check / git diff, 10 MB", "rules check 10 MB", "git diff 10 MB", 2.0}},
      root);
  if (!ran) return 1;
  stdfs::remove_all(root);
  return 0;
}
