// Behaviour sheet of the hook-time rule context: which shell commands the
// enforcement rules stop, how the cache changes them, and the phase text.
#include <gtest/gtest.h>

#include "vorbix/commands/rules_cmd.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/yaml.hpp"

namespace rc = vorbix::commands::rules_cmd;
using vorbix::Json;

namespace {

// The rules come from `_effective_enforcement_rules`, and a null cache leaves just the built-in
// ones. The result is the slug of the first rule that matches, or an empty string when the command
// passes, which is what the empty entries in the tables mean.
std::string matched(const std::string& command, const Json& cache = nullptr) {
  const auto hit = rc::_matched_enforcement_rule(command, rc::_effective_enforcement_rules(cache));
  return hit ? hit->first : "";
}

Json yaml(const char* text) { return vorbix::platform::yaml::load(text); }

}  // namespace

TEST(RulesContext, BuiltInRulesMatch) {
  // The near misses mark where each pattern ends. A flag after `;` belongs to another command,
  // `NO_SKIP_TESTS` is a different variable, an empty `SKIP_TESTS=` switches nothing on, and
  // `SKIP=` matters only in front of a git commit. In `-an` the `n` is an option of its own,
  // unlike in `-mn`. The last row shows that rule order decides, not position in the command,
  // since `SKIP_TESTS=1` comes first in the text.
  const std::pair<const char*, const char*> cases[] = {
      {"git commit --no-verify -m \"x\"", "no-verify"},
      {"git push --no-verify", "no-verify"},
      {"git status; ls --no-verify", ""},
      {"git commit --no-verifyx", ""},
      {"git commit -n -m x", "no-verify"},
      {"git commit -nm x", "no-verify"},
      {"git commit -an", "no-verify"},
      {"git commit -mn", ""},  // -m takes "n" as its message
      {"git push -n", ""},     // a dry run
      {"git commit --amend", ""},
      {"SKIP_TESTS=1 npm test", "skip-tests"},
      {"cd app && SKIP_TESTS=1 make", "skip-tests"},
      {"NO_SKIP_TESTS=1 make", ""},
      {"SKIP_TESTS= make", ""},
      {"SKIP=lint git commit -m x", "skip-tests"},
      {"SKIP=lint npm run build", ""},
      {"SKIP_TESTS=1 git commit --no-verify", "no-verify"},  // the first rule decides
  };
  for (const auto& [command, slug] : cases) EXPECT_EQ(matched(command), slug) << command;
}

TEST(RulesContext, TheCacheOverridesRetiresAndAddsRules) {
  // A cached entry with the slug of a built-in rule acts on that rule, and a deprecated status,
  // here with a capital, retires it.
  EXPECT_EQ(matched("git commit --no-verify", yaml("process: {no-verify: {status: Deprecated}}")), "");
  // A new rule needs both an enforcement and a pattern. The two lines after this one drop one of
  // them each, and the rule then has no effect.
  EXPECT_EQ(matched("npm publish", yaml("process: {pub: {enforcement: block, command_pattern: 'npm publish'}}")), "pub");
  EXPECT_EQ(matched("npm publish", yaml("process: {pub: {enforcement: block}}")), "");
  EXPECT_EQ(matched("npm publish", yaml("process: {pub: {command_pattern: 'npm publish'}}")), "");
  // `([` is not a valid regular expression. It has to be skipped without an exception, so that the
  // valid `rm` rule behind it still gets its turn.
  EXPECT_EQ(matched("rm -rf x", yaml("process: {bad: {enforcement: ask, command_pattern: '(['}, "
                                     "rm: {enforcement: ask, command_pattern: 'rm -rf'}}")),
            "rm");
  EXPECT_EQ(matched("npm publish", yaml("process: [not, a, map]")), "");
}

TEST(RulesContext, DecisionPayloads) {
  const Json none;
  // `dump()` writes compact JSON with the dash as it is, so these strings differ in spacing and
  // escapes from what the command prints for the same decision.
  EXPECT_EQ(rc::_enforcement_payload("git commit --no-verify -m x", none, Json::object(), "claude-code").dump(),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask",)"
            R"("permissionDecisionReason":"vorbix rule [no-verify]: `--no-verify` skips the attestation/rules gate — )"
            R"(confirm this is intentional before bypassing it."}})");
  EXPECT_EQ(rc::_enforcement_payload("git commit --no-verify", none, Json::object(), "codex-cli").dump(),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"Vorbix advisory (this )"
            R"(agent's PreToolUse cannot request confirmation): vorbix rule [no-verify]: `--no-verify` skips the )"
            R"(attestation/rules gate — confirm this is intentional before bypassing it."}})");
  // The entry sets only the enforcement, yet `no-verify` still matches, so the built-in pattern is
  // kept and just the given field is replaced. A block becomes a deny for Codex too, although that
  // agent cannot be asked.
  const Json block = yaml("process: {no-verify: {enforcement: block}}");
  for (const char* agent : {"claude-code", "codex-cli", "devin"})
    EXPECT_EQ(rc::_enforcement_payload("git commit --no-verify", block, Json::object(), agent)["hookSpecificOutput"]
                  ["permissionDecision"],
              "deny")
        << agent;
  const Json inject = yaml("process: {no-verify: {enforcement: inject}}");
  EXPECT_TRUE(rc::_enforcement_payload("SKIP_TESTS=1 git commit --no-verify", inject, Json::object(), "claude-code")
                  .is_null());  // the first match is inject-only and shadows the later one
  // Only the boolean `false` turns enforcement off. The quoted `'false'` in the next check is text
  // and leaves it on.
  EXPECT_TRUE(rc::_enforcement_payload("git commit --no-verify", none, yaml("harness: {enforcement: false}"), "claude-code")
                  .is_null());
  EXPECT_FALSE(rc::_enforcement_payload("git commit --no-verify", none, yaml("harness: {enforcement: 'false'}"), "claude-code")
                   .is_null());
  EXPECT_TRUE(rc::_enforcement_payload("git status", none, Json::object(), "claude-code").is_null());
}

