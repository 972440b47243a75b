// A clone records the commits made in it, and nothing else: a teammate's
// commits that come with a pull, a history fetched into a fresh set-up, an
// imported history and a rewrite of old history reach HEAD without being
// this clone's. Real clones of one bare remote, the built binary, real
// `git commit` and `git pull`, the loopback service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "hooks/hook_fixture.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/filled_attestation.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {
namespace {

namespace fs = std::filesystem;
constexpr long long kProject = 42;

struct Team {
  TempHome home;
  FakeService fake;
  TempDir dir{"vorbix-team"};
  fs::path remote = dir.path() / "remote.git";
  std::atomic<bool> refuse{false};
  mutable std::mutex mutex;
  std::map<std::string, int> delivered;  // items the service accepted, by commit

  Team() {
    home.unsetenv("VORBIX_API_KEY");
    home.setenv("VORBIX_API_URL", fake.url());
    routes::road_project(fake, kProject, "Team");
    fake.on_handler("POST", routes::agent_project(kProject) + "/attestations", [this](const RecordedRequest& req) {
      if (refuse) return Scripted{503, R"({"error":"unavailable"})"};
      const Json body = platform::json::try_loads(req.body).value_or(Json());
      std::size_t count = 0;
      for (const Json& item : platform::json::member(body, "attestations")) {
        ++count;
        std::lock_guard lock(mutex);
        ++delivered[item.value("commit", std::string("?"))];
      }
      return Scripted{200, Json{{"inserted", count}}.dump()};
    });
    ok("git config --global user.email dev@example.com && git config --global user.name Dev && "
       "git config --global init.defaultBranch main && printf '%s' vbx_team_key | vorbix setup auth - && "
       "git init -q --bare '" + remote.string() + "'",
       home.path());
    // The team's set-up files, committed once, as the README says.
    const fs::path lead = clone("lead");
    set_up(lead);
    ok("git add -A && git -c core.hooksPath=/dev/null commit -q -m 'team set-up' && git push -q origin main", lead);
  }

  Outcome sh(const std::string& script, const fs::path& cwd, const std::map<std::string, std::string>& env = {}) const {
    platform::process::RunOptions options = user_shell_options(cwd, HookRepo::path_with_vorbix(), env);
    options.timeout = 240;
    const auto r = platform::process::run({"sh", "-c", "{ " + script + "\n} </dev/null"}, options);
    return Outcome{r.exit_code, r.out, r.err};
  }
  void ok(const std::string& script, const fs::path& cwd, const std::map<std::string, std::string>& env = {}) const {
    const Outcome o = sh(script, cwd, env);
    ASSERT_EQ(o.status, 0) << script << "\n" << o.all();
  }
  fs::path clone(const std::string& name) const {
    const fs::path at = dir.path() / name;
    ok("git clone -q '" + remote.string() + "' '" + at.string() + "' 2>/dev/null", dir.path());
    return at;
  }
  void set_up(const fs::path& root) const { ok("vorbix setup project 42 >/dev/null && vorbix setup hooks >/dev/null", root); }
  std::string head(const fs::path& root) const { return platform::text::strip(sh("git rev-parse HEAD", root).out); }
  // A commit through the hooks with its attestation.
  std::string attested(const fs::path& root, const std::string& name) const {
    ok("printf '%s\\n' " + name + " > " + name + ".txt && git add " + name + ".txt", root);
    const std::string hash = sh("git diff --staged | tr -d '\\r' | sha256sum", root).out.substr(0, 64);
    platform::fs::write_atomic(root / kPending, filled_example_attestation(hash));
    ok("git commit -q -m " + name, root);
    return head(root);
  }
  // Commits with the hooks switched off: only a walk can record them.
  std::string unhooked(const fs::path& root, const std::string& name) const {
    ok("printf '%s\\n' " + name + " > " + name + ".txt && git add " + name + ".txt && "
       "git -c core.hooksPath=/dev/null commit -q -m " + name,
       root);
    return head(root);
  }
  // The session starts of agents, each with its walk, then a plain sync.
  void session_starts(const fs::path& root, int times) const {
    for (int i = 0; i < times; ++i) ok("vorbix sync --session-start >/dev/null && vorbix sync --catch-up", root);
    sh("vorbix sync", root);
  }
  std::set<std::string> logged(const fs::path& root) const {
    std::set<std::string> shas;
    for (const auto& line : platform::text::splitlines(platform::fs::read_text_lossy(root / kLog).value_or(""))) {
      if (const auto parsed = platform::json::try_loads(line); parsed && parsed->is_object())
        shas.insert(parsed->value("commit", std::string()));
    }
    return shas;
  }
  // Waits (at most a minute) until no refresh child of the clone runs.
  void refresh_ended(const fs::path& root) const {
    if (!refresh_child_ended(root)) ADD_FAILURE() << "a refresh child still runs in " << root;
  }
  std::map<std::string, int> deliveries() const {
    std::lock_guard lock(mutex);
    return delivered;
  }
  // `n` commits in a history of its own, committed at `when` ("" for now).
  fs::path history(const std::string& name, int n, const std::string& when) const {
    const fs::path at = dir.path() / name;
    fs::create_directories(at);
    const std::string dates = when.empty() ? "" : "GIT_AUTHOR_DATE='" + when + "' GIT_COMMITTER_DATE='" + when + "' ";
    ok("git init -q && for i in $(seq " + std::to_string(n) + "); do echo $i > " + name + ".txt && git add . && " +
           dates + "git commit -q -m \"" + name + " $i\"; done",
       at);
    return at;
  }
};

// A teammate's commits are recorded and uploaded by the clone that made
// them, once; the clone that pulls them records only its own, also when the
// teammate's upload failed before the push.
TEST(MadeHere, ATeammatesPulledCommitsAreTheirs) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the teammate's upload refused" : "the teammate's upload delivered");
    Team team;
    const fs::path a = team.clone("a"), b = team.clone("b");
    team.set_up(a);
    team.set_up(b);
    team.refuse = refused;
    std::set<std::string> theirs;
    for (const char* name : {"one", "two", "three"}) theirs.insert(team.attested(a, name));
    team.ok("git push -q origin main", a);
    // The commits' refresh child sends what waits too: it has to have ended
    // before the service takes uploads again, or it delivers them early.
    team.refresh_ended(a);
    team.refuse = false;

