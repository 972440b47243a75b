// `vorbix rules context` through the built binary, as agents' hook rows run
// it: the decision on a shell command, the phase context, and silence on
// every failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_agent.hpp"
#include "support/row_adapters.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kNoVerifyAsk =
    R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "permissionDecision": "ask", )"
    R"("permissionDecisionReason": "vorbix rule [no-verify]: `--no-verify` skips the attestation/rules gate )"
    R"(\u2014 confirm this is intentional before bypassing it."}})"
    "\n";

// The doubled backslashes leave a backslash and an `n` in the string, not a line break. The text
// is already in its JSON-escaped form and can be spliced into an expected output line.
constexpr const char* kIntro =
    "vorbix is the shared memory and rules for every coding agent on this team.\\n"
    "Read `vorbix memory show` before you rediscover something; save what you learn\\n"
    "with `vorbix memory add`. `vorbix rules show` lists what applies here.";

// The argument is a JSON value, quotes included, and not plain text. That lets a case pass a list
// where the command string should be.
std::string payload(const std::string& command_json) { return R"({"tool_input":{"command":)" + command_json + "}}"; }

struct ContextRepo {
  TempHome home;
  TempRepo repo;
  TempDir elsewhere;

  void cache(const std::string& yaml) const { repo.write(".vorbix/.platform/vorbixrules.yaml", yaml); }

  // The words `rules context` are put in front of `args`. Leaving `stdin_data` unset differs from
  // passing an empty payload, and `outside` moves the working directory to a temporary directory
  // that is not the repository.
  RunResult context(const std::vector<std::string>& args, const std::optional<std::string>& stdin_data = std::nullopt,
                    bool outside = false) const {
    RunOptions options;
    options.cwd = outside ? elsewhere.path() : repo.root();
    options.stdin_data = stdin_data;
    std::vector<std::string> argv{"rules", "context"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_vorbix(argv, options);
  }
};

TEST(RulesContextCommand, EnforcementDecisionsOnTheShellCommand) {
  ContextRepo r;
  const auto ask = r.context({"--event", "PreToolUse", "--agent", "claude-code"}, payload(R"("git commit --no-verify -m x")"));
  EXPECT_EQ(ask.status, 0);
  EXPECT_EQ(ask.out, kNoVerifyAsk);
  EXPECT_EQ(ask.err, "");
  // `-n` is git's short form of `--no-verify` for a commit, so the answer has to be the same to
  // the byte, including the long spelling in the reason.
  EXPECT_EQ(r.context({"--event", "PreToolUse", "--agent", "claude-code"}, payload(R"("git commit -n -m x")")).out,
            kNoVerifyAsk);

  // The agent name arrives with capitals and surrounding spaces and must still be taken as
  // `codex-cli`. For that agent the ask turns into `additionalContext` with an advisory prefix,
  // and no `permissionDecision` is sent.
  const auto codex = r.context({"--event", "PreToolUse", "--agent", " Codex-CLI "}, payload(R"("git commit --no-verify -m x")"));
  EXPECT_EQ(codex.out,
            R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": "Vorbix advisory (this )"
            R"(agent's PreToolUse cannot request confirmation): vorbix rule [no-verify]: `--no-verify` skips the )"
            R"(attestation/rules gate \u2014 confirm this is intentional before bypassing it."}})"
            "\n");

  // The default event is SessionStart: standard input is not even read.
  EXPECT_EQ(r.context({"--agent", "claude-code"}, payload(R"("git commit --no-verify")")).out, "");
  EXPECT_EQ(r.context({"--event", "PreToolUse"}, payload(R"("git status")")).out, "");
}

