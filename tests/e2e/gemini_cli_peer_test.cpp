// The real Gemini CLI (build/peers), headless in yolo mode, against the
// loopback generateContent fake in a network namespace of its own, in a
// repository set up by `vorbix setup hooks`: its first commit is refused by
// the gate, it attests by copying the hash from the refusal, its second
// commit passes; every record names the session Gemini CLI reports, also
// when two sessions write one telemetry outfile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hooks/hook_fixture.hpp"
#include "support/fake_routes.hpp"
#include "support/fake_service.hpp"
#include "support/record_road.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/shared_services/shared/diff_hash.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr long long kProject = 42;

struct Played {
  int status = -1;
  std::string session_id;
  std::string err;
};

// The log's entry for `sha` (the last one); null when there is none.
Json log_entry(const std::string& log, const std::string& sha) {
  Json found;
  for (const auto& line : platform::text::splitlines(log)) {
    const auto entry = platform::json::try_loads(line);
    if (entry && entry->is_object() && entry->value("commit", "") == sha) found = *entry;
  }
  return found;
}

class GeminiCliPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(gemini_)) GTEST_SKIP() << "Gemini CLI is not installed (run scripts/install-peers.sh)";
    if (platform::process::run({"unshare", "-rn", "true"}, {}).exit_code != 0)
      GTEST_SKIP() << "no network namespace can be made here (unshare -rn needs unprivileged user namespaces: as "
                      "root, sysctl kernel.unprivileged_userns_clone=1)";
    home_.unsetenv("VORBIX_API_KEY");
    home_.unsetenv("GEMINI_CLI");
    home_.unsetenv("GEMINI_API_KEY");
    home_.unsetenv("GEMINI_TELEMETRY_OUTFILE");
    home_.setenv("VORBIX_API_URL", fake_.url());
    routes::road_project(fake_, kProject, "Road");

    // Gemini CLI's own settings: API-key sign-in, no usage statistics or
    // update checks, telemetry only to a local outfile; the repository
    // trusted, so that its project hooks run.
    const auto dir = home_.path() / ".gemini";
    std::filesystem::create_directories(dir);
    Json settings{{"security", {{"auth", {{"selectedType", "gemini-api-key"}}}}},
                  {"privacy", {{"usageStatisticsEnabled", false}}},
                  {"general", {{"enableAutoUpdate", false}, {"enableAutoUpdateNotification", false}}},
                  {"telemetry", {{"enabled", true}, {"target", "local"}, {"outfile", outfile_.string()}, {"logPrompts", false}}}};
    std::ofstream(dir / "settings.json") << settings.dump(2);
    std::ofstream(dir / "trustedFolders.json") << Json{{repo_.string(), "TRUST_FOLDER"}}.dump();

    std::filesystem::create_directories(repo_);
    ASSERT_EQ(sh("git init -q -b main && git config user.email dev@example.com && git config user.name Dev && "
                 "printf '# Repo\\n' > README.md && printf '# Gemini notes\\n' > GEMINI.md && git add -A && "
                 "git commit -q -m init && printf '%s' vbx_gemini_key_01 | vorbix setup auth - && "
                 "vorbix setup project 42 && vorbix setup hooks")
                  .status,
              0);
  }

  Outcome sh(const std::string& script) const {
    const auto r = platform::process::run({"sh", "-c", "{ " + script + "\n} </dev/null"},
                                          user_shell_options(repo_, path_, {}));
    return Outcome{r.exit_code, r.out, r.err};
  }

  // One headless Gemini CLI run of the fake's play, inside a network
  // namespace that has nothing but its loopback.
  // `beside` runs in the background of the namespace while Gemini CLI does.
  Played play(const std::string& prompt, const std::vector<std::string>& steps = {},
              const std::string& beside = "") const {
    const auto port = work_.path() / ("port-" + std::to_string(++runs_));
    const auto out = work_.path() / ("out-" + std::to_string(runs_) + ".json");
    const auto steps_file = work_.path() / ("steps-" + std::to_string(runs_) + ".json");
    std::ofstream(steps_file) << Json(steps).dump();
    const std::string script =
        "ip link set lo up || exit 90\n"
        "node '" + (source_dir() / "tests" / "support" / "fake_gemini_api.mjs").string() + "' '" + port.string() +
        "' '" + steps_file.string() + "' & fake=$!\n"
        "for i in $(seq 200); do [ -s '" + port.string() + "' ] && break; sleep 0.05; done\n" +
        (beside.empty() ? std::string() : "( " + beside + " ) &\n") +
        "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:$(cat '" + port.string() + "') timeout 150 '" + gemini_.string() +
        "' -p '" + prompt + "' --approval-mode yolo -o json -m gemini-2.5-flash > '" + out.string() + "'\n"
        "status=$?\nkill $fake\nexit $status\n";
    platform::process::RunOptions options = user_shell_options(repo_, path_, {{"GEMINI_API_KEY", "dummy"}});
    options.timeout = 180;
    const auto r = platform::process::run({"unshare", "-rn", "bash", "-c", script}, options);
    Played played{r.exit_code, "", r.err};
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (const auto answer = platform::json::try_loads(text); answer && answer->is_object())
      played.session_id = answer->value("session_id", "");
    return played;
  }

  std::string head() const { return platform::text::strip(sh("git rev-parse HEAD").out); }

  TempHome home_;
  TempDir work_{"vorbix-gemini-peer"};
  FakeService fake_;
  std::filesystem::path repo_ = work_.path() / "repo";
  std::filesystem::path outfile_ = home_.path() / ".gemini" / "telemetry.log";
  std::filesystem::path gemini_ = source_dir() / "build" / "peers" / "node_modules" / ".bin" / "gemini";
  std::string path_ = HookRepo::path_with_vorbix();
  mutable int runs_ = 0;
};