    team.ok("git pull -q --no-rebase", b);
    const std::string mine = team.attested(b, "mine");
    team.session_starts(b, 3);
    EXPECT_EQ(team.logged(b), std::set<std::string>{mine});
    for (const auto& sha : theirs) EXPECT_EQ(team.deliveries().count(sha), refused ? 0u : 1u) << sha;

    // The maker's own sync delivers them later, attested.
    team.sh("vorbix sync", a);
    const auto delivered = team.deliveries();
    EXPECT_EQ(delivered.size(), 4u);
    for (const auto& [sha, items] : delivered) EXPECT_EQ(items, 1) << sha;
    for (const auto& line : platform::text::splitlines(platform::fs::read_text_lossy(a / kLog).value_or("")))
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("commit_unattested")));
  }
}

// Set up first, then the work fetched: only what is made after is recorded,
// with the hooks or without.
TEST(MadeHere, AHistoryPulledIntoAFreshSetUpIsNotRecorded) {
  Team team;
  const fs::path work = team.history("work", 300, "");
  const fs::path fresh = team.dir.path() / "fresh";
  fs::create_directories(fresh);
  team.ok("git init -q", fresh);
  team.set_up(fresh);
  team.ok("git pull -q '" + work.string() + "' main", fresh);
  const std::string hooked = team.attested(fresh, "hooked");
  const std::string bare = team.unhooked(fresh, "bare");
  team.session_starts(fresh, 2);
  EXPECT_EQ(team.logged(fresh), (std::set<std::string>{hooked, bare}));
}

// An imported history is not this clone's, and neither is a rewrite of the
// whole history while the old commits and the reflog are still there; the
// merge that imported, and the next commit, are.
TEST(MadeHere, ImportsAndRewritesOfOldHistoryAreNotRecorded) {
  Team team;
  const fs::path old = team.history("old", 300, "2025-06-01T12:00:00Z");
  const fs::path d = team.clone("d");
  team.set_up(d);
  team.ok("git fetch -q '" + old.string() + "' main && "
          "git -c core.hooksPath=/dev/null merge -q --allow-unrelated-histories --no-edit FETCH_HEAD",
          d);
  const std::string merge = team.head(d);
  team.session_starts(d, 2);
  EXPECT_EQ(team.logged(d), std::set<std::string>{merge});

  const fs::path e = team.clone("e");
  team.set_up(e);
  std::set<std::string> made;
  for (const char* name : {"e1", "e2", "e3"}) made.insert(team.unhooked(e, name));
  team.session_starts(e, 1);
  ASSERT_EQ(team.logged(e), made);
  team.ok("git filter-branch -f --msg-filter 'cat; echo; echo rewritten' -- --all >/dev/null 2>&1", e,
          {{"FILTER_BRANCH_SQUELCH_WARNING", "1"}});
  ASSERT_TRUE(fs::exists(e / ".git/refs/original"));
  team.session_starts(e, 2);
  EXPECT_EQ(team.logged(e), made) << "none of the rewritten commits";
  made.insert(team.attested(e, "after"));
  team.session_starts(e, 1);
  EXPECT_EQ(team.logged(e), made);
}

}  // namespace
}  // namespace vorbix::testing
