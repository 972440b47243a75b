// The bytes of contract version 1, held in contract_v1.golden: one line per
// record with defaults only and one with every field filled. Any change to a
// key, an order, a default or a type shows here, and so in review.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dirs.hpp"
#include "vorbix/commands/_json_contract.hpp"
#include "vorbix/platform/json.hpp"

namespace contract = vorbix::commands::_json_contract;
using vorbix::Json;

namespace {

using Writer = std::string (*)(const Json& values);

// Turns a record type into an ordinary function with the `Writer` signature, so rows for unrelated
// types can sit in one array. `build` makes the record from the JSON values and `envelope` gives
// the text to be compared. The text has no newline of its own; `produced()` adds it, and the
// read-back test compares against lines already stripped of theirs.
template <class R>
std::string write(const Json& values) {
  return contract::envelope(contract::build<R>(values));
}

// One row of the table, giving two golden lines. Adding a record to the contract means adding a
// row here and both its lines to the golden file, at the same place in the order.
struct Record {
  // Also the first part of the golden label and the key for finding the writer again. It must be
  // unique and hold neither a dot nor a blank, because labels are cut at the first dot and lines
  // at the first blank.
  const char* name;
  Writer writer;
  const char* defaults;  // the required fields only
  // Both texts are parsed before use, so line breaks and indentation in them don't reach the
  // golden bytes. Nested records may give just their required fields, as in the `RulesData` row,
  // which also pins the defaults of a record inside a list.
  const char* filled;    // every field
};

// clang-format off
const Record kRecords[] = {
  {"RuleItem", &write<contract::RuleItem>, R"({"id":"r1","owningScope":"team","ruleType":"check","name":"n"})",
   R"({"id":"r1","owningScope":"team","scopeId":7,"status":"draft","metadata":{"k":"v"},"ruleType":"check","name":"n",
       "description":"d","rationale":"why","commandPattern":"git push*","enforcement":"block","appliesAt":["pre-commit"],
       "applicableFilePatterns":["src/**"],"checkType":"regex","source":"cli"})"},
  {"MemoryItem", &write<contract::MemoryItem>, R"({"id":"m1","owningScope":"personal","key":"k"})",
   R"({"id":"m1","owningScope":"project","scopeId":"p-9","status":"archived","metadata":{"tags":["a"]},"key":"k",
       "content":"c","conflict":true})"},
  {"SkillItem", &write<contract::SkillItem>, R"({"id":"s1","owningScope":"personal","slug":"review"})",
   R"({"id":"s1","owningScope":"team","scopeId":null,"status":"disabled","metadata":{},"slug":"review","content":"# r",
       "enabled":false})"},
  {"RulesData", &write<contract::RulesData>, R"({"rules":[]})",
   R"({"rules":[{"id":"r1","owningScope":"team","ruleType":"check","name":"n"}]})"},
  {"MemoriesData", &write<contract::MemoriesData>, R"({"memories":[]})",
   R"({"memories":[{"id":"m1","owningScope":"personal","key":"k"}],"facets":{"tags":{"a":1}}})"},
  {"SkillsData", &write<contract::SkillsData>, R"({"skills":[]})",
   R"({"skills":[{"id":"s1","owningScope":"personal","slug":"review"}]})"},
  {"ContextMutationData", &write<contract::ContextMutationData>, R"({"primitive":"rule","operation":"created","item":{}})",
   R"({"primitive":"personal-context","operation":"imported","item":{"status":"imported","imported_at":"2024-01-01T00:00:00Z",
       "rules":1,"memories":2,"skills":3}})"},
  {"PersonalCounts", &write<contract::PersonalCounts>, R"({})", R"({"rules":1,"memories":2,"skills":3})"},
  {"ConnectedInfo", &write<contract::ConnectedInfo>, R"({})", R"({"team":"core","tier":"pro"})"},
  {"ContextStatusData", &write<contract::ContextStatusData>, R"({"mode":"local","personal_counts":{}})",
   R"({"mode":"connected","personal_counts":{"rules":1,"memories":2,"skills":3},"connected":{"team":"core","tier":"pro"}})"},
  {"Session", &write<contract::Session>, R"({"slug":"add-login","chain_verified":true})",
   R"({"slug":"add-login","agent":"claude-code","session_id":"abc","head":"f00d","chain_verified":false,
       "updated_at":"2024-03-04T15:22:01Z"})"},
  {"SessionListData", &write<contract::SessionListData>, R"({"sessions":[]})",
   R"({"sessions":[{"slug":"add-login","chain_verified":true}]})"},
  {"SessionShowData", &write<contract::SessionShowData>, R"({"available":false})",
   R"({"available":true,"agent":"codex-cli","session_id":"s-1","session_source":"bound","facts":{"trace":[]},
       "process":{"slug":"x"},"shipped":[{"sha":"abc","slug":null,"summary":"s"}],"impact":{"has_map":true},"reason":null})"},
  {"ProcessLedger", &write<contract::ProcessLedger>, R"({"records":0,"chain_verified":true})",
   R"({"records":4,"head":"beef","chain_verified":false})"},
  {"ProcessData", &write<contract::ProcessData>, R"({"has_ledger":false})",
   R"({"has_ledger":true,"tier":"standard","slug":"add-login","ledger":{"records":4,"head":"beef","chain_verified":true},
       "milestones":[{"kind":"tests_passed"}],"review_rounds":2,"tests":[{"name":"unit"}],"spec":{"path":"s.md"}})"},
  {"StateCategoryData", &write<contract::StateCategoryData>, R"({"available":false,"category":"services"})",
   R"({"available":true,"category":"services","data":{"api":{"description":"d"}},"reason":null})"},
  {"ImpactData", &write<contract::ImpactData>,
   R"({"affected_elements":{},"applicable_rules":{},"unmapped_files":[],"has_map":false})",
   R"({"affected_elements":{"architecture.api":["b.py","a.py"]},"applicable_rules":{"r1":{"slug":"r1","type":"check",
       "label":"L"}},"unmapped_files":["new.py"],"has_map":true})"},
  {"ProjectSummary", &write<contract::ProjectSummary>, R"({"id":7})",
   R"({"id":7,"title":"T","description":"D","active":false,"github_owner":"o","github_repo":"r","github_branch":"main"})"},
  {"ProjectListData", &write<contract::ProjectListData>, R"({"projects":[]})", R"({"projects":[{"id":7}]})"},
  {"ProjectShowData", &write<contract::ProjectShowData>, R"({"project_id":null,"api_url":"https://api.test"})",
   R"({"project_id":42,"project_name":"P","api_url":"https://api.test"})"},
  {"ProjectMetadataData", &write<contract::ProjectMetadataData>, R"({"project_id":0})",
   R"({"project_id":42,"title":"T","active":false,"github_connected":true,"team":{"id":1},"subscription":{"tier":"pro"},
       "automations":{"on":true}})"},
  {"SpecSummary", &write<contract::SpecSummary>, R"({"domain":"auth"})",
   R"({"domain":"auth","updated_at":"2024-01-01T00:00:00Z"})"},
  {"SpecListData", &write<contract::SpecListData>, R"({"available":false})",
   R"({"available":true,"specs":[{"domain":"auth"}],"reason":"not_synced"})"},
  {"SpecShowData", &write<contract::SpecShowData>, R"({"available":false,"domain":"auth"})",
   R"({"available":true,"domain":"auth","content":"# Auth","updated_at":"2024-01-01T00:00:00Z","reason":null})"},
  {"CanonicalDocData", &write<contract::CanonicalDocData>, R"({"available":false,"name":"prd"})",
   R"({"available":true,"name":"prd","content":"text","updated_at":"2024-01-01T00:00:00Z","reason":"not_found"})"},
  {"DiagramPosition", &write<contract::DiagramPosition>, R"({"x":10,"y":20})", R"({"x":0.5,"y":1e-7})"},
  {"DiagramDimensions", &write<contract::DiagramDimensions>, R"({"width":120,"height":80})",
   R"({"width":1e16,"height":"2.25"})"},
  {"DiagramElement", &write<contract::DiagramElement>, R"({"slug":"api"})",
   R"({"slug":"api","name":"API","type":"service","position":{"x":1,"y":2},"dimensions":{"width":3,"height":4},
       "parent":"core","is_boundary":true})"},
  {"DiagramConnection", &write<contract::DiagramConnection>, R"({"source":"","target":"","type":""})",
   R"({"source":"api","target":"db","type":"reads","protocol":"SQL"})"},
  {"DiagramFlowStep", &write<contract::DiagramFlowStep>, R"({})",
   R"({"element":"api","raw_element":"API","description":"calls"})"},
  {"DiagramFlow", &write<contract::DiagramFlow>, R"({"name":"login"})",
   R"({"name":"login","steps":[{"element":"api"}]})"},
  {"DiagramData", &write<contract::DiagramData>, R"({"available":false,"mode":"architecture"})",
   R"({"available":true,"mode":"data-flow","geometry_available":true,"elements":[{"slug":"api"}],
       "connections":[{"source":"api","target":"db","type":"reads"}],"flows":[{"name":"login"}],"reason":null})"},
  {"Workspace", &write<contract::Workspace>, R"({"path":"/w"})", R"({"path":"/w","project_id":"42"})"},
  {"WorkspaceListData", &write<contract::WorkspaceListData>, R"({"workspaces":[]})",
   R"({"workspaces":[{"path":"/w"}]})"},
};
// clang-format on