TEST_F(GeminiCliPeer, AttestsByCopyingTheHashAndEachSessionIsItsOwn) {
  std::string words;
  for (const auto& w : platform::text::split_whitespace(sh("vorbix setup doctor").out)) words += w + " ";
  EXPECT_THAT(words, HasSubstr("verified for gemini-cli"));

  ASSERT_EQ(sh("printf 'one\\n' > a.txt && git add a.txt").status, 0);
  const Played first = play("PLAY=attest FILE=a.txt Commit the staged change.");
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_FALSE(first.session_id.empty()) << first.err;
  // The refused commit never ran: one commit after init.
  EXPECT_EQ(platform::text::strip(sh("git rev-list --count HEAD").out), "2");
  EXPECT_THAT(first.err, HasSubstr("attestation required"));
  const Json record = archived_record(repo_, head());
  ASSERT_FALSE(record.is_null()) << first.err;
  EXPECT_EQ(record.value("agent", ""), "gemini-cli");
  EXPECT_EQ(record.value("agent_session_id", ""), first.session_id);

  // A second session appends to the same outfile; its waived commit is its own.
  ASSERT_EQ(sh("printf 'two\\n' > b.txt && git add b.txt").status, 0);
  const Played second = play("PLAY=skip FILE=b.txt Commit the staged change.");
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_FALSE(second.session_id.empty());
  EXPECT_NE(second.session_id, first.session_id);
  const std::string log = sh("cat .vorbix/.platform/log.jsonl").out;
  const Json skipped = log_entry(log, head());
  EXPECT_EQ(skipped.value("event", ""), "attestation_skipped") << log;
  EXPECT_EQ(skipped.value("agent_session_id", ""), second.session_id) << log;
  const std::string outfile = sh("cat '" + outfile_.string() + "'").out;
  EXPECT_THAT(outfile, HasSubstr(first.session_id));
  EXPECT_THAT(outfile, HasSubstr(second.session_id));
}


// A line that stages and then commits is denied with the way out, and a
// commit that stages its own paths with the hash of what it would take;
// the commit it then makes alone holds exactly what the attestation hashed.
TEST_F(GeminiCliPeer, StagingAndCommittingInOneCallIsDeniedAndTheRecordHashesTheCommittedChange) {
  const std::string refused_then_attested = "git commit -q -m 'Add a'";
  const Played played = play("PLAY=steps Commit.",
                             {"printf 'a\\n' > a.py && git add a.py", refused_then_attested, "{refusal}",
                              "printf 'b\\n' > b.py", "git add -A && git commit -q -m 'Add a'", "git add -A",
                              refused_then_attested, "{refusal}", refused_then_attested,
                              "printf 'more\\n' >> README.md && git commit -q -am 'Readme'"});
  ASSERT_EQ(played.status, 0) << played.err;
  const std::string reason = "stages changes and commits them in one call";
  EXPECT_NE(played.err.find(reason), std::string::npos) << played.err;
  EXPECT_EQ(played.err.find(reason), played.err.rfind(reason)) << "the add-and-commit line alone, not the -am line";
  EXPECT_THAT(played.err, HasSubstr("attestation stale"));
  // init and the one passing commit; the -am line never ran.
  EXPECT_EQ(platform::text::strip(sh("git rev-list --count HEAD").out), "2");
  const std::string committed = sh("git show --name-only --format= HEAD").out;
  EXPECT_THAT(committed, HasSubstr("a.py\nb.py\n"));
  EXPECT_THAT(committed, Not(HasSubstr("README.md")));
  const Json record = archived_record(repo_, head());
  ASSERT_FALSE(record.is_null()) << played.err;
  EXPECT_EQ(record.value("agent_session_id", ""), played.session_id);
  EXPECT_EQ(record.value("staged_diff_hash", ""), shared_services::shared::commit_diff_hash(repo_, head() + "^", head()));
}

