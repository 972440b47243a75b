// Behaviour sheet of the public rule record: how raw service maps and
// sectioned documents become records, and records the views' sections.
#include <gtest/gtest.h>

#include "vorbix/commands/rules_cmd.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/yaml.hpp"

namespace rc = vorbix::commands::rules_cmd;
namespace contract = vorbix::commands::_json_contract;
using vorbix::Json;
using vorbix::platform::json::loads;

namespace {

// `scope` and `scope_id` are defaults for a raw map that names no scope of its own. The record is
// turned back into a map keyed by its public names, which lets a test look at one field or at the
// order of all of them.
Json record(const char* raw, const char* scope = "project", const Json& scope_id = 42) {
  return contract::by_key_map(rc::_public_rule(loads(raw), scope, scope_id));
}

}  // namespace

TEST(RuleRecord, FromRawMaps) {
  EXPECT_EQ(record(R"({"type": "adr", "slug": "x"})", "personal", nullptr).dump(),
            R"({"id":"personal:adr:x","owningScope":"personal","scopeId":null,"status":"active","metadata":{"slug":"x"},)"
            R"("ruleType":"adr","name":"x","description":"","rationale":null,"commandPattern":null,"enforcement":null,)"
            R"("appliesAt":[],"applicableFilePatterns":[],"checkType":null,"slug":"x"})");

  struct Case {
    const char* raw;
    const char* key;
    Json expected;
  };
  // An empty string or list under the camelCase key counts as absent, so the snake_case key
  // supplies the value. `scopeId` follows another rule: an explicit null is kept. A numeric id
  // becomes text, and without id or slug the composed id ends in a bare colon, as in
  // `project:check:`.
  const Case cases[] = {
      {R"({"id": 42})", "id", "42"},
      {R"({})", "id", "project:check:"},
      {R"({"scopeId": null})", "scopeId", nullptr},      // present: kept, even null
      {R"({"source": "team"})", "scopeId", nullptr},     // another scope: no default id
      {R"({})", "scopeId", 42},                           // the default scope's id
      {R"({"source": "team"})", "owningScope", "team"},
      {R"({"appliesAt": [], "applies_at": ["pre_commit"]})", "appliesAt", Json::array({"pre_commit"})},
      {R"({"commandPattern": "", "command_pattern": "rm"})", "commandPattern", "rm"},
      {R"({"applicable_files": ["src/*"]})", "applicableFilePatterns", Json::array({"src/*"})},
      {R"({"checkType": "", "check_type": "max_file_lines"})", "checkType", "max_file_lines"},
      {R"({"status": ""})", "status", "active"},
      {R"({"name": "", "slug": "s"})", "name", "s"},
  };
  for (const Case& c : cases) EXPECT_EQ(record(c.raw)[c.key], c.expected) << c.raw << " " << c.key;

  // Folded keys never pass through; the others do, after the fields, in order.
  const Json passed =
      record(R"({"type": "check", "metadata": {"x": 1}, "command_pattern": "a", "severity": "error", "params": {},
                 "slug": "s", "source": "project"})");
  std::vector<std::string> extras;
  bool after = false;
  // `checkType` is the last of the fixed fields, so whatever follows it was passed through from
  // the raw map. The key is collected before the flag changes, which keeps `checkType` itself out
  // of the list.
  for (const auto& [key, value] : passed.items()) {
    if (after) extras.push_back(key);
    after = after || key == "checkType";
  }
  EXPECT_EQ(extras, (std::vector<std::string>{"severity", "params", "slug", "source"}));
  EXPECT_THROW(record(R"({"rationale": 3})"), contract::ValidationError);
}

TEST(RuleRecord, FromSectionedDocumentsAndBack) {
  // The entries cover the ways a rule can be written: a bare string becomes the description, an
  // own `ruleType` overrides the section, and `source` with `scopeId` overrides the default scope.
  // Entries under `invariants` become checks, and those under `guardrails` become constraints.
  const Json data = vorbix::platform::yaml::load(R"(
principles:
  no-orm: Use raw SQL
  own: {ruleType: adr, description: Own type}
invariants:
  holds: {description: Always}
guardrails:
  g: {description: Guard, source: team, scopeId: 5}
)");
  const auto records = rc::_flatten_rule_sections(data, "project", 42);
  // This has to be an ASSERT, because the lines below index into the vector and would read past
  // its end if records were missing.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].rule_type, "principle");
  EXPECT_EQ(records[0].name, "no-orm");
  EXPECT_EQ(records[0].description, "Use raw SQL");
  EXPECT_EQ(records[1].rule_type, "adr");  // the entry's own type wins
  EXPECT_EQ(records[2].rule_type, "check");
  EXPECT_EQ(records[3].rule_type, "constraint");
  EXPECT_EQ(records[3].owning_scope, "team");
  EXPECT_EQ(*records[3].scope_id, 5);

  std::vector<contract::RuleItem> items = records;
  // An unknown type has no section of its own and lands in `checks`. With no slug the id `7`
  // serves as the key, and with no name either the title stays empty.
  items.push_back(rc::_public_rule(loads(R"({"ruleType": "odd", "id": "7"})"), "project", 42));
  // This collides with `holds` from the invariants, which is a check by now, so both records claim
  // the same key in `checks`.
  items.push_back(rc::_public_rule(loads(R"({"ruleType": "check", "slug": "holds", "description": "Later"})"), "project", 42));
  const Json sections = rc::_rules_sections(items);
  EXPECT_EQ(sections["principles"]["no-orm"].dump(),
            R"({"title":"no-orm","description":"Use raw SQL","status":"active","rationale":null,"commandPattern":null,)"
            R"("enforcement":null,"appliesAt":[],"applicableFilePatterns":[],"checkType":null,"slug":"no-orm"})");
  // The way back is not a mirror of the way in: `own` was read from `principles` but returns under
  // `adrs`, because its type picks the section.
  EXPECT_EQ(sections["adrs"]["own"]["description"], "Own type");
  EXPECT_EQ(sections["checks"]["holds"]["description"], "Later");  // the later record replaces
  EXPECT_EQ(sections["checks"]["7"]["title"], "");                  // keyed by id, unknown type in checks
  EXPECT_EQ(sections["constraints"]["g"]["source"], "team");
}
