// The hook scripts are committed, so every checkout, pull and rebase can
// change them; the git hook lines are this machine's. A branch that edits
// the scripts gets none of its text run at a commit on it: the commit is
// still gated and recorded by the tool's own copy, one line says why, and
// the doctor fails until `vorbix setup hooks` writes the scripts again.
// An upgrade is such a change too: the first run of a new build rewrites
// this machine's lines, and the committed scripts wait for `setup hooks`.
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
#include "vorbix/hooks/scripts.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/records/attestation.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/version.hpp"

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
    // Archived, and the tracked file is git's again: no tracked file changes.
    EXPECT_EQ(r.sh("git status --porcelain -- " + kPending, path).out, "") << tool;
  }
}

// Every file below `dir` holding `mark`, with its bytes.
std::map<std::string, std::string> files_of(const stdfs::path& dir, const std::string& mark) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string bytes = platform::fs::read_bytes(it->path());
    if (bytes.find(mark) != std::string::npos) out[it->path().lexically_relative(dir).string()] = std::move(bytes);
  }
  return out;
}

// The line an older build wrote into a git hook: it ran the work tree's
// script while its bytes hashed to that build's text.
std::string older_line(const std::string& script, const std::string& text, bool gate) {
  const std::string hash = platform::crypto::sha256_hex(text);
  const std::string guard = gate ? " || exit $?" : "";
  return "if command -v vorbix >/dev/null 2>&1 && " + std::string(hooks::scripts::kWrittenHashVariable) + "=" + hash +
         " vorbix _hook-runtime run " + script + "; then :; elif [ $? = " +
         std::to_string(hooks::scripts::kRefusedStatus) + " ]; then exit 1; elif [ \"$({ sha256sum || shasum -a 256; } "
         "2>/dev/null < " + script + ")\" = \"" + hash + "  -\" ]; then bash " + script + guard + "; fi";
}

// A clone set up by this build, then wired as an older build left it: its
// record names that build, its scripts (their stamp) are committed, git runs
// the two hooks it wrote, and the home files lack its rows.
struct UpgradedRepo : SetUpRepo {
  stdfs::path hooks = root / ".git/hooks";
  std::map<std::string, std::string> wired = files_of(hooks, "# vorbix-");
  std::map<std::string, std::string> home_rows = files_of(home.path(), "vorbixPhase");
  std::string old_gate, old_upload;
  static constexpr const char* kOlder = "0.0.9+g0123456789ab";

  UpgradedRepo() {
    ok("sed -i 's/^VORBIX_HOOK_VERSION=.*/VORBIX_HOOK_VERSION=\"0.0.9\"/' " + kGateFile + " " + kUploadFile +
       " && git commit -q --no-verify -am 'vorbix 0.0.9 hook scripts'");
    old_gate = platform::fs::read_bytes(root / kGateFile);
    old_upload = platform::fs::read_bytes(root / kUploadFile);
    for (const auto& [rel, bytes] : wired) stdfs::remove(hooks / rel);
    write_executable(hooks / "pre-commit",
                     "#!/bin/sh\n# vorbix-divedovor-hook\n" + older_line(kGateFile, old_gate, true) + "\n");
    write_executable(hooks / "post-commit",
                     "#!/bin/sh\n# vorbix-post-commit-hook\n" + older_line(kUploadFile, old_upload, false) + "\n");
    const stdfs::path record = root / ".git" / std::string(shared_services::shared::SETUP_RECORD_NAME);
    std::string text = platform::fs::read_bytes(record);
    const auto at = text.find("set_up_by: ");
    text.replace(at, text.find('\n', at) - at, std::string("set_up_by: ") + kOlder);
    platform::fs::write_atomic(record, text);
    for (const auto& [rel, bytes] : home_rows) stdfs::remove(home.path() / rel);
  }
  // This build's wiring stands again, and what the team commits is as it was.
  void expect_carried_forward() const {
    EXPECT_EQ(files_of(hooks, "# vorbix-"), wired);
    for (const auto& [rel, bytes] : home_rows) EXPECT_EQ(platform::fs::read_bytes(home.path() / rel), bytes) << rel;
    EXPECT_EQ(shared_services::shared::recorded_setup_build(root), build_id());
    EXPECT_EQ(platform::fs::read_bytes(root / kGateFile), old_gate);
    EXPECT_EQ(platform::fs::read_bytes(root / kUploadFile), old_upload);
    EXPECT_EQ(sh("git status --porcelain --untracked-files=no").out, "");
  }
};

const std::string kCarriedForward = std::string("vorbix: this repository's git hooks and home agent rows were vorbix ") +
                                    UpgradedRepo::kOlder + "'s; they are now vorbix ";