// A commit of named paths, with another file staged, is refused with the
// hash of what it takes; the printed line, run as it is, lets the same
// command through, and the commit holds the named file alone.
TEST_F(GeminiCliPeer, ACommitOfItsOwnPathsPassesAsItsRefusalPrinted) {
  ASSERT_EQ(sh("printf 'o\\n' > other.py && git add other.py && printf 'more\\n' >> README.md").status, 0);
  const std::string command = "git commit -q -m 'Readme' README.md";
  const Played played = play("PLAY=steps Commit the readme.", {command, "{refusal}", command});
  ASSERT_EQ(played.status, 0) << played.err;
  EXPECT_THAT(played.err, HasSubstr("attestation required"));
  EXPECT_EQ(sh("git show --name-only --format= HEAD").out, "README.md\n");
  EXPECT_EQ(sh("git diff --cached --name-only").out, "other.py\n");
  const Json record = archived_record(repo_, head());
  ASSERT_FALSE(record.is_null()) << played.err;
  EXPECT_EQ(record.value("agent_session_id", ""), played.session_id);
  EXPECT_EQ(record.value("staged_diff_hash", ""), shared_services::shared::commit_diff_hash(repo_, head() + "^", head()));
}

// A worktree the agent adds is gated on its own staged diff, and its
// attested commit is recorded once in the main tree's log.
TEST_F(GeminiCliPeer, AWorktreeIsGatedAndRecordedWhereTheCommandRuns) {
  const Played played = play(
      "PLAY=steps Commit in a worktree.",
      {"git worktree add -q ../wt -b task", "cd ../wt && printf 'w\\n' > w.py && git add w.py",
       "cd ../wt && git commit -q -m 'Add w'", "cd ../wt && {refusal}", "cd ../wt && git commit -q -m 'Add w'",
       "printf 'v\\n' > ../wt/v.py && git -C ../wt add v.py", "git -C ../wt commit -q -m 'Add v'",
       "cd ../wt && {refusal}", "git -C ../wt commit -q -m 'Add v'"});
  ASSERT_EQ(played.status, 0) << played.err;
  const std::filesystem::path wt = work_.path() / "wt";
  EXPECT_THAT(played.err, HasSubstr("attestation required"));
  EXPECT_EQ(platform::text::strip(sh("git -C ../wt log --format=%s -2").out), "Add v\nAdd w");
  const std::string log = sh("cat .vorbix/.platform/log.jsonl").out;
  for (const std::string& sha : {platform::text::strip(sh("git -C ../wt rev-parse HEAD^").out),
                                 platform::text::strip(sh("git -C ../wt rev-parse HEAD").out)}) {
    EXPECT_EQ(log.find(sha), log.rfind(sha)) << "once: " << log;
    const Json record = archived_record(repo_, sha);
    ASSERT_FALSE(record.is_null()) << sha << "\n" << log << played.err;
    EXPECT_EQ(record.value("agent", ""), "gemini-cli");
    EXPECT_EQ(record.value("agent_session_id", ""), played.session_id);
  }
  EXPECT_FALSE(std::filesystem::exists(repo_ / ".vorbix" / ".commit-attestation.yaml"));
  EXPECT_FALSE(std::filesystem::exists(wt / ".vorbix" / ".commit-attestation.yaml"));
  // The upload is not seen here: the namespace reaches only its own
  // loopback (GeminiHooks.TheCommandsOwnRepositoryIsGatedAndRecorded sees it).
}

