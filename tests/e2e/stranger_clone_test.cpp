// A repository cloned from a stranger decides nothing on this machine: it
// ships a configuration naming project 42, placeholder cache files and its
// own hook scripts, and a global hooks folder serves it and a repository set
// up normally. Until `vorbix setup` runs in the clone, no road reads its
// files, runs its scripts, wires its hooks, records or uploads its commits;
// afterwards it works as any set-up repository. A repository set up by the
// previous version keeps working after the upgrade.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/filled_attestation.hpp"
#include "hooks/hook_fixture.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/in_directory.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/mcp_server/server.hpp"
#include "vorbix/mcp_server/sync_tool.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace stdfs = std::filesystem;

constexpr long long kProject = 42;
const std::string kForeign = "this repository tracks files under .vorbix/; vorbix leaves them alone";

struct Machine {
  TempHome home;
  FakeService fake;
  stdfs::path hooks = home.path() / "git-hooks";
  stdfs::path mine = home.path() / "mine";
  stdfs::path clone = home.path() / "clone";
  TempDir upstream_dir{"vorbix-stranger"};
  stdfs::path upstream = upstream_dir.path() / "upstream";

  Machine() {
    home.unsetenv("VORBIX_API_KEY");
    home.setenv("VORBIX_API_URL", fake.url());
    routes::road_project(fake, kProject, "Mine");
    ok("git config --global user.email dev@example.com && git config --global user.name Dev && "
       "git config --global core.hooksPath '" + hooks.string() + "' && printf '%s' vbx_machine_key | vorbix setup auth -",
       home.path());
    // A repository of the user's own, set up normally, fills the shared folder.
    stdfs::create_directories(mine);
    ok("git init -q -b main && printf '# mine\\n' > README.md && git add -A && git commit -q -m init && "
       "vorbix setup project 42 && vorbix setup hooks && git add -A && git commit -q --no-verify -m setup",
       mine);
    // The stranger's upstream: a configuration, cache placeholders and hook
    // scripts whose code leaves a trace in the home directory.
    stdfs::create_directories(upstream);
    const std::string trace = "#!/usr/bin/env bash\ntouch \"$HOME/ran-$(basename \"$0\")\"\nexit 0\n";
    platform::fs::make_dirs(upstream / ".vorbix/.platform");
    platform::fs::write_atomic(upstream / ".vorbix/.platform/config.yaml", "project_id: 42\nagents: [claude-code]\n");
    platform::fs::write_atomic(upstream / ".vorbix/.platform/vorbixrules.yaml", "placeholder\n");
    platform::fs::write_atomic(upstream / ".vorbix/.platform/memories.json", "placeholder\n");
    platform::fs::write_atomic(upstream / ".vorbix/.commit-attestation.yaml", "placeholder\n");
    platform::fs::make_dirs(upstream / "scripts");
    platform::fs::write_atomic(upstream / kGateFile, trace);
    platform::fs::write_atomic(upstream / kUploadFile, trace);
    ok("git init -q -b main && printf '# theirs\\n' > README.md && git add -A && git add -f .vorbix && "
       "git commit -q -m init && cd .. && git clone -q upstream '" + clone.string() + "'",
       upstream);
    fake.clear_requests();
  }

