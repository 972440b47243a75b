// Behaviour sheet of the map and rules indexes: what a repository path
// belongs to, and which rules reach it.
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/monitor_data.hpp"

namespace md = vorbix::services::monitor_data;
using vorbix::Json;
using Dots = std::vector<std::string>;

namespace {

md::FileToElements elements_of(const char* yaml) {
  return md::build_file_to_elements(vorbix::platform::yaml::load(yaml));
}

// The type is put before the slug because two sections may hold a rule of the same slug, and the
// slug alone would not tell them apart.
std::vector<std::string> slugs(const std::vector<md::RuleRef>& rules) {
  std::vector<std::string> out;
  for (const auto& rule : rules) out.push_back(rule.type + ":" + rule.slug);
  return out;
}

}  // namespace

TEST(MonitorIndexes, FileToElementsKeepsDocumentOrderAndSkipsWhatIsNoEntry) {
  // Both plain strings and mappings with a text file field are entries, while a numeric file, a
  // mapping without file and a bare number are skipped. The metadata key, the relationships key
  // and architecture.m, whose value is no list, add nothing.
  const auto index = elements_of(R"(
metadata: [{file: meta.ts}]
architecture.a: [{file: src/a.ts, role: x}, src/b.ts, {file: src/a.ts}, {file: 3}, {role: y}, "", 7]
architecture.a.relationships.b: [src/rel.ts]
architecture.m: {file: src/m.ts}
architecture.b: [src/b.ts, src/dir/]
)");
  // Files stand in the order they are first seen. Repeats are kept at this stage: src/a.ts occurs
  // twice under architecture.a, so its list names that element twice, and removing duplicates is
  // left to the lookups.
  std::vector<std::pair<std::string, Dots>> entries(index.begin(), index.end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, Dots>>{
                         {"src/a.ts", {"architecture.a", "architecture.a"}},
                         {"src/b.ts", {"architecture.a", "architecture.b"}},
                         {"src/dir/", {"architecture.b"}}}));
  EXPECT_TRUE(elements_of("metadata: {v: 1}").empty());
}