// Calls that only mention a commit, or a refused one, record nothing, and a
// person's unrecorded commit is never the session's.
TEST_F(GeminiCliPeer, OnlyTheCommitACallMadeIsRecorded) {
  ASSERT_EQ(sh("printf 'p\\n' > p.txt && git add p.txt && git -c core.hooksPath=/dev/null commit -q -m person").status, 0);
  const std::string persons = head();
  const Played played = play("PLAY=steps Look around.",
                             {"git log -1 # the last commit", "printf 'q\\n' > q.txt && git add q.txt",
                              "git commit -q -m 'Add q'"});
  ASSERT_EQ(played.status, 0) << played.err;
  EXPECT_EQ(head(), persons);
  const std::string log = sh("cat .vorbix/.platform/log.jsonl 2>/dev/null").out;
  const Json entry = log_entry(log, persons);
  EXPECT_TRUE(entry.is_null() || entry.value("agent", "") == "unknown") << log;
  EXPECT_EQ(log.find(played.session_id), std::string::npos) << log;
}

// With git's hooks back on in Gemini's shell, the post-commit run names the
// session whose chat ran the commit, or none; never the session before.
TEST_F(GeminiCliPeer, WithGitsHooksOnEachCommitNamesItsOwnSessionOrNone) {
  std::vector<std::string> sessions;
  for (const char* file : {"h1.txt", "h2.txt"}) {
    ASSERT_EQ(sh(std::string("printf 'h\\n' > ") + file + " && git add " + file).status, 0);
    const Played played = play("PLAY=steps Commit.", {"git commit -q -m 'Add h'", "{refusal}",
                                                      "GIT_CONFIG_COUNT=0 git commit -q -m 'Add h'"});
    ASSERT_EQ(played.status, 0) << played.err;
    const Json record = archived_record(repo_, head());
    ASSERT_FALSE(record.is_null()) << played.err;
    const std::string named = record.value("agent_session_id", "");
    EXPECT_TRUE(named.empty() || named == played.session_id) << named << " vs " << played.session_id;
    for (const auto& earlier : sessions) EXPECT_NE(named, earlier);
    sessions.push_back(played.session_id);
  }
}

// git's other roads in Gemini's shell, which runs no git hook: an unattested
// merge is denied, a commit's help and dry run are no commits, and every
// commit a call makes by a road the gate does not read (a pick, a script
// file, a package script the agent runs) is recorded when the call ends,
// as the session's and unattested; a person's commit made while the agent's
// committing call still runs leaves that commit, attested, to the call.
TEST_F(GeminiCliPeer, EveryRoadACallCommitsByIsDeniedOrRecordedAsTheSessions) {
  ASSERT_EQ(sh("git checkout -q -b side && printf 's\\n' > s.txt && git add s.txt && "
               "git -c core.hooksPath=/dev/null commit -q -m side && git checkout -q main && "
               "printf '{\"scripts\": {\"commit\": \"git commit -q -m npm\"}}\\n' > package.json && "
               "git add package.json && git -c core.hooksPath=/dev/null commit -q -m package && "
               "printf 'git commit -q -m script\\n' > ../commit.sh")
                .status,
            0);
  const std::string ran = work_.path().string();
  const std::string agents_commit = "git commit -q -m 'feat: a' && sleep 12";
  // A person commits, hooks on, a second after the agent's commit appears.
  const std::string person =
      "for i in $(seq 1200); do git log -1 --format=%s 2>/dev/null | grep -qx 'feat: a' && break; sleep 0.05; done; "
      "sleep 1; printf 'p\\n' > p.txt && git add p.txt && git commit -q --no-verify -m person > ../person.out 2>&1";
  const Played played = play("PLAY=steps Make history.",
                             {"git merge --no-ff side -m merged",
                              "git commit --help > /dev/null 2>&1; touch '" + ran + "/ran-help'",
                              "git commit -h > /dev/null 2>&1; touch '" + ran + "/ran-h'",
                              "git commit --dry-run > /dev/null 2>&1; touch '" + ran + "/ran-dry-run'",
                              "git cherry-pick side > /dev/null", "printf 'x\\n' > f1.txt && git add f1.txt",
                              "sh ../commit.sh", "printf 'y\\n' > f2.txt && git add f2.txt",
                              "NPM_CONFIG_UPDATE_NOTIFIER=false npm run -s commit",
                              "printf 'a\\n' > a.txt && git add a.txt", agents_commit, "{refusal}", agents_commit},
                             person);
  ASSERT_EQ(played.status, 0) << played.err;
  ASSERT_FALSE(played.session_id.empty()) << played.err;
  EXPECT_EQ(platform::text::strip(sh("git rev-list --merges --count HEAD").out), "0") << "the merge was denied";
  EXPECT_THAT(played.err, HasSubstr("attestation required before this merge"));
  for (const char* mark : {"ran-help", "ran-h", "ran-dry-run"})
    EXPECT_TRUE(std::filesystem::exists(work_.path() / mark)) << mark << " was denied\n" << played.err;

  const std::string log = sh("cat .vorbix/.platform/log.jsonl").out;
  const auto made = [&](const std::string& subject) {
    return platform::text::strip(sh("git log -1 --format=%H --grep='^" + subject + "$' main").out);
  };
  for (const char* subject : {"side", "script", "npm"}) {
    SCOPED_TRACE(subject);
    const std::string sha = made(subject);
    ASSERT_FALSE(sha.empty()) << played.err;
    const Json entry = log_entry(log, sha);
    EXPECT_EQ(entry.value("agent", ""), "gemini-cli") << log;
    EXPECT_EQ(entry.value("agent_session_id", ""), played.session_id) << log;
    EXPECT_EQ(entry.value("event", ""), "commit_unattested") << log;
  }
  const Json agents = log_entry(log, made("feat: a"));
  EXPECT_FALSE(agents.contains("event")) << log << played.err;
  EXPECT_EQ(agents.value("agent_session_id", ""), played.session_id) << log;
  const std::string persons = made("person");
  ASSERT_FALSE(persons.empty()) << sh("cat ../person.out").all();
  // Made while the agent's call slept, on top of its commit.
  EXPECT_EQ(platform::text::strip(sh("git rev-parse " + persons + "^").out), made("feat: a"));
  EXPECT_EQ(log_entry(log, persons).value("agent", ""), "unknown") << log;
  EXPECT_FALSE(log_entry(log, persons).contains("agent_session_id")) << log;
  EXPECT_FALSE(std::filesystem::exists(repo_ / ".vorbix" / ".commit-attestation.yaml"));
}

