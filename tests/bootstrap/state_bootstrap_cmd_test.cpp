/*
 * Runs the state bootstrap command as a separate process against a scripted fake server and judges
 * it by exit status, printed text and the files left under .vorbix/.platform. The fixture supplies
 * a repository with a project id. Apart from the interrupt and missing-key cases, runs go through
 * one helper that passes the API key and the fake's address in the environment. Files are read
 * back after the process has ended, so the checks see what reached the disk.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <thread>

#include "support/file_io.hpp"
#include "support/temp_dirs.hpp"
#include "support/ws_fake.hpp"
#include "vorbix/platform/yaml.hpp"

namespace {

namespace stdfs = std::filesystem;
using vorbix::Json;
using vorbix::testing::read_file;
using vorbix::testing::WsFake;
using vorbix::testing::WsFakeOptions;
using vorbix::testing::WsStep;
using vorbix::testing::write_file;

// Leaves out "persisted", and the first test still expects the fully synced message, so a missing
// field counts as persisted.
const char* kComplete = R"({"type": "complete", "state_written": true})";

class StateBootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write(".vorbix/.platform/config.yaml", "project_id: 42\n");
    repo.write("src/a.ts", "x\n");
  }
  stdfs::path cache(const char* name) const { return repo.root() / ".vorbix/.platform" / name; }
  vorbix::testing::RunResult bootstrap(const WsFake& fake, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"state", "bootstrap"};
    args.insert(args.end(), extra.begin(), extra.end());
    return vorbix::testing::run_vorbix(
        args, {.cwd = repo.root(), .env = {{"VORBIX_API_KEY", "key-1"}, {"VORBIX_API_URL", fake.http_url()}}});
  }
  // Loads the file again on each call, because the command under test rewrites it from another
  // process.
  Json config() const { return vorbix::platform::yaml::load(read_file(cache("config.yaml"))); }

  vorbix::testing::TempHome home;
  vorbix::testing::TempRepo repo;
};

TEST_F(StateBootstrap, RecordsEachSuccessAndSendsTheStateOnRefresh) {
  {
    WsFake fake(WsFakeOptions{.script = {WsStep::expect(), WsStep::send(kComplete)}});
    auto r = bootstrap(fake);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  .vorbixstate written\n› State saved locally and synced to vorbix servers.\n"
                         "› Run vorbix state show to review the generated state.\n"
                         "› Run vorbix sync on other machines to pull this state.\n"),
              std::string::npos)
        << r.out;
    Json block = config()["state_bootstrap"];
    EXPECT_EQ(block["method"], "websocket");
    EXPECT_EQ(block["serial"], 1);
    EXPECT_EQ(block["completed_at"].get<std::string>().back(), 'Z');
  }
  // The file has to exist before the refresh run, which sends its text unchanged as existing_state
  // in the opening frame.
  write_file(cache("vorbixstate.yaml"), "architecture: {}\n");
  WsFake fake(WsFakeOptions{.script = {WsStep::expect(), WsStep::send(R"({"type": "complete", "persisted": false})")}});
  auto r = bootstrap(fake, {"--refresh"});
  // A result that was not persisted on the server still exits with 0; the closing message carries
  // the difference.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Json::parse(fake.frames().at(0))["existing_state"], "architecture: {}\n");
  EXPECT_NE(r.out.find("State saved locally, but not all of it reached vorbix servers (see the warning above)."),
            std::string::npos);
  // The serial goes from 1 to 2 because the refresh builds on the record of the first run. The
  // project_id check shows that updating the record leaves that key alone.
  EXPECT_EQ(config()["state_bootstrap"]["serial"], 2);
  EXPECT_EQ(config()["project_id"], 42);
}

TEST_F(StateBootstrap, FailedRunPutsTheCacheBack) {
  write_file(cache("vorbixmap.yaml"), "map: 1\n");
  write_file(cache("vorbixrules.yaml"), "rules: 1\n");
  {
    // No state file exists yet, so this run gets past the existing-state guard without --refresh
    // and fails at session creation.
    WsFake fake(WsFakeOptions{.session_status = 403, .session_body = "forbidden"});
    auto r = bootstrap(fake);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Failed to create session: 403 forbidden"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(cache("vorbixmap.yaml")), "map: 1\n");
    EXPECT_EQ(read_file(cache("vorbixrules.yaml")), "rules: 1\n");
    EXPECT_FALSE(stdfs::exists(cache("vorbixstate.yaml")));
  }
  write_file(cache("vorbixstate.yaml"), "old: 1\n");
  // Here the session opens and breaks after the first frame, a later point of failure than the 403
  // above. The old state file is present, so --refresh is needed to get this far.
  WsFake fake(WsFakeOptions{.script = {WsStep::expect(), WsStep::close(1011)}});
  auto r = bootstrap(fake, {"--refresh"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Bootstrap failed. Previous state has been restored."), std::string::npos) << r.err;
  EXPECT_EQ(read_file(cache("vorbixstate.yaml")), "old: 1\n");
  // Neither failed run may leave a completion record behind.
  EXPECT_FALSE(config().contains("state_bootstrap"));
}

TEST_F(StateBootstrap, InterruptRestoresAndExits130) {
  write_file(cache("vorbixmap.yaml"), "map: 1\n");
  WsFake fake(WsFakeOptions{.script = {WsStep::expect(), WsStep::silent()}});
  home.setenv("VORBIX_API_KEY", "key-1");
  home.setenv("VORBIX_API_URL", fake.http_url());
  stdfs::path err_file = repo.root() / "err.txt";
  // Forks by hand because the test needs the pid while the command is still running. The child
  // leaves through _exit so that a failed chdir (99) or exec (98) does not run the test program's
  // exit handlers.
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(repo.root().c_str()) != 0) _exit(99);
    int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    std::string bin = vorbix::testing::vorbix_binary().string();
    execl(bin.c_str(), bin.c_str(), "state", "bootstrap", static_cast<char*>(nullptr));
    _exit(98);
  }
  // Polls for up to 200 times 50 ms, 10 seconds. A received frame proves that the session is under
  // way, so the signal does not hit a process that is still starting.
  for (int i = 0; i < 200 && fake.frames().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(fake.frames().empty());
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  // The command has to catch SIGINT, clean up and exit with 130 by itself; a process killed by the
  // signal would fail here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_NE(read_file(err_file).find("Bootstrap cancelled."), std::string::npos) << read_file(err_file);
  EXPECT_EQ(read_file(cache("vorbixmap.yaml")), "map: 1\n");
  EXPECT_FALSE(stdfs::exists(cache("vorbixstate.yaml")));
}

TEST_F(StateBootstrap, GuardsAndTheExistingStateReport) {
  write_file(cache("vorbixstate.yaml"), "metadata: {}\narchitecture: {}\ndata: {}\n");
  WsFake fake(WsFakeOptions{});
  auto r = bootstrap(fake);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("State already exists. Use --refresh to re-analyze."), std::string::npos) << r.err;
  // The metadata key is in the file but is not reported as a category.
  EXPECT_NE(r.out.find("Current state:\n›   Categories: architecture, data\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fake.request_lines().empty());

  // The state file is still there, yet the run fails with 1 instead of reporting it, so the key is
  // checked before the existing state.
  auto no_key = vorbix::testing::run_vorbix({"state", "bootstrap"}, {.cwd = repo.root()});
  EXPECT_EQ(no_key.status, 1);
  EXPECT_NE(no_key.err.find("No API key configured. Set VORBIX_API_KEY or add api_key to config."), std::string::npos)
      << no_key.err;
}

}  // namespace
