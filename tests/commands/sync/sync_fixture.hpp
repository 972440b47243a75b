#pragma once
// A repository set up as setup leaves it and linked to the fake's project
// 42: both scripts and git blocks installed, the local configuration naming
// the project, the key and URL of the fake in the environment, and the built
// vorbix first on PATH for git's hooks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "hooks/hook_fixture.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/record_road.hpp"
#include "support/folded_log.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::testing {

inline constexpr long long kProject = 42;

class SyncRepo : public HookRepo {
 public:
  FakeService fake;

  explicit SyncRepo(bool linked = true) : HookRepo(false) {
    // The commit of the scripts dated a minute back: history from before
    // setup, which no walk records.
    const std::string before = "@" + std::to_string(std::time(nullptr) - 60) + " +0000";
    const Outcome dated =
        run({"git", "-c", "core.hooksPath=/dev/null", "commit", "-q", "--amend", "--no-edit", "--allow-empty"},
            std::getenv("PATH"), {{"GIT_AUTHOR_DATE", before}, {"GIT_COMMITTER_DATE", before}});
    EXPECT_EQ(dated.status, 0) << dated.all();
    // Set up at the amended commit, as setup after it would be.
    forget_set_up(repo.root());
    mark_set_up(repo.root());
    const Json config = linked ? Json{{"project_id", kProject}} : Json::object();
    shared_services::shared::save_local_config(repo.root(), config);
    home.setenv("VORBIX_API_KEY", "test-key");
    home.setenv("VORBIX_API_URL", fake.url());
    routes::full_project(fake, kProject);
    routes::attestation_upload(fake, kProject);
  }

  std::string path() const { return path_with_vorbix(); }

  // The built binary run in the repository (or `cwd`).
  Outcome vorbix(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                 const std::string& cwd = "") const {
    std::vector<std::string> argv{vorbix_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::process::RunOptions options;
    options.cwd = cwd.empty() ? repo.root() : std::filesystem::path(cwd);
    options.timeout = 60;
    options.env_set = env;
    options.env_set["PATH"] = env.count("PATH") ? env.at("PATH") : path();
    options.env_set["ASAN_OPTIONS"] = "detect_leaks=0";
    const auto r = platform::process::run(argv, options);
    return Outcome{r.exit_code, r.out, r.err};
  }

  // The log's lines that parse, in order.
  std::vector<Json> log_lines() const {
    fold_delivery_marks(paths::log_jsonl(repo.root()));
    std::vector<Json> out;
    const auto text = platform::fs::read_text_lossy(paths::log_jsonl(repo.root()));
    if (!text) return out;
    for (const auto& line : platform::json::parse_lines(*text))
      if (line.value) out.push_back(*line.value);
    return out;
  }
  std::optional<Json> logged(const std::string& sha) const {
    for (const Json& line : log_lines())
      if (line.value("commit", "") == sha) return line;
    return std::nullopt;
  }
  // Waits up to `seconds` for the log to name `sha` (a detached child writes it).
  bool wait_logged(const std::string& sha, double seconds = 30) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (logged(sha)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Waits up to `seconds` until no refresh child holds the repository's
  // refresh lock.
  bool refresh_ended(double seconds = 60) const { return refresh_child_ended(repo.root(), seconds); }
  // Once the last refresh child has ended, the next hook run starts its own.
  void forget_refresh() const {
    EXPECT_TRUE(refresh_ended());
    std::filesystem::remove(paths::context_refresh_lock(repo.root()));
  }

  // Unsynced log lines for new empty commits, recorded offline.
  std::vector<std::string> pending_commits(int n) const {
    std::vector<std::string> shas;
    for (int i = 0; i < n; ++i) {
      repo.git({"-c", "core.hooksPath=/dev/null", "commit", "-q", "--allow-empty", "-m", "pending " + std::to_string(i)});
      shas.push_back(repo.head());
      EXPECT_EQ(vorbix({"sync", "--record-commit", "unattested"}).status, 0);
    }
    return shas;
  }
};

}  // namespace vorbix::testing