TEST(RulesContext, APatternThatExhaustsTheEngineIsPassedOver) {
  const Json cache = yaml(R"(process:
  slow: {enforcement: block, command_pattern: '^(a+)+$'}
  later: {enforcement: ask, command_pattern: 'aaaa'}
)");
  const std::string command = std::string(40, 'a') + "b";
  EXPECT_EQ(matched(command, cache), "later");
  (void)vorbix::platform::regex::cached("^(a+)+$").search(command);
  // The direct search proves that the pattern really reaches the engine's limit. Without it,
  // `later` could have been chosen merely because `slow` did not match, and the test would not
  // show that an exhausted pattern is passed over.
  EXPECT_TRUE(vorbix::platform::regex::Regex::last_hit_limit());
}

TEST(RulesContext, FlattenAndRenderPhaseContext) {
  const Json data = yaml(R"(
checks: {shared: {title: From checks}, gone: {status: rejected}}
invariants: {shared: {title: From invariants}, inv: {description: Holds}}
process: {review: {title: Review first, description: Ask for a review, applies_at: [pre_commit]}}
adrs: [not a map]
)");
  // The order is process, checks, invariants, whatever the order in the document. Both `shared`
  // entries become type check under one key, and the one from `checks` wins. `gone` drops out
  // through its rejected status, `adrs` through being a list, and `inv` takes its key as name for
  // want of a title.
  EXPECT_EQ(rc::_flatten_cached_rules(data).dump(),
            R"([{"name":"Review first","rule_type":"process","description":"Ask for a review","applies_at":["pre_commit"]},)"
            R"({"name":"From checks","rule_type":"check","description":"","applies_at":[]},)"
            R"({"name":"inv","rule_type":"check","description":"Holds","applies_at":[]}])");

  EXPECT_EQ(rc::_render_phase_context(Json::array(), true), rc::_SESSION_START_CONTEXT_INTRO);
  EXPECT_EQ(rc::_render_phase_context(Json::array()), "vorbix — rules that apply at this point:");
  // `From checks` has no description, but the line break after its name is still written. That is
  // why three line breaks, not two, come before the next entry.
  EXPECT_EQ(rc::_render_phase_context(rc::_flatten_cached_rules(data)),
            "vorbix — rules that apply at this point:\n\n[PROCESS] Review first\nAsk for a review"
            "\n\n[CHECK] From checks\n\n\n[CHECK] inv\nHolds");
  EXPECT_EQ(rc::_render_phase_context(Json::parse(R"([{"name": "x"}])"), true),
            std::string(rc::_SESSION_START_CONTEXT_INTRO) + "\n\nRules that apply now:\n\n[RULE] x\n");

  // The bound: heading (40 code points) plus entries up to 9000; the next
  // entry that would pass it becomes the omission line, and nothing follows.
  const std::string heading = "vorbix — rules that apply at this point:";
  const std::size_t overhead = 2 + 8 + 1;  // "\n\n[CHECK] " and "\n" with an empty name
  Json rules = Json::array();
  // The description is 9000 - 40 - 11 = 8949 characters long, so heading and entry together come
  // to exactly 9000 code points, the most that still fits. The empty second rule would add 11 more
  // and reach 9011.
  rules.push_back({{"rule_type", "check"}, {"description", std::string(9000 - 40 - overhead, 'd')}});
  rules.push_back({{"rule_type", "check"}, {"description", ""}});
  const std::string fits = rc::_render_phase_context(Json::array({rules[0]}));
  // `size()` counts bytes and the dash takes three, so the heading measures 42 and the whole text
  // 9002. It still fits because the bound counts code points.
  EXPECT_EQ(fits.size(), heading.size() + overhead + (9000 - 40 - overhead));
  const std::string bounded = rc::_render_phase_context(rules);
  // The omission line is added on top of a text that already fills the bound, so the full result
  // may be longer than 9000.
  EXPECT_EQ(bounded, fits + "\n\n… more rules omitted — run `vorbix rules show`.");
}
