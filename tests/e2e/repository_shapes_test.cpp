// The repository is found as git finds it: GIT_DIR with GIT_WORK_TREE, a
// separate git directory, and a linked worktree that uses its main work
// tree's configuration. In each, setup works and every commit is recorded
// and uploaded once; a commit that cannot be recorded is said to be so.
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
#include "vorbix/platform/fs.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace stdfs = std::filesystem;

// The setup commands below spell this project as a literal 42, so the two must change together:
// the fake service's routes and the upload counts are built from this constant.
constexpr long long kProject = 42;

// One throwaway machine per test: a temporary home, a fake service and a stored key. A test
// creates its own repository shape under `base`, then drives git and vorbix through `sh`.
struct Shapes {
  TempHome home;
  FakeService fake;
  // Members are initialised in declaration order, so `home` must stay above this line.
  stdfs::path base = home.path() / "shapes";

  Shapes() {
    home.unsetenv("VORBIX_API_KEY");
    home.setenv("VORBIX_API_URL", fake.url());
    routes::road_project(fake, kProject, "Shapes");
    stdfs::create_directories(base);
    // The pipe binds tighter than `&&`, so only the last printf feeds `setup auth -`, which takes
    // the key from standard input.
    ok("git config --global user.email dev@example.com && git config --global user.name Dev && "
       "printf '%s' vbx_shapes_key | vorbix setup auth -",
       base);
  }

  // `prefix` is shell text run first (exports of the shape's variables).
  Outcome sh(const std::string& script, const stdfs::path& cwd, const std::string& prefix = "") const {
    platform::process::RunOptions options = user_shell_options(cwd, HookRepo::path_with_vorbix(), {});
    options.env_unset.emplace_back("VORBIX_API_KEY");
    // The prefix stays outside the braces but in the same shell, so its exports reach the whole
    // script. The newline ends the last command before the closing brace, and /dev/null leaves
    // nothing to wait for typed input.
    const auto r = platform::process::run({"sh", "-c", prefix + "{ " + script + "\n} </dev/null"}, options);
    return Outcome{r.exit_code, r.out, r.err};
  }
  // ASSERT_EQ returns from this function only: after a failure the test is marked failed, but the
  // caller carries on.
  void ok(const std::string& script, const stdfs::path& cwd, const std::string& prefix = "") const {
    const Outcome o = sh(script, cwd, prefix);
    ASSERT_EQ(o.status, 0) << script << "\n" << o.all();
  }
  // Call after `git add` and before the index changes again, since the attestation carries the
  // hash of the staged diff. Carriage returns are dropped before hashing, and the first 64
  // characters are the hex digest without the file name sha256sum appends.
  void attest(const stdfs::path& work, const std::string& prefix = "") const {
    const std::string hash = sh("git diff --staged | tr -d '\\r' | sha256sum", work, prefix).out.substr(0, 64);
    std::string text = filled_example_attestation(hash);
    platform::fs::write_atomic(work / kPending, text);
  }
  // Counts requests, not mentions: a body naming the commit twice adds 1, two posts naming it add
  // 2.
  std::size_t uploads_naming(const std::string& sha) const {
    std::size_t n = 0;
    for (const auto& r : fake.requests_to("POST", routes::agent_project(kProject) + "/attestations"))
      if (r.body.find(sha) != std::string::npos) ++n;
    return n;
  }
  // A log that is missing or unreadable counts as empty and gives 0.
  static std::size_t lines_naming(const stdfs::path& log, const std::string& sha) {
    std::size_t n = 0;
    for (const auto& line : platform::text::splitlines(platform::fs::read_text_lossy(log).value_or("")))
      if (line.find(sha) != std::string::npos) ++n;
    return n;
  }

  // Setup, then an attested commit and an unattested one: each recorded once
  // in `log` and the attested one uploaded once.
  void commit_road(const stdfs::path& work, const stdfs::path& log, const std::string& prefix = "") const {
    const Outcome setup = sh("vorbix setup project 42 && vorbix setup hooks", work, prefix);
    ASSERT_EQ(setup.status, 0) << setup.all();
    EXPECT_THAT(setup.all(), Not(HasSubstr("Not in a git repository")));
    ok("printf 'one\\n' > one.txt && git add one.txt", work, prefix);
    const Outcome refused = sh("git commit -q -m one", work, prefix);
    EXPECT_EQ(refused.status, 1) << refused.all();
    // The refused commit left one.txt staged, so the hash taken here matches what the retry
    // commits.
    attest(work, prefix);
    const Outcome passed = sh("git commit -q -m one", work, prefix);
    // Fatal, because after a failed commit HEAD would still name the previous one and the counts
    // below would test the wrong commit.
    ASSERT_EQ(passed.status, 0) << passed.all();
    EXPECT_THAT(passed.all(), HasSubstr("Attestation saved and uploaded."));
    const std::string one = platform::text::strip(sh("git rev-parse HEAD", work, prefix).out);
    EXPECT_EQ(lines_naming(log, one), 1u) << passed.all();
    EXPECT_EQ(uploads_naming(one), 1u) << passed.all();
    // The variable is set for this one git command, whose hooks inherit it; later commits are
    // gated again.
    ok("printf 'two\\n' > two.txt && git add two.txt && SKIP_ATTESTATION=1 git commit -q -m two", work, prefix);
    const std::string two = platform::text::strip(sh("git rev-parse HEAD", work, prefix).out);
    EXPECT_EQ(lines_naming(log, two), 1u);
  }
};

