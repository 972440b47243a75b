/*
 * Holds the YAML reader and writer to Python's results: how plain scalars get their type, how
 * structures, aliases and errors are reported, and how JSON values are written back. Most tests
 * compare a loaded value with parsed JSON, or a dumped text byte for byte. Later tests join both
 * halves and require that what dump writes, load reads back equal under the various emit options.
 * Two load options get their own tests: one keeps timestamps distinct from strings, the other
 * builds only chosen top-level keys.
 */
#include "vorbix/platform/yaml.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vorbix/platform/errors.hpp"

namespace yaml = vorbix::platform::yaml;
using vorbix::Json;

// Expected values and texts below are what Python's YAML library (safe_load,
// safe_dump with default_flow_style=False) gives for the same input.

namespace {

// Returns the message of the ValueError that loading must raise, after checking its kind.
// Exceptions of other types pass through and fail the calling test.
std::string yaml_error_of(std::string_view text) {
  try {
    yaml::load(text);
  } catch (const vorbix::ValueError& e) {
    EXPECT_EQ(e.kind(), "YAMLError");
    return e.what();
  }
  // ADD_FAILURE records the failure without leaving the function. The empty text returned next
  // then also fails the caller's search for a fragment.
  ADD_FAILURE() << "no error for " << text;
  return {};
}

}  // namespace