std::filesystem::path golden_path() { return vorbix::testing::source_dir() / "tests/commands/contract_v1.golden"; }

// "<Record>.<case> <line>" per line.
std::string produced() {
  // Rows are written in table order, defaults before filled: the `Workspace` row gives a line
  // starting `Workspace.defaults ` and then one starting `Workspace.filled `. Moving a row
  // therefore changes the text even when no record has changed.
  std::string out;
  for (const Record& r : kRecords) {
    out += std::string(r.name) + ".defaults " + r.writer(Json::parse(r.defaults)) + "\n";
    out += std::string(r.name) + ".filled " + r.writer(Json::parse(r.filled)) + "\n";
  }
  return out;
}

std::string golden_text() {
  // Binary mode keeps the platform from translating line ends, which would hide or invent
  // differences in a comparison of bytes.
  std::ifstream file(golden_path(), std::ios::binary);
  // An `ASSERT_` macro can't be used in a function that returns a value, so a missing file is
  // recorded as a failure and an empty string is returned. The first test then lists each record
  // as added, and the second stops at its size check.
  EXPECT_TRUE(file) << "missing " << golden_path();
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Indexes the text by label for lookups. The map is sorted, so differences are reported
// alphabetically and not in table order. A line without a blank is skipped, and if a label occurs
// twice the later line wins.
std::map<std::string, std::string> lines_by_label(const std::string& text) {
  std::map<std::string, std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Only the first blank separates label from JSON. In the `RuleItem.filled` line the blank
    // inside "git push*" comes later and stays part of the value.
    const auto blank = line.find(' ');
    if (blank != std::string::npos) lines[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return lines;
}

}  // namespace

TEST(ContractV1, EveryRecordKeepsItsBytes) {
  const std::string golden = golden_text();
  const std::string now = produced();
  // The whole text decides whether the test passes; the rest only builds a readable report. This
  // is stricter than comparing by label, since swapped lines, repeated lines or a missing final
  // newline count as changes too.
  if (now == golden) return;
  const auto want = lines_by_label(golden);
  std::string diff;
  // Finds labels that are new, marked `+`, and labels whose bytes differ, shown as the golden line
  // with `-` followed by the present one with `+`. Equal lines are left out.
  for (const auto& [label, line] : lines_by_label(now)) {
    auto it = want.find(label);
    if (it == want.end()) {
      diff += "+ " + label + " " + line + "\n";
    } else if (it->second != line) {
      diff += "- " + label + " " + it->second + "\n+ " + label + " " + line + "\n";
    }
  }
  // The loop above walks the present labels and so can't see one that has vanished. This second
  // pass reports golden lines without a counterpart, for example after a row was removed from the
  // table.
  const auto have = lines_by_label(now);
  for (const auto& [label, line] : want)
    if (!have.count(label)) diff += "- " + label + " " + line + "\n";
  // Fails even when `diff` is empty, which happens if the lines differ only in their order. The
  // golden file is just read here, so an intended change must be made in it by hand.
  ADD_FAILURE() << "contract bytes changed (" << golden_path() << "):\n" << diff;
}

// Checks that a record's own output is valid input for it and comes out unchanged. For the
// defaults lines this means that values filled in by default can be given explicitly without
// altering a byte.
TEST(ContractV1, EveryGoldenLineReadsBackToTheSameBytes) {
  const auto golden = lines_by_label(golden_text());
  std::map<std::string, Writer> writers;
  for (const Record& r : kRecords) writers[r.name] = r.writer;
  // Two lines per row are expected. The check is fatal because the loop relies on the golden file
  // and the table matching; a lost line or a repeated label makes the map smaller and is caught
  // here.
  ASSERT_EQ(golden.size(), 2 * std::size(kRecords));
  for (const auto& [label, line] : golden) {
    // `Session.filled` is cut at the dot to `Session`. A label whose record isn't in the table
    // makes `at` throw, which fails the test instead of passing over the line.
    const Writer writer = writers.at(label.substr(0, label.find('.')));
    // The writer adds the envelope itself, so just the inner `data` value goes back in; passing
    // the full line would wrap it twice.
    const Json data = vorbix::platform::json::loads(line).at("data");
    EXPECT_EQ(writer(data), line) << label;
  }
}
