// Behaviour sheet of the added lines of a diff and the two pattern checks.
#include <gtest/gtest.h>

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/services/guardrail_evaluator.hpp"

namespace ge = vorbix::services::guardrail_evaluator;
using vorbix::Json;
using Files = std::vector<std::string>;

namespace {

// `added` must bring its own plus signs and line ends. The hunk header says one line whatever is
// passed in, so the expected results rest on line prefixes and not on the counts.
std::string diff_of(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  for (const auto& [name, added] : files)
    out += "diff --git a/" + name + " b/" + name + "\n--- a/" + name + "\n+++ b/" + name + "\n@@ -1 +1 @@\n" + added;
  return out;
}

// Comparing the dumped text also fixes the order of the keys in the result.
std::string check(const char* type, const std::string& config, const std::string& diff, const Files& files = {}) {
  Json parsed = Json::parse(config);
  return ge::_evaluate_check(type, parsed, diff, files, "/nonexistent").dump();
}

}  // namespace

TEST(GuardrailDiff, AddedLines) {
  // Lines that start with three plus signs are dropped, whether a file header or, like "+++y",
  // something else. Removed and context lines go too, and the leading plus is cut from the rest.
  EXPECT_EQ(ge::_added_lines("+++ b/a.ts\n+let x\n+++y\n-z\n ctx\n"), "let x");
  EXPECT_EQ(ge::_added_lines("+a\r\n+b\r\n"), "a\nb");
  EXPECT_EQ(ge::_added_lines("+a\fb\n"), "a");  // a form feed ends the line
  // Every line end Python's splitlines knows, the non-ASCII ones included.
  for (const char* end : {"\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
    EXPECT_EQ(ge::_added_lines(std::string("+a") + end + "+b" + end + "c"), "a\nb") << end;
  // It shares its first two bytes with U+2028 and U+2029, so the third byte has to be compared as
  // well.
  EXPECT_EQ(ge::_added_lines("+a\xE2\x80\xAA+b"), "a\xE2\x80\xAA+b");  // U+202A is no line end
  EXPECT_EQ(ge::_added_lines("-gone\n"), "");
}

TEST(GuardrailDiff, AddedLinesOfMatchingFilesOnly) {
  // The last two sections have no "diff --git" line, so the "+++" line alone must switch files.
  // Git quotes a name with non-ASCII bytes and writes them in octal: \303\251 is é in UTF-8. A tab
  // after an unquoted name is not part of it.
  const std::string diff = diff_of({{"src/a.ts", "+in a\n"}, {"docs/b.md", "+in b\n"}, {"src/c.ts", "+in c\n"}}) +
                           "diff --git a/src/d.ts b/src/d.ts\n--- a/src/d.ts\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n+not d\n" +
                           "--- a/e.ts\n+++ \"b/caf\\303\\251 x.ts\"\n+quoted\n" +
                           "--- a/f g.ts\n+++ b/f g.ts\t\n+tabbed\n";
  const Files changed{"src/a.ts", "docs/b.md", "src/c.ts", "src/d.ts", "café x.ts", "f g.ts"};
  // src/d.ts is in the changed list and fits the pattern, yet "not d" is left out because its
  // section's new side is /dev/null.
  EXPECT_EQ(ge::_added_lines_for_files(diff, changed, {"src/*.ts"}), "in a\nin c");  // /dev/null names no file
  EXPECT_EQ(ge::_added_lines_for_files(diff, changed, {"caf*", "f g.ts"}), "quoted\ntabbed");
  EXPECT_EQ(ge::_added_lines_for_files(diff, changed, {"*.go"}), "");
  // The last argument turns on case folding; without it matching is case-sensitive.
  EXPECT_EQ(ge::_added_lines_for_files(diff, changed, {"SRC/*.TS"}, false), "");
  EXPECT_EQ(ge::_added_lines_for_files(diff, changed, {"SRC/*.TS"}, true), "in a\nin c");
  EXPECT_FALSE(ge::_file_matches_patterns("a.ts", {}));
  EXPECT_TRUE(ge::_file_matches_patterns("src/a/b/c.ts", {"x", "src/*.ts"}));
  EXPECT_FALSE(ge::_file_matches_patterns("top.py", {"**/*.py"}));
}

TEST(GuardrailDiff, ForbiddenAndRequiredPatterns) {
  const std::string diff = diff_of({{"a.ts", "+import os\n+x = 1\n+spdx\n+a(\n"}, {"b.py", "+only here\n"}});
  // Patterns run over the added lines joined by newlines, so "os\nx" can span two of them and ^
  // matches at each line start. "(" is no valid regex and is searched for as plain text, found in
  // "a(". The message lists the hits in the order of the config.
  const std::pair<std::string, std::string> not_contain[] = {
      {R"({"patterns": ["x =", "nope", "^import"]})", R"({"passed":false,"message":"Found forbidden patterns: x =, ^import"})"},
      {R"({"patterns": ["^x"]})", R"({"passed":false,"message":"Found forbidden patterns: ^x"})"},  // multi-line
      {R"({"patterns": ["("]})", R"({"passed":false,"message":"Found forbidden patterns: ("})"},    // literal
      {R"({"patterns": ["os\nx"]})", R"({"passed":false,"message":"Found forbidden patterns: os\nx"})"},
      {R"({"patterns": ["only"], "file_patterns": ["a.ts"]})", R"({"passed":true,"message":"No forbidden patterns found"})"},
      {R"({"patterns": ["a"], "file_patterns": ["*.go"]})", R"({"passed":true,"message":"No added lines"})"},
      {R"({})", R"({"passed":true,"message":"No forbidden patterns found"})"},
  };
  const Files files{"a.ts", "b.py"};
  for (const auto& [config, want] : not_contain) EXPECT_EQ(check("diff_must_not_contain", config, diff, files), want) << config;
  // The pattern would match the tab, but added text made up of whitespace alone counts as no added
  // lines and passes first.
  EXPECT_EQ(check("diff_must_not_contain", R"({"patterns": ["\t"]})", diff_of({{"a.ts", "+ \t \n"}})),
            R"({"passed":true,"message":"No added lines"})");

  const std::pair<std::string, std::string> contain[] = {
      {R"({"patterns": ["SPDX", "import", "nope"]})", R"({"passed":false,"message":"Missing required patterns: SPDX, nope"})"},
      {R"({"patterns": ["(?i)SPDX"]})", R"({"passed":true,"message":"All required patterns found"})"},
      {R"({"patterns": []})", R"({"passed":true,"message":"All required patterns found"})"},
  };
  for (const auto& [config, want] : contain) EXPECT_EQ(check("diff_must_contain", config, diff, files), want) << config;
  // With nothing added this check does not stop early: "^$" matches the empty text and "x" is
  // reported missing.
  EXPECT_EQ(check("diff_must_contain", R"({"patterns": ["x", "^$"]})", "-only removed\n"),
            R"({"passed":false,"message":"Missing required patterns: x"})");
}

TEST(GuardrailDiff, PatternLengthCapAppliesToForbiddenPatternsOnly) {
  // One character over the cap of 1000. The forbidden pattern of 1001 is skipped and the check
  // passes; cut to 1000 by substr(1) it is applied and found. The required check has no such cap
  // and finds all 1001.
  const std::string added(1001, 'a');
  const std::string diff = diff_of({{"a.ts", "+" + added + "\n"}});
  const Json long_config = Json{{"patterns", Json::array({added})}};
  const Json exact_config = Json{{"patterns", Json::array({added.substr(1)})}};
  EXPECT_EQ(ge::_evaluate_check("diff_must_not_contain", long_config, diff, {}, "/")["passed"], true);
  EXPECT_EQ(ge::_evaluate_check("diff_must_not_contain", exact_config, diff, {}, "/")["passed"], false);
  EXPECT_EQ(ge::_evaluate_check("diff_must_contain", long_config, diff, {}, "/")["passed"], true);
}

TEST(GuardrailDiff, APatternThatHitsTheMatchLimitIsNotChecked) {
  // The nested quantifiers can split 40 letters in about 2^39 ways, and the final b makes each
  // attempt fail, so the matcher runs into its limit. The result is then a failure marked
  // unevaluated, not a pass that would hide the unchecked pattern.
  const std::string diff = diff_of({{"a.ts", "+" + std::string(40, 'a') + "b\n"}});
  const Json config = Json{{"patterns", Json::array({"^(a+)+$"})}};
  const Json result = ge::_evaluate_check("diff_must_not_contain", config, diff, {}, "/");
  EXPECT_EQ(result.dump(),
            R"({"passed":false,"unevaluated":true,"message":"pattern '^(a+)+$' hit the regex match limit — this constraint is not checked"})");
}