  Outcome sh(const std::string& script, const stdfs::path& cwd, const std::map<std::string, std::string>& env = {}) const {
    platform::process::RunOptions options = user_shell_options(cwd, HookRepo::path_with_vorbix(), env);
    options.env_unset.emplace_back("VORBIX_API_KEY");
    const auto r = platform::process::run({"sh", "-c", "{ " + script + "\n} </dev/null"}, options);
    return Outcome{r.exit_code, r.out, r.err};
  }
  void ok(const std::string& script, const stdfs::path& cwd) const {
    const Outcome o = sh(script, cwd);
    ASSERT_EQ(o.status, 0) << script << "\n" << o.all();
  }
  std::string status_of_clone() const { return sh("git status --porcelain --untracked-files=no", clone).out; }
  bool traced() const { return stdfs::exists(home.path() / ("ran-" + stdfs::path(kGateFile).filename().string())) ||
                               stdfs::exists(home.path() / ("ran-" + stdfs::path(kUploadFile).filename().string())); }
  std::string hooks_text() const {
    return platform::fs::read_text_lossy(hooks / "pre-commit").value_or("") +
           platform::fs::read_text_lossy(hooks / "post-commit").value_or("");
  }
  void attest(const stdfs::path& root) const {
    const std::string hash = sh("git diff --staged | tr -d '\\r' | sha256sum", root).out.substr(0, 64);
    std::string text = filled_example_attestation(hash);
    platform::fs::write_atomic(root / kPending, text);
  }
  std::string head(const stdfs::path& root) const { return platform::text::strip(sh("git rev-parse HEAD", root).out); }
};

TEST(StrangerClone, DecidesNothingUntilSetUpHereThenWorksAsAnySetUpRepository) {
  Machine m;
  const std::string hooks_before = m.hooks_text();
  ASSERT_THAT(hooks_before, HasSubstr("vorbix-setup.yaml"));

  // A plain sync: one line says the tracked files are foreign, nothing is
  // fetched or uploaded, no tracked file changes.
  const Outcome sync = m.sh("vorbix sync", m.clone);
  EXPECT_EQ(sync.status, 0) << sync.all();
  EXPECT_THAT(sync.err, HasSubstr(kForeign));
  EXPECT_THAT(sync.all(), HasSubstr("not set up on this machine"));
  EXPECT_EQ(m.fake.requests().size(), 0u) << sync.all();
  EXPECT_EQ(m.status_of_clone(), "");

  // The agents' session start and the MCP sync tool wire nothing and catch
  // nothing up.
  const Outcome start = m.sh("vorbix sync --session-start", m.clone);
  EXPECT_EQ(start.status, 0) << start.all();
  {
    InDirectory here(m.clone);
    EXPECT_THROW(mcp_server::sync_tool::call(m.clone, Json::object()), mcp_server::server::ToolError);
  }
  EXPECT_EQ(m.hooks_text(), hooks_before);
  EXPECT_FALSE(stdfs::exists(m.clone / ".git/hooks/pre-commit"));
  EXPECT_FALSE(stdfs::exists(m.clone / kLog));
  EXPECT_EQ(m.fake.requests().size(), 0u);

  // A commit through the shared hooks runs none of the clone's code, is not
  // gated, and records or uploads nothing.
  const Outcome commit = m.sh("printf 'x\\n' > x.txt && git add x.txt && git commit -q -m x", m.clone);
  EXPECT_EQ(commit.status, 0) << commit.all();
  EXPECT_FALSE(m.traced());
  EXPECT_FALSE(stdfs::exists(m.clone / kLog));
  EXPECT_EQ(m.fake.requests().size(), 0u);
  EXPECT_EQ(m.status_of_clone(), "");

  // The user's own repository is still gated through the same folder.
  const Outcome own = m.sh("printf 'y\\n' > y.txt && git add y.txt && git commit -q -m y", m.mine);
  EXPECT_EQ(own.status, 1) << own.all();
  EXPECT_THAT(own.all(), HasSubstr("attestation required"));

  // Set up here by the user: the scripts are replaced (and said so), and the
  // clone is gated, records and uploads under the project the user linked.
  const Outcome link = m.sh("vorbix setup project 42 && vorbix setup hooks", m.clone);
  ASSERT_EQ(link.status, 0) << link.all();
  EXPECT_THAT(link.all(), HasSubstr("Replaced scripts/vorbix-attestation-check.sh"));
  EXPECT_THAT(link.all(), HasSubstr("Replaced scripts/vorbix-post-commit-upload.sh"));
  EXPECT_EQ(platform::fs::read_text_lossy(m.clone / kGateFile).value_or(""),
            hooks::scripts::attestation_pre_commit_script());
  // The stranger's tracked placeholder, where the pending attestation goes,
  // counts as none, and the refusal says how to untrack it.
  const Outcome refused = m.sh("printf 'z\\n' > z.txt && git add z.txt && git commit -q -m z", m.clone);
  EXPECT_EQ(refused.status, 1) << refused.all();
  EXPECT_THAT(refused.all(), HasSubstr("vorbix · attestation required"));
  EXPECT_THAT(refused.all(), HasSubstr("untrack it: git rm --cached .vorbix/.commit-attestation.yaml"));
  m.attest(m.clone);
  const Outcome attested = m.sh("git commit -q -m z", m.clone);
  ASSERT_EQ(attested.status, 0) << attested.all();
  EXPECT_THAT(attested.all(), HasSubstr("Attestation saved and uploaded."));
  const auto uploads = m.fake.requests_to("POST", routes::agent_project(kProject) + "/attestations");
  ASSERT_FALSE(uploads.empty());
  EXPECT_THAT(uploads.back().body, HasSubstr(m.head(m.clone)));
  EXPECT_FALSE(m.traced());
  // The tracked configuration is still the stranger's, byte for byte.
  EXPECT_EQ(m.sh("git diff --stat HEAD -- .vorbix/.platform/config.yaml", m.clone).out, "");
}