// Each case prints nothing, exit 0; where a later rule matches, it decides.
TEST(RulesContextCommand, SilentOnEveryFailureAndPassedOverPatterns) {
  struct Case {
    const char* what;
    const char* cache;   // nullptr: none
    const char* config;  // nullptr: none
    std::string stdin_data;
    std::vector<std::string> args;
    const char* expected;  // substring of stdout, or "" for nothing
  };
  const std::string no_verify = payload(R"("git commit --no-verify -m x")");
  // The trailing `b` makes `^(a+)+$` impossible to match, but a backtracking engine first tries
  // the ways of dividing 40 letters into groups, about 2^39 of them. It runs into its match limit
  // long before it can answer.
  const std::string backtracking = payload("\"" + std::string(40, 'a') + "b\"");
  const std::vector<std::string> enforcement = {"--event", "PreToolUse", "--agent", "claude-code"};
  // The rows expecting `ask` are the counterparts to the silent ones. The text `'false'` does not
  // switch enforcement off as the boolean does, and a cache that parses to a list counts as no
  // cache, so the built-in rules still apply, whereas a cache that cannot be parsed silences the
  // command. The backtracking payload matches no built-in rule, so its result depends on the
  // cached patterns alone.
  const Case cases[] = {
      {"cache not YAML", "process: [unclosed\n", nullptr, no_verify, enforcement, ""},
      {"cache not UTF-8", "process: {x: \xff}\n", nullptr, no_verify, enforcement, ""},
      {"kill switch", nullptr, "harness:\n  enforcement: false\n", no_verify, enforcement, ""},
      {"kill switch as text", nullptr, "harness:\n  enforcement: 'false'\n", no_verify, enforcement, "ask"},
      {"harness not a map", nullptr, "harness: [x]\n", no_verify, enforcement, ""},
      {"command is a list", nullptr, nullptr, payload(R"(["git", "commit", "--no-verify"])"), enforcement, ""},
      {"payload not JSON", nullptr, nullptr, "git commit --no-verify", enforcement, ""},
      {"pattern hits the match limit", "process:\n  slow: {enforcement: block, command_pattern: '^(a+)+$'}\n", nullptr,
       backtracking, enforcement, ""},
      {"a later rule decides", "process:\n  slow: {enforcement: block, command_pattern: '^(a+)+$'}\n"
                               "  later: {enforcement: block, command_pattern: 'aaab'}\n",
       nullptr, backtracking, enforcement, "\"permissionDecision\": \"deny\", \"permissionDecisionReason\": \"vorbix rule [later]"},
      {"pattern value not text", "process:\n  odd: {enforcement: ask, command_pattern: [x]}\n", nullptr,
       payload(R"("ls")"), enforcement, ""},
      {"cache is a list: no cache", "- a\n- b\n", nullptr, no_verify, enforcement, "ask"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new home and repository, so a cache or config written for one row cannot
    // affect the next.
    ContextRepo r;
    if (c.cache) r.cache(c.cache);
    if (c.config) r.repo.write(".vorbix/.platform/config.yaml", c.config);
    const auto run = r.context(c.args, c.stdin_data);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // Silence needs an exact comparison, because a search for an empty substring succeeds on
    // whatever output there is.
    if (std::string(c.expected).empty()) {
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_THAT(run.out, HasSubstr(c.expected));
    }
  }
  ContextRepo r;  // outside a repository the enforcement road needs one
  EXPECT_EQ(r.context(enforcement, no_verify, true).out, "");
}

TEST(RulesContextCommand, GatePhasesInjectProcessRulesOnlyForTheirGitCommand) {
  ContextRepo r;
  // `p` names the same phase as `review` and serves as the decoy: a gate phase passes on process
  // rules only, so its title must not show up. `tested` names no phase and appears only once the
  // gates are left behind, in the `explore` call.
  r.cache("principles:\n  p: {title: Principle, applies_at: [pre_commit]}\n"
          "process:\n  review: {title: Review first, description: Ask for a review, applies_at: [pre_commit]}\n"
          "  push-only: {title: Push only, applies_at: [pre_push]}\n"
          "checks:\n  tested: {title: Tested}\n");
  const std::vector<std::string> gate = {"--phase", "pre_commit", "--event", "PreToolUse"};
  const auto run = r.context(gate, payload(R"("git commit -m x")"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": "vorbix \u2014 rules )"
            R"(that apply at this point:\n\n[PROCESS] Review first\nAsk for a review"}})"
            "\n");
  // `commit` works as another name for the `pre_commit` phase, and `git add` counts as one of its
  // commands even behind `cd x &&`. The output has to equal that of the `git commit` call above.
  EXPECT_EQ(r.context({"--phase", "commit", "--event", "PreToolUse"}, payload(R"("cd x && git add .")")).out, run.out);
  EXPECT_EQ(r.context(gate, payload(R"("git status")")).out, "");
  // `Pre Push` is normalised to `pre_push`. `push-only` has no description, so its entry ends with
  // the line break that would have come before one.
  EXPECT_EQ(r.context({"--phase", "Pre Push", "--event", "PreToolUse"}, payload(R"("git push")")).out,
            R"({"hookSpecificOutput": {"hookEventName": "PreToolUse", "additionalContext": "vorbix \u2014 rules )"
            R"(that apply at this point:\n\n[PROCESS] Push only\n"}})"
            "\n");
  // A gate phase speaks on `PreToolUse` only, so any other event name yields nothing even though
  // the phase has a matching rule.
  EXPECT_EQ(r.context({"--phase", "pre_push", "--event", "SessionStart"}).out, "");
  // Outside the gates every type applies; a missing cache says nothing.
  EXPECT_EQ(r.context({"--phase", "pre_commit", "--agent", "cursor", "--event", "x"}).out, "");
  // `explore` is no gate and needs no payload. The expected text runs from the opening brace to
  // the closing one, so it also shows that rules tied to other phases are left out. Cursor takes a
  // flat `additional_context` key and not the nested `hookSpecificOutput`.
  EXPECT_THAT(r.context({"--phase", "explore", "--agent", "cursor"}).out,
              HasSubstr(R"({"additional_context": "vorbix \u2014 rules that apply at this point:\n\n[CHECK] Tested\n"})"));
  ContextRepo bare;
  EXPECT_EQ(bare.context({"--phase", "explore"}).out, "");
}

