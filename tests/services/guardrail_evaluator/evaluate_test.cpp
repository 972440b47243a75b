// Behaviour sheet of the constraint evaluator: which rules it takes, how it
// reads their configuration, and what comes back for rules it cannot check.
#include <gtest/gtest.h>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/services/guardrail_evaluator.hpp"

namespace ge = vorbix::services::guardrail_evaluator;
using vorbix::Json;

namespace {

// Feeds rule lists written as JSON text to evaluate_guardrails and compares what comes back with
// exact expectations. The evaluate helper parses a list and adds a fixed diff, one changed file
// and a root path; one wraps a single rule in a list and turns its result into text. The first
// test looks at which rules survive selection and in what order. The second compares whole
// serialised results, so the order of the keys and the wording of each message are part of what is
// pinned.
const std::string kDiff = "diff --git a/a.ts b/a.ts\n--- a/a.ts\n+++ b/a.ts\n@@ -1 +1 @@\n-old\n+console.log(1)\n";

// The root need not exist: the paths_must_exist rules in this sheet list no paths, so they pass
// without looking anything up. A case that names a real path would need a real directory.
Json evaluate(const std::string& rules_json) { return ge::evaluate_guardrails(Json::parse(rules_json), kDiff, {"a.ts"}, "/nonexistent"); }

// When the count is not one, the whole list is dumped, so a rule that was dropped shows up as []
// in the failure text and results[0] is never read from an empty list.
std::string one(const std::string& rule_json) {
  const Json results = evaluate("[" + rule_json + "]");
  return results.size() == 1 ? results[0].dump() : results.dump();
}

}  // namespace

TEST(GuardrailEvaluator, TakesConstraintsInForceOnly) {
  EXPECT_EQ(evaluate("[]"), Json::array());
  // Four of these nine rules survive. The type is matched with its exact case, so "Constraint" is
  // dropped, and a rule without a type is dropped too. A missing status counts as in force, but a
  // status of null does not: "a" is kept and "null-status" is not.
  const Json results = evaluate(R"([
    {"ruleType": "Constraint", "name": "capital"},
    {"name": "no-type"},
    {"ruleType": "constraint", "name": "deprecated", "status": "deprecated"},
    {"ruleType": "constraint", "name": "null-status", "status": null},
    {"ruleType": "principle", "name": "principle"},
    {"ruleType": "constraint", "name": "a"},
    {"ruleType": "guardrail", "name": "b", "status": "accepted"},
    {"ruleType": "constraint"}, {"ruleType": "constraint"}])");
  std::vector<std::string> slugs;
  for (const Json& r : results) slugs.push_back(r["slug"]);
  // Results keep the order of the input, and two nameless rules yield two results, not one merged
  // entry.
  EXPECT_EQ(slugs, (std::vector<std::string>{"a", "b", "unknown", "unknown"}));
  // An entry that is not a map fails the whole call, even though a valid rule stands before it.
  EXPECT_THROW(ge::evaluate_guardrails(Json::parse(R"([{"ruleType": "constraint"}, 3])"), "", {}, "/"),
               vorbix::TypeError);
}

TEST(GuardrailEvaluator, ConfigurationSourcesAndCheckTypes) {
  // unevaluated is what tells a rule nobody could check from one that was checked and broken;
  // passed is false in both.
  const std::string no_config =
      R"({"slug":"r","passed":false,"unevaluated":true,"severity":"warning","message":"no evaluable config — this constraint is not checked"})";
  // A condition given as text is parsed as JSON first, so an escaped map works like a real one.
  // Text that does not parse, or a plain array, ends the search: the defaultConfig or
  // invariantCondition beside it is not tried. A check type on the rule itself cannot replace a
  // missing configuration, but it fills in for a map that lacks one, and there checkType wins over
  // check_type: paths_must_exist runs although the other key says "x". A name of null stays null;
  // "unknown" is only for a missing name.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"ruleType":"constraint","name":"r"})", no_config},
      {R"({"ruleType":"constraint","name":"r","checkType":"diff_must_contain"})", no_config},
      {R"({"ruleType":"constraint","name":"r","checkCondition":"not json","defaultConfig":{"check_type":"paths_must_exist"}})", no_config},
      {R"({"ruleType":"constraint","name":"r","checkCondition":"null"})", no_config},
      {R"({"ruleType":"constraint","name":"r","checkCondition":"{}"})", no_config},
      {R"({"ruleType":"constraint","name":"r","checkCondition":[1],"invariantCondition":{"check_type":"paths_must_exist"}})", no_config},
      {R"({"ruleType":"constraint","name":"r","checkCondition":"","invariantCondition":{"check_type":"paths_must_exist"}})",
       R"({"slug":"r","passed":true,"unevaluated":false,"severity":"warning","message":"All required paths exist"})"},
      {R"({"ruleType":"constraint","name":"r","checkCondition":"{\"check_type\":\"diff_must_contain\",\"patterns\":[\"console\"]}"})",
       R"({"slug":"r","passed":true,"unevaluated":false,"severity":"warning","message":"All required patterns found"})"},
      {R"({"ruleType":"constraint","name":"r","defaultSeverity":"error","checkCondition":{"severity":"error"}})",
       R"({"slug":"r","passed":false,"unevaluated":true,"severity":"error","message":"missing check_type — this constraint is not checked"})"},
      {R"({"ruleType":"constraint","name":"r","checkCondition":{"check_type":"","severity":"error"},"checkType":"paths_must_exist","check_type":"x"})",
       R"({"slug":"r","passed":true,"unevaluated":false,"severity":"error","message":"All required paths exist"})"},
      {R"({"ruleType":"constraint","name":"r","checkCondition":{"a":1},"check_type":"paths_must_exist"})",
       R"({"slug":"r","passed":true,"unevaluated":false,"severity":"warning","message":"All required paths exist"})"},
      {R"({"ruleType":"constraint","name":"r","checkCondition":{"check_type":"diff_must_contains"}})",
       R"({"slug":"r","passed":false,"unevaluated":true,"severity":"warning","message":"unknown check_type 'diff_must_contains' — this constraint is not checked"})"},
      {R"({"ruleType":"constraint","name":"r","checkCondition":{"check_type":"Diff_Must_Contain"}})",
       R"({"slug":"r","passed":false,"unevaluated":true,"severity":"warning","message":"unknown check_type 'Diff_Must_Contain' — this constraint is not checked"})"},
      // Forms the checks do not read are reported, never passed.
      {R"({"ruleType":"constraint","name":"r","checkCondition":"[1, 2]"})",
       R"({"slug":"r","passed":false,"unevaluated":true,"severity":"warning","message":"configuration is not a map — this constraint is not checked"})"},
      {R"({"ruleType":"constraint","name":"r","checkCondition":{"check_type":"diff_must_not_contain","patterns":"console"}})",
       R"({"slug":"r","passed":false,"unevaluated":true,"severity":"warning","message":"config key 'patterns' must be a list of texts — this constraint is not checked"})"},
      {R"({"ruleType":"constraint","name":null,"defaultSeverity":null})",
       R"({"slug":null,"passed":false,"unevaluated":true,"severity":null,"message":"no evaluable config — this constraint is not checked"})"},
  };
  for (const auto& [rule, want] : cases) EXPECT_EQ(one(rule), want) << rule;
}