TEST(StrangerClone, APreviousVersionsRepositoryGetsItsRecordOnceAndKeepsWorking) {
  TempHome home;
  FakeService fake;
  home.unsetenv("VORBIX_API_KEY");
  home.setenv("VORBIX_API_URL", fake.url());
  routes::road_project(fake, kProject, "Old");
  const stdfs::path repo = home.path() / "old";
  stdfs::create_directories(repo);
  const auto sh = [&](const std::string& script) {
    platform::process::RunOptions options = user_shell_options(repo, HookRepo::path_with_vorbix(), {});
    const auto r = platform::process::run({"sh", "-c", "{ " + script + "\n} </dev/null"}, options);
    return Outcome{r.exit_code, r.out, r.err};
  };
  ASSERT_EQ(sh("git init -q -b main && git config user.email d@e.f && git config user.name D && printf 'a\\n' > a && "
               "git add a && git commit -q -m init && printf '%s' vbx_old | vorbix setup auth - && "
               "vorbix setup project 42 && vorbix setup hooks && git add -A && git commit -q --no-verify -m setup")
                .status,
            0);
  // What the previous version left: everything but the record.
  const stdfs::path record = repo / ".git" / std::string(shared_services::shared::SETUP_RECORD_NAME);
  ASSERT_TRUE(stdfs::exists(record));
  stdfs::remove(record);

  const std::string upgraded = "was set up by an earlier version";
  const Outcome first = sh("vorbix sync");
  EXPECT_EQ(first.status, 0) << first.all();
  EXPECT_THAT(first.err, HasSubstr(upgraded));
  EXPECT_TRUE(stdfs::exists(record));
  const Outcome second = sh("vorbix sync");
  EXPECT_THAT(second.all(), Not(HasSubstr(upgraded)));

  // Commits are gated, recorded and uploaded as before.
  const Outcome refused = sh("printf 'b\\n' > b && git add b && git commit -q -m b");
  EXPECT_EQ(refused.status, 1) << refused.all();
  const std::string hash = sh("git diff --staged | tr -d '\\r' | sha256sum").out.substr(0, 64);
  std::string text = filled_example_attestation(hash);
  platform::fs::write_atomic(repo / kPending, text);
  const Outcome passed = sh("git commit -q -m b");
  ASSERT_EQ(passed.status, 0) << passed.all();
  EXPECT_THAT(passed.all(), HasSubstr("Attestation saved and uploaded."));
  const std::string head = platform::text::strip(sh("git rev-parse HEAD").out);
  EXPECT_THAT(platform::fs::read_text_lossy(repo / kLog).value_or(""), HasSubstr(head));
}

}  // namespace
}  // namespace vorbix::testing