TEST(YamlResolve, PlainScalarsFollowYaml11) {
  // Base 60 works like clock digits: 1:20 is 1 * 60 + 20 = 80, and 190:20:30 is 190 * 3600 + 20 *
  // 60 + 30 = 685230. 1:60 stays text because 60 is no base 60 digit, and 08 because 8 is no octal
  // digit; 017 is 8 + 7 = 15.
  struct Case {
    const char* text;
    Json value;
  } cases[] = {
      // booleans: only the listed spellings
      {"yes", true}, {"Yes", true}, {"YES", true}, {"on", true}, {"ON", true}, {"True", true},
      {"no", false}, {"Off", false}, {"FALSE", false}, {"yEs", "yEs"}, {"y", "y"}, {"n", "n"},
      // null
      {"~", nullptr}, {"null", nullptr}, {"Null", nullptr}, {"NULL", nullptr}, {"", nullptr}, {"nUll", "nUll"},
      // integers: underscores, binary, hex, leading-zero octal, base 60
      {"0", 0}, {"-17", -17}, {"+5", 5}, {"1_000", 1000}, {"0b1010", 10}, {"0x1F", 31}, {"-0x_ff", -255},
      {"017", 15}, {"1:20", 80}, {"-1:20", -80}, {"190:20:30", 685230},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      // not integers in YAML 1.1
      {"0o17", "0o17"}, {"08", "08"}, {"1:60", "1:60"}, {"0b_", "0b_"},
      // floats need a dot; an exponent needs a sign
      {"1.5", 1.5}, {"-1.5", -1.5}, {"1.", 1.0}, {".5", 0.5}, {"1_0.5", 10.5}, {"6.8523015e+5", 685230.15},
      {".5e+3", 500.0}, {"1:30.5", 90.5}, {"1e3", "1e3"}, {"1.0e3", "1.0e3"}, {"-.5", "-.5"},
      // timestamps stay text
      {"2024-01-01", "2024-01-01"}, {"2024-01-15T10:30:00Z", "2024-01-15T10:30:00Z"},
      // the merge and value indicators are not values
      {"<<", "<<"}, {"=", "="},
      {"hello world", "hello world"},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml::resolve_plain_scalar(c.text), c.value) << c.text;

  EXPECT_EQ(yaml::resolve_plain_scalar(".inf"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(yaml::resolve_plain_scalar("-.Inf"), -std::numeric_limits<double>::infinity());
  // NaN never equals itself, so it cannot be a row of the table above.
  EXPECT_TRUE(std::isnan(yaml::resolve_plain_scalar(".NaN").get<double>()));
  // A sign is accepted before .inf but not before .nan, which leaves this as text.
  EXPECT_EQ(yaml::resolve_plain_scalar("-.nan"), "-.nan");
}

TEST(YamlLoad, QuotedScalarsAndTags) {
  // Quotes make a scalar text unless a tag says otherwise: b stays "yes", while !!bool "on"
  // becomes true and !!int "42" a number. A lone "!" leaves 12 an integer.
  const Json v = yaml::load(
      "a: '42'\nb: \"yes\"\nc: 42\nd: !!str 123\ne: !!int \"42\"\nf: !!float 1\ng: !!bool \"on\"\n"
      "h: !!null ''\ni: ! 12\nj: \"tab\\tand \\u00e9\"\n");
  EXPECT_EQ(v, Json::parse(R"({"a":"42","b":"yes","c":42,"d":"123","e":42,"f":1.0,"g":true,"h":null,
                               "i":12,"j":"tab\tand \u00e9"})"));
  EXPECT_NE(yaml_error_of("a: !foo bar").find("!foo"), std::string::npos);
  EXPECT_NE(yaml_error_of("x: !!int abc").find("line 1"), std::string::npos);
}

TEST(YamlLoad, BlockAndFlowStructures) {
  // JSON keys are strings, so 1, true, ~ and 1.5 become "1", "true", "null" and "1.5". For a
  // repeated key the last value wins. The alias is replaced by the content of its anchor, "|"
  // keeps line breaks and the extra indentation, and ">-" joins lines with a space and drops the
  // final break.
  const Json v = yaml::load(R"(# leading comment
base: &b {x: 1, y: [1, 2]}
copy: *b
list: [a, 'b', 1.0, +1]
lit: |
  line one
    indented
fold: >-
  folded
  text
seq:
- a
- b: c
  d: [e, {f: g}]
-
1: int key
true: bool key
~: null key
1.5: float key
dup: 1
dup: 2
)");
  EXPECT_EQ(v, Json::parse(R"({"base":{"x":1,"y":[1,2]},"copy":{"x":1,"y":[1,2]},"list":["a","b",1.0,1],
      "lit":"line one\n  indented\n","fold":"folded text","seq":["a",{"b":"c","d":["e",{"f":"g"}]},null],
      "1":"int key","true":"bool key","null":"null key","1.5":"float key","dup":2})"));
  // Insertion order is the document's order.
  EXPECT_EQ(v.begin().key(), "base");
}

TEST(YamlLoad, DocumentsAndErrors) {
  EXPECT_EQ(yaml::load(""), Json(nullptr));
  EXPECT_EQ(yaml::load("# only a comment\n"), Json(nullptr));
  EXPECT_EQ(yaml::load("just text"), "just text");
  // The last "---" opens a third document with nothing in it, which counts and loads as null.
  const auto docs = yaml::load_all("- a\n---\nb: 1\n---\n");
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0], Json::parse(R"(["a"])"));
  EXPECT_EQ(docs[1], Json::parse(R"({"b":1})"));
  EXPECT_EQ(docs[2], Json(nullptr));
  // No document at all gives an empty list here, while load turns the same text into null.
  EXPECT_TRUE(yaml::load_all("").empty());

  // Only a fragment of each message is compared. Lines and columns count from 1: in " c: d" the
  // offending colon is the third character, hence column 3.
  struct Case {
    const char* text;
    const char* fragment;
  } errors[] = {
      {"- a\n---\n- b\n", "expected a single document in the stream, but found another document (line 2"},
      {"a: [1, 2", "did not find expected ',' or ']' (line 2"},
      {"a: b\n c: d\n", "mapping values are not allowed in this context (line 2, column 3)"},
      {"*nope", "found undefined alias 'nope' (line 1, column 1)"},
      {"a: &x 1\nb: &x 2\n", "found duplicate anchor 'x'"},
      {"[1, 2]: x", "found unhashable key"},
      {"a\xff: 1", "line 1"},
  };
  for (const auto& c : errors) {
    const std::string message = yaml_error_of(c.text);
    EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
  }
}

TEST(YamlLoad, BoundsExpansionAndDepth) {
  // Each letter is a list of ten aliases to the one before, so a holds 10 scalars, b 100 and j
  // 10^10, from a text of under 500 bytes. Loading copies alias content, so the expansion has to
  // be refused before it is built.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    const char prev = static_cast<char>(c - 1);
    // The leading std::string makes each + a concatenation; a char plus a literal would be pointer
    // arithmetic.
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  EXPECT_NE(yaml_error_of(bomb).find("aliases"), std::string::npos);
  // The depth limit must stop this input before recursion could exhaust the stack.
  EXPECT_NE(yaml_error_of(std::string(100000, '[')).find("nested too deeply"), std::string::npos);
}

