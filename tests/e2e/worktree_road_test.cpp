// A work tree added after setup shares the repository's hooks but not its
// untracked scripts: commits there are gated and captured by the tool's own
// copy of the scripts,
// pass with one line when the tool is missing too, the doctor names what is
// missing, and the next session start writes the scripts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/filled_attestation.hpp"
#include "hooks/hook_fixture.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace stdfs = std::filesystem;

constexpr long long kProject = 42;
const std::string kMissingLine =
    "vorbix: this work tree has no scripts/vorbix-attestation-check.sh; run vorbix setup hooks here\n";

struct Trees {
  TempHome home;
  TempDir work{"vorbix-worktrees"};
  FakeService fake;
  stdfs::path main = work.path() / "main";
  stdfs::path wt = work.path() / "wt";

  Trees() {
    home.unsetenv("VORBIX_API_KEY");
    home.setenv("VORBIX_API_URL", fake.url());
    routes::road_project(fake, kProject, "Trees");
    stdfs::create_directories(main);
    ok("git init -q -b main && git config user.email dev@example.com && git config user.name Dev && "
       "printf '# Trees\\n' > README.md && printf '# notes\\n' > CLAUDE.md && git add -A && git commit -q -m init && "
       "printf '%s' vbx_trees_key | vorbix setup auth - && vorbix setup project 42 && vorbix setup hooks && "
       "git add .gitignore && git commit -q --no-verify -m ignore && git worktree add -q ../wt",
       main);
    // Linking again from the work tree changes the configuration it shares.
    ok("vorbix setup project 42", wt);
  }

  Outcome sh(const std::string& script, const stdfs::path& cwd, const std::string& path = HookRepo::path_with_vorbix(),
             const std::map<std::string, std::string>& env = {}) const {
    platform::process::RunOptions options = user_shell_options(cwd, path, env);
    options.env_set["COLUMNS"] = "400";  // table rows on one line each
    options.env_unset.emplace_back("VORBIX_API_KEY");
    const auto r = platform::process::run({"sh", "-c", "{ " + script + "\n} </dev/null"}, options);
    return Outcome{r.exit_code, r.out, r.err};
  }
  void ok(const std::string& script, const stdfs::path& cwd) const {
    const Outcome o = sh(script, cwd);
    ASSERT_EQ(o.status, 0) << script << "\n" << o.all();
  }

  void stage(const std::string& name) const { ok("printf '%s\\n' " + name + " > " + name + " && git add " + name, wt); }
  void attest() const {
    const std::string hash = sh("git diff --staged | tr -d '\\r' | sha256sum", wt).out.substr(0, 64);
    std::string text = filled_example_attestation(hash);
    platform::fs::write_atomic(wt / kPending, text);
  }
  std::string head() const { return platform::text::strip(sh("git rev-parse HEAD", wt).out); }
  // The work tree keeps its records with the main work tree's.
  std::string log() const { return platform::fs::read_text_lossy(paths::log_jsonl(wt)).value_or(""); }
};

TEST(Worktrees, AWorkTreeWithoutTheScriptsIsGatedAndCapturedByTheTool) {
  Trees t;
  ASSERT_FALSE(stdfs::exists(t.wt / kGateFile));

  // The doctor there names what is missing and how to mend it.
  const Outcome doctor = t.sh("vorbix setup doctor", t.wt);
  EXPECT_THAT(doctor.out, HasSubstr("this work tree has no scripts/vorbix-attestation-check.sh"));
  EXPECT_THAT(doctor.out, HasSubstr("this work tree has no scripts/vorbix-post-commit-upload.sh"));
  EXPECT_THAT(doctor.out, HasSubstr("→ run vorbix setup hooks here"));
  EXPECT_THAT(doctor.out, Not(HasSubstr("git hooks   PASS")));

  // The tool's own copy of the gate refuses a commit without an
  // attestation, with no word of a differing script...
  t.stage("one.txt");
  const Outcome refused = t.sh("git commit -q -m one", t.wt);
  EXPECT_EQ(refused.status, 1) << refused.all();
  EXPECT_THAT(refused.all(), HasSubstr("attestation required"));
  EXPECT_THAT(refused.all(), HasSubstr("Human ✧ vorbix attest"));
  EXPECT_THAT(refused.all(), Not(HasSubstr("differs")));
  EXPECT_THAT(refused.all(), Not(HasSubstr("No such file")));

  // ...passes an attested one, which is archived and uploaded...
  t.attest();
  const Outcome passed = t.sh("git commit -q -m one", t.wt);
  ASSERT_EQ(passed.status, 0) << passed.all();
  EXPECT_TRUE(stdfs::exists(paths::attestations_dir(t.wt) / (t.head() + ".yaml")));
  const auto uploads = t.fake.requests_to("POST", routes::agent_project(kProject) + "/attestations");
  ASSERT_EQ(uploads.size(), 1u) << passed.all();
  EXPECT_THAT(uploads[0].body, HasSubstr(t.head()));

  // ...and honours the waiver, the commit recorded as skipped.
  t.stage("two.txt");
  const Outcome waived = t.sh("git commit -q -m two", t.wt, HookRepo::path_with_vorbix(), {{"SKIP_ATTESTATION", "1"}});
  ASSERT_EQ(waived.status, 0) << waived.all();
  EXPECT_THAT(t.log(), HasSubstr(t.head()));
  EXPECT_THAT(t.log(), HasSubstr("attestation_skipped"));
  EXPECT_FALSE(stdfs::exists(t.wt / ".vorbix/.skip-marker"));

  // Without the tool either, the commit goes ahead with one line.
  t.stage("three.txt");
  const Outcome bare = t.sh("git commit -q -m three", t.wt, HookRepo::path_without_vorbix());
  EXPECT_EQ(bare.status, 0) << bare.all();
  EXPECT_EQ(bare.err, kMissingLine);
  EXPECT_EQ(bare.out, "");

  // The next session start writes the scripts; from then on they gate.
  const Outcome start = t.sh("vorbix sync --session-start", t.wt);
  ASSERT_EQ(start.status, 0) << start.all();
  EXPECT_EQ(t.sh("cat " + kGateFile, t.wt).out, hooks::scripts::attestation_pre_commit_script());
  EXPECT_EQ(t.sh("cat " + kUploadFile, t.wt).out, hooks::scripts::post_commit_upload_script());
  t.stage("four.txt");
  const Outcome scripted = t.sh("git commit -q -m four", t.wt);
  EXPECT_EQ(scripted.status, 1) << scripted.all();
  EXPECT_THAT(scripted.all(), HasSubstr("  Human ✧ vorbix attest --staged-diff-hash "));
  EXPECT_THAT(t.sh("vorbix setup doctor", t.wt).out, Not(HasSubstr("this work tree has no")));

  // The main work tree still commits through its own scripts.
  t.ok("printf 'x\\n' > main.txt && git add main.txt", t.main);
  EXPECT_THAT(t.sh("git commit -q -m main", t.main).all(), HasSubstr("  Human ✧ vorbix attest"));
}

}  // namespace
}  // namespace vorbix::testing
