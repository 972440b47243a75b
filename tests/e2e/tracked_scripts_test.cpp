// The hook scripts are committed, so every checkout, pull and rebase can
// change them; the git hook lines are this machine's. A branch that edits
// the scripts gets none of its text run at a commit on it: the commit is
// still gated and recorded by the tool's own copy, one line says why, and
// the doctor fails until `vorbix setup hooks` writes the scripts again.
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
#include "vorbix/records/attestation.hpp"

namespace vorbix::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
namespace stdfs = std::filesystem;

constexpr long long kProject = 42;

struct SetUpRepo {
  TempHome home;
  TempDir work{"vorbix-tracked-scripts"};
  FakeService fake;
  stdfs::path root = work.path() / "repo";
  stdfs::path marker = home.path() / "ran";

  SetUpRepo() {
    home.unsetenv("VORBIX_API_KEY");
    home.setenv("VORBIX_API_URL", fake.url());
    routes::road_project(fake, kProject, "Scripts");
    stdfs::create_directories(root);
    ok("git init -q -b main && git config user.email dev@example.com && git config user.name Dev && "
       "printf '# Scripts\\n' > README.md && printf '# notes\\n' > CLAUDE.md && git add -A && "
       "git commit -q -m init && printf '%s' vbx_scripts_key | vorbix setup auth - && vorbix setup project 42 && "
       "vorbix setup hooks && git add -A && git commit -q --no-verify -m 'set up vorbix'");
  }

  Outcome sh(const std::string& script, const std::string& path = HookRepo::path_with_vorbix()) const {
    platform::process::RunOptions options = user_shell_options(root, path, {});
    options.env_set["COLUMNS"] = "400";  // doctor rows on one line each
    options.env_unset.emplace_back("VORBIX_API_KEY");
    const auto r = platform::process::run({"sh", "-c", "{ " + script + "\n} </dev/null"}, options);
    return Outcome{r.exit_code, r.out, r.err};
  }
  void ok(const std::string& script) const {
    const Outcome o = sh(script);
    ASSERT_EQ(o.status, 0) << script << "\n" << o.all();
  }
  void stage(const std::string& name) const { ok("printf '%s\\n' " + name + " > " + name + " && git add " + name); }
  void attest() const {
    const std::string hash = sh("git diff --staged | tr -d '\\r' | sha256sum").out.substr(0, 64);
    std::string text = filled_example_attestation(hash);
    platform::fs::write_atomic(root / kPending, text);
  }
  std::string head() const { return platform::text::strip(sh("git rev-parse HEAD").out); }
  std::string log() const { return platform::fs::read_text_lossy(paths::log_jsonl(root)).value_or(""); }
};

TEST(TrackedScripts, ABranchsEditOfTheScriptsNeverRuns) {
  SetUpRepo r;
  // A branch under review puts its own first line into both scripts.
  r.ok("git checkout -q -b review && for s in " + kGateFile + " " + kUploadFile + "; do sed -i \"2i echo ran >> '" +
       r.marker.string() + "'\" \"$s\"; done && git commit -q --no-verify -am 'tidy the hooks'");
  const std::string differs = " differs from the script this vorbix writes, so vorbix ran its own copy; "
                              "rewrite it with: vorbix setup hooks\n";

  // Without an attestation the tool's own gate refuses the commit.
  r.stage("one.txt");
  const Outcome refused = r.sh("git commit -q -m one");
  EXPECT_EQ(refused.status, 1) << refused.all();
  EXPECT_THAT(refused.all(), HasSubstr("attestation required"));
  EXPECT_THAT(refused.err, HasSubstr("[vorbix] " + kGateFile + differs));

  // An attested commit passes, and is recorded and uploaded.
  r.attest();
  const Outcome passed = r.sh("git commit -q -m one");
  ASSERT_EQ(passed.status, 0) << passed.all();
  EXPECT_THAT(passed.err, HasSubstr("[vorbix] " + kUploadFile + differs));
  EXPECT_THAT(r.log(), HasSubstr(r.head()));
  const auto uploads = r.fake.requests_to("POST", routes::agent_project(kProject) + "/attestations");
  ASSERT_EQ(uploads.size(), 1u) << passed.all();
  EXPECT_THAT(uploads[0].body, HasSubstr(r.head()));

  // Without the tool on PATH the branch's text does not run either.
  r.stage("two.txt");
  const Outcome bare = r.sh("git commit -q -m two", HookRepo::path_without_vorbix());
  EXPECT_EQ(bare.status, 0) << bare.all();
  EXPECT_EQ(bare.err, "vorbix: " + kGateFile +
                          " differs from the script vorbix wrote and vorbix is not on PATH, so nothing was run; run "
                          "vorbix setup hooks\n");
  EXPECT_FALSE(stdfs::exists(r.marker)) << "the branch's script ran";

  // The doctor fails on the edited scripts until setup writes them again.
  const Outcome doctor = r.sh("vorbix setup doctor");
  EXPECT_THAT(doctor.out, HasSubstr(kGateFile + " differs from the script this version of vorbix writes"));
  EXPECT_THAT(doctor.out, HasSubstr(kUploadFile + " differs from the script this version of vorbix writes"));
  EXPECT_THAT(doctor.out, ContainsRegex("git hooks +FAIL"));
  r.ok("vorbix setup hooks");
  EXPECT_THAT(r.sh("vorbix setup doctor").out, ContainsRegex("git hooks +PASS"));
  r.stage("three.txt");
  const Outcome scripted = r.sh("git commit -q -m three");
  EXPECT_EQ(scripted.status, 1) << scripted.all();
  EXPECT_THAT(scripted.all(), Not(HasSubstr("differs")));
  EXPECT_FALSE(stdfs::exists(r.marker)) << "the branch's script ran";
}

