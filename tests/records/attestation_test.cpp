// The pending attestation's fields: what the gate refuses, what it only
// warns about, and the slugs and framing it reads.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vorbix/paths.hpp"
#include "vorbix/records.hpp"

namespace records = vorbix::records;
using vorbix::Json;

namespace {

// The starting point for the tests below: it gives neither errors nor warnings, and a test then
// changes one thing and sees the effect of that alone. If the validator gains a required field, it
// has to be added here too, or the table below fails in rows that have nothing to do with it.
Json valid_attestation() {
  return Json::parse(R"({
    "staged_diff_hash": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
    "timestamp": "2026-02-11T12:00:00Z",
    "agent_model": "model-x",
    "provenance": {"type": "spec", "ref": "add-x", "vorbix_change_specs": ["add-x"]},
    "task_type": "feature",
    "rules": {"checked": true, "applicable": [{"id": "r1", "status": "compliant"},
                                              {"id": "r2", "status": "remediated", "note": "fixed"}]},
    "changes": {
      "architecture": {"elements": [{"name": "api", "change": "modified", "description": "d"}],
                       "connections": [], "decisions": ["x"]},
      "data_model": {"changed": false}, "data_flows": {"changed": false}, "rules": {"changed": false},
      "capabilities": {"changed": false}, "surface_area": {"changed": false},
      "external_services": {"changed": true, "details": [{"name": "redis", "change": "added"}]},
      "tech_stack": {"changed": false}},
    "summary": "Why and what it means."
  })");
}