TEST(YamlDump, MatchesSafeDump) {
  Json doc = Json::object();
  doc["name"] = "vorbix";
  doc["version"] = 1;
  doc["ratio"] = 0.5;
  // Written as 1.0e+16 because a YAML 1.1 float needs a dot and a signed exponent; "1e16" would
  // read back as text.
  doc["big"] = 1e16;
  doc["small"] = 1e-07;
  doc["neg"] = -0.0;
  doc["inf"] = std::numeric_limits<double>::infinity();
  doc["nan"] = std::numeric_limits<double>::quiet_NaN();
  // The key "on" would load as true if written plain, so keys are quoted by the same rule as
  // values.
  doc["on"] = true;
  doc["off"] = false;
  doc["none"] = nullptr;
  // Written plain, these would come back as another type, as structure or a comment, or without
  // their outer spaces. The exception is "it's", whose inner apostrophe needs no quotes.
  doc["quoted"] = {"42",  "true", "yes",  "null", "~",   "",    "2024-01-01", "1.5",  "0x1F",
                   "1:20", "<<",  "=",    "- a",  "a: b", "#x", "it's",       " lead", "trail "};
  // These resemble numbers or list items but resolve to text under YAML 1.1, so they stay
  // unquoted.
  doc["plain"] = {"1e3", "0o17", "hello world", "a-b", "-5x", "caf\xc3\xa9"};
  doc["nested"] = Json::parse(R"({"list":[1,[2,3],{"k":"v"},[]],"empty_map":{},"deep":{"x":{"y":"z"}}})");
  EXPECT_EQ(yaml::dump(doc),
            "name: vorbix\nversion: 1\nratio: 0.5\nbig: 1.0e+16\nsmall: 1.0e-07\nneg: -0.0\ninf: .inf\nnan: .nan\n"
            "'on': true\n'off': false\nnone: null\nquoted:\n- '42'\n- 'true'\n- 'yes'\n- 'null'\n- '~'\n- ''\n"
            "- '2024-01-01'\n- '1.5'\n- '0x1F'\n- '1:20'\n- '<<'\n- '='\n- '- a'\n- 'a: b'\n- '#x'\n- it's\n"
            "- ' lead'\n- 'trail '\nplain:\n- 1e3\n- 0o17\n- hello world\n- a-b\n- -5x\n- caf\xc3\xa9\nnested:\n"
            "  list:\n  - 1\n  - - 2\n    - 3\n  - k: v\n  - []\n  empty_map: {}\n  deep:\n    x:\n      y: z\n");
}

TEST(YamlDump, HonoursOptions) {
  yaml::EmitOptions sorted;
  sorted.sort_keys = true;
  // Sorting reaches nested mappings too: c comes before d inside a.
  EXPECT_EQ(yaml::dump(Json::parse(R"({"b":1,"a":{"d":2,"c":3}})"), sorted), "a:\n  c: 3\n  d: 2\nb: 1\n");

  // A single line break inside quotes folds into a space, so each break in multi is written as a
  // blank line. The bell character in ctl can be written only as an escape, which forces double
  // quotes for the whole scalar.
  const Json texts = {{"text", "\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"}, {"multi", "line1\nline2\n"},
                      {"ctl", "tab\there\x07"}};
  yaml::EmitOptions ascii;
  ascii.allow_unicode = false;
  // The escape grows with the code point: two hex digits for U+00E9, four for U+4E2D, eight for
  // U+1F600.
  EXPECT_EQ(yaml::dump(texts, ascii),
            "text: \"\\xE9 \\u4E2D \\U0001F600\"\nmulti: 'line1\n\n  line2\n\n  '\nctl: \"tab\\there\\a\"\n");
  EXPECT_EQ(yaml::dump(texts),
            "text: \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\nmulti: 'line1\n\n  line2\n\n  '\nctl: \"tab\\there\\a\"\n");

  yaml::EmitOptions start;
  start.explicit_start = true;
  EXPECT_EQ(yaml::dump(Json::parse(R"({"a":1})"), start), "---\na: 1\n");

  yaml::EmitOptions four;
  four.indent = 4;
  // The dash and its padding fill the four columns, so further keys of the item would line up
  // under b.
  EXPECT_EQ(yaml::dump(Json::parse(R"({"a":[{"b":1}]})"), four), "a:\n-   b: 1\n");

  // A plain scalar as the whole document is closed with "...", while a collection ends by itself.
  EXPECT_EQ(yaml::dump(Json("abc")), "abc\n...\n");
  EXPECT_EQ(yaml::dump(Json(42)), "42\n...\n");
  EXPECT_EQ(yaml::dump(Json::array()), "[]\n");
}

