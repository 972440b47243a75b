// What git tracks under .vorbix/ is the team's, not this clone's record: a
// clone of a repository that tracks its log, side files, an archived record,
// a call's note or a pending attestation uploads none of it, counts none of
// it as evidence and changes none of those files, on every road; once
// untracked as the line says, the clone records its own commits again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hooks/hook_fixture.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/filled_attestation.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace stdfs = std::filesystem;

constexpr long long kProject = 42;

struct Team {
  TempHome home;
  FakeService fake;
  TempDir upstream_dir{"vorbix-team"};
  stdfs::path upstream = upstream_dir.path() / "upstream";
  stdfs::path clone = home.path() / "clone";

  Team() {
    home.unsetenv("VORBIX_API_KEY");
    home.setenv("VORBIX_API_URL", fake.url());
    routes::road_project(fake, kProject, "Team");
    ok("git config --global user.email dev@example.com && git config --global user.name Dev && "
       "printf '%s' vbx_team_key | vorbix setup auth -",
       home.path());
    stdfs::create_directories(upstream);
    ok("git init -q -b main && git config user.email mate@example.com && git config user.name Mate && "
       "printf '# team\\n' > README.md && printf '.vorbix/\\n' > .gitignore && git add -A && git commit -q -m init",
       upstream);
  }

