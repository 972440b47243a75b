/*
 * Builds a throwaway repository wired to a fake service and runs commands in it as a user's shell
 * would. The constructor makes the first commit, then signs in, links the project and installs the
 * hooks, and leaves the outcome in set_up and setup_output. Git queries, staging and agent
 * sessions go through run(), which reads env_ afresh, so a later setenv() reaches the next
 * command. Results are read back from the repository's archive and log, or from the uploads the
 * fake service received.
 */
#include "support/filled_attestation.hpp"
#include "support/agent_cli_bed.hpp"

#include <chrono>
#include <thread>

#include "hooks/hook_fixture.hpp"
#include "support/fake_routes.hpp"
#include "support/record_road.hpp"
#include "vorbix/hooks/scripts.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {

namespace stdfs = std::filesystem;

namespace {

constexpr long long kProject = 42;

}  // namespace

stdfs::path peer_cli(const std::string& name) {
  // The error_code overload keeps a filesystem error from throwing, so an unreadable directory
  // counts as not installed.
  const stdfs::path bin = source_dir() / "build" / "peers" / "node_modules" / ".bin" / name;
  std::error_code ec;
  return stdfs::exists(bin, ec) ? bin : stdfs::path();
}

AgentCliBed::AgentCliBed(std::map<std::string, std::string> env)
    : root_(platform::fs::resolve(work_.path()) / "repo"), env_(std::move(env)), path_(HookRepo::path_with_vorbix()) {
  home_.unsetenv("VORBIX_API_KEY");
  home_.setenv("VORBIX_API_URL", fake_.url());
  routes::road_project(fake_, kProject, "Agents");
  stdfs::create_directories(root_ / "src");
  platform::fs::write_atomic(root_ / "src" / "main.txt", "main\n");
  platform::fs::write_atomic(root_ / "README.md", "# Agents\n");
  // The first commit is made before the hooks are set up, so HEAD exists by then and this commit
  // needs no attestation.
  const auto init = run({"sh", "-c",
                         "git init -q -b main && git config user.email dev@example.com && git config user.name Dev && "
                         "git add -A && git commit -q -m init"});
  const auto setup = run({"sh", "-c",
                          "printf '%s' 'vbx_agent_cli_key' | vorbix setup auth - && vorbix setup project 42 && "
                          "vorbix setup hooks"});
  setup_output = init.out + init.err + setup.out + setup.err;
  // A failed setup does not throw. Check set_up before using the bed, and print setup_output to
  // see why.
  set_up = init.status == 0 && setup.status == 0;
}

RunResult AgentCliBed::run(const std::vector<std::string>& argv, const stdfs::path& cwd, double timeout) const {
  platform::process::RunOptions options = user_shell_options(cwd.empty() ? root_ : cwd, path_, env_);
  options.timeout = timeout;
  options.stdin_data = "";
  // As a shell started there would say; some agents take it for their cwd.
  options.env_set["PWD"] = options.cwd.string();
  // Anything that would leave through a proxy meets a closed port.
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY"}) {
    options.env_set[name] = "http://127.0.0.1:9";
  }
  options.env_set["NO_PROXY"] = options.env_set["no_proxy"] = "127.0.0.1,localhost";
  options.env_unset.emplace_back("VORBIX_API_KEY");
  // An empty value takes the variable away.
  for (const auto& [name, value] : env_) {
    // This loop comes last so that it also undoes values set above: env_ holding HTTP_PROXY as ""
    // removes the closed-port proxy for that one name.
    if (!value.empty()) continue;
    options.env_set.erase(name);
    options.env_unset.push_back(name);
  }
  const auto r = platform::process::run(argv, options);
  return RunResult{r.exit_code, r.out, r.err};
}

void AgentCliBed::stage(const std::string& file) const {
  platform::fs::write_atomic(root_ / file, "change\n");
  run({"git", "add", file});
}

std::string AgentCliBed::attestation(const std::string& extra) const {
  // Carriage returns are dropped before hashing, and cut keeps the 64 hex digits without the file
  // name column that sha256sum prints.
  const auto diff = run({"sh", "-c", "git diff --staged | tr -d '\\r' | sha256sum | cut -c1-64"});
  return filled_example_attestation(platform::text::strip(diff.out), extra);
}

stdfs::path AgentCliBed::attestation_file() const { return root_ / ".vorbix" / ".commit-attestation.yaml"; }

std::string AgentCliBed::head() const {
  return platform::text::strip(run({"git", "rev-parse", "HEAD"}).out);
}

Json AgentCliBed::record(const std::string& sha) const { return archived_record(root_, sha); }

std::vector<Json> AgentCliBed::uploaded(const std::string& sha) const { return routes::uploaded(fake_, kProject, sha); }

Json AgentCliBed::log_line(const std::string& sha) const {
  const auto text = platform::fs::read_text_lossy(paths::log_jsonl(root_));
  if (!text) return nullptr;
  // Lines that do not parse or are not objects are skipped, and the first line whose commit
  // matches wins.
  for (const std::string& line : platform::text::splitlines(*text)) {
    const auto parsed = platform::json::try_loads(line);
    if (parsed && parsed->is_object() && parsed->value("commit", "") == sha) return *parsed;
  }
  return nullptr;
}

std::string AgentCliBed::wait_for_logged(const std::string& subject, double timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  // The deadline is checked between polls, so a slow git call can overrun it, and a timeout of 0
  // returns "" without looking.
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& row : platform::text::splitlines(run({"git", "log", "--all", "-20", "--format=%H %s"}).out)) {
      const auto space = row.find(' ');
      // The split is at the first space, since the hash has none and the subject may: "abc fix the
      // bug" gives "fix the bug".
      if (space == std::string::npos || row.substr(space + 1) != subject) continue;
      const std::string sha = row.substr(0, space);
      // A commit without its log line yet does not end the search; older rows with the same
      // subject are tried, then the next poll.
      if (log_line(sha).is_object()) return sha;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return "";
}

std::string AgentCliBed::person_commits(const std::string& file, const stdfs::path& cwd) const {
  const stdfs::path dir = cwd.empty() ? root_ : cwd;
  platform::fs::write_atomic(dir / file, "a person's change\n");
  // The name is pasted into the shell text unquoted, so it must be a plain word. The variable
  // applies to this git commit alone.
  const auto made = run({"sh", "-c", "git add " + file + " && SKIP_ATTESTATION=1 git commit -q -m 'person " + file + "'"},
                        dir);
  // Without this check a refused commit would return the sha of the previous HEAD.
  if (made.status != 0) return "";
  return platform::text::strip(run({"git", "rev-parse", "HEAD"}, dir).out);
}

}  // namespace vorbix::testing
