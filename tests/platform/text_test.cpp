/*
 * Pins the UTF-8 text helpers to Python's string behaviour, mostly through tables of input and
 * expected output that a loop feeds to the function under test. Text goes in and comes out as
 * UTF-8 bytes, while lengths, prefixes and escapes count code points, so many rows use characters
 * of two to four bytes. Inputs that a table of C strings cannot hold, such as an embedded NUL, are
 * checked separately after the loop. The tests share no state and can run in any order.
 */
#include "vorbix/platform/text.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "vorbix/platform/errors.hpp"

namespace text = vorbix::platform::text;
using Lines = std::vector<std::string>;

// Expected values below are what Python 3.11 answers for the same input.

TEST(TextUtf8, ReplacesEachIllFormedSequenceOnce) {
  // Literals are split, as in "\xff" "b", because a hex escape takes every hex digit that follows:
  // "\xffb" would be read as one oversized character.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \xc3\xa9", "plain \xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe4\xb8", "\xef\xbf\xbd"},                              // truncated 3-byte sequence: one U+FFFD
      {"\xe4\xb8" "A", "\xef\xbf\xbd" "A"},                      // the byte that breaks it is kept
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::decode_lossy(c.in), c.out) << text::repr(c.in);
    // Decoding changes a string exactly when it holds an ill-formed sequence, so an unchanged
    // result doubles as the expected validity.
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out);
  }
  // Characters of 1, 2, 3 and 4 bytes: ten bytes, four code points.
  EXPECT_EQ(text::length("a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"), 4u);
  // A truncated sequence counts as one, in step with the single U+FFFD that decode_lossy gives for
  // it.
  EXPECT_EQ(text::length("\xe4\xb8"), 1u);
  // The limit is in code points: two of them here take 2 + 3 = 5 bytes, and the cut never lands
  // inside a character.
  EXPECT_EQ(text::prefix("\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", 2), "\xc3\xa9\xe4\xb8\xad");
  EXPECT_EQ(text::prefix("ab", 5), "ab");
}

TEST(TextRepr, QuotesAndEscapesAsPython) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\t\n\r\x1b\x7f", "'\\t\\n\\r\\x1b\\x7f'"},
      {"\xc2\x85\xc2\xa0\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "'\\x85\\xa0\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80'"},
      {"\xe2\x80\x8b\xe2\x80\xa8\xee\x80\x80\xf3\xa0\x80\x81\xf4\x8f\xbf\xbf",
       "'\\u200b\\u2028\\ue000\\U000e0001\\U0010ffff'"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::repr(c.in), c.out);
  // The explicit length keeps the NUL; as a plain C string the input would be empty.
  EXPECT_EQ(text::repr(std::string("\0", 1)), "'\\x00'");
}