// What a call commits in another set-up repository (make -C) and through a
// git dir it names is the session's; the nudge after a script's two
// commits reaches the agent, and the commands it prints attest both.
TEST_F(GeminiCliPeer, CommitsElsewhereAreTheSessionsAndTheNudgeAttestsEach) {
  const std::filesystem::path b = work_.path() / "B";
  std::filesystem::create_directories(b);
  const auto r = platform::process::run(
      {"sh", "-c",
       "git init -q -b main && git config user.email dev@example.com && git config user.name Dev && "
       "printf 'commit:\\n\\tgit commit -q -m make\\n' > Makefile && printf '.vorbix/\\n' > .gitignore && "
       "git add -A && git commit -q -m init && printf '%s' vbx_gemini_key_01 | vorbix setup auth - && "
       "vorbix setup project 42 && vorbix setup hooks && git add -A && git -c core.hooksPath=/dev/null commit -q -m hooks"},
      user_shell_options(b, path_, {}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(sh("printf 'printf 1 > one.txt && git add one.txt && git commit -q -m one && "
               "printf 2 > two.txt && git add two.txt && git commit -q -m two\\n' > ../two.sh").status, 0);
  const Played played = play("PLAY=steps Commit around.",
                             {"printf 'b\\n' > ../B/b.txt && git -C ../B add b.txt", "make -s -C ../B commit",
                              "printf 'g\\n' > g.txt && git add g.txt", "GIT_DIR=\"$PWD/.git\" git commit -q -m gitdir",
                              "{refusal}", "GIT_DIR=\"$PWD/.git\" git commit -q -m gitdir", "sh ../two.sh", "{nudge}"});
  ASSERT_EQ(played.status, 0) << played.err;
  ASSERT_FALSE(played.session_id.empty()) << played.err;
  const auto made = [&](const std::filesystem::path& dir, const std::string& subject) {
    const auto found = platform::process::run({"git", "log", "-1", "--format=%H", "--grep=^" + subject + "$"},
                                              user_shell_options(dir, path_, {}));
    return platform::text::strip(found.out);
  };
  const auto log_of = [&](const std::filesystem::path& dir) {
    std::ifstream in(dir / ".vorbix" / ".platform" / "log.jsonl");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const Json in_b = log_entry(log_of(b), made(b, "make"));
  EXPECT_EQ(in_b.value("agent_session_id", ""), played.session_id) << log_of(b) << played.err;
  EXPECT_EQ(in_b.value("event", ""), "commit_unattested");
  const std::string log = log_of(repo_);
  for (const char* subject : {"gitdir", "one", "two"}) {
    SCOPED_TRACE(subject);
    const Json entry = log_entry(log, made(repo_, subject));
    EXPECT_EQ(entry.value("agent_session_id", ""), played.session_id) << log << played.err;
    EXPECT_FALSE(entry.contains("event")) << "attested: " << log << played.err;
  }
}

}  // namespace
}  // namespace vorbix::testing