TEST(MonitorIndexes, LookupElementsStages) {
  const auto index = elements_of(R"(
X: [a.ts, src/auth.ts]
Y: [src/a.ts, lib/auth.ts, src/myfoo.ts]
Z: [src/auth/, pkg/]
W: [pkg/commands/foo.ts, app/pkg/commands/foo.ts]
)");
  // The search goes from exact key to path ending to directory prefix and stops at the first stage
  // that finds something. For auth.ts there is no exact key, but src/auth.ts and lib/auth.ts both
  // end with it, giving X and then Y.
  const std::pair<const char*, Dots> cases[] = {
      {"a.ts", {"X"}},                       // exact beats suffix
      {"auth.ts", {"X", "Y"}},               // suffix hits merged, first seen first
      {"foo.ts", {"W"}},                     // not src/myfoo.ts: "/" boundary
      {"commands/foo.ts", {"W"}},            // two qualified keys, one element
      {"src/auth/new/deep.ts", {"Z"}},       // directory fallback at any depth
      {"src/authx.ts", {}},
      {"auth/new.ts", {}},                   // a short path gets no directory match
      {"src/auth.ts", {"X"}},
      {"pkg/commands/foo.ts", {"W"}},        // exact: the directory pkg/ is not merged in
      {"pkg/other.ts", {"Z"}},
      {"SRC/a.ts", {}},                      // case-sensitive
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(md::lookup_elements(path, index), want) << path;
  // A suffix hit ends the search before the directory stage.
  const auto both = elements_of("D: [src/]\nF: [lib/src/x.ts]");
  EXPECT_EQ(md::lookup_elements("src/x.ts", both), Dots{"F"});
  // No key ends with src/y.ts, so the search goes on to the directory src/ and finds D.
  EXPECT_EQ(md::lookup_elements("src/y.ts", both), Dots{"D"});
}

// A rule reaches a file in two ways: through the files of an element in its scope, or through a
// pattern that fits the path or is contained in it. Entries of the wrong shape are passed over one
// by one, so the nested list holding architecture.db does not bring principle:scoped to
// src/db/schema.sql. The rule both reaches src/api/a.ts by scope and by pattern yet is listed
// once.
TEST(MonitorIndexes, FileToRulesScopeHopPatternHopAndSubstring) {
  const auto elements = elements_of(R"(
architecture.api: [src/api/a.ts, src/api/b.py]
architecture.db: [src/db/schema.sql, src/]
architecture.empty: []
)");
  // The scope of string_scope is plain text instead of a list, so it reaches nothing. The section
  // named ignored is not a rule section, and constraints is a list where a mapping is needed, so
  // neither gives rules.
  const Json rules = vorbix::platform::yaml::load(R"(
principles:
  scoped: {scope: [architecture.api, architecture.ghost, [architecture.db], {x: 1}], description: Scoped}
  star: {applicable_files: ["*.ts", 3, ""]}
  sub: {applicable_files: [db/]}
  both: {scope: [architecture.api], applicable_files: ["src/api/*"]}
  nowhere: {scope: [architecture.ghost, architecture.empty], applicable_files: ["*.go", "unmapped.ts"]}
  string_scope: {scope: architecture.api}
  not_a_rule: just text
checks:
  dir: {applicable_files: [src/]}
  scoped: {title: "Same slug, other section", scope: [architecture.api]}
ignored: {x: {scope: [architecture.api]}}
constraints: [not, a, map]
)");
  const auto index = md::build_file_to_rules(rules, elements);
  const std::pair<const char*, Dots> cases[] = {
      {"src/api/a.ts", {"principle:scoped", "principle:star", "principle:both", "check:dir", "check:scoped"}},
      {"src/api/b.py", {"principle:scoped", "principle:both", "check:dir", "check:scoped"}},
      {"src/db/schema.sql", {"principle:sub", "check:dir"}},
      {"src/", {"check:dir"}},  // the directory key is a known path too
  };
  for (const auto& [path, want] : cases) {
    const auto* found = index.find(path);
    // The assertion stops the test on a missing path, because the next line dereferences the
    // pointer.
    ASSERT_NE(found, nullptr) << path;
    EXPECT_EQ(slugs(*found), want) << path;
  }
  EXPECT_EQ(index.size(), 4u);  // a pattern never reaches a path the map does not name
  // Rules keep document order, so the front one comes from principles and the back one from
  // checks. They share a slug and stay separate, since the index does not merge rules across
  // sections.
  EXPECT_EQ(index.find("src/api/a.ts")->front(), (md::RuleRef{"scoped", "principle", "Scoped"}));
  EXPECT_EQ(md::to_json(index.find("src/api/a.ts")->back()).dump(),
            R"({"slug":"scoped","type":"check","label":"Same slug, other section"})");
}

TEST(MonitorIndexes, APatternWithSpecialCharactersStillCountsAsASubstring) {
  const auto elements = elements_of(R"(E: ["odd/[x]/f.ts", "odd/x", "a*b.ts"])");
  // Read as a pattern, [x] stands for the single character x and must fit the whole path, so
  // neither odd/x nor odd/[x]/f.ts matches. Only the plain text search finds it, inside the second
  // path. In the same way *b as a pattern needs a path ending in b, which a*b.ts is not.
  const auto index = md::build_file_to_rules(
      vorbix::platform::yaml::load(R"(checks: {set: {applicable_files: ["[x]"]}, star: {applicable_files: ["*b"]}})"),
      elements);
  EXPECT_EQ(slugs(*index.find("odd/[x]/f.ts")), Dots{"check:set"});  // as a substring only
  EXPECT_EQ(index.find("odd/x"), nullptr);                           // "[x]" fits "x", not "odd/x"
  EXPECT_EQ(slugs(*index.find("a*b.ts")), Dots{"check:star"});       // substring "*b"
}

TEST(MonitorIndexes, RuleLabels) {
  // The limit is 80 characters, not bytes: s80 has 79 letters and one accented letter, which takes
  // two bytes in UTF-8, and must be kept whole.
  const std::string s81(81, 'd'), s80 = std::string(79, 'e') + "é";
  Json rules = vorbix::platform::yaml::load(R"(
adrs:
  long: {scope: [E]}
  exact: {scope: [E]}
  titled: {description: "", title: The title, scope: [E]}
  bare: {scope: [E]}
  number: {description: 42, scope: [E]}
)");
  rules["adrs"]["long"]["description"] = s81;
  rules["adrs"]["exact"]["description"] = s80;
  const auto index = md::build_file_to_rules(rules, elements_of("E: [e.ts]"));
  std::vector<std::string> labels;
  for (const auto& rule : *index.find("e.ts")) labels.push_back(rule.label);
  // The text of 81 letters is cut to 77 and three dots, 80 in all. With neither description nor
  // title the slug is used, and a numeric description is turned into text.
  EXPECT_EQ(labels, (Dots{std::string(77, 'd') + "...", s80, "The title", "bare", "42"}));
}

TEST(MonitorIndexes, RulesSuffixLookupKeepsTheFirstOfEachSlug) {
  const auto elements = elements_of("A: [pkg/x.ts, lib/pkg/x.ts]\nB: [src/dir/]");
  const Json rules = vorbix::platform::yaml::load(R"(
principles: {shared: {scope: [A]}, dir: {scope: [B]}}
guardrails: {shared: {scope: [A]}}
)");
  const auto index = md::build_file_to_rules(rules, elements);
  // An exact key returns its list as it stands, so both rules named shared remain.
  EXPECT_EQ(slugs(md::_lookup_rules_suffix("pkg/x.ts", index)), (Dots{"principle:shared", "guardrail:shared"}));
  // No key equals x.ts, so the lists of the two keys ending with it are merged. The merge keeps
  // one rule for each slug whatever its type, and the guardrail gives way to the principle seen
  // first.
  EXPECT_EQ(slugs(md::_lookup_rules_suffix("x.ts", index)), Dots{"principle:shared"});
  EXPECT_EQ(slugs(md::_lookup_rules_suffix("src/dir/", index)), Dots{"principle:dir"});
  EXPECT_TRUE(md::_lookup_rules_suffix("src/dir/new.ts", index).empty());  // no directory stage
  EXPECT_TRUE(md::_lookup_rules_suffix("y.ts", index).empty());
}

TEST(MonitorIndexes, LoadYamlSafe) {
  vorbix::testing::TempDir dir;
  auto file = [&](const char* name, const std::string& content) {
    // Binary mode writes the bytes unchanged, the invalid one below included. The stream is a
    // temporary that closes at the end of this statement, so the content is on disk before the
    // path is returned.
    std::ofstream(dir.path() / name, std::ios::binary) << content;
    return dir.path() / name;
  };
  EXPECT_EQ(md::load_yaml_safe(file("map.yaml", "a: [1]\n")), Json::parse(R"({"a": [1]})"));
  // A document without content is an empty mapping, which callers can tell from nullopt, the
  // answer for a file that cannot be used.
  for (const char* empty : {"", "---\n", "# only a comment\n", "null\n"})
    EXPECT_EQ(md::load_yaml_safe(file("empty.yaml", empty)), Json::object()) << empty;
  // These fail for different reasons: a list or plain text at the top, a byte that is not UTF-8,
  // an unclosed bracket, and two documents in one file.
  for (const std::string bad : {"- a\n- b\n", "just text\n", "a: \xff\n", "a: [\n", "a: 1\n---\nb: 2\n"})
    EXPECT_EQ(md::load_yaml_safe(file("bad.yaml", bad)), std::nullopt) << bad;
  EXPECT_EQ(md::load_yaml_safe(dir.path() / "missing.yaml"), std::nullopt);
  EXPECT_EQ(md::load_yaml_safe(dir.path()), std::nullopt);  // a directory cannot be read
}