TEST(TextCase, MapsAsPython) {
  // Title case starts a new word after any character without case, so the apostrophe, the
  // underscore and a digit all make the next letter a capital: "they're" gives "They'Re". Mappings
  // may change the length, as sharp s becoming "SS" shows.
  struct Case {
    const char* in;
    const char* title;
    const char* upper;
    const char* lower;
  } cases[] = {
      {"hello world", "Hello World", "HELLO WORLD", "hello world"},
      {"they're bill's friends", "They'Re Bill'S Friends", "THEY'RE BILL'S FRIENDS", "they're bill's friends"},
      {"claude_code", "Claude_Code", "CLAUDE_CODE", "claude_code"},
      {"HELLO wORLD", "Hello World", "HELLO WORLD", "hello world"},
      {"123abc d\xc3\xa9j\xc3\xa0-vu", "123Abc D\xc3\xa9j\xc3\xa0-Vu", "123ABC D\xc3\x89J\xc3\x80-VU",
       "123abc d\xc3\xa9j\xc3\xa0-vu"},
      // dz digraph has a distinct titlecase form
      {"\xc7\x86" "emal", "\xc7\x85" "emal", "\xc7\x84" "EMAL", "\xc7\x86" "emal"},
      // sharp s and the fi ligature expand
      {"\xc3\x9ftra\xc3\x9f" "e", "Sstra\xc3\x9f" "e", "SSTRASSE", "\xc3\x9ftra\xc3\x9f" "e"},
      {"\xef\xac\x81sh", "Fish", "FISH", "\xef\xac\x81sh"},
      // capital sigma lowers to the final form at a word end
      {"\xce\xa3\xce\x91\xce\xa3 \xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xa3\xce\xb1\xcf\x82 \xce\x9f\xce\xb4\xce\xbf\xcf\x82",
       "\xce\xa3\xce\x91\xce\xa3 \xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82 \xce\xbf\xce\xb4\xce\xbf\xcf\x82"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::title(c.in), c.title) << c.in;
    EXPECT_EQ(text::upper(c.in), c.upper) << c.in;
    EXPECT_EQ(text::lower(c.in), c.lower) << c.in;
  }
  struct Lower {
    const char* in;
    const char* out;
  } lowers[] = {
      {"\xce\xa3", "\xcf\x83"},                         // alone: not final
      {"\xce\x91\xce\xa3.", "\xce\xb1\xcf\x82."},          // final before punctuation
      {"A\xce\xa3'B", "a\xcf\x83'b"},                     // the apostrophe is skipped: a letter follows
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},           // dotted capital I keeps its dot
  };
  for (const auto& c : lowers) EXPECT_EQ(text::lower(c.in), c.out) << c.in;
}

TEST(TextWhitespace, UsesPythonsWhitespaceSet) {
  // Mixes ASCII blanks with the separators \x1c and \x1f, NEL, the no-break space, the ideographic
  // space and the em space, so a strip that knows only ASCII stops early.
  const std::string padded = " \t\n\x1c\x1f\xc2\x85\xc2\xa0\xe3\x80\x80 hi there \xe2\x80\x83\n";
  EXPECT_EQ(text::strip(padded), "hi there");
  EXPECT_EQ(text::lstrip(padded), "hi there \xe2\x80\x83\n");
  EXPECT_EQ(text::rstrip(padded), " \t\n\x1c\x1f\xc2\x85\xc2\xa0\xe3\x80\x80 hi there");
  EXPECT_EQ(text::split_whitespace(padded), (Lines{"hi", "there"}));
  // A zero-width space is not whitespace.
  const std::string zw = "\x1f" "a b\xe2\x80\x8b" "c\x1e";
  EXPECT_EQ(text::strip(zw), "a b\xe2\x80\x8b" "c");
  EXPECT_EQ(text::split_whitespace(zw), (Lines{"a", "b\xe2\x80\x8b" "c"}));
  EXPECT_EQ(text::strip("   "), "");
  EXPECT_TRUE(text::split_whitespace("").empty());
  EXPECT_TRUE(text::isspace(" \xe2\x80\xa8\t"));
  // Empty text is not whitespace: at least one character is required.
  EXPECT_FALSE(text::isspace(""));
  EXPECT_FALSE(text::isspace(" x "));
  // The second argument is a set of characters, not a prefix or suffix. Trimming stops at the
  // first character outside it, so the inner hyphen stays.
  EXPECT_EQ(text::strip_chars("--==a-b==--", "-="), "a-b");
  EXPECT_EQ(text::strip_chars("xx", "x"), "");
}

TEST(TextSplit, SplitsLinesAtPythonsBoundaries) {
  // "\r\n" is one break, and a final break adds no empty line: "a\n" gives one line and "\n" gives
  // one empty line. \x1f does not end a line, although strip treats it as whitespace.
  struct Case {
    std::string in;
    Lines out;
  } cases[] = {
      {"a\nb\r\nc\rd\ve\ff\x1cg\x1dh\x1ei\xc2\x85j\xe2\x80\xa8k\xe2\x80\xa9l",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"", {}},
      {"a\n\nb", {"a", "", "b"}},
      {"x\x1fy", {"x\x1fy"}},
  };
  for (const auto& c : cases) EXPECT_EQ(text::splitlines(c.in), c.out) << text::repr(c.in);
  // Unlike splitlines, split keeps a trailing empty field: three commas give four fields, and
  // empty text gives one.
  EXPECT_EQ(text::split("a,,b,", ","), (Lines{"a", "", "b", ""}));
  EXPECT_EQ(text::split("", ","), (Lines{""}));
  EXPECT_THROW(text::split("a", ""), vorbix::ValueError);
  EXPECT_EQ(text::join({"a", "b", "c"}, ", "), "a, b, c");
}