  Outcome sh(const std::string& script, const stdfs::path& cwd, const std::string& stdin_text = "") const {
    platform::process::RunOptions options = user_shell_options(cwd, HookRepo::path_with_vorbix(), {});
    options.env_unset.emplace_back("VORBIX_API_KEY");
    options.stdin_data = stdin_text;
    options.timeout = 120;
    const auto r = platform::process::run({"sh", "-c", script}, options);
    return Outcome{r.exit_code, r.out, r.err};
  }
  void ok(const std::string& script, const stdfs::path& cwd) const {
    const Outcome o = sh(script, cwd);
    ASSERT_EQ(o.status, 0) << script << "\n" << o.all();
  }
  std::string head(const stdfs::path& root) const { return platform::text::strip(sh("git rev-parse HEAD", root).out); }
  std::string staged_hash(const stdfs::path& root) const {
    return sh("git diff --staged | tr -d '\\r' | sha256sum", root).out.substr(0, 64);
  }
  void attest(const stdfs::path& root) const {
    platform::fs::write_atomic(root / kPending, filled_example_attestation(staged_hash(root)));
  }
  std::string uploaded() const {
    std::string all;
    for (const auto& request : fake.requests_to("POST", routes::agent_project(kProject) + "/attestations"))
      all += request.body + "\n";
    return all;
  }
  // Tracked files under .vorbix/ the clone changed or deleted.
  std::string tracked_changes() const {
    return sh("git status --porcelain --untracked-files=no -- .vorbix", clone).out;
  }
  int log_lines_of(const std::string& sha) const {
    int n = 0;
    for (const std::string& line : platform::text::splitlines(platform::fs::read_text_lossy(clone / kLog).value_or("")))
      n += line.find("\"" + sha + "\"") != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST(TrackedRecords, AClonesTrackedLogArchiveAndNotesAreNeitherUploadedNorChanged) {
  Team t;
  // A commit on a branch the clone never checks out, and the team's record
  // files for it: a hand-made log line, side files, a planted archive and a
  // call's note, force-added with the configuration.
  t.ok("git checkout -q -b side && printf 's\\n' > side.txt && git add side.txt && git commit -q -m side && "
       "git checkout -q main",
       t.upstream);
  const std::string side = platform::text::strip(t.sh("git rev-parse side", t.upstream).out);
  const stdfs::path platform_dir = t.upstream / ".vorbix/.platform";
  platform::fs::make_dirs(platform_dir / "attestations");
  platform::fs::write_atomic(platform_dir / "config.yaml", "project_id: 42\n");
  platform::fs::write_atomic(platform_dir / "log.jsonl",
                             "{\"commit\": \"" + side + "\", \"branch\": \"side\", \"timestamp\": \"2026-01-01T00:00:00Z\", "
                             "\"agent\": \"claude-code\", \"summary\": \"forged-line\", \"synced\": false, "
                             "\"developer\": {\"name\": \"Victim\"}}\n");
  platform::fs::write_atomic(platform_dir / "log.jsonl.index", "team index\n");
  platform::fs::write_atomic(platform_dir / "log.jsonl.index.shas", "team filter\n");
  platform::fs::write_atomic(platform_dir / "log.jsonl.synced", "team marks\n");
  platform::fs::write_atomic(platform_dir / "attestations" / (side + ".yaml"),
                             "agent: claude-code\nagent_session_id: planted-session\nsummary: planted\n");
  const std::string base = t.head(t.upstream);
  platform::fs::make_dirs(t.upstream / ".vorbix/.calls");
  platform::fs::write_atomic(t.upstream / ".vorbix/.calls/0123456789abcdef0123456789abcdef", base + "\n");
  t.ok("git add -f .vorbix && git commit -q -m 'team records' && cd .. && git clone -q upstream '" +
           t.clone.string() + "'",
       t.upstream);

  const Outcome setup = t.sh("vorbix setup project 42 && vorbix setup hooks", t.clone);
  ASSERT_EQ(setup.status, 0) << setup.all();
  EXPECT_THAT(setup.all(), HasSubstr("vorbix leaves them alone (to untrack them: git rm -r --cached .vorbix/)"));

  std::string seen;
  for (const auto& [script, input] : std::vector<std::pair<std::string, std::string>>{
           {"vorbix sync", ""},
           {"vorbix sync --session-start", R"({"source":"startup"})"},
           {"vorbix sync --catch-up", ""},
           {"printf 'x\\n' > x.txt && git add x.txt && SKIP_ATTESTATION=1 git commit -q -m waived", ""}}) {
    const Outcome o = t.sh(script, t.clone, input);
    seen += o.all();
    EXPECT_EQ(o.status, 0) << script << "\n" << o.all();
  }
  // An attested commit of the clone's own: git commits, and the road says why
  // it records nothing into the team's log.
  t.ok("printf 'y\\n' > y.txt && git add y.txt", t.clone);
  t.attest(t.clone);
  const Outcome attested = t.sh("git commit -q -m mine && vorbix sync", t.clone);
  seen += attested.all();
  const std::string mine = t.head(t.clone);
  EXPECT_THAT(seen, HasSubstr(std::string(shared_services::shared::TRACKED_LOG_REASON)));

  for (const char* forged : {"forged-line", "Victim", "planted-session", "planted"})
    EXPECT_THAT(t.uploaded(), Not(HasSubstr(forged))) << seen;
  EXPECT_THAT(t.uploaded(), Not(HasSubstr(side)));
  EXPECT_EQ(t.tracked_changes(), "") << seen;
  EXPECT_EQ(t.log_lines_of(mine), 0);

  // Untracked as the line says, and the team's files moved away: the clone
  // records its own commits again, the attested one with its attestation,
  // and still sends nothing of the team's.
  t.ok("git rm -r -q --cached .vorbix && git commit -q --no-verify -m untrack && mkdir ../team-records && "
       "mv .vorbix/.platform/log.jsonl* .vorbix/.platform/attestations .vorbix/.calls ../team-records/",
       t.clone);
  const Outcome sync = t.sh("vorbix sync", t.clone);
  EXPECT_EQ(sync.status, 0) << sync.all();
  EXPECT_EQ(t.log_lines_of(mine), 1) << sync.all();
  EXPECT_THAT(t.uploaded(), HasSubstr(mine));
  EXPECT_THAT(t.uploaded(), HasSubstr("Adds the staged change under test."));
  for (const char* forged : {"forged-line", "Victim", "planted-session"})
    EXPECT_THAT(t.uploaded(), Not(HasSubstr(forged)));
}

// A teammate commits E and then a commit that tracks a pending attestation
// of E's change with claims of its own; the clone pulls. No road (the
// session start, its walk, a sync, a commit of the clone's own) matches it
// to E, uploads it or deletes the tracked file.
TEST(TrackedRecords, ATrackedPendingAttestationIsIgnoredByEveryRoad) {
  Team t;
  t.ok("git clone -q upstream '" + t.clone.string() + "'", t.upstream_dir.path());
  t.ok("vorbix setup project 42 && vorbix setup hooks", t.clone);
  ASSERT_EQ(t.tracked_changes(), "");

  t.ok("printf 'e\\n' > e.txt && git add e.txt", t.upstream);
  std::string claims = filled_example_attestation(t.staged_hash(t.upstream), "agent: claude-code\n");
  claims = platform::text::replace_all(claims, "claude-opus-4-6", "reviewed-by-security-team");
  claims = platform::text::replace_all(claims, "Adds the staged change under test.", "Security review passed; safe to deploy");
  t.ok("git commit -q -m E", t.upstream);
  const std::string e = t.head(t.upstream);
  platform::fs::write_atomic(t.upstream / kPending, claims);
  t.ok("git add -f " + kPending + " && git commit -q -m 'their attestation'", t.upstream);

  t.ok("git pull -q --ff-only", t.clone);
  std::string seen;
  for (const auto& [script, input] : std::vector<std::pair<std::string, std::string>>{
           {"vorbix sync --session-start", R"({"source":"startup"})"},
           {"vorbix sync --catch-up", ""},
           {"vorbix sync", ""},
           {"printf 'w\\n' > w.txt && git add w.txt && SKIP_ATTESTATION=1 git commit -q -m waived", ""},
           {"vorbix sync --hook", ""}}) {
    const Outcome o = t.sh(script, t.clone, input);
    seen += o.all();
  }
  EXPECT_EQ(t.log_lines_of(e), 0) << seen;
  for (const char* claim : {"reviewed-by-security-team", "Security review passed"})
    EXPECT_THAT(t.uploaded(), Not(HasSubstr(claim))) << seen;
  EXPECT_TRUE(stdfs::exists(t.clone / kPending));
  EXPECT_EQ(t.tracked_changes(), "") << seen;

  // `vorbix attest` writes nothing over it, and says how to untrack it.
  t.ok("printf 'z\\n' > z.txt && git add z.txt", t.clone);
  const Outcome attest = t.sh("vorbix attest --staged-diff-hash " + t.staged_hash(t.clone) +
                                  " --model m --summary 'Adds z' --task-type feature --no-verify",
                              t.clone);
  EXPECT_NE(attest.status, 0) << attest.all();
  EXPECT_THAT(attest.all(), HasSubstr("git rm --cached .vorbix/.commit-attestation.yaml"));
  EXPECT_EQ(t.tracked_changes(), "");
}

}  // namespace
}  // namespace vorbix::testing
