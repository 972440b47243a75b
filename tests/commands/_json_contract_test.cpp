// Behaviour sheet of the --json contract: the bytes of the envelope, how
// records are built from named values, and what construction refuses.
#include "vorbix/commands/_json_contract.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/console_capture.hpp"
#include "vorbix/platform/json.hpp"

namespace contract = vorbix::commands::_json_contract;
using vorbix::Json;
using vorbix::testing::capture_streams;

namespace {

// Takes the whole path from loose values to the printed bytes: build checks and converts them into
// an R, or throws ValidationError, and envelope then writes the R out with its defaults filled in.
template <class R>
std::string line_of(const Json& values) {
  return contract::envelope(contract::build<R>(values));
}

// Cuts the fixed head and the one closing brace off an envelope. For {"v":1,"data":{"rules":[]}}
// the line has 27 characters and the head 14, so substr(14, 12) leaves {"rules":[]}. A wrong head
// is reported but does not stop the cut, and a line shorter than the head makes substr throw
// std::out_of_range.
std::string data_of(const std::string& line) {
  const std::string head = R"({"v":1,"data":)";
  // rfind with position 0 can match at the very start alone, which makes it a prefix test.
  EXPECT_EQ(line.rfind(head, 0), 0u) << line;
  return line.substr(head.size(), line.size() - head.size() - 1);
}

}  // namespace

TEST(JsonContract, GoldenLinesOfTheDocumentedExamples) {
  // Three of the fields are given and the rest are filled in: scopeId null, status "active",
  // metadata {}, content "" and enabled true. The slug is written after metadata although nothing
  // in the input says so, since the record fixes the order.
  EXPECT_EQ(line_of<contract::SkillsData>(
                Json::parse(R"({"skills":[{"id":"s1","owningScope":"personal","slug":"review"}]})")),
            R"({"v":1,"data":{"skills":[{"id":"s1","owningScope":"personal","scopeId":null,"status":"active",)"
            R"("metadata":{},"slug":"review","content":"","enabled":true}]}})");
  EXPECT_EQ(line_of<contract::RulesData>(Json::parse(R"({"rules":[]})")), R"({"v":1,"data":{"rules":[]}})");
  EXPECT_EQ(data_of(line_of<contract::ImpactData>(Json::parse(
                R"({"affected_elements":{},"applicable_rules":{},"unmapped_files":[],"has_map":false})"))),
            R"({"affected_elements":{},"applicable_rules":{},"unmapped_files":[],"has_map":false})");
  // With has_ledger alone given, the absent values are still written: null for the single ones and
  // an empty list for milestones.
  EXPECT_EQ(data_of(line_of<contract::ProcessData>(Json::parse(R"({"has_ledger":false})"))),
            R"({"has_ledger":false,"tier":null,"slug":null,"ledger":null,"milestones":[],"review_rounds":null,)"
            R"("tests":null,"spec":null})");
  // Integers become doubles on construction, so 10 is written as 10.0.
  EXPECT_EQ(data_of(line_of<contract::DiagramPosition>(Json::parse(R"({"x":10,"y":20})"))), R"({"x":10.0,"y":20.0})");
  EXPECT_EQ(data_of(line_of<contract::ProjectShowData>(Json::parse(R"({"project_id":null,"api_url":"u"})"))),
            R"({"project_id":null,"project_name":null,"api_url":"u"})");
}

// Sorting applies to the file lists inside the map, not to the map's own keys.
TEST(JsonContract, ImpactSetsAreWrittenSortedByCodePoint) {
  const Json impact = Json::parse(R"({
    "affected_elements": {"z.el": ["docs/b.md", "docs/a.md", "docs/C.md"], "a.el": ["y", "x"]},
    "applicable_rules": {}, "unmapped_files": [], "has_map": true})");
  // "docs/C.md" comes first because C is 0x43 and a is 0x61, so case is not folded. The keys keep
  // their input order, with z.el still ahead of a.el.
  EXPECT_EQ(data_of(line_of<contract::ImpactData>(impact)),
            R"({"affected_elements":{"z.el":["docs/C.md","docs/a.md","docs/b.md"],"a.el":["x","y"]},)"
            R"("applicable_rules":{},"unmapped_files":[],"has_map":true})");
  // A number among the strings is refused, not turned into text.
  EXPECT_THROW(contract::build<contract::ImpactData>(Json::parse(
                   R"({"affected_elements":{"e":["a", 1]},"applicable_rules":{},"unmapped_files":[],"has_map":true})")),
               contract::ValidationError);
}

