// `vorbix rules check` through the built binary in real repositories: the
// constraints of the cached and personal rules against what is staged.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dirs.hpp"
#include "support/tool_path.hpp"

namespace vorbix {
namespace {

using vorbix::testing::RunOptions;
using vorbix::testing::TempDir;
using vorbix::testing::TempHome;
using vorbix::testing::TempRepo;
using vorbix::testing::run_vorbix;

// The three constraints spell the same kind of settings in three ways: `no-console` holds its
// condition as a JSON string, `ts-only-console` as a YAML map, and `size` puts `check_type` and
// `params` directly on the entry. Only `no-console` asks for severity error, so a hit on either of
// the others counts as a warning. The principle has nothing to run and feeds the judgment reminder
// instead.
constexpr const char* kRules = R"(principles:
  small-modules: {description: Keep modules small}
constraints:
  no-console:
    condition: '{"check_type":"diff_must_not_contain","patterns":["console\\.log"],"severity":"error"}'
  ts-only-console:
    condition: {check_type: diff_must_not_contain, patterns: ["console"], file_patterns: ["src/*.ts"]}
  size:
    check_type: max_file_lines
    params: {max_lines: 500}
)";

// A null `rules` writes no cache file while an empty string writes an empty one, and the check
// answers those two cases differently. Ignoring `.vorbix/` keeps the rules file out of what `git
// add` picks up, so the patterns in it cannot be found in the staged diff.
struct Repo {
  TempHome home;
  TempRepo repo;
  Repo(const char* rules = kRules) {
    if (rules) repo.write(".vorbix/.platform/vorbixrules.yaml", rules);
    repo.write(".gitignore", ".vorbix/\n");
    repo.commit("init");
  }
  testing::RunResult check(std::map<std::string, std::string> env = {}) const {
    RunOptions options;
    options.cwd = repo.root();
    options.env = std::move(env);
    // HOME is set after the caller's map has been moved in, so it wins over an entry there.
    // Personal rules are then read from the temporary home and not from that of whoever runs the
    // tests.
    options.env["HOME"] = home.path().string();
    return run_vorbix({"rules", "check"}, options);
  }
};

TEST(RulesCheck, AnErrorConstraintFailsTheCheckWhateverTheDiffSettings) {
  // Both settings change the `a/` and `b/` path prefixes that git puts in diff headers. The second
  // pass therefore expects the same findings when the user's own git configuration alters those
  // headers.
  for (const bool noprefix : {false, true}) {
    Repo r;
    if (noprefix) {
      r.repo.git({"config", "diff.noprefix", "true"});
      r.repo.git({"config", "diff.mnemonicPrefix", "true"});
    }
    r.repo.write("src/café.ts", "console.log(1)\r\n");
    r.repo.stage({"src/café.ts"});
    const auto run = r.check();
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const std::string all = run.out + run.err;
    EXPECT_NE(all.find("no-console · Found forbidden patterns: console\\.log"), std::string::npos) << all;
    // file_patterns reach the non-ASCII name: its added line is searched.
    EXPECT_NE(all.find("ts-only-console · Found forbidden patterns: console"), std::string::npos) << all;
    EXPECT_NE(all.find("size"), std::string::npos) << all;
    // `no-console` is the error, `ts-only-console` the warning, and `size` passes because a file
    // of one line is far below 500. The exit status of 1 comes from the error, since a warning
    // alone exits 0, as the next test shows.
    EXPECT_NE(all.find("1 error(s) · 1 warning(s) · 1 passed"), std::string::npos) << all;
    EXPECT_NE(all.find("These rules need judgment in your attestation"), std::string::npos) << all;
    EXPECT_NE(all.find("small-modules (principle) · Keep modules small"), std::string::npos) << all;
  }
}

TEST(RulesCheck, FileLengthAndNothingStaged) {
  Repo r;
  EXPECT_NE(r.check().out.find("No staged changes to check."), std::string::npos);
  std::string big;
  // 501 is the smallest count above `max_lines: 500`. The lines hold no `console`, so the length
  // is the one finding.
  for (int i = 0; i < 501; ++i) big += "x\n";
  r.repo.write("big.ts", big);
  r.repo.stage({"big.ts"});
  const auto run = r.check();
  EXPECT_EQ(run.status, 0) << run.out << run.err;  // a warning only
  EXPECT_NE((run.out + run.err).find("Files exceed 500 lines: big.ts (501 lines)"), std::string::npos) << run.out;
}

TEST(RulesCheck, GitThatCannotGiveTheDiffIsAFailureNotAPass) {
  Repo r;
  r.repo.write("a.ts", "x\n");
  // The file is staged under the normal PATH, and the altered one reaches only the check. The
  // failure below is thus about reading the diff and cannot be confused with having nothing
  // staged.
  r.repo.stage();
  TempDir bin;
  const std::string path = testing::tool_path(bin.path(), {"git"});
  const auto run = r.check({{"PATH", path}});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE((run.out + run.err).find("Failed to get staged diff."), std::string::npos) << run.out << run.err;
  EXPECT_EQ((run.out + run.err).find("need judgment"), std::string::npos);  // no reminder
}

// An absent file, an empty file and a file whose top level is a list each get a message of their
// own, and all three exit 1. A check with no usable rules must not look like a check that passed.
TEST(RulesCheck, WithoutRules) {
  Repo none(nullptr);
  auto run = none.check();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE((run.out + run.err).find("No rules cached."), std::string::npos) << run.out << run.err;

  Repo empty("");
  run = empty.check();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE((run.out + run.err).find("This project has no rules to check against."), std::string::npos) << run.out << run.err;

  Repo list("- a\n- b\n");
  run = list.check();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE((run.out + run.err).find("Rules cache is unreadable."), std::string::npos) << run.out << run.err;

  // Personal rules alone are enough.
  Repo personal(nullptr);
  personal.repo.write("a.ts", "console.log(2)\n");
  personal.repo.stage();
  std::filesystem::create_directories(personal.home.path() / ".vorbix" / "user");
  std::ofstream(personal.home.path() / ".vorbix" / "user" / "rules.yaml") << kRules;
  run = personal.check();
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find("no-console"), std::string::npos) << run.out << run.err;
}

TEST(RulesCheck, MalformedConstraintsAreReportedNotPassed) {
  // Each malformed piece counts once: `listed` is a list where a map belongs, `bare` is a map
  // without a check, and `guardrails` is a whole section of the wrong shape. That gives the 3
  // unevaluated below. They do not fail the command, but they stay out of the passed count, which
  // is 0.
  Repo r(R"(constraints:
  listed: [a, b]
  bare: {description: nothing to run}
guardrails: [x]
)");
  r.repo.write("a.ts", "x\n");
  r.repo.stage();
  const auto run = r.check();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string all = run.out + run.err;
  EXPECT_NE(all.find("guardrails · unevaluated · 'guardrails' is not a map"), std::string::npos) << all;
  EXPECT_NE(all.find("listed · unevaluated · 'listed' is not a map"), std::string::npos) << all;
  EXPECT_NE(all.find("bare · unevaluated · no evaluable config"), std::string::npos) << all;
  EXPECT_NE(all.find("3 unevaluated — not counted as passed"), std::string::npos) << all;
  EXPECT_NE(all.find("0 constraint(s) passed; 3 unevaluated (see above)"), std::string::npos) << all;
}

}  // namespace
}  // namespace vorbix
