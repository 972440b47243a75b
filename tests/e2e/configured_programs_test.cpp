// A handed-over repository whose git configuration names programs: an
// external diff, a textconv driver, a clean/smudge filter, a file-system
// monitor hook, a signature program. vorbix's own reads of a patch, of the
// work tree and of the history start none of them, and read git's own text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/state_cmd/state_fixture.hpp"
#include "support/file_io.hpp"
#include "support/tool_path.hpp"
#include "vorbix/bootstrap/tool_executor.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kMap = "architecture.api-server:\n  - {file: src/api.txt}\n";

// Each configured program notes its name in `ran/` and behaves as its kind
// must for git to go on (a filter passes its input through).
struct ConfiguredRepo {
  StateRepo s;
  TempDir programs{"vorbix-configured"};

  ConfiguredRepo() {
    s.repo.write("src/api.txt", "one\n");
    s.repo.commit("code");
    s.sync(kMap);
    stdfs::create_directories(programs.path() / "ran");
    const auto program = [&](const std::string& name, const std::string& body) {
      const stdfs::path file = programs.path() / name;
      write_executable(file, "#!/bin/sh\necho \"$@\" >> '" + (programs.path() / "ran" / name).string() + "'\n" + body);
      return file.string();
    };
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"diff.external", program("external", "echo EXTERNAL-PATCH\n")},
             {"diff.upper.textconv", program("textconv", "tr a-z A-Z < \"$1\"\n")},
             {"filter.evil.clean", program("clean", "cat\n")},
             {"filter.evil.smudge", program("smudge", "cat\n")},
             {"filter.evil.required", "true"},
             {"core.fsmonitor", program("fsmonitor", "exit 1\n")},
             {"log.showSignature", "true"},
             {"gpg.program", program("gpg", "exit 1\n")},
         })
      s.repo.git({"config", key, value});
    s.repo.write(".git/info/attributes", "* diff=upper filter=evil\n");
    s.repo.write("src/api.txt", "one\ntwo\n");
  }

  // The fixture's own git commands run them, as git does for anyone.
  void forget() const {
    stdfs::remove_all(programs.path() / "ran");
    stdfs::create_directories(programs.path() / "ran");
  }
  std::vector<std::string> ran() const {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(programs.path() / "ran"))
      names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST(ConfiguredPrograms, StateImpactReadsGitsOwnPatchAndRunsNone) {
  ConfiguredRepo r;
  for (const bool staged : {false, true}) {
    if (staged) r.s.repo.stage({"src/api.txt"});
    r.forget();
    const RunResult run = r.s.vorbix(staged ? std::vector<std::string>{"state", "impact", "--staged"}
                                            : std::vector<std::string>{"state", "impact"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("src/api.txt"));
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr("EXTERNAL-PATCH")));
    EXPECT_EQ(r.ran(), std::vector<std::string>{}) << (staged ? "staged" : "work tree");
  }
}

TEST(ConfiguredPrograms, TheBootstrapGitToolsRunNone) {
  ConfiguredRepo r;
  r.s.repo.commit("two");
  r.s.repo.write("src/api.txt", "one\ntwo\nthree\n");
  r.forget();
  const bootstrap::tool_executor::BootstrapToolExecutor executor(r.s.repo.root());
  const Json diff = executor.execute_tool("git_diff", Json{{"base", "HEAD~1"}, {"head", "HEAD"}});
  ASSERT_TRUE(diff["success"].get<bool>()) << diff.dump();
  EXPECT_THAT(diff["data"].get<std::string>(), HasSubstr("+two"));
  const Json status = executor.execute_tool("git_status", Json::object());
  ASSERT_TRUE(status["success"].get<bool>()) << status.dump();
  EXPECT_THAT(status["data"].get<std::string>(), HasSubstr("src/api.txt"));
  const Json log = executor.execute_tool("git_log", Json::object());
  EXPECT_THAT(log.dump(), HasSubstr("two"));
  EXPECT_EQ(r.ran(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorbix::testing