TEST(JsonContract, TextIsPureAsciiWithLowercaseEscapes) {
  contract::SpecShowData spec;
  spec.available = true;
  spec.domain = "Größe";
  spec.content = std::string("\xF0\x9F\x98\x80 a/b \"q\" \\ \x7f\t\n");
  EXPECT_EQ(data_of(contract::envelope(spec)),
            R"({"available":true,"domain":"Gr\u00f6\u00dfe","content":"\ud83d\ude00 a/b \"q\" \\ \u007f\t\n",)"
            R"("updated_at":null,"reason":null})");
}

// Item records are written with camel-case keys, whichever of the two spellings the input used.
TEST(JsonContract, ItemFamilyTakesKeysOrNamesAndKeepsExtras) {
  const std::string by_key = line_of<contract::RuleItem>(
      Json::parse(R"({"id":"r1","owningScope":"team","ruleType":"check","name":"n"})"));
  const std::string by_name = line_of<contract::RuleItem>(
      Json::parse(R"({"id":"r1","owning_scope":"team","rule_type":"check","name":"n"})"));
  EXPECT_EQ(by_key, by_name);

  // The source object comes first in the input and last in the output, after checkType, and its
  // nested values keep their types: 1 stays an integer and 2.5 a double.
  const std::string with_source = line_of<contract::RuleItem>(Json::parse(
      R"({"source":{"kind":"cli","n":[1,2.5]},"id":"r1","owningScope":"team","ruleType":"check","name":"n","checkType":"x"})"));
  EXPECT_NE(with_source.find(R"("checkType":"x","source":{"kind":"cli","n":[1,2.5]}}})"), std::string::npos)
      << with_source;

  // This record, unlike the items, drops a key it does not know. The counts given in part are
  // completed with zeros, so {"rules":2} gains memories and skills.
  const std::string status = line_of<contract::ContextStatusData>(
      Json::parse(R"({"mode":"local","personal_counts":{"rules":2},"unknown":true})"));
  EXPECT_EQ(data_of(status),
            R"({"mode":"local","personal_counts":{"rules":2,"memories":0,"skills":0},"connected":null})");
}

// Walks a table of inputs that are either converted to the expected data or refused with the
// offending field named.
TEST(JsonContract, ConstructionConvertsOrRefusesEachValue) {
  struct Case {
    const char* values;  // a DiagramElement, or a ProjectSummary for the integer id
    bool element;
    const char* data;  // expected data, or nullptr: refused with the field named
    // For a nested value this is the dotted path, such as "position.x".
    const char* field;
  };
  // Numbers are lenient and the rest is strict. "1.5" becomes 1.5, and "42" and 7.0 become
  // integers, but 7.5 and "7.5" are refused for an integer since they would lose their fraction.
  // Text does not take a number, and a boolean takes neither 1 nor "true". A required field that
  // is absent is reported by name just like one with a bad value.
  const Case cases[] = {
      {R"({"slug":"s","position":{"x":"1.5","y":-2}})", true,
       R"({"slug":"s","name":null,"type":null,"position":{"x":1.5,"y":-2.0},"dimensions":null,"parent":null,"is_boundary":false})",
       nullptr},
      {R"({"slug":"s","position":{"x":"wide","y":1}})", true, nullptr, "position.x"},
      {R"({"slug":"s","position":{"x":1}})", true, nullptr, "position.y"},
      {R"({"slug":7})", true, nullptr, "slug"},
      {R"({"slug":null})", true, nullptr, "slug"},
      {R"({"slug":"s","name":3})", true, nullptr, "name"},
      {R"({"slug":"s","is_boundary":1})", true, nullptr, "is_boundary"},
      {R"({"slug":"s","is_boundary":"true"})", true, nullptr, "is_boundary"},
      {R"({"id":"42"})", false,
       R"({"id":42,"title":"","description":"","active":true,"github_owner":null,"github_repo":null,"github_branch":null})",
       nullptr},
      {R"({"id":7.0})", false,
       R"({"id":7,"title":"","description":"","active":true,"github_owner":null,"github_repo":null,"github_branch":null})",
       nullptr},
      {R"({"id":7.5})", false, nullptr, "id"},
      {R"({"id":"7.5"})", false, nullptr, "id"},
      {R"({"title":"t"})", false, nullptr, "id"},
  };
  for (const Case& c : cases) {
    const Json values = Json::parse(c.values);
    // Building is put off into a lambda so that the refusal cases can run it inside the try block,
    // where the exception is expected.
    auto run = [&] {
      return c.element ? contract::envelope(contract::build<contract::DiagramElement>(values))
                       : contract::envelope(contract::build<contract::ProjectSummary>(values));
    };
    if (c.data != nullptr) {
      EXPECT_EQ(data_of(run()), c.data) << c.values;
      continue;
    }
    try {
      run();
      // Reached when nothing was thrown. It records the failure without leaving the loop, so the
      // remaining cases still run.
      ADD_FAILURE() << "accepted " << c.values;
    } catch (const contract::ValidationError& e) {
      // The colons on both sides make the whole field path match, so "name" would not be satisfied
      // by a longer name that contains it.
      EXPECT_NE(std::string(e.what()).find(std::string(": ") + c.field + ": "), std::string::npos)
          << c.values << " -> " << e.what();
      EXPECT_EQ(e.kind(), "ValidationError");
    }
  }
}