TEST(TextReplace, ReplacesAsPython) {
  EXPECT_EQ(text::replace_all("a-b-c", "-", "+"), "a+b+c");
  // Matches are taken from the left without overlap: the first two letters become "b" and the
  // third is left over.
  EXPECT_EQ(text::replace_all("aaa", "aa", "b"), "ba");
  // An empty needle matches before each character and at the end, so three letters get four
  // dashes. The next check shows that the steps are code points: five bytes, but three bars.
  EXPECT_EQ(text::replace_all("abc", "", "-"), "-a-b-c-");
  EXPECT_EQ(text::replace_all("\xe4\xb8\xad\xc3\xa9", "", "|"), "|\xe4\xb8\xad|\xc3\xa9|");
  EXPECT_TRUE(text::starts_with("vorbix", "vor"));
  EXPECT_FALSE(text::ends_with("x", "xx"));
  EXPECT_TRUE(text::isdigit_ascii("0123"));
  EXPECT_FALSE(text::isdigit_ascii(""));
  EXPECT_FALSE(text::isdigit_ascii("\xd9\xa1"));  // Arabic-Indic one
}

TEST(TextRound, RoundsHalfToEvenOnTheExactValue) {
  // 2.675 is stored slightly below its decimal value, so it is no tie and goes down to 2.67; 0.125
  // is exact, a true tie, and goes to the even 0.12. Negative n rounds left of the point: 1250
  // with -2 is 12.5 hundreds, giving 1200, while 1350 is 13.5 and gives 1400.
  struct Case {
    double x;
    int n;
    double out;
  } cases[] = {
      {2.675, 2, 2.67},  {0.5, 0, 0.0},     {1.5, 0, 2.0},     {-2.5, 0, -2.0},  {2.5, 0, 2.0},
      {0.125, 2, 0.12},  {0.375, 2, 0.38},  {1234.5, -1, 1230}, {1250, -2, 1200}, {1350, -2, 1400},
      {-1250, -2, -1200}, {50, -2, 0},      {51, -2, 100},     {49, -2, 0},      {123.456, 1, 123.5},
      {1e300, -301, 0},  {5e-324, 2, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(text::round_half_even(c.x, c.n), c.out) << c.x << " " << c.n;
  // Checked by sign bit because -0.0 == 0.0 would pass either way.
  EXPECT_TRUE(std::signbit(text::round_half_even(-0.5)));
  EXPECT_TRUE(std::isnan(text::round_half_even(std::nan(""), 2)));
}

TEST(TextNormalise, AppliesNfkc) {
  // The ligature, circled digit, fullwidth letters and one-half sign are replaced by plain
  // equivalents, then e and its combining accent are composed into one code point.
  EXPECT_EQ(text::nfkc("\xef\xac\x81\xe2\x91\xa0\xef\xbc\xa1\xef\xbd\x82\xc2\xbd e\xcc\x81"),
            "fi1Ab1\xe2\x81\x84" "2 \xc3\xa9");
}

TEST(TextUuid, AcceptsOnlyTheWholeEightFourFourFourTwelveHexShape) {
  // Several bad rows have the right length of 36 characters, among them the misplaced hyphen, the
  // trailing newline and the path, so a length check alone would let them through.
  const struct {
    const char* text;
    bool uuid;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950\n", false},
      {" 0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"../../../etc/passwd-0000-0000-000000", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::is_uuid(c.text), c.uuid) << c.text;
  // A complete UUID followed by a newline, which a regex ending in "$" accepts in some dialects.
  EXPECT_FALSE(text::is_uuid(std::string("0f8fad5b-d9cb-469f-a165-70867728950e\n")));
}