// The tests look for part of a message, so its wording may change as long as the field's name
// stays in it.
bool any_contains(const std::vector<std::string>& messages, const std::string& part) {
  for (const auto& m : messages)
    if (m.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(ValidateAttestation, ACompleteAttestationPasses) {
  auto report = records::validate_attestation_fields(valid_attestation());
  // The text after << is evaluated when the check fails, and then the list has an entry. That is
  // why calling front() on a list expected to be empty does no harm here.
  EXPECT_TRUE(report.errors.empty()) << report.errors.front();
  EXPECT_TRUE(report.warnings.empty()) << report.warnings.front();
  // The hash of an empty staged diff attests nothing, whatever else is there.
  Json nothing = valid_attestation();
  nothing["staged_diff_hash"] = std::string(records::EMPTY_DIFF_HASH);
  report = records::validate_attestation_fields(nothing);
  // The other fields are still valid, so a single error shows that the empty diff is refused for
  // its own sake, with a message of its own rather than the one for a malformed hash.
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors.front(), records::NOTHING_STAGED);
}

// Each row makes one change to a valid attestation and says which list must mention it. The other
// list has to stay empty, so a rule that reports one problem both as an error and as a warning
// fails its row.
TEST(ValidateAttestation, EachRuleNamesItsField) {
  struct Case {
    std::string pointer;  // JSON pointer to change
    Json value;           // null with remove=true removes the member
    bool remove;
    // Errors are what the gate refuses and warnings let the attestation through. One field can
    // give either: a missing task_type is a warning but an unknown one an error, and rules.checked
    // warns when false but is an error when it is the text "yes".
    bool is_error;
    std::string message_part;
  } cases[] = {
      {"/staged_diff_hash", nullptr, true, true, "staged_diff_hash"},
      {"/staged_diff_hash", "abc123...", false, true, "staged_diff_hash"},
      {"/timestamp", nullptr, true, true, "timestamp"},
      {"/timestamp", "yesterday", false, false, "timestamp"},
      {"/agent_model", "", false, true, "agent_model"},
      {"/agent_model", 5, false, true, "agent_model"},
      {"/provenance", nullptr, true, true, "provenance"},
      {"/provenance/type", "guess", false, true, "provenance.type"},
      {"/provenance/type", "bug-fix", false, false, "legacy"},
      {"/provenance/vorbix_change_specs", Json::array({"Bad Slug"}), false, true, "change-spec slug"},
      {"/task_type", nullptr, true, false, "task_type"},
      {"/task_type", "feature|bug-fix|refactor|docs|test|chore", false, true, "task_type"},
      {"/task_type", "docs|test", false, true, "task_type"},
      {"/agent_model", "<model>", false, true, "agent_model still holds the placeholder <model>"},
      {"/summary", "<what changed and why>", false, true, "summary still holds the placeholder"},
      {"/rules/applicable/1/note", "fixed <what changed and why>", false, true, "rules.applicable[1].note"},
      {"/staged_diff_hash", "<hash>", false, true, "staged_diff_hash"},
      {"/provenance/ref", "docs/specs/rate-limiting.md", false, true, "provenance.ref is the example's"},
      {"/provenance/vorbix_change_specs", Json::array({"add-rate-limiting"}), false, true, "the example's change spec"},
      {"/rules/applicable/0/id", "separation-of-concerns", false, true, "rules.applicable[0].id is the example's"},
      {"/rules/applicable/1/id", "example-needs-review-rule", false, true, "rules.applicable[1].id"},
      {"/summary", std::string(records::example_values::SUMMARY), false, true, "summary is the example's"},
      {"/task_type", "cleanup", false, true, "task_type"},
      {"/rules", nullptr, true, true, "rules"},
      {"/rules/checked", "yes", false, true, "rules.checked"},
      {"/rules/checked", false, false, false, "rules.checked"},
      {"/rules/applicable/0/status", "fine", false, true, "rules.applicable[0].status"},
      {"/rules/applicable/1/note", nullptr, true, false, "rules.applicable[1]"},
      {"/changes", nullptr, true, true, "changes"},
      {"/changes/data_model/changed", "no", false, true, "changes.data_model.changed"},
      {"/changes/architecture/elements/0/change", "renamed", false, true, "elements[0].change"},
      {"/changes/tech_stack", nullptr, true, false, "tech_stack"},
      {"/changes/surface_area/changed", true, false, false, "changes.surface_area"},
      {"/changes/widgets", Json::object(), false, false, "widgets"},
      {"/summary", "  ", false, true, "summary"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one change from leaking into the next.
    Json att = valid_attestation();
    // Numbers in a pointer are list positions from zero, so "/rules/applicable/1/note" is the note
    // of the second rule, r2.
    const Json::json_pointer ptr(c.pointer);
    if (c.remove) {
      // A pointer cannot remove what it points to, so the parent is looked up and the last part
      // erased from it by name. That works on objects alone; a row that removes a list entry would
      // throw.
      att[ptr.parent_pointer()].erase(ptr.back());
    } else {
      // Assigning through a pointer creates a member that is not there yet. The "/changes/widgets"
      // row needs this to add an unknown section.
      att[ptr] = c.value;
    }
    auto report = records::validate_attestation_fields(att);
    // Both lists are bound by reference to the report, which therefore has to outlive them within
    // this pass of the loop.
    const auto& hit = c.is_error ? report.errors : report.warnings;
    const auto& other = c.is_error ? report.warnings : report.errors;
    EXPECT_TRUE(any_contains(hit, c.message_part)) << c.pointer << " " << c.value.dump();
    EXPECT_TRUE(other.empty()) << c.pointer << ": " << other.front();
  }
}

// The example's rule id and change spec stand in a project that has them.
TEST(ValidateAttestation, AnExampleValueTheProjectHasStands) {
  // The process ID in the name keeps test processes that run at the same time out of each other's
  // directory.
  const std::filesystem::path root = std::filesystem::temp_directory_path() / ("vorbix-att-" + std::to_string(::getpid()));
  // For the change spec an empty directory of its name is enough; no file is written into it.
  std::filesystem::create_directories(vorbix::paths::changes_dir(root) / "add-rate-limiting");
  // Opening a file for writing does not create its directories, so they have to exist before the
  // next line.
  std::filesystem::create_directories(vorbix::paths::rules_yaml(root).parent_path());
  // The stream is a temporary and closes at the end of this statement. The rules are thus on disk
  // before the validator reads them.
  std::ofstream(vorbix::paths::rules_yaml(root)) << "principles:\n  - name: separation-of-concerns\n    description: d\n";
  Json att = valid_attestation();
  att["rules"]["applicable"][0]["id"] = "separation-of-concerns";
  att["provenance"]["vorbix_change_specs"] = Json::array({"add-rate-limiting"});
  // Without the root argument the same two values are refused, as two rows of the table above
  // show. Passing the root lets the validator look them up in the project.
  EXPECT_TRUE(records::validate_attestation_fields(att, root).errors.empty());
  // The rules file does not list this one, so it is still refused. The two values set before it
  // remain accepted, which leaves exactly one error, at index 1.
  att["rules"]["applicable"][1]["id"] = "no-source-code-in-db";
  const auto errors = records::validate_attestation_fields(att, root).errors;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(any_contains(errors, "rules.applicable[1].id")) << errors.front();
  std::filesystem::remove_all(root);
}

// The validator gets whatever the file held, so a wrong type at any of these levels has to become
// an error and not an exception. The last shape puts a text, a number and a list where objects
// belong.
TEST(ValidateAttestation, NeverThrowsOnOddShapes) {
  for (const Json& odd : {Json(nullptr), Json("text"), Json::array(), Json::object(),
                          Json{{"provenance", "spec"}, {"rules", 1}, {"changes", Json::array()}}}) {
    auto report = records::validate_attestation_fields(odd);
    EXPECT_FALSE(report.errors.empty()) << odd.dump();
  }
  // The hash may also stand under "diff_hash". With the usual name gone, the alias alone satisfies
  // the rule.
  Json alias = valid_attestation();
  alias.erase("staged_diff_hash");
  alias["diff_hash"] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  EXPECT_TRUE(records::validate_attestation_fields(alias).errors.empty());
}

// A line of dashes counts as framing at the very start or end, blank lines aside. The indented "
// ---" inside a block text is content and stays. Line ends are normalised on the way, so
// "\n---\r\na: 1\r\n---  \n\n" gives "a: 1\n", and a closing line works without a line end too.
TEST(StripYamlDelimiters, DropsOnlyTheFramingLines) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"---\na: 1\n---\n", "a: 1\n"},
      {"a: 1\n", "a: 1\n"},
      {"\n---\r\na: 1\r\n---  \n\n", "a: 1\n"},
      {"---\r\nstaged_diff_hash: abc\r\nsummary: |\r\n  two\r\n  lines\r\n---\r\n",
       "staged_diff_hash: abc\nsummary: |\n  two\n  lines\n"},
      {"---\na: |\n  x\n  ---\nb: 2\n---", "a: |\n  x\n  ---\nb: 2\n"},
      {"---\n---\n", ""},
      {"", ""},
  };
  // The input is printed on failure because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(records::strip_yaml_delimiters(c.in), c.want) << c.in;
}