// Standard output is captured around emit, which takes both typed records and plain JSON values.
TEST(JsonContract, EmitWritesOneWholeLineOrNothing) {
  auto ok = capture_streams([] {
    contract::emit(contract::build<contract::RulesData>(Json::parse(R"({"rules":[]})")));
    contract::emit(Json::parse(R"({"total":1.0,"by_model":{"m":2}})"));
  });
  // The plain value keeps its key order and its number types: 1.0 is not shortened to 1, nor 2
  // widened.
  EXPECT_EQ(ok.out, "{\"v\":1,\"data\":{\"rules\":[]}}\n{\"v\":1,\"data\":{\"total\":1.0,\"by_model\":{\"m\":2}}}\n");
  EXPECT_EQ(ok.err, "");

  auto missing = capture_streams([] {
    // A skill with nothing but an id is refused by build, so emit is not reached.
    EXPECT_THROW(contract::emit(contract::build<contract::SkillsData>(Json::parse(R"({"skills":[{"id":"s1"}]})"))),
                 contract::ValidationError);
    contract::StateCategoryData state;
    state.category = "metadata";
    // JSON text has no spelling for NaN, so the value is parsed first and the NaN is pushed into
    // the nested array afterwards. That puts it two levels down, where it is found during writing
    // and not during construction.
    state.data = Json::parse(R"({"a":[1,2]})");
    (*state.data)["a"].push_back(std::numeric_limits<double>::quiet_NaN());
    EXPECT_THROW(contract::emit(state), vorbix::ValueError);
    EXPECT_THROW(contract::emit(Json{{"inf", std::numeric_limits<double>::infinity()}}), vorbix::ValueError);
  });
  // Covers all three refusals above: even a value that goes wrong deep inside leaves no partial
  // line behind.
  EXPECT_EQ(missing.out, "");
}

// Assigning a member runs no check, so a record filled in by hand is validated when it is turned
// into a map or an envelope.
TEST(JsonContract, FieldsAssignedInCodeAreCheckedWhenWritten) {
  contract::ContextMutationData mutation;
  mutation.primitive = "rule";
  mutation.operation = "created";
  EXPECT_THROW(contract::by_key_map(mutation), contract::ValidationError);  // item is required to be a map
  // The typed memory item is turned into a keyed map first, because the item field holds a map and
  // not a record. Its defaults are filled in at that point, which is why scopeId, status, metadata
  // and content appear in the line below.
  mutation.item = contract::by_key_map(
      contract::build<contract::MemoryItem>(Json::parse(R"({"id":"m","owningScope":"personal","key":"k"})")));
  EXPECT_EQ(data_of(contract::envelope(mutation)),
            R"({"primitive":"rule","operation":"created","item":{"id":"m","owningScope":"personal","scopeId":null,)"
            R"("status":"active","metadata":{},"key":"k","content":""}})");
}