// Codex's one row per shell call says, in one answer, what the gate rows and
// the enforcement row said each in its own process.
TEST(RulesContextCommand, WithGatesOneAnswerSaysWhatTheThreeRowsSaid) {
  struct Case {
    const char* command;
    const char* config;  // nullptr: none
    int parts;           // of the three rows, how many answered
    const char* decision;  // "" for none
  };
  // For `git commit --no-verify -m x && git push`, the commit gate gives Review first, the push
  // gate gives Push only and enforcement gives its advisory, which makes 3 parts and no decision.
  // In the last row the malformed `harness` silences enforcement while the commit gate still
  // answers, leaving 1.
  const Case cases[] = {
      {"git commit -m x", nullptr, 1, ""},
      {"git push origin main", nullptr, 1, ""},
      {"git commit --no-verify -m x && git push", nullptr, 3, ""},  // Codex cannot ask: an advisory
      {"rm -rf build", nullptr, 1, "deny"},
      {"git add . && rm -rf build", nullptr, 2, "deny"},
      {"ls", nullptr, 0, ""},
      {"git commit -m x && rm -rf build", "harness: [x]\n", 1, ""},  // the enforcement fails alone
  };
  const std::vector<std::string> codex = {"--event", "PreToolUse", "--agent", "codex-cli"};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), codex.begin(), codex.end());
    return head;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ContextRepo r;
    r.cache("process:\n  review: {title: Review first, description: Ask for a review, applies_at: [pre_commit]}\n"
            "  push-only: {title: Push only, applies_at: [pre_push]}\n"
            "  no-rm: {enforcement: block, command_pattern: 'rm -rf', description: Never remove trees}\n");
    if (c.config) r.repo.write(".vorbix/.platform/config.yaml", c.config);
    // `dumps` quotes and escapes the command, which `payload` needs because it inserts its
    // argument as raw JSON.
    const std::string input = payload(platform::json::dumps(Json(c.command)));
    std::string contexts;
    Json decision = nullptr;
    int parts = 0;
    // The loop builds the expected answer from three separate runs, in the order commit gate, push
    // gate, enforcement. The contexts are joined with a blank line in that same order, so the
    // combined answer has to keep it too.
    for (const auto& args : {with({"--phase", "pre_commit"}), with({"--phase", "pre_push"}), codex}) {
      const auto run = r.context(args, input);
      // A row that prints nothing adds neither a part nor a separator, and its empty output could
      // not be parsed as JSON.
      if (run.out.empty()) continue;
      ++parts;
      const Json inner = platform::json::loads(run.out)["hookSpecificOutput"];
      if (inner.contains("additionalContext"))
        contexts += (contexts.empty() ? "" : "\n\n") + inner["additionalContext"].get<std::string>();
      if (inner.contains("permissionDecision")) decision = inner;
    }
    EXPECT_EQ(parts, c.parts);
    const auto one = r.context(with({"--with-gates"}), input);
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.err, "");
    // When none of the rows answered, the combined call must be silent as well, not an empty JSON
    // object. Leaving here also avoids parsing empty output below.
    if (parts == 0) {
      EXPECT_EQ(one.out, "");
      continue;
    }
    const Json answer = platform::json::loads(one.out);
    EXPECT_EQ(FakeAgent::shape_error("codex-cli", "PreToolUse", one.out), "");
    const Json& inner = answer["hookSpecificOutput"];
    EXPECT_EQ(inner.value("additionalContext", ""), contexts);
    // A missing key reads as an empty string, so the same line covers the cases without a
    // decision. The reason is compared only if one of the separate rows did decide.
    EXPECT_EQ(inner.value("permissionDecision", ""), c.decision);
    if (decision.is_object()) {
      EXPECT_EQ(inner["permissionDecisionReason"], decision["permissionDecisionReason"]);
    }
  }
}