TEST(TrackedScripts, AnUpgradeCarriesTheRepositoryForwardOnItsFirstHookRun) {
  UpgradedRepo r;
  const stdfs::path& hooks = r.hooks;
  ASSERT_TRUE(r.wired.count("pre-merge-commit")) << "setup wires git's other roads";
  ASSERT_FALSE(r.home_rows.empty()) << "setup writes the agents' rows in the home directory";
  const auto older_hooks = files_of(hooks, "# vorbix-");

  // The doctor only reads: it names what is missing and rewrites nothing.
  const Outcome doctor = r.sh("vorbix setup doctor");
  EXPECT_THAT(doctor.out, ContainsRegex("git hooks +FAIL"));
  EXPECT_THAT(doctor.all(), Not(HasSubstr("they are now")));
  EXPECT_EQ(files_of(hooks, "# vorbix-"), older_hooks);
  EXPECT_EQ(shared_services::shared::recorded_setup_build(r.root), UpgradedRepo::kOlder);

  // The first commit after the upgrade (waived, as the older gate would
  // refuse it): its hook line's vorbix rewrites this machine's wiring.
  r.stage("one.txt");
  const Outcome first = r.sh("SKIP_ATTESTATION=1 git commit -q -m one");
  ASSERT_EQ(first.status, 0) << first.all();
  EXPECT_THAT(first.err, HasSubstr(kCarriedForward + build_id() +
                                   "'s (the committed hook scripts stay as they are, and vorbix runs its own copy, "
                                   "until you run vorbix setup hooks and commit them)\n"));
  EXPECT_EQ(first.all().find("they are now"), first.all().rfind("they are now")) << "said once";
  r.expect_carried_forward();

  // Right after, an unattested merge is refused by this build's own gate.
  r.ok("git checkout -q -b side");
  r.stage("side.txt");
  r.ok("SKIP_ATTESTATION=1 git commit -q -m side && git checkout -q main");
  r.stage("main.txt");
  r.ok("SKIP_ATTESTATION=1 git commit -q -m main");
  const Outcome merge = r.sh("git merge -q --no-ff side -m 'merge side'");
  EXPECT_NE(merge.status, 0) << merge.all();
  EXPECT_THAT(merge.all(), HasSubstr("attestation required"));
  EXPECT_THAT(merge.err, HasSubstr("[vorbix] " + kGateFile + " differs from the script this vorbix writes, so vorbix "
                                   "ran its own copy; rewrite it with: vorbix setup hooks\n"));
  EXPECT_THAT(merge.all(), Not(HasSubstr("they are now")));
  EXPECT_EQ(r.sh("git rev-list --parents -n 1 HEAD").out.size(), 2 * 41u) << "no merge commit was made";
}

// Whatever vorbix runs first in the repository carries it forward.
TEST(TrackedScripts, AnUpgradeCarriesTheRepositoryForwardOnAnyFirstCommand) {
  for (const std::string command : {"vorbix sync --session-start", "vorbix context"}) {
    SCOPED_TRACE(command);
    UpgradedRepo r;
    const Outcome first = r.sh(command);
    EXPECT_THAT(first.err, HasSubstr(kCarriedForward + build_id() + "'s")) << first.all();
    r.expect_carried_forward();
    EXPECT_THAT(r.sh(command).all(), Not(HasSubstr("they are now"))) << "once";
  }
  // A version from before the record: its wiring is what names it.
  UpgradedRepo r;
  stdfs::remove(r.root / ".git" / std::string(shared_services::shared::SETUP_RECORD_NAME));
  const Outcome first = r.sh("vorbix context");
  EXPECT_THAT(first.err, HasSubstr("vorbix: this repository's git hooks and home agent rows were an earlier vorbix's; "
                                   "they are now vorbix " + build_id() + "'s"))
      << first.all();
  r.expect_carried_forward();
}

// The hooks run the first vorbix on PATH: the doctor of another one says so.
TEST(TrackedScripts, TheDoctorNamesAnotherVorbixThatComesFirstOnPath) {
  SetUpRepo r;
  const std::string doctor = "'" + vorbix_binary().string() + "' setup doctor";
  const Outcome shadowed = r.sh(doctor, HookRepo::path_with_stub(0, 0));
  EXPECT_EQ(shadowed.status, 0) << shadowed.all();
  EXPECT_THAT(shadowed.out, ContainsRegex("vorbix on PATH +WARN"));
  EXPECT_THAT(shadowed.out, HasSubstr("not this vorbix (" + vorbix_binary().string() + ")"));
  const Outcome first = r.sh(doctor);
  EXPECT_THAT(first.out, Not(HasSubstr("vorbix on PATH"))) << "a link to this vorbix is this vorbix";
}

}  // namespace
}  // namespace vorbix::testing