// Entries that are not slugs are skipped without an error: the number 3, "../etc" with its
// slashes, "-lead" with its leading dash. "add-x" appears twice and is kept at its first place,
// which gives add-x, a_b, ok1.
TEST(ChangeSpecSlugs, OnlyWholeMatchesInOrderWithoutRepeats) {
  Json att = {{"provenance",
               {{"type", "spec"},
                {"vorbix_change_specs", {"add-x", "Bad", "a_b", "add-x", "../etc", "x\n", 3, "-lead", "ok1"}}}}};
  EXPECT_EQ(records::extract_change_spec_slugs(att), (std::vector<std::string>{"add-x", "a_b", "ok1"}));
  // A missing provenance and one that is plain text both give an empty list, so this can be called
  // before the attestation has been validated.
  EXPECT_TRUE(records::extract_change_spec_slugs(Json::object()).empty());
  EXPECT_TRUE(records::extract_change_spec_slugs(Json{{"provenance", "spec"}}).empty());
  EXPECT_TRUE(records::is_change_spec_slug("adhoc-20240101-1"));
  // The same slug passes one line earlier; the newline at its end is enough to refuse it, because
  // the whole text has to match.
  EXPECT_FALSE(records::is_change_spec_slug("adhoc-20240101-1\n"));
}

