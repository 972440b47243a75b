// `vorbix ledger`: hook-time plan approvals (once per plan, harness
// provenance, never a failure), hand-typed milestones with their evidence
// and errors, and the process and show views.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "support/fake_service.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/commands/ledger_cmd.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/services/ledger_service.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::testing {
namespace {

namespace ledger = services::ledger_service;
namespace cmd = commands::ledger_cmd;

// Gives each test its own home and repository, with just enough configuration for the ledger
// commands to run. Tests act through `vorbix`, which runs the program, and check through
// `records`, which reads the ledger by way of the service, so a wrong command output cannot hide a
// wrong file.
class LedgerCmdTest : public ::testing::Test {
 protected:
  LedgerCmdTest() {
    // Git then leaves .vorbix/ out of ordinary staging, so ledger files written by a test do not
    // end up in the staged diff or the commit.
    std::ofstream(repo.root() / ".git" / "info" / "exclude") << ".vorbix/\n";
    // The directory has to exist first, because an ofstream creates files but not their parent
    // directories.
    platform::fs::make_dirs(paths::config_yaml(repo.root()).parent_path());
    std::ofstream(paths::config_yaml(repo.root())) << "project_id: 1\n";
  }
  // Runs the program from the repository root. With no `stdin_data` the optional stays empty,
  // which is the hand-typed case; hook tests pass the payload here.
  RunResult vorbix(const std::vector<std::string>& args, std::optional<std::string> stdin_data = std::nullopt,
                   std::map<std::string, std::string> env = {}) const {
    RunOptions options;
    options.cwd = repo.root();
    options.stdin_data = std::move(stdin_data);
    options.env = std::move(env);
    return run_vorbix(args, options);
  }
  // The directory alone puts a change in flight; no ledger is needed, as the error that lists
  // `another` shows further down.
  void in_flight(const std::string& slug) const { platform::fs::make_dirs(paths::changes_dir(repo.root()) / slug); }
  std::vector<Json> records(const std::string& slug) const { return ledger::read(repo.root(), slug); }
  // Five milestones in `slug`, the third with a round and a ref, the fourth a test run.
  void five(const std::string& slug) const {
    std::ofstream(repo.root() / "design.md") << "plan\n";
    ledger::mark_milestone(repo.root(), slug, "spec-approved", {.agent = "claude-code"});
    ledger::mark_milestone(repo.root(), slug, "review-round", {.round = 1, .agent = "claude-code"});
    // Designated initializers must follow the declaration order of the fields, so `ref` comes
    // before `round` and `round` before `agent`.
    ledger::mark_milestone(repo.root(), slug, "review-clean", {.ref = "design.md", .round = 2, .agent = "claude-code"});
    // Evidence is passed by pointer, so it needs a named object that lives through the call.
    const Json evidence{{"cmd", "ctest"}, {"exit", 0}};
    ledger::mark_milestone(repo.root(), slug, "tests-run", {.evidence = &evidence, .agent = "claude-code"});
    ledger::mark_milestone(repo.root(), slug, "dod-checked", {.agent = "claude-code"});
  }