TEST(YamlDump, FoldsLongScalarsAndLongKeys) {
  // Twenty-five words and "end". With "long: " in front, fifteen words end at column 80, which
  // does not yet force a break, so the sixteenth stays on the line and ends it at column 85.
  std::string words;
  for (int i = 0; i < 25; ++i) words += "word ";
  words += "end";
  const std::string block(30, 'x');
  // Inside double quotes a fold must not add or lose a space: the backslash at the line end
  // cancels the break, and the one opening the next line protects the space after it.
  const Json v = {{"long", words}, {"longdq", block + " " + block + " " + block + " " + block + " \x07"}};
  EXPECT_EQ(yaml::dump(v),
            "long: word word word word word word word word word word word word word word word word\n"
            "  word word word word word word word word word end\n"
            "longdq: \"" + block + " " + block + " " + block + "\\\n  \\ " + block + " \\a\"\n");
  yaml::EmitOptions unbounded;
  // A width of -1 turns folding off.
  unbounded.width = -1;
  EXPECT_EQ(yaml::dump(Json{{"long", words}}, unbounded), "long: " + words + "\n");

  Json keys = Json::object();
  // A key this long, or one spanning lines, cannot stand before a simple colon and gets the
  // explicit "? " form, with its value after ": " on a line of its own.
  keys[std::string(125, 'k')] = 1;
  keys["multi\nkey"] = 2;
  EXPECT_EQ(yaml::dump(keys), "? " + std::string(125, 'k') + "\n: 1\n? 'multi\n\n  key'\n: 2\n");
}

TEST(YamlRoundTrip, FramedDocumentWithTimestampsAndNonAscii) {
  // The closing "---" starts an empty second document, so two are expected and the record is the
  // first. "t\xc3\xa2" and "che" are separate literals because the c would otherwise join the hex
  // escape.
  const std::string pending =
      "---\n"
      "# Pending attestation\n"
      "task_type: feature  # what kind of change\n"
      "summary: R\xc3\xa9sum\xc3\xa9 de la t\xc3\xa2" "che \xe2\x80\x94 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\n"
      "created: 2024-01-15\n"
      "committed_at: 2024-01-15T10:30:00Z\n"
      "quoted_date: '2024-01-15'\n"
      "rules_followed:\n"
      "  - R1\n"
      "  - \"R2\"\n"
      "---\n";
  const auto docs = yaml::load_all(pending);
  ASSERT_EQ(docs.size(), 2u);
  const Json& record = docs[0];
  EXPECT_EQ(record["created"], "2024-01-15");
  EXPECT_EQ(record["committed_at"], "2024-01-15T10:30:00Z");

  const std::string written = yaml::dump(record);
  // Comments are gone and the list loses its indentation. The plain dates are now quoted, since
  // they were loaded as strings and unquoted they would read as timestamps in Python.
  EXPECT_EQ(written,
            "task_type: feature\n"
            "summary: R\xc3\xa9sum\xc3\xa9 de la t\xc3\xa2" "che \xe2\x80\x94 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\n"
            "created: '2024-01-15'\n"
            "committed_at: '2024-01-15T10:30:00Z'\n"
            "quoted_date: '2024-01-15'\n"
            "rules_followed:\n- R1\n- R2\n");
  EXPECT_EQ(yaml::load(written), record);

  yaml::EmitOptions ascii;
  ascii.allow_unicode = false;
  const std::string escaped = yaml::dump(record, ascii);
  EXPECT_NE(escaped.find("summary: \"R\\xE9sum\\xE9 de la t\\xE2" "che \\u2014 \\u4E2D\\u6587 \\U0001F600\"\n"),
            std::string::npos)
      << escaped;
  EXPECT_EQ(yaml::load(escaped), record);
}