TEST(RulesContextCommand, SessionStartBriefsOnce) {
  ContextRepo r;
  const std::string intro_only =
      R"({"hookSpecificOutput": {"hookEventName": "SessionStart", "additionalContext": ")" + std::string(kIntro) + "\"}}\n";
  // Outside a repository there are no project rules to add, so the plain call and the `--user`
  // call both give the introduction alone.
  EXPECT_EQ(r.context({"--phase", "session_start"}, std::nullopt, true).out, intro_only);
  EXPECT_EQ(r.context({"--phase", "session_start", "--user"}, std::nullopt, true).out, intro_only);
  EXPECT_EQ(r.context({"--phase", "session_start", "--agent", "aider"}).out, "");  // no context shape

  // At session start a rule has to name the phase to be shown. `any` names none and is left out
  // here, although a rule without phases does appear under `explore`.
  r.cache("process:\n  brief: {title: Brief, description: Read the map, applies_at: [session_start]}\n"
          "  any: {title: Any phase}\n");
  EXPECT_THAT(r.context({"--phase", "session_start"}).out,
              HasSubstr(R"(lists what applies here.\n\nRules that apply now:\n\n[PROCESS] Brief\nRead the map"}})"));
  EXPECT_EQ(r.context({"--phase", "session_start"}).out.find("Any phase"), std::string::npos);

  // The repository's own session-start row briefs; the home copy keeps quiet.
  EXPECT_NE(r.context({"--phase", "session_start", "--user"}).out, "");
  {
    RowAdapters adapters;
    hooks::installer::install_session_start_hooks(r.repo.root(), std::vector<std::string>{"claude-code"});
  }
  EXPECT_EQ(r.context({"--phase", "session_start", "--user"}).out, "");
  EXPECT_NE(r.context({"--phase", "session_start"}).out, "");
}

// Every installed row that calls `rules context`, fired the way its agent
// fires it, answers in a shape the agent accepts.
TEST(RulesContextCommand, InstalledRowsAnswerInEachAgentsShape) {
  ContextRepo r;
  // `review` names both phases so that the commit gate and the session start each have something
  // to say. Without it, the gate rows would be silent and the counts below would drop.
  r.cache("process:\n  review: {title: Review first, applies_at: [pre_commit, session_start]}\n");
  const std::vector<std::string> agents = {"claude-code", "codex-cli", "devin", "gemini-cli", "cursor"};
  {
    RowAdapters adapters;
    hooks::installer::install_hooks(r.repo.root(), "", "", agents);
  }
  // The directory of the built binary goes in front, so a row that calls vorbix by its bare name
  // runs this build and not an installed one. If PATH is unset, a minimal system path takes its
  // place.
  const char* path = std::getenv("PATH");
  const std::map<std::string, std::string> env = {
      {"PATH", vorbix_binary().parent_path().string() + ":" + (path ? path : "/usr/bin:/bin")}};
  struct Fired {
    const char* agent;
    const char* event;
    const char* tool;
    int answers;  // rows of `rules context` expected to print
  };
  // The payload is a commit with `--no-verify`. For claude-code and devin the gate row prints
  // Review first and the enforcement row prints its decision, hence 2, while Codex packs both into
  // a single answer, hence 1.
  const Fired cases[] = {
      {"claude-code", "PreToolUse", "Bash", 2},  // the gate and the decision
      {"claude-code", "SessionStart", nullptr, 1},
      {"codex-cli", "PreToolUse", "Bash", 1},  // one row, both in one answer
      {"codex-cli", "SessionStart", nullptr, 1},
      {"devin", "PreToolUse", "exec", 2},
      {"devin", "SessionStart", nullptr, 1},
      {"gemini-cli", "SessionStart", nullptr, 1},
      {"cursor", "sessionStart", nullptr, 1},
  };
  for (const Fired& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.event);
    Json event_payload = {{"source", "startup"}, {"session_id", "s-1"}, {"cwd", r.repo.root().string()}};
    // Cursor runs its user rows from ~/.cursor and names the project here.
    if (std::string(c.agent) == "cursor") event_payload["workspace_roots"] = {r.repo.root().string()};
    if (c.tool) {
      event_payload["tool_name"] = c.tool;
      event_payload["tool_input"] = {{"command", "git commit --no-verify -m x"}};
    }
    const FakeAgent fake(c.agent, r.repo.root(), r.home.path());
    int context_rows = 0, answers = 0;
    // Firing an event may run rows that call something other than `rules context`; those are
    // skipped and not judged here.
    for (const auto& run : fake.fire(c.event, event_payload, env)) {
      if (run.row.command.find("rules context") == std::string::npos) continue;
      ++context_rows;
      EXPECT_EQ(run.status, 0) << run.row.command << "\n" << run.err;
      EXPECT_EQ(run.shape_error, "") << run.row.command << "\n" << run.out;
      answers += run.out.empty() ? 0 : 1;
    }
    // Counted apart from the answers, this tells a missing row from one that ran and stayed
    // silent, two failures with different causes.
    EXPECT_GT(context_rows, 0);
    EXPECT_EQ(answers, c.answers);
  }
}

}  // namespace
}  // namespace vorbix::testing