  // Members are built in this order and before the constructor body, which already uses `repo`;
  // the home directory is destroyed last.
  TempHome home;
  TempRepo repo;
};

constexpr const char* kPlanPayload = R"({"session_id":"s1","tool_name":"ExitPlanMode","tool_input":{"plan":"P"}})";

TEST(LedgerEvidence, PairsBecomeTextOrIntegers) {
  // The split is at the first `=`, so `a=b=c` gives `b=c`. Plain digits become integers, while
  // `-1` and `1.5` stay text. An empty value is kept, and of two pairs with the same key the later
  // one wins.
  EXPECT_EQ(cmd::_parse_evidence({"exit=0", "neg=-1", "f=1.5", "note=", "a=b=c", "k=1", "k=2"}),
            Json::parse(R"({"exit": 0, "neg": "-1", "f": "1.5", "note": "", "a": "b=c", "k": 2})"));
  // A pair without `=` and a pair with an empty key are both refused.
  for (const std::string bad : {"foo", "=x"}) EXPECT_ANY_THROW(cmd::_parse_evidence({bad})) << bad;
  struct Case {
    Json evidence;
    const char* first_line;
  };
  // `first_line` is null where no error is expected. A reason made of spaces counts as missing,
  // while the integer 0 counts as given, so a falsy value is not mistaken for an absent one.
  const std::vector<Case> cases = {
      {Json::object(), "bypassed-control needs --evidence control=... and --evidence reason=..."},
      {{{"control", "tests"}, {"reason", "   "}}, "bypassed-control needs --evidence reason=..."},
      {{{"control", 0}, {"reason", "flaky"}}, nullptr},
  };
  for (const auto& c : cases) {
    try {
      cmd::_require_bypass_evidence("bypassed-control", c.evidence);
      // Reached only when nothing was thrown, which is right just for the case without an expected
      // message.
      EXPECT_EQ(c.first_line, nullptr) << c.evidence.dump();
    } catch (const cmd::BypassEvidenceError& e) {
      ASSERT_NE(c.first_line, nullptr) << e.what();
      // Only the first line is compared, since the message goes on after it with an example
      // command.
      EXPECT_EQ(std::string(e.what()).substr(0, std::string(e.what()).find('\n')), c.first_line);
    }
  }
  EXPECT_NO_THROW(cmd::_require_bypass_evidence("tests-run", Json::object()));
}

TEST_F(LedgerCmdTest, AHookRecordsEachPlanApprovalOnceWithHarnessProvenance) {
  FakeService service;
  const auto empty_path = home.path() / "empty-bin";
  platform::fs::make_dirs(empty_path);
  // With PATH set to an empty directory the hook cannot find git or another program by name, and
  // the fake service would log a request. The approval has to be recorded without either.
  const std::map<std::string, std::string> env{{"PATH", empty_path.string()}, {"VORBIX_API_URL", service.url()}};
  // The same payload is sent twice; the single record checked below shows that the repeat was
  // recognised.
  for (int run = 0; run < 2; ++run) {
    const auto r = vorbix({"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code"}, kPlanPayload, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_TRUE(service.requests().empty());
  // The payload names no change, so the slug is looked up by session and agent, the same pair that
  // the hook was given.
  const auto slug = ledger::resolve_session_slug(repo.root(), {.session_id = "s1", .agent = "claude-code"});
  ASSERT_TRUE(slug);
  EXPECT_EQ(slug->rfind("adhoc-", 0), 0u);
  const auto all = records(*slug);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["provenance"], "harness");
  EXPECT_EQ(all[0]["session_id"], "s1");
  EXPECT_EQ(all[0]["data"]["evidence"],
            (Json{{"source", "ExitPlanMode"}, {"plan_hash", platform::crypto::sha256_hex("P")}}));

  // Another plan is another approval; Devin's plan tool counts too.
  vorbix({"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code"},
         R"({"session_id":"s1","tool_name":"ExitPlanMode","tool_input":{"plan":"Q"}})");
  // The session keeps its change, and the new plan text adds a second record to it.
  EXPECT_EQ(records(*slug).size(), 2u);
  auto r = vorbix({"ledger", "mark", "spec-approved", "--from-hook", "--agent", "devin", "--json"},
                  R"({"session_id":"d1","tool_name":"exit_plan_mode","tool_input":{"plan":"D"}})");
  EXPECT_EQ(r.status, 0);
  const Json devin = platform::json::loads(r.out);
  EXPECT_EQ(devin["data"]["evidence"]["source"], "exit_plan_mode");
  // Dumping the parsed record again must give the same bytes, so stdout holds one record on one
  // line and nothing else.
  EXPECT_EQ(r.out, platform::json::dumps(devin) + "\n");
}

TEST_F(LedgerCmdTest, AHugePayloadIsReadUpToItsLimit) {
  // The tool result runs far past the read limit; what comes before it counts.
  const std::string huge(50u << 20, 'x');
  // `tool_input` stands before the oversized `tool_response`, so the plan is complete by the time
  // the input is cut off.
  auto r = vorbix({"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code"},
                  R"({"session_id":"s1","tool_name":"ExitPlanMode","tool_input":{"plan":"P"},"tool_response":")" +
                      huge + "\"}");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  const auto slug = ledger::resolve_session_slug(repo.root(), {.session_id = "s1", .agent = "claude-code"});
  ASSERT_TRUE(slug);
  EXPECT_EQ(records(*slug).size(), 1u);
  // Nothing whole before the cut: silence, and nothing recorded.
  r = vorbix({"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code"}, "\"" + huge);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(records(*slug).size(), 1u);
}

// Two agent sessions approving a plan at the same moment, twenty times over:
// each session gets a change of its own, and a change sealed and archived
// earlier today never lends its number to the next one.
TEST_F(LedgerCmdTest, SessionsApprovingAtOnceEachGetTheirOwnAdhocChange) {
  // Returns an empty string when no slug is found, which leaves the checking to the main thread: a
  // fatal gtest assertion only leaves the function it is in.
  const auto approve = [this](const std::string& session) {
    vorbix({"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code"},
           R"({"session_id":")" + session + R"(","tool_name":"ExitPlanMode","tool_input":{"plan":"P"}})");
    const auto slug = ledger::resolve_session_slug(repo.root(), {.session_id = session, .agent = "claude-code"});
    return slug.value_or("");
  };
  std::set<std::string> slugs;
  std::string newest;
  for (int run = 0; run < 20; ++run) {
    const std::string sessions[] = {"r" + std::to_string(run) + "a", "r" + std::to_string(run) + "b"};
    std::string got[2];
    // Each thread writes its own element of `got`, and both are read only after the join.
    std::thread other([&] { got[1] = approve(sessions[1]); });
    got[0] = approve(sessions[0]);
    other.join();
    for (int i = 0; i < 2; ++i) {
      ASSERT_NE(got[i], "") << sessions[i];
      slugs.insert(got[i]);
      const auto all = records(got[i]);
      // Had two sessions landed in one change, its ledger would hold two records here.
      ASSERT_EQ(all.size(), 1u) << got[i] << " holds another session's milestone";
      EXPECT_EQ(all[0]["session_id"], sessions[i]);
      // Compares length first and text second, so a slug ending in 10 ranks above one ending in 9,
      // which plain text order would reverse.
      newest = std::max(newest, got[i], [](const std::string& a, const std::string& b) {
        return std::make_pair(a.size(), a) < std::make_pair(b.size(), b);
      });
    }
  }
  // Twenty runs with two sessions each, and no slug repeated, even across runs.
  EXPECT_EQ(slugs.size(), 40u);

  // The newest change is committed; the sync archives its sealed segment.
  repo.write("a.txt", "a\n");
  repo.stage();
  // The hash has to be taken between staging and committing, because the commit leaves no staged
  // diff to hash.
  const std::string hash = shared_services::shared::get_staged_diff_hash(repo.root());
  const std::string sha = repo.commit("a", false);
  std::ofstream(paths::commit_attestation(repo.root()))
      << "staged_diff_hash: " << hash << "\nprocess:\n  slug: " << newest << "\n";
  vorbix({"sync"});
  // These two are preconditions for the last check: the live ledger must be gone and the archive
  // in place, otherwise a fresh slug would prove nothing about archived ones.
  ASSERT_FALSE(stdfs::exists(paths::ledger_jsonl(repo.root(), newest)));
  ASSERT_TRUE(stdfs::exists(paths::archived_ledger(repo.root(), sha)));

  const std::string next = approve("late");
  EXPECT_NE(next, "");
  EXPECT_EQ(slugs.count(next), 0u) << next << " was handed out before";
}

TEST_F(LedgerCmdTest, AHookRecordsNothingForWhatItCannotProve) {
  // In order: a payload that is no object, one that is no JSON, another tool, a blank plan, a
  // milestone kind other than plan approval, evidence without `=`, and neither session nor agent
  // to tie the approval to.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"spec-approved"}, "[1]"},
      {{"spec-approved"}, "not json"},
      {{"spec-approved"}, R"({"session_id":"s1","tool_name":"Bash","tool_input":{"plan":"P"}})"},
      {{"spec-approved"}, R"({"session_id":"s1","tool_name":"ExitPlanMode","tool_input":{"plan":"  "}})"},
      {{"review-clean"}, kPlanPayload},
      {{"spec-approved", "--evidence", "broken"}, kPlanPayload},
      {{"spec-approved", "--agent", ""}, R"({"tool_name":"ExitPlanMode","tool_input":{"plan":"P"}})"},
  };
  for (const auto& [args, payload] : cases) {
    std::vector<std::string> argv{"ledger", "mark"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--from-hook");
    const auto r = vorbix(argv, payload);
    EXPECT_EQ(r.status, 0) << payload;
    EXPECT_EQ(r.out + r.err, "") << payload;
  }
  // Replaces the whole configuration. The payload that follows is one that gets recorded under the
  // default settings, so the switch alone keeps it out.
  std::ofstream(paths::config_yaml(repo.root())) << "harness:\n  loops: false\n";
  vorbix({"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code"}, kPlanPayload);
  // Checked once for all the calls above: none of them may leave a change behind.
  EXPECT_TRUE(ledger::in_flight_slugs(repo.root()).empty());
  EXPECT_FALSE(stdfs::exists(paths::ledger_jsonl(repo.root(), "x").parent_path()));
}

TEST_F(LedgerCmdTest, ByHandEvidenceErrorsAndTheChangeInFlight) {
  // With a single change in flight, the commands below can leave out --slug.
  in_flight("only");
  auto r = vorbix({"ledger", "mark", "tests-run", "--evidence", "cmd=ctest", "--evidence", "exit=0", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json rec = platform::json::loads(r.out);
  EXPECT_EQ(rec["data"]["evidence"]["exit"], 0);
  EXPECT_EQ(rec["provenance"], "self");
  EXPECT_NE(r.out.find("\"exit\": 0"), std::string::npos);
  EXPECT_EQ(records("only").size(), 1u);

  r = vorbix({"ledger", "mark", "tests-run", "--evidence", "foo"});
  // Malformed evidence is a usage error with status 2; a missing bypass reason or an unknown kind
  // gives status 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("evidence must be key=value, got 'foo'"), std::string::npos) << r.err;

  r = vorbix({"ledger", "mark", "bypassed-control", "--evidence", "control=tests"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bypassed-control needs --evidence reason=...\n"), std::string::npos) << r.err;
  // Only the missing key is asked for. The example line does not trip this check, because it has
  // `control=tests`.
  EXPECT_EQ(r.err.find("control=..."), std::string::npos);
  EXPECT_NE(r.err.find("  e.g. vorbix ledger mark bypassed-control --evidence control=tests"), std::string::npos);

  r = vorbix({"ledger", "mark", "no-such-kind"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ledger mark failed: unknown milestone kind"), std::string::npos) << r.err;

  r = vorbix({"ledger", "mark", "dod-checked"});
  EXPECT_EQ(r.status, 0);
  // The three refused marks used up no sequence number: `tests-run` took 1 and this one takes 2.
  EXPECT_NE(r.out.find("[only] dod-checked recorded (seq 2)"), std::string::npos) << r.out;

  in_flight("another");
  r = vorbix({"ledger", "mark", "dod-checked"});
  EXPECT_EQ(r.status, 1);
  // The names are listed in sorted order, not in the order of creation.
  EXPECT_NE(r.err.find("multiple changes in flight (another, only) — pass --slug"), std::string::npos) << r.err;

  r = vorbix({"ledger", "--help"});
  EXPECT_NE(r.out.find("process"), std::string::npos);
  EXPECT_NE(r.out.find("show"), std::string::npos);
  // The leading spaces match an entry in the command list, so the word may still occur in running
  // text.
  EXPECT_EQ(r.out.find("  mark"), std::string::npos) << r.out;
}

TEST_F(LedgerCmdTest, ProcessAndShowViews) {
  in_flight("a");
  in_flight("b");
  for (const char* view : {"process", "show"}) {
    // With two changes in flight and no --slug, both views refuse instead of picking one.
    const auto r = vorbix({"ledger", view});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no active change: name one with --slug <change> (in flight: a, b)"), std::string::npos)
        << r.err;
  }
  auto r = vorbix({"ledger", "process", "--slug", "a", "--json"});
  // A change without a ledger still gets the full set of keys, with null or empty values, so a
  // reader of the JSON need not test whether a key exists.
  EXPECT_EQ(r.out,
            R"({"v":1,"data":{"has_ledger":false,"tier":null,"slug":null,"ledger":null,"milestones":[],)"
            R"("review_rounds":null,"tests":null,"spec":null}})" "\n");

  five("a");
  r = vorbix({"ledger", "process", "--slug", "a"});
  // The count is 1 although the third record carries round 2, so it is not simply the highest
  // round number in the ledger.
  EXPECT_EQ(r.out, "  · a  records=5  chain=✓  review_rounds=1\n");
  // The limit keeps the newest records: of five, numbers 4 and 5 remain, oldest first.
  r = vorbix({"ledger", "show", "--slug", "a", "--limit", "2"});
  const auto lines = platform::text::splitlines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_NE(lines[0].find("#4  "), std::string::npos);
  EXPECT_NE(lines[0].find("  tests-run  `ctest`  exit=0"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("#5  "), std::string::npos);
  r = vorbix({"ledger", "show", "--slug", "a"});
  EXPECT_NE(r.out.find("  review-clean  round=2  design.md\n"), std::string::npos) << r.out;

  r = vorbix({"ledger", "show", "--slug", "a", "--json", "--verify"});
  // With --json the verdict goes to stderr, which leaves stdout as pure JSON lines.
  EXPECT_EQ(r.err, "[a] chain verified (5 records)\n");
  std::string expected;
  for (const auto& record : records("a")) expected += platform::json::dumps(record) + "\n";
  EXPECT_EQ(r.out, expected);

  // Record 3 edited by hand: the chain breaks there and every record is listed.
  const auto file = paths::ledger_jsonl(repo.root(), "a");
  auto text = *platform::fs::read_text_lossy(file);
  const auto third = text.find("\"seq\":3");
  // Searching from the position of record 3 changes that record alone. The replacement has the
  // same length and keeps the JSON valid, so only the chain can reveal the edit.
  text.replace(text.find("review-clean", third), 12, "review-CLEAN");
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  // A script that checks the status sees the tampering too.
  r = vorbix({"ledger", "show", "--slug", "a", "--verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[a] chain BROKEN at seq 3"), std::string::npos) << r.err;
  EXPECT_EQ(platform::text::splitlines(r.out).size(), 5u);
  // The limit applies to the listing, not to the check: one record is printed, yet the break at
  // record 3 is still found.
  r = vorbix({"ledger", "show", "--slug", "a", "--verify", "--json", "--limit", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "[a] chain BROKEN at seq 3\n");
  EXPECT_EQ(platform::text::splitlines(r.out).size(), 1u);
  // Without --verify the same edited ledger is shown with status 0.
  EXPECT_EQ(vorbix({"ledger", "show", "--slug", "a"}).status, 0);

  r = vorbix({"ledger", "show", "--slug", "b", "--verify"});
  // In the plain view a good verdict goes to stdout, and an empty ledger counts as verified.
  EXPECT_EQ(r.out, "✓ [b] chain verified (0 records)\n  (empty ledger)\n");

  // Stored records come back in the default layout, keys as stored.
  platform::fs::write_atomic(paths::ledger_jsonl(repo.root(), "g"),
                             R"({"seq":1,"ts":"2025-01-01T00:00:00Z","data":{"kind":"sealed","note":"caf\u00e9"}})" "\n"
                             "\n"
                             R"({"seq":2,"event":"milestone","data":[]})" "\n");
  r = vorbix({"ledger", "show", "--slug", "g", "--json"});
  // The compact input comes back with spaces after colons and commas, the escape stays an escape,
  // and the blank line between the records is skipped.
  EXPECT_EQ(r.out, R"({"seq": 1, "ts": "2025-01-01T00:00:00Z", "data": {"kind": "sealed", "note": "caf\u00e9"}})" "\n"
                   R"({"seq": 2, "event": "milestone", "data": []})" "\n");
  r = vorbix({"ledger", "show", "--slug", "g"});
  // A missing time shows as `?`. Record 2 has no object in `data` to take a kind from, so its
  // event name stands in.
  EXPECT_EQ(r.out, "  · #1  2025-01-01T00:00:00Z  sealed\n  · #2  ?  milestone\n");
}

}  // namespace
}  // namespace vorbix::testing