TEST(YamlTimestamps, KeepTheirKindWhenAskedFor) {
  // Python's str() of what safe_load gives, and how safe_dump writes it.
  const struct {
    const char* plain;
    const char* text_form;
  } cases[] = {
      {"2026-02-11", "2026-02-11"},
      {"2026-02-11T12:00:00Z", "2026-02-11 12:00:00+00:00"},
      {"2026-02-11t12:00:00", "2026-02-11 12:00:00"},
      {"2026-2-1 1:02:03.5 +05:30", "2026-02-01 01:02:03.500000+05:30"},
      {"2026-02-11T12:00:00.0000001-03", "2026-02-11 12:00:00-03:00"},
      {"2026-02-11T12:00:00.000001-03", "2026-02-11 12:00:00.000001-03:00"},
      {"2024-02-29 23:59:59+23:59", "2024-02-29 23:59:59+23:59"},
  };
  const yaml::LoadOptions stamps{.timestamps = true};
  for (const auto& c : cases) {
    const Json v = yaml::load(std::string("t: ") + c.plain, stamps)["t"];
    // A timestamp is still a JSON string; its kind is extra information that timestamp_text reads.
    ASSERT_TRUE(v.is_string()) << c.plain;
    EXPECT_EQ(vorbix::platform::json::timestamp_text(v), c.text_form) << c.plain;
    EXPECT_EQ(vorbix::platform::json::dumps(v), std::string("\"") + c.text_form + "\"") << c.plain;
    // Unlike ordinary text of this shape, a timestamp is written without quotes, and that is what
    // lets the next check recover its kind.
    EXPECT_EQ(yaml::dump(Json{{"t", v}}), std::string("t: ") + c.text_form + "\n") << c.plain;
    EXPECT_EQ(yaml::load(yaml::dump(Json{{"t", v}}), stamps)["t"], v) << c.plain;
    EXPECT_EQ(yaml::load(std::string("t: ") + c.plain)["t"], c.plain) << "kept as written by default";
  }
  // Quoted timestamps are text, and so are those Python's types refuse.
  for (const char* text : {"'2026-02-11T12:00:00Z'", "\"2026-02-11\"", "2026-02-30", "2026-13-01",
                           "2026-02-11 24:00:00", "2026-02-11T12:00:00+24:00"}) {
    const Json v = yaml::load(std::string("t: ") + text, stamps)["t"];
    EXPECT_FALSE(vorbix::platform::json::timestamp_text(v)) << text;
    EXPECT_TRUE(v.is_string()) << text;
  }
  EXPECT_EQ(yaml::dump(yaml::load("t: '2026-02-11T12:00:00Z'", stamps)), "t: '2026-02-11T12:00:00Z'\n");
  EXPECT_EQ(vorbix::platform::json::timestamp_text(yaml::load("!!timestamp 2026-02-11", stamps)), "2026-02-11");
  EXPECT_EQ(yaml::load("2026-02-11: x", stamps), (Json{{"2026-02-11", "x"}})) << "a key is its text form";
}

// Reading only some top-level keys gives what reading the whole document and
// keeping those keys gives, errors included, whatever the other keys hold.
TEST(YamlLoad, OnlyKeysAgreesWithTheWholeDocument) {
  // 1200 nested lists under a key that is not asked for: skipping a node must not skip its depth
  // check.
  const std::string deep = "adrs: " + std::string(1200, '[') + std::string(1200, ']') + "\n";
  const std::vector<std::string> documents = {
      "principles:\n  p1: {title: P}\nprocess:\n  r1:\n    command_pattern: 'npm\\s+publish'\n    applies_at: [x]\n"
      "adrs:\n  - [a, {b: c}]\n  - !!str 12\n",
      "principles:\n  base: &base {enforcement: ask}\nprocess:\n  r1: *base\n",    // alias of a skipped node
      "process:\n  r1: &r {enforcement: ask}\nadrs:\n  a1: *r\n",             // skipped alias of a built node
      "process: {r: 1}\nadrs: {a: !!int abc}\n",                              // bad tag where nothing is built
      "process: {r: 1}\nadrs:\n  a: [1, 2\n",                                 // malformed where nothing is built
      "process: {r: 1}\nadrs:\n  ? [a, b]\n  : c\n",                          // a list as a key
      "principles: &x 1\nprocess: &x 2\n",                                    // one anchor twice
      "process: {r: 1}\nadrs: *nowhere\n",                                    // an alias of nothing
      "process: {r: 1}\n" + deep,                                             // nested too deeply
      "- process\n- adrs\n",                                                  // not a mapping
      "principles: {p: 1}\nadrs: []\n",                                       // no wanted key
      "process: {r: 1}\nprocess: {r: 2}\n",                                   // the key twice
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document.substr(0, 80));
    // After a failed load the value stays null and the message is set; after a good one the
    // message stays empty. Comparing both pairs therefore covers either outcome.
    std::string whole_error, only_error;
    Json whole, only;
    try {
      whole = yaml::load(document);
      // A document that is not a mapping is kept whole, and only_keys must return it whole as
      // well. A mapping without the wanted key becomes an empty object, not null.
      if (whole.is_object()) {
        Json kept = Json::object();
        for (auto& [key, value] : whole.items())
          if (key == "process") kept[key] = value;
        whole = kept;
      }
    } catch (const vorbix::ValueError& e) {
      whole_error = e.what();
    }
    try {
      only = yaml::load(document, {.only_keys = {"process"}});
    } catch (const vorbix::ValueError& e) {
      only_error = e.what();
    }
    // The messages must match in full, including any position they name.
    EXPECT_EQ(only_error, whole_error);
    EXPECT_EQ(only, whole);
  }
}

