// `state impact` through the built binary: the working tree, the contract
// line, plan files and the newest plan, and the order of the refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "commands/state_cmd/state_fixture.hpp"
#include "vorbix/agents/claude_code.hpp"

namespace vorbix::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Only these two files are mapped. Every other path the tests write or mention is there to show
// how an unmapped one is treated.
constexpr const char* kMap = R"(architecture.api-server:
  - {file: src/api.ts}
  - {file: src/db.ts}
)";
constexpr const char* kState = R"(architecture:
  api-server:
    facts: ["The server retries every failed payment request twice"]
)";
// The scope ties the rule to the element, not to a file, so a change to either mapped file brings
// the rule into the answer.
constexpr const char* kRules = R"(constraints:
  retry-budget:
    description: Payment retries stay bounded
    scope: [architecture.api-server]
)";

class StateImpact : public ::testing::Test {
 protected:
  void SetUp() override {
    s.repo.write("src/api.ts", "one\n");
    s.repo.write("src/db.ts", "two\n");
    s.repo.commit("code");
    s.sync(kMap, kState, kRules);
    // The sync writes the agents' instruction files into the working tree;
    // they are committed so the tree starts clean.
    s.repo.git({"add", "-A"});
    // git commit exits with an error when nothing is staged; --allow-empty avoids that if the sync
    // left no new files to record.
    s.repo.git({"commit", "-q", "--allow-empty", "-m", "instructions"});
  }
  StateRepo s;
};