TEST(RepositoryShapes, GitDirAndWorkTreeFromTheEnvironment) {
  Shapes s;
  const stdfs::path work = s.base / "work";
  const stdfs::path store = s.base / "store.git";
  stdfs::create_directories(work);
  // The trailing semicolon separates the exports from the brace group that `sh` appends.
  const std::string env = "export GIT_DIR='" + store.string() + "' GIT_WORK_TREE='" + work.string() + "'; ";
  s.ok("git init -q -b main && printf 'a\\n' > a && git add a && git commit -q -m init", work, env);
  s.commit_road(work, work / kLog, env);
  EXPECT_FALSE(stdfs::exists(work / ".git"));

  // Recording made impossible: the hook says so and never claims an upload.
  stdfs::remove(work / kLog);
  // A directory at the log's path cannot be opened as a file for writing, so recording fails
  // whatever the user's permissions.
  stdfs::create_directories(work / kLog);
  s.ok("printf 'three\\n' > three.txt && git add three.txt", work, env);
  s.attest(work, env);
  const Outcome lost = s.sh("git commit -q -m three", work, env);
  EXPECT_THAT(lost.all(), HasSubstr("This commit was not recorded"));
  EXPECT_THAT(lost.all(), HasSubstr("Commit not recorded"));
  EXPECT_THAT(lost.all(), Not(HasSubstr("saved and uploaded")));
}

TEST(RepositoryShapes, SeparateGitDirectory) {
  Shapes s;
  const stdfs::path work = s.base / "sep-work";
  // Run from `base` because git itself creates the work tree here, with `.git` as a file pointing
  // to sep.git.
  s.ok("git init -q -b main --separate-git-dir='" + (s.base / "sep.git").string() + "' '" + work.string() + "'",
       s.base);
  s.ok("printf 'a\\n' > a && git add a && git commit -q -m init", work);
  s.commit_road(work, work / kLog);
  // The record belongs in the real git directory; `.git` in this work tree is a file and can hold
  // nothing.
  EXPECT_TRUE(stdfs::exists(s.base / "sep.git" / std::string(shared_services::shared::SETUP_RECORD_NAME)));
}

TEST(RepositoryShapes, ALinkedWorktreeUsesItsMainWorkTreesConfigurationAndLog) {
  Shapes s;
  const stdfs::path main = s.base / "main";
  const stdfs::path wt = s.base / "wt";
  stdfs::create_directories(main);
  // `--no-verify` skips the pre-commit gate that setup has just installed, so the setup commit
  // needs no attestation.
  s.ok("git init -q -b main && printf 'a\\n' > a && git add a && git commit -q -m init && "
       "vorbix setup project 42 && vorbix setup hooks && git add -A && git commit -q --no-verify -m setup && "
       "git worktree add -q ../wt",
       main);
  // Precondition: with a configuration of its own, the linked worktree would prove nothing about
  // using the main one's.
  ASSERT_FALSE(stdfs::exists(wt / kConfig));

  s.ok("printf 'w\\n' > w.txt && git add w.txt", wt);
  const Outcome refused = s.sh("git commit -q -m w", wt);
  EXPECT_EQ(refused.status, 1) << refused.all();
  EXPECT_THAT(refused.all(), HasSubstr("attestation required"));

  // The pending attestation goes in the worktree being committed from, although the log line lands
  // in the main work tree.
  s.attest(wt);
  const Outcome passed = s.sh("git commit -q -m w", wt);
  ASSERT_EQ(passed.status, 0) << passed.all();
  EXPECT_THAT(passed.all(), HasSubstr("Attestation saved and uploaded."));
  const std::string sha = platform::text::strip(s.sh("git rev-parse HEAD", wt).out);
  EXPECT_EQ(Shapes::lines_naming(main / kLog, sha), 1u);
  EXPECT_FALSE(stdfs::exists(wt / kLog));
  EXPECT_EQ(s.uploads_naming(sha), 1u);

  // A session start in either work tree records nothing twice.
  s.ok("vorbix sync --catch-up", wt);
  s.ok("vorbix sync --catch-up", main);
  EXPECT_EQ(Shapes::lines_naming(main / kLog, sha), 1u);
}

}  // namespace
}  // namespace vorbix::testing