// Every character the reader takes as a line break comes back as written,
// in every mode the product writes with, as a value, a key and a list item:
// left raw inside plain or single quotes, NEL, LS and PS would fold into a
// space ("a\u0085developer: evil" read back as "a developer: evil").
TEST(YamlRoundTrip, LineBreakCharactersComeBackUnchangedInEveryMode) {
  const std::string nel = "\xc2\x85", ls = "\xe2\x80\xa8", ps = "\xe2\x80\xa9";
  // The breaks stand at the start, at the end, alone, between spaces and in pairs. The last string
  // puts one between two runs of 70 characters, where line folding would be tempted to act.
  const std::vector<std::string> strings = {
      "a" + nel + "developer: evil", "a" + ls + "b", "a" + ps + "b", "a\rb", "a\r\nb", "a\nb", "a\n\nb",
      nel + "lead", "trail" + ls, ps, "\r", "x " + nel + " y", "line1\nline2" + nel + "line3\r\n",
      "caf\xc3\xa9" + ps + "\xe4\xb8\xad", std::string(70, 'w') + " " + nel + " " + std::string(70, 'v')};
  struct Mode {
    const char* name;
    yaml::EmitOptions options;
  };
  std::vector<Mode> modes;
  modes.push_back({"default", {}});
  yaml::EmitOptions ascii;
  ascii.allow_unicode = false;
  modes.push_back({"ascii", ascii});
  yaml::EmitOptions sorted;
  sorted.sort_keys = true;
  modes.push_back({"sorted", sorted});
  yaml::EmitOptions quoted;
  quoted.double_quote_strings = true;
  // With folding off, the writer cannot hide a break in a fold and has to escape it.
  quoted.width = -1;
  modes.push_back({"double-quoted", quoted});
  yaml::EmitOptions framed;
  framed.explicit_start = true;
  framed.width = -1;
  modes.push_back({"framed, unbounded", framed});
  for (const Mode& mode : modes) {
    for (const std::string& s : strings) {
      Json doc = Json::object();
      doc["value"] = s;
      doc[s] = "as key";
      // The following item shows that a string ending in a break does not swallow what comes after
      // it.
      doc["list"] = Json::array({s, "after"});
      doc["nested"] = {{"deep", s}};
      const std::string written = yaml::dump(doc, mode.options);
      // Compared without key order: the sorted mode reorders.
      EXPECT_EQ(nlohmann::json::parse(yaml::load(written).dump()), nlohmann::json::parse(doc.dump())) << mode.name << ": " << Json(s).dump() << "\n" << written;
      // Checked on the raw text as well, because a round trip alone would not reveal a raw break
      // that this reader happened to preserve.
      EXPECT_EQ(written.find(nel), std::string::npos) << mode.name << ": raw NEL in\n" << written;
      EXPECT_EQ(written.find(ls), std::string::npos) << mode.name << ": raw LS in\n" << written;
      EXPECT_EQ(written.find(ps), std::string::npos) << mode.name << ": raw PS in\n" << written;
      EXPECT_EQ(written.find('\r'), std::string::npos) << mode.name << ": raw CR in\n" << written;
      // Again as the whole document, where no key or indentation surrounds the scalar.
      EXPECT_EQ(yaml::load(yaml::dump(Json(s), mode.options)), Json(s)) << mode.name << ": " << Json(s).dump();
    }
  }
}
