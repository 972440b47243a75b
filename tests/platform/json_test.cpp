/*
 * Pins down the JSON writer, the loaders and the JSON Lines functions byte for byte, mostly
 * against Python's behaviour. The writer tests build or parse a value, dump it under chosen
 * options and compare the text. The loader tests check values, the error kind and the message, and
 * that the throwing and the optional-returning forms agree on bad input. The JSON Lines tests run
 * text and files through the same splitting rules, where a bad line is reported in its place and
 * does not end the reading.
 */
#include "vorbix/platform/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>

#include "support/temp_dirs.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json_comments.hpp"

namespace json = vorbix::platform::json;
using vorbix::Json;

namespace {

// Expected bytes below were produced once by Python 3.11's json.dumps.
Json nested() {
  // The keys are deliberately out of order, and the empty array and object are there because
  // indented layouts must keep them as [] and {}.
  return Json::parse(R"({"b":[1,2.5,{"c":null,"d":[]}],"a":true,"z":"x","e":{},"f":false})");
}

json::DumpOptions indented(int indent, bool sort_keys = false) {
  json::DumpOptions o;
  o.indent = indent;
  o.sort_keys = sort_keys;
  return o;
}

}  // namespace

TEST(JsonDumps, MatchesPythonLayouts) {
  // Sorting is set on top of the compact separators, so the two options are also checked together.
  json::DumpOptions sorted_compact = json::DumpOptions::compact();
  sorted_compact.sort_keys = true;
  struct Case {
    json::DumpOptions options;
    const char* expected;
  } cases[] = {
      {{}, R"({"b": [1, 2.5, {"c": null, "d": []}], "a": true, "z": "x", "e": {}, "f": false})"},
      {sorted_compact, R"({"a":true,"b":[1,2.5,{"c":null,"d":[]}],"e":{},"f":false,"z":"x"})"},
      {indented(2),
       "{\n  \"b\": [\n    1,\n    2.5,\n    {\n      \"c\": null,\n      \"d\": []\n    }\n  ],\n"
       "  \"a\": true,\n  \"z\": \"x\",\n  \"e\": {},\n  \"f\": false\n}"},
      {indented(2, true),
       "{\n  \"a\": true,\n  \"b\": [\n    1,\n    2.5,\n    {\n      \"c\": null,\n      \"d\": []\n    }\n  ],\n"
       "  \"e\": {},\n  \"f\": false,\n  \"z\": \"x\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dumps(nested(), c.options), c.expected);
}

TEST(JsonDumps, SortsKeysByCodePoint) {
  Json v = Json::object();
  for (const char* k : {"b", "a", "\xc3\xa9", "z", "B", "\xe4\xb8\xad", "\xf0\x9f\x98\x80"}) v[k] = 0;
  json::DumpOptions o = json::DumpOptions::compact();
  o.sort_keys = true;
  EXPECT_EQ(json::dumps(v, o), R"({"B":0,"a":0,"b":0,"z":0,"\u00e9":0,"\u4e2d":0,"\ud83d\ude00":0})");
}

TEST(JsonDumps, EscapesStringsAsPython) {
  const Json non_ascii = {{"k", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"}, {"\xc3\xa9", 1}};
  // The length is given because the first byte is NUL, which would otherwise end the string at
  // once.
  const Json controls = std::string("\x00\x01\x1f\x7f\"\\\n\r\t\b\f/", 12);
  json::DumpOptions raw;
  raw.ensure_ascii = false;
  EXPECT_EQ(json::dumps(non_ascii), R"({"k": "\u00e9\u4e2d\ud83d\ude00", "\u00e9": 1})");
  EXPECT_EQ(json::dumps(non_ascii, raw), "{\"k\": \"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\", \"\xc3\xa9\": 1}");
  EXPECT_EQ(json::dumps(controls), R"("\u0000\u0001\u001f\u007f\"\\\n\r\t\b\f/")");
  // Without ensure_ascii, DEL (0x7f) goes out as a raw byte, while the controls below 0x20 are
  // still escaped. The slash is left alone in both modes.
  EXPECT_EQ(json::dumps(controls, raw), "\"\\u0000\\u0001\\u001f\x7f\\\"\\\\\\n\\r\\t\\b\\f/\"");
}

TEST(JsonDumps, ReplacesIllFormedUtf8) {
  // Two kinds of damage: 0xff can never start a character, and E4 B8 is a three-byte character cut
  // short. The cut one gives a single replacement, not one for each byte.
  const Json bad = std::string("a\xff" "b\xe4\xb8");
  json::DumpOptions raw;
  raw.ensure_ascii = false;
  EXPECT_EQ(json::dumps(bad), R"("a\ufffdb\ufffd")");
  EXPECT_EQ(json::dumps(bad, raw), "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"");
  // A genuine U+FFFD passes through unchanged.
  EXPECT_EQ(json::dumps(Json("\xef\xbf\xbd"), raw), "\"\xef\xbf\xbd\"");
}

TEST(JsonDumps, WritesFloatsAsPythonRepr) {
  const double inf = std::numeric_limits<double>::infinity();
  // The values straddle the points where Python's repr changes notation: 1e15 is written out in
  // full but 1e16 gets an exponent, and 0.0001 stays plain but 1.5e-5 does not. Negative zero
  // keeps its sign, and a whole float keeps ".0".
  const double values[] = {1.0,    0.1,   1e-07, 1e+16,    123456789012345680.0, 3.14,    -0.0,
                           1e22,   5e-324, 0.0,  1e15,     0.0001,               1.5e-5,  std::nan(""),
                           inf,    -inf,  2.5e-300, 1.7976931348623157e308, 100.0, 12345.678};
  Json list = Json::array();
  for (double d : values) list.push_back(d);
  EXPECT_EQ(json::dumps(list),
            "[1.0, 0.1, 1e-07, 1e+16, 1.2345678901234568e+17, 3.14, -0.0, 1e+22, 5e-324, 0.0, "
            "1000000000000000.0, 0.0001, 1.5e-05, NaN, Infinity, -Infinity, 2.5e-300, "
            "1.7976931348623157e+308, 100.0, 12345.678]");
}

TEST(JsonDumps, WritesIntegersVerbatim) {
  // These are the ends of the signed and unsigned 64-bit ranges; going through a double would
  // round them.
  const Json ints = Json::parse("[9223372036854775807, -9223372036854775808, 18446744073709551615, 0, -1]");
  EXPECT_EQ(json::dumps(ints), "[9223372036854775807, -9223372036854775808, 18446744073709551615, 0, -1]");
}

TEST(JsonDumps, RoundTripsThroughLoads) {
  const std::string text = R"({"seq": 1, "data": {"x": [1.5, "\u00e9", null]}, "hash": "ab"})";
  // The text already has the default layout and ASCII escapes, so loading and dumping must give
  // back exactly the same bytes.
  EXPECT_EQ(json::dumps(json::loads(text)), text);
}

TEST(JsonDumps, RefusesValuesNestedTooDeeply) {
  Json deep = Json::array();
  // The pointer moves to the newly added array each time. Nothing is ever appended to an outer
  // array again, so no element it points to is relocated.
  Json* innermost = &deep;
  for (int i = 0; i < 5000; ++i) {
    innermost->push_back(Json::array());
    innermost = &innermost->back();
  }
  EXPECT_THROW(json::dumps(deep), vorbix::ValueError);
}

TEST(JsonLoads, ReportsBadInput) {
  try {
    // The text stops where a value is due, so the failure comes at the end of input.
    json::loads("{\"a\": ");
    FAIL() << "expected a decode error";
  } catch (const vorbix::ValueError& e) {
    EXPECT_EQ(e.kind(), "JSONDecodeError");
    EXPECT_NE(std::string(e.what()).find("line 1"), std::string::npos) << e.what();
    // The prefix that nlohmann puts on its own messages must not reach callers.
    EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(json::try_loads("not json").has_value());
  EXPECT_FALSE(json::try_loads("").has_value());
  EXPECT_EQ(json::try_loads(" [1] ").value(), Json::parse("[1]"));
}

TEST(JsonWithComments, ReadsCommentsAndTrailingCommasAsBlanks) {
  // One trailing comma is allowed before a closing bracket, even with blanks, a comment or a line
  // break in between, as in "2 ,\r\n]".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"a\": 1}", R"({"a":1})"},
      {"// head\n{\"a\": 1, // why\n \"b\": [1, 2,],}\n", R"({"a":1,"b":[1,2]})"},
      {"/* one\n two */ {\"a\": /* inline */ 1}", R"({"a":1})"},
      // Comment marks and commas inside strings are text.
      {R"({"u": "http://x/*y*/", "c": "a,}", "q": "\"//\""})", R"({"u":"http://x/*y*/","c":"a,}","q":"\"//\""})"},
      {"[1, /* , */ 2 ,\r\n]", "[1,2]"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(json::loads_with_comments(text), Json::parse(expected)) << text;
  }
  // Leniency ends here: an unclosed block comment, two commas in a row, a comma without a value, a
  // missing colon and a single slash are all refused.
  const std::vector<std::string> bad = {"{\"a\": 1} /* open", "{\"a\": 1,, }", "[,]", "{\"a\" 1}", "/ {}"};
  for (const auto& text : bad) {
    EXPECT_FALSE(json::try_loads_with_comments(text).has_value()) << text;
  }
  try {
    json::loads_with_comments("{\n\"a\": 1 // x\n, \"b\" }");
    FAIL() << "expected a decode error";
  } catch (const vorbix::ValueError& e) {
    EXPECT_EQ(e.kind(), "JSONDecodeError");
    EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << "offsets survive the blanking: " << e.what();
  }
}

TEST(JsonLoads, ReadsNonFiniteWordsAsPython) {
  const double inf = std::numeric_limits<double>::infinity();
  // The same words inside a string have to stay plain text, which is why "s" is part of the input.
  const Json v = json::loads(R"({"a": NaN, "b": [Infinity, -Infinity], "s": "NaN -Infinity", "n": 1.5})");
  EXPECT_TRUE(std::isnan(v["a"].get<double>()));
  EXPECT_EQ(v["b"][0].get<double>(), inf);
  EXPECT_EQ(v["b"][1].get<double>(), -inf);
  EXPECT_EQ(v["s"], "NaN -Infinity");
  EXPECT_EQ(v["n"], 1.5);
  // Python's reader refuses these too: the words are values, not number parts.
  for (const char* bad : {"-NaN", "[1NaN]", "[NaN1]", "nan", "[Infinityx]", "--Infinity", "[NaN NaN]", "NaN]"}) {
    EXPECT_FALSE(json::try_loads(bad).has_value()) << bad;
  }
  // The stand-in lexemes in the text itself are never read as words.
  EXPECT_EQ(json::loads("[0E-0708090]")[0].get<double>(), 0.0);
  // Alone, that lexeme loads as an ordinary zero; next to a real NaN the whole text is refused, so
  // the two can't be mixed up.
  EXPECT_FALSE(json::try_loads("[NaN, 0E-0708090]").has_value());
  // NaN is unequal to itself, so the round trip is compared as text and not as values.
  const std::string line = json::dumps(v);
  EXPECT_EQ(json::dumps(json::loads(line)), line);
}

TEST(JsonLoads, RefusesNestingBeyondTheWritersLimit) {
  // Builds balanced arrays, so depth is the only thing that can make them fail; a depth of 2 gives
  // "[[]]".
  const auto nested_arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::try_loads(nested_arrays(1000)).has_value());
  EXPECT_FALSE(json::try_loads(nested_arrays(1001)).has_value());
  // Unclosed brackets in great number must end in an ordinary failure too, not in exhausted stack.
  EXPECT_FALSE(json::try_loads(std::string(100000, '[')).has_value());
  EXPECT_THROW(json::loads(nested_arrays(5000)), vorbix::ValueError);
  // A line nested too deeply spoils only itself: its error names the limit of 1000, and the line
  // after it is still parsed.
  const auto lines = json::parse_lines(std::string(100000, '[') + "\n{\"ok\":1}\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_FALSE(lines[0].value.has_value());
  EXPECT_NE(lines[0].error.find("1000"), std::string::npos) << lines[0].error;
  EXPECT_TRUE(lines[1].value.has_value());
  // What is read can be written again.
  EXPECT_NO_THROW(json::dumps(json::loads(nested_arrays(1000))));
}

TEST(JsonLoads, KeepsKeyOrderAndTheLastDuplicate) {
  // The repeated "z" keeps the place of its first appearance and takes the value of its last, so
  // it stays ahead of "a" with the value 2.
  const Json v = json::loads(R"({"z": 1, "a": {"y": [1, {"k": null}], "b": true}, "z": 2})");
  EXPECT_EQ(json::dumps(v), R"({"z": 2, "a": {"y": [1, {"k": null}], "b": true}})");
  EXPECT_EQ(json::loads("18446744073709551615").get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(json::loads("-3").get<std::int64_t>(), -3);
  EXPECT_EQ(json::loads("\"x\""), "x");
}

// A float past double range is an infinity, as Python reads it. nlohmann
// reports such a number as out_of_range, not as a parse error: what still
// reaches it (an integer past double range, which Python reads exactly and
// no double holds) must be the decode error, and one bad line of JSON Lines.
TEST(JsonLoads, NumberOutsideDoubleRange) {
  const double inf = std::numeric_limits<double>::infinity();
  // Overflow keeps the sign, and too small a number such as 1e-400 becomes zero. The string
  // "1e309" must not be touched by the handling of the number beside it.
  const struct {
    const char* text;
    Json value;
  } floats[] = {
      {"1e309", inf},
      {"-1e309", -inf},
      {"[1, 1E+400]", Json::array({1, inf})},
      {"{\"a\": 2.5e308, \"s\": \"1e309\"}", Json{{"a", inf}, {"s", "1e309"}}},
      {"1e-400", 0.0},
  };
  for (const auto& c : floats) EXPECT_EQ(json::loads(c.text), c.value) << c.text;

  // This is 10 to the power of 400 written as an integer, with no fraction or exponent, so the
  // rule for floats doesn't apply to it.
  const std::string huge_int = "1" + std::string(400, '0');
  // The last two look like overflowing floats but break the grammar, by a leading zero and by a
  // trailing letter, so they must not turn into infinity.
  for (const std::string& text : {huge_int, "[" + huge_int + "]", std::string("01e309"), std::string("1e309x")}) {
    try {
      json::loads(text);
      ADD_FAILURE() << "expected a decode error for " << text;
    } catch (const vorbix::ValueError& e) {
      EXPECT_EQ(e.kind(), "JSONDecodeError") << text;
      EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(json::try_loads(text).has_value()) << text;
  }

  // Four lines of which only the third is bad; the second is a valid infinity.
  const std::string content = "{\"a\": 1}\n1e309\n" + huge_int + "\n{\"b\": 2}\n";
  vorbix::testing::TempDir dir;
  std::ofstream(dir.path() / "log.jsonl", std::ios::binary) << content;
  std::vector<json::JsonLine> streamed;
  // Returning true asks for the next line. The lines are copied so that they can be checked after
  // the call.
  json::for_each_line(dir.path() / "log.jsonl", [&](const json::JsonLine& line) {
    streamed.push_back(line);
    return true;
  });
  // Parsing from memory and streaming from a file have to agree on values, errors and the kept
  // text.
  for (const auto& lines : {json::parse_lines(content), streamed}) {
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].value.value(), Json::parse(R"({"a":1})"));
    EXPECT_EQ(lines[1].value.value(), inf);
    EXPECT_FALSE(lines[2].value.has_value());
    EXPECT_FALSE(lines[2].error.empty());
    EXPECT_EQ(lines[2].text, huge_int);
    EXPECT_EQ(lines[3].value.value(), Json::parse(R"({"b":2})"));
  }
}

TEST(JsonLines, SplitsEveryLineEndingAndKeepsBadLines) {
  const auto lines = json::parse_lines("{\"a\":1}\r\n\n  \r{\"b\":2}\rnot json\n{\"c\":3}");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].number, 1u);
  EXPECT_EQ(lines[0].value.value(), Json::parse(R"({"a":1})"));
  EXPECT_EQ(lines[1].number, 4u);
  EXPECT_EQ(lines[1].text, "{\"b\":2}");
  EXPECT_EQ(lines[2].number, 5u);
  EXPECT_FALSE(lines[2].value.has_value());
  EXPECT_FALSE(lines[2].error.empty());
  EXPECT_EQ(lines[2].text, "not json");
  EXPECT_EQ(lines[3].number, 6u);
  EXPECT_EQ(lines[3].value.value(), Json::parse(R"({"c":3})"));
  EXPECT_TRUE(json::parse_lines("").empty());
  EXPECT_TRUE(json::parse_lines("\n\r\n").empty());
}

TEST(JsonLines, RepairsIllFormedUtf8) {
  // The bad byte is replaced before parsing, so the line counts as good and not as an error.
  const auto lines = json::parse_lines("{\"a\":\"x\xffy\"}\n");
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].value.has_value());
  EXPECT_EQ((*lines[0].value)["a"], "x\xef\xbf\xbdy");
}

TEST(JsonLines, StreamsFilesAcrossChunkBoundaries) {
  vorbix::testing::TempDir dir;
  const auto file = dir.path() / "log.jsonl";
  // A CRLF split across the 64 KiB read boundary must still count as one ending.
  std::string content;
  std::string filler(65536 - 12, 'x');
  content += "{\"f\":\"" + filler + "\"}\r";  // ends exactly at the first chunk
  content += "\n{\"n\":2}\r\nbroken\n{\"n\":4}";
  std::ofstream(file, std::ios::binary) << content;

  std::vector<json::JsonLine> seen;
  json::for_each_line(file, [&](const json::JsonLine& line) {
    seen.push_back(line);
    return true;
  });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ((*seen[0].value)["f"].get<std::string>().size(), filler.size());
  EXPECT_EQ(seen[1].number, 2u);
  EXPECT_EQ((*seen[1].value)["n"], 2);
  EXPECT_FALSE(seen[2].value.has_value());
  EXPECT_EQ(seen[3].number, 4u);

  int calls = 0;
  // The callback returns false on its second call, and no further line may be delivered after
  // that.
  json::for_each_line(file, [&](const json::JsonLine&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);

  calls = 0;
  // A missing file acts like an empty one, with no call and no exception; a directory, below, is
  // an error.
  json::for_each_line(dir.path() / "missing.jsonl", [&](const json::JsonLine&) { return ++calls > 0; });
  EXPECT_EQ(calls, 0);
  EXPECT_THROW(json::for_each_line(dir.path(), [](const json::JsonLine&) { return true; }), vorbix::OSError);
}
