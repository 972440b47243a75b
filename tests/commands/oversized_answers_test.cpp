// A service that answers with more than anyone should hold: a gigabyte, an
// endless stream, a drip. The command that asked fails with the reason and
// stays small; the hook stays within its budget as well.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "commands/sync/sync_fixture.hpp"
#include "support/hostile_server.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/platform/fs.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;

// What the answer may add to a command's resident size: the cap and the
// copies made of it, far below the gigabyte held without the cap.
constexpr long kGrowthBoundKb = 100 * 1024;

struct Measured {
  int status = -1;
  std::string out, err;
  long peak_rss_kb = 0;
};

constexpr const char* kTime = "/usr/bin/time";

// The built binary run in `cwd` with `env` added, and the largest resident
// size it reached (the sanitized build starts large, so callers compare).
// GNU time starts it and reads its usage: a child started from the test
// process itself would be charged the test's own size as well.
Measured run_measured(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      const std::filesystem::path& cwd) {
  const TempDir io("vorbix-measured");
  const std::string out_file = (io.path() / "out").string();
  const std::string err_file = (io.path() / "err").string();
  const std::string rss_file = (io.path() / "rss").string();
  std::vector<std::string> argv{kTime, "-f", "%M", "-o", rss_file, vorbix_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Spawned, not forked: the fakes' threads may hold the allocator's lock.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) merged[name] = value;
  // The sanitizer keeps freed blocks in quarantine; they are its memory, not
  // the product's (every doubling of a growing answer would count twice).
  merged["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=1";
  std::vector<std::string> env_lines;
  for (const auto& [name, value] : merged) env_lines.push_back(name + "=" + value);
  std::vector<char*> raw_env;
  for (auto& line : env_lines) raw_env.push_back(line.data());
  raw_env.push_back(nullptr);
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, raw[0], &actions, &attributes, raw.data(), raw_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << raw[0];
    return {};
  }
  Measured m;
  rusage usage{};
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(-pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      ADD_FAILURE() << "the command did not end within 120 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  m.peak_rss_kb = std::atol(platform::fs::read_text_lossy(rss_file).value_or("0").c_str());
  m.out = platform::fs::read_text_lossy(out_file).value_or("");
  m.err = platform::fs::read_text_lossy(err_file).value_or("");
  return m;
}

TEST(OversizedAnswers, ProjectListFailsWithTheReasonAndStaysSmall) {
  if (!std::filesystem::exists(kTime)) GTEST_SKIP() << "GNU time is not installed (scripts/install-deps.sh)";
  SyncRepo s;
  routes::projects(s.fake, Json::array({{{"id", 42}, {"name", "Shop"}}}));
  const Measured baseline = run_measured({"project", "list"}, {}, s.repo.root());
  ASSERT_EQ(baseline.status, 0) << baseline.err;
  for (const HostileBody body : {HostileBody::gigabyte, HostileBody::endless, HostileBody::drip}) {
    SCOPED_TRACE(name_of(body));
    const HostileServer server(body);
    const Measured r = run_measured({"project", "list"}, {{"VORBIX_API_URL", server.url()}}, s.repo.root());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    if (body == HostileBody::drip) {
      EXPECT_THAT(r.err, HasSubstr("Could not fetch projects: ")) << r.err;
      EXPECT_THAT(r.err, HasSubstr("timed out")) << r.err;
    } else {
      EXPECT_THAT(r.err, HasSubstr("Could not fetch projects: the answer is larger than 32 MB.")) << r.err;
    }
    EXPECT_LT(r.peak_rss_kb - baseline.peak_rss_kb, kGrowthBoundKb) << r.peak_rss_kb << " KB against "
                                                                    << baseline.peak_rss_kb << " KB";
  }
}

// Without the budget a drip would hold each request for its 30 s timeout;
// with it the whole hook ends in a few seconds, however busy the machine.
TEST(OversizedAnswers, HookSyncStaysWithinItsBudgetAndMemory) {
  if (!std::filesystem::exists(kTime)) GTEST_SKIP() << "GNU time is not installed (scripts/install-deps.sh)";
  SyncRepo s;
  const std::map<std::string, std::string> env = {{"PATH", s.path()}};
  const Measured baseline = run_measured({"sync", "--hook"}, env, s.repo.root());
  int n = 0;
  for (const HostileBody body : {HostileBody::gigabyte, HostileBody::endless, HostileBody::drip}) {
    SCOPED_TRACE(name_of(body));
    s.stage_change("change-" + std::to_string(++n) + ".txt");
    s.attest(s.valid_attestation());
    ASSERT_EQ(s.run({"git", "commit", "-q", "--no-verify", "-m", "x"}, HookRepo::path_without_vorbix()).status, 0);
    const HostileServer server(body);
    std::map<std::string, std::string> hostile = env;
    hostile["VORBIX_API_URL"] = server.url();
    const auto started = std::chrono::steady_clock::now();
    const Measured r = run_measured({"sync", "--hook"}, hostile, s.repo.root());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(took, 20.0);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(s.exists(".vorbix/.platform/attestations/" + s.repo.head() + ".yaml"));
    EXPECT_LT(r.peak_rss_kb - baseline.peak_rss_kb, kGrowthBoundKb) << r.peak_rss_kb << " KB against "
                                                                    << baseline.peak_rss_kb << " KB";
  }
}

}  // namespace
}  // namespace vorbix::testing