TEST_F(StateImpact, CleanTree) {
  RunResult run = s.vorbix({"state", "impact"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("state impact"));
  EXPECT_THAT(run.out, HasSubstr("  No uncommitted changes.\n"));
  EXPECT_THAT(s.vorbix({"state", "impact", "--staged"}).out, HasSubstr("  No staged changes.\n"));
  run = s.vorbix({"state", "impact", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The whole output is compared, so key order, the empty containers and the final newline are all
  // part of the contract.
  EXPECT_EQ(run.out,
            R"({"v":1,"data":{"affected_elements":{},"applicable_rules":{},"unmapped_files":[],"has_map":true}})"
            "\n");
  // A missing map is not an error for the JSON form: the lists are as empty as for a tree without
  // edits, and only has_map tells the two apart.
  stdfs::remove(s.repo.root() / ".vorbix/.platform/vorbixmap.yaml");
  run = s.vorbix({"state", "impact", "--json"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            R"({"v":1,"data":{"affected_elements":{},"applicable_rules":{},"unmapped_files":[],"has_map":false}})"
            "\n");
}

TEST_F(StateImpact, ChangedFilesWithElementsRulesAndFacts) {
  // The edit repeats words of the stored fact, and the text view is then expected to print that
  // fact under the element.
  s.repo.write("src/api.ts", "payment request retries failed twice\n");
  s.repo.write("src/new.ts", "x\n");  // untracked, lent the element of its siblings
  s.repo.write("docs/readme.md", "x\n");
  // A deleted file still counts as a change to its element: it is drawn with a minus sign and
  // stays in the JSON list.
  stdfs::remove(s.repo.root() / "src/db.ts");
  RunResult run = s.vorbix({"state", "impact"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("touchpoints of uncommitted changes"));
  EXPECT_THAT(run.out, HasSubstr("Api Server"));
  EXPECT_THAT(run.out, HasSubstr("The server retries every failed payment request twice"));
  EXPECT_THAT(run.out, HasSubstr("CONSTRAINT: Payment retries stay bounded"));
  EXPECT_THAT(run.out, HasSubstr("+ docs/readme.md  \u00b7 not in map"));
  EXPECT_THAT(run.out, HasSubstr("- src/db.ts"));
  EXPECT_THAT(run.out, HasSubstr("+ src/new.ts\n"));
  // --brief drops the facts; the words looked for come from the fact's text and appear in no rule
  // or file name.
  EXPECT_THAT(s.vorbix({"state", "impact", "--brief"}).out, Not(HasSubstr("retries every")));

  run = s.vorbix({"state", "impact", "--json"});
  // The two views differ on src/new.ts. The text view draws it without the "not in map" suffix
  // because its siblings are mapped, while the JSON lists it under unmapped_files, since the map
  // has no entry for it.
  EXPECT_EQ(run.out,
            R"({"v":1,"data":{"affected_elements":{"architecture.api-server":["src/api.ts","src/db.ts"]},)"
            R"("applicable_rules":{"retry-budget":{"slug":"retry-budget","type":"constraint","label":"Payment retries stay bounded"}},)"
            R"("unmapped_files":["docs/readme.md","src/new.ts"],"has_map":true}})"
            "\n");
  // Only src/api.ts enters the index, so the deletion and both untracked files vanish from the
  // staged answer. The rule entry is still complete although --brief is given.
  s.repo.stage({"src/api.ts"});
  EXPECT_EQ(s.vorbix({"state", "impact", "--json", "--staged", "--brief"}).out,
            R"({"v":1,"data":{"affected_elements":{"architecture.api-server":["src/api.ts"]},)"
            R"("applicable_rules":{"retry-budget":{"slug":"retry-budget","type":"constraint","label":"Payment retries stay bounded"}},)"
            R"("unmapped_files":[],"has_map":true}})"
            "\n");
}

TEST_F(StateImpact, PlanFiles) {
  // src/api.ts has no edit in this test, so the element can come only from the path named in the
  // plan's text.
  s.repo.write("plan.md", "We change `src/api.ts` to bound payment retries.\n");
  RunResult run = s.vorbix({"state", "impact", "--file", "plan.md"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Api Server"));
  EXPECT_THAT(run.out, HasSubstr("plan: plan.md"));
  // Paths are found here but none is in the map, which gives a warning and status 0. A plan
  // without any path gets a different message below, and only a missing file is a usage error with
  // status 2.
  s.repo.write("foreign.md", "Edit `cmd/server/main.go` and `web/app.vue`.\n");
  run = s.vorbix({"state", "impact", "--file", "foreign.md"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("  plan: foreign.md\n\n  \u26a0 No extracted paths match this project's map\n"
                                 "  This plan may be for a different project.\n\n"));
  s.repo.write("empty.md", "Nothing concrete here.\n");
  EXPECT_THAT(s.vorbix({"state", "impact", "--file", "empty.md"}).out,
              HasSubstr("  plan: empty.md\n\n  No file paths found in plan.\n"));
  EXPECT_EQ(s.vorbix({"state", "impact", "--file", "missing.md"}).status, 2);
}

TEST_F(StateImpact, NewestPlanOfTheSearchedDirectories) {
  using Adapter = agents::claude_code::ClaudeCodeAdapter;
  const stdfs::path local = s.repo.root() / ".claude/plans";
  // The project's plan directory lies under the home directory and is named by a key made from the
  // repository path. canonical resolves symlinks first, so the key is built from the real path.
  const stdfs::path project =
      s.home.path() / ".claude/projects" / Adapter::_project_key(stdfs::canonical(s.repo.root()).string()) / "plans";
  const stdfs::path global = s.home.path() / ".claude/plans";
  // Sets each plan's age explicitly, so the choice of the newest does not depend on how fast the
  // test runs. The temporary stream closes at the end of its statement, before the time is set, so
  // no later write can move it.
  auto plan = [](const stdfs::path& file, const std::string& text, int age_seconds) {
    stdfs::create_directories(file.parent_path());
    std::ofstream(file) << text;
    stdfs::last_write_time(file, stdfs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  };
  RunResult run = s.vorbix({"state", "impact", "--plan"});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("No plan files found. Checked:"));
  EXPECT_THAT(run.err, HasSubstr(global.string()));

  // With no other plan present, the one in the global directory is used.
  plan(global / "g.md", "Touch `src/api.ts`.\n", 10);
  EXPECT_THAT(s.vorbix({"state", "impact", "--plan"}).out, HasSubstr("plan: g.md"));
  // At 300 seconds old.md is older than the global plan at 10, yet it wins, because the global
  // directory is only a fallback. sub/deeper.md is the newest of all at 1 second but is passed
  // over, since subdirectories are not searched.
  plan(local / "old.md", "Touch `src/api.ts`.\n", 300);
  plan(local / "sub/deeper.md", "Touch `src/api.ts`.\n", 1);
  EXPECT_THAT(s.vorbix({"state", "impact", "--plan"}).out, HasSubstr("plan: old.md"));  // global no longer looked at
  // The local and project directories are compared together: p.md at 100 seconds beats old.md at
  // 300.
  plan(project / "p.md", "Touch `src/api.ts`.\n", 100);
  EXPECT_THAT(s.vorbix({"state", "impact", "--plan"}).out, HasSubstr("plan: p.md"));

  // Resolved first, then refused once the caches are loaded.
  run = s.vorbix({"state", "impact", "--plan", "--live"});
  EXPECT_EQ(run.status, 2);
  // The message names --file although the command line said --plan, because by then the plan has
  // been resolved to a file.
  EXPECT_THAT(run.err, HasSubstr("Cannot use --live with --file."));
}

TEST_F(StateImpact, RefusalsComeInOrder) {
  // The plan file exists, so a refusal of a case that passes --file plan.md cannot be due to a
  // missing file.
  s.repo.write("plan.md", "x\n");
  // Several cases break more than one rule, and the message shows which check runs first. --brief
  // --verbose --staged --live is refused for the first pair, and --staged --live --json for
  // --staged. No plans exist here, so --json --plan also shows that the conflict is reported
  // before any plan search.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--brief", "--verbose", "--staged", "--live"}, "Cannot use --brief with --verbose."},
      {{"--json", "--brief", "--verbose"}, "Cannot use --brief with --verbose."},
      {{"--staged", "--live", "--json"}, "Cannot combine --staged with --file, --plan, or --live."},
      {{"--staged", "--file", "plan.md"}, "Cannot combine --staged with --file, --plan, or --live."},
      {{"--json", "--plan"}, "--json emits working-tree impact; not combinable with --file/--plan/--live."},
      {{"--json", "--live"}, "--json emits working-tree impact; not combinable with --file/--plan/--live."},
      {{"--plan", "--file", "plan.md"}, "Cannot use --plan with --file."},
      {{"--live", "--file", "plan.md"}, "Cannot use --live with --file."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"state", "impact"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = s.vorbix(args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
  EXPECT_EQ(s.vorbix({"state", "impact", "--live", "--debounce", "-5"}).status, 2);
  // "--live with --file" comes after the map: without one, the map error wins.
  stdfs::remove(s.repo.root() / ".vorbix/.platform/vorbixmap.yaml");
  // Status 1 marks the missing map, where the flag conflict alone would give 2.
  EXPECT_EQ(s.vorbix({"state", "impact", "--live", "--file", "plan.md"}).status, 1);
}

}  // namespace
}  // namespace vorbix::testing