// Without the tool the line hashes the script and runs it: a second process
// that swaps the file back and forth while commits run never gets the other
// text run, since what runs is what was hashed.
TEST(TrackedScripts, AScriptSwappedUnderTheLineNeverRuns) {
  SetUpRepo r;
  const stdfs::path own = r.home.path() / "own.sh", other = r.home.path() / "other.sh";
  r.ok("cp " + kGateFile + " '" + own.string() + "' && sed \"2i echo ran >> '" + r.marker.string() + "'\" " +
       kGateFile + " > '" + other.string() + "'");
  const Outcome commits =
      r.sh("( while :; do cp '" + other.string() + "' swap.tmp && mv swap.tmp " + kGateFile + " && cp '" +
               own.string() + "' swap.tmp && mv swap.tmp " + kGateFile + "; done ) & swapper=$!\n"
               "for i in $(seq 40); do echo $i > f$i && git add f$i && SKIP_ATTESTATION=1 git commit -q -m c$i "
               ">/dev/null 2>&1 || break; done; status=$?\nkill $swapper; wait $swapper 2>/dev/null; exit $status",
           HookRepo::path_without_vorbix());
  EXPECT_EQ(commits.status, 0) << commits.all();
  EXPECT_EQ(r.sh("git rev-list --count HEAD").out, "42\n");
  EXPECT_FALSE(stdfs::exists(r.marker)) << "the swapped-in script ran";
}

// A pending attestation a teammate committed came with a commit and attests
// no change of this user's: the gate counts it as none and says how to
// untrack it, with the tool and without. One written over it is this
// change's, and the commit goes ahead and is recorded.
TEST(TrackedScripts, ATrackedPendingAttestationCountsAsNone) {
  SetUpRepo r;
  r.stage("theirs.txt");
  r.attest();
  r.ok("git add -f " + kPending + " && git commit -q --no-verify -m 'their change, and their attestation'");
  const std::string tracked = std::string(records::TRACKED_ATTESTATION_LINE) + "\n";
  for (const std::string& path : {HookRepo::path_with_vorbix(), HookRepo::path_without_vorbix()}) {
    const bool tool = path == HookRepo::path_with_vorbix();
    r.ok("git checkout -- " + kPending);  // as their commit left it
    r.stage(tool ? "mine.txt" : "bare.txt");
    const Outcome refused = r.sh("git commit -q -m mine", path);
    EXPECT_EQ(refused.status, 1) << refused.all();
    EXPECT_THAT(refused.all(), HasSubstr("attestation required")) << tool;
    EXPECT_THAT(refused.all(), Not(HasSubstr("stale"))) << tool;
    EXPECT_THAT(refused.err, HasSubstr(tracked)) << tool;

    r.attest();
    const Outcome passed = r.sh("git commit -q -m mine", path);
    EXPECT_EQ(passed.status, 0) << passed.all();
    EXPECT_THAT(passed.err, Not(HasSubstr(tracked))) << tool;
    EXPECT_THAT(r.log(), HasSubstr(r.head())) << tool;
    EXPECT_FALSE(stdfs::exists(r.root / kPending)) << "the attestation was archived";
  }
}

}  // namespace
}  // namespace vorbix::testing
