/*
 * Pins down the regex wrapper: Unicode-aware matching, Python's idea of white space, offsets and
 * groups, splitting and replacing, flags, errors, match limits and the pattern cache. Patterns are
 * compiled by constructing Regex or fetched through cached, and results come back as Match values
 * whose offsets count bytes. A call that gives up at a limit looks like an ordinary miss, so tests
 * read last_hit_limit() right after the call it describes. That flag is kept per thread, and the
 * next matching call resets it.
 */
#include "vorbix/platform/regex.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/text.hpp"

// Designated initialisers of option structs name only the fields that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace re = vorbix::platform::regex;

namespace {
// Reduces each match to its whole text so that a list can be compared in one expectation; offsets
// and groups are dropped.
std::vector<std::string> texts(const std::vector<re::Match>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.str());
  return out;
}
}  // namespace

TEST(Regex, SearchIsUnicodeAware) {
  // In the last row the raw literal hands the engine the escape \xff, which means code point
  // U+00FF. In UTF-8 that is the two bytes C3 BF, so the lone FF byte of the subject does not
  // match it.
  const struct {
    const char* pattern;
    const char* subject;
    bool found;
  } cases[] = {
      {R"(\bgit\b)", "run git commit", true},
      {R"(\bgit\b)", "égit commit", false},  // é is a word character
      {R"(\bgit\b)", "digit", false},
      {R"(^\s+$)", "\u00a0\u2003", true},     // no-break and em spaces
      {R"(^\w+$)", "naïve漢字", true},
      {R"(^.$)", "🎉", true},                 // one code point, four bytes
      {R"((?=.*a)(?=.*b))", "ba", true},      // look-ahead
      {R"(abc)", "x\xff\xfe abc", true},      // invalid UTF-8 elsewhere in the subject
      {R"(\xff)", "\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(re::Regex(c.pattern).search(c.subject).has_value(), c.found) << c.pattern << " on " << c.subject;
    // A search that gave up also returns no value, so the rows expecting a miss need this to show
    // that the whole subject was really tried.
    EXPECT_FALSE(re::Regex::last_hit_limit());
  }
}

TEST(Regex, WhiteSpaceIsPythons) {
  // Every code point for which Python's str.isspace() (and so its \s) holds.
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
                             0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                             0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The first eight values each border a space in the list above, such as 0x0E after 0x0D and 0x84
  // before 0x85, so a range that is one too wide fails here. 0x200B plays the same part after
  // 0x200A, and 0x10FFFF is the highest code point there is.
  const char32_t others[] = {0x08, 0x0E, 0x1B, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x200B, 0xFEFF, 'a', 0x10FFFF};
  // Patterns and subjects are UTF-8, so a code point has to be encoded first; 0x3000, for example,
  // becomes three bytes.
  const auto utf8 = [](char32_t cp) {
    std::string out;
    vorbix::platform::text::append_utf8(out, cp);
    return out;
  };
  // The shorthand is tried alone, negated, inside a class and inside a negated class, because an
  // expansion that works outside brackets need not be valid within them. is_space_code_point must
  // agree with the patterns on each value.
  for (char32_t cp : spaces) {
    const std::string c = utf8(cp);
    EXPECT_TRUE(re::Regex(R"(\s)").full_match(c)) << std::hex << static_cast<unsigned>(cp);
    EXPECT_FALSE(re::Regex(R"(\S)").full_match(c)) << std::hex << static_cast<unsigned>(cp);
    EXPECT_TRUE(re::Regex(R"([x\s])").full_match(c)) << std::hex << static_cast<unsigned>(cp);
    EXPECT_FALSE(re::Regex(R"([^\s])").full_match(c)) << std::hex << static_cast<unsigned>(cp);
    EXPECT_TRUE(vorbix::platform::text::is_space_code_point(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : others) {
    const std::string c = utf8(cp);
    EXPECT_FALSE(re::Regex(R"(\s)").full_match(c)) << std::hex << static_cast<unsigned>(cp);
    EXPECT_TRUE(re::Regex(R"(\S)").full_match(c)) << std::hex << static_cast<unsigned>(cp);
    EXPECT_TRUE(re::Regex(R"([^\s])").full_match(c)) << std::hex << static_cast<unsigned>(cp);
    EXPECT_FALSE(vorbix::platform::text::is_space_code_point(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Only pattern syntax is rewritten: escapes, quoted text, classes and
  // comments keep their meaning.
  EXPECT_TRUE(re::Regex(R"(a\\s)").full_match("a\\s"));
  // Between \Q and \E the backslash and the s are two literal characters, so the subject is that
  // pair and not a space.
  EXPECT_TRUE(re::Regex(R"(\Q\s\E)").full_match("\\s"));
  // A ] placed first in a class is a literal member, so the class runs on to the second ]. The
  // 0x1F in the subject then proves that the \s after it was still handled as part of the class.
  EXPECT_TRUE(re::Regex(R"([]\s]+)").full_match("] \x1f"));
  // A negated class holding \S and \n means white space other than a newline. 0x1C counts only if
  // \S follows the same Python rule as \s.
  EXPECT_TRUE(re::Regex(R"([^\S\n]+)").full_match(" \x1c\t"));
  EXPECT_FALSE(re::Regex(R"([^\S\n])").full_match("\n"));
  // The ] that ends [:alpha:] must not be taken for the end of the whole class, or the \s would be
  // treated as standing outside it.
  EXPECT_TRUE(re::Regex(R"([[:alpha:]\s]+)").full_match("ab\x1d"));
  // The [ in the comment must not open a class, while the \s before the comment must still match
  // 0x1E. The subject is written as two literals because "\x1eb" would be read as one longer hex
  // escape.
  EXPECT_TRUE(re::Regex("a \\s b # [ \\s", {.extended = true}).full_match("a\x1e" "b"));
  try {
    re::Regex(R"(\s(unclosed)");
    FAIL() << "expected ValueError";
  } catch (const vorbix::ValueError& e) {
    // The offset counts in the pattern as the caller wrote it: \s(unclosed has 2 + 1 + 8 = 11
    // characters, and the missing parenthesis shows at its end. An offset into a longer, rewritten
    // pattern would mislead the caller.
    EXPECT_NE(std::string(e.what()).find("offset 11"), std::string::npos) << e.what();
  }
}

TEST(Regex, SearchGivesOffsetsAndGroups) {
  const re::Regex r(R"((\d+)-(x)?(\d+))");
  // Offset 6 falls on the 3 of 34, which has no hyphen after it, so the first match is 56-x78 at
  // bytes 9 to 15. Offsets count from the start of the subject, not from where the search began.
  const auto m = r.search("ab 12-34 56-x78", 6);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->start, 9u);
  EXPECT_EQ(m->end, 15u);
  // Entry 0 is the whole match and the three capture groups follow it.
  ASSERT_EQ(m->groups.size(), 4u);
  EXPECT_EQ(m->str(1), "56");
  EXPECT_EQ(m->groups[2], "x");
  EXPECT_EQ(m->str(3), "78");
  const auto unset = r.search("1-2");
  ASSERT_TRUE(unset.has_value());
  // A group that took no part is nullopt in groups, which tells it from one that matched empty
  // text. str() gives an empty string even for a group number the pattern does not have.
  EXPECT_EQ(unset->groups[2], std::nullopt);
  EXPECT_EQ(unset->str(9), "");
  // A start beyond the end of the subject is a plain miss, not an error.
  EXPECT_FALSE(r.search("12-34", 99).has_value());
  EXPECT_EQ(re::Regex("x").search("\u00e9x", 1)->start, 2u);  // a start inside a code point
}

TEST(Regex, FullMatchIsAnchoredAtBothEnds) {
  // Accepts 40 hex digits or, with the optional group, 40 + 24 = 64, and no length between; the 41
  // digits below therefore fail.
  const re::Regex sha(R"([0-9a-f]{40}([0-9a-f]{24})?)");
  const std::string hex40(40, 'a');
  EXPECT_TRUE(sha.full_match(hex40));
  EXPECT_TRUE(sha.full_match(hex40 + std::string(24, 'b')));
  EXPECT_FALSE(sha.full_match(hex40 + "\n"));
  EXPECT_FALSE(sha.full_match("x" + hex40));
  EXPECT_FALSE(sha.full_match(hex40 + "a"));
  // On its own, $ also matches just before a final newline, so it cannot serve as the end anchor:
  // full_match has to reach the very last byte.
  EXPECT_FALSE(re::Regex(R"(a$)").full_match("a\n"));
  EXPECT_TRUE(re::Regex("a|ab").full_match("ab"));  // backtracks into the second branch
  const auto g = re::Regex(R"((\w+)@(\w+))").full_match_groups("me@host");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->str(2), "host");
}

TEST(Regex, FindAllSplitAndReplaceAdvanceOverEmptyMatches) {
  // The trace is "ab" at 0, an empty match at 2 before the space, "cd" at 3 and an empty match at
  // 5, the end. After an empty match the scan must step forward or it would loop for ever.
  EXPECT_EQ(texts(re::Regex(R"(\w*)").find_all("ab cd")), (std::vector<std::string>{"ab", "", "cd", ""}));
  EXPECT_EQ(texts(re::Regex("").find_all("é漢")), (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(re::Regex("").find_all("é漢")[1].start, 2u);  // one code point on, not one byte
  EXPECT_EQ(texts(re::Regex(R"(\d+)").find_all("a1b22c333")), (std::vector<std::string>{"1", "22", "333"}));
  EXPECT_TRUE(re::Regex("z").find_all("abc").empty());

  EXPECT_EQ(re::Regex(R"(\s*,\s*)").split("a , b,c"), (std::vector<std::string>{"a", "b", "c"}));
  // Text captured by a group in the separator is kept between the pieces, as in Python's re.split.
  EXPECT_EQ(re::Regex("(,)").split("a,b"), (std::vector<std::string>{"a", ",", "b"}));
  EXPECT_EQ(re::Regex(",").split(""), std::vector<std::string>{""});
  // x* matches empty at 0, 1 and 2, and each of these cuts the text, which leaves an empty piece
  // at both ends.
  EXPECT_EQ(re::Regex("x*").split("ab"), (std::vector<std::string>{"", "a", "b", ""}));

  EXPECT_EQ(re::Regex(R"((\w+)@(\w+))").replace_all("a@b c@d", "$2 at $1"), "b at a d at c");
  // Four empty matches, one before each letter and one at the end, give four dashes.
  EXPECT_EQ(re::Regex("x*").replace_all("abc", "-"), "-a-b-c-");
  // In the second match group 1 is unset, and $1 then expands to nothing.
  EXPECT_EQ(re::Regex("(a)|b").replace_all("ab", "[$1]"), "[a][]");
  // Only the dollar sign is special in a replacement: $$ gives one dollar, while the backslash and
  // the n stay two ordinary characters.
  EXPECT_EQ(re::Regex("a").replace_all("a", "\\n$$"), "\\n$");
  // The subject has 5000 + 2 bytes, as é takes two; replacing it with a one-byte e leaves 5001.
  EXPECT_EQ(re::Regex("é").replace_all(std::string(5000, 'x') + "é", "e").size(), 5001u);
  EXPECT_THROW(re::Regex("a").replace_all("a", "$9"), vorbix::ValueError);
}

TEST(Regex, FlagsChangeTheMatch) {
  EXPECT_TRUE(re::Regex("ÉCOLE", {.ignore_case = true}).search("école").has_value());
  EXPECT_FALSE(re::Regex("ÉCOLE").search("école").has_value());
  EXPECT_EQ(re::Regex("^b", {.multiline = true}).find_all("a\nb").size(), 1u);
  EXPECT_TRUE(re::Regex("a.b", {.dotall = true}).search("a\nb").has_value());
  EXPECT_TRUE(re::Regex("a b # comment", {.extended = true}).full_match("ab"));
}

TEST(Regex, BadPatternIsAValueErrorWithTheReason) {
  try {
    re::Regex("(unclosed");
    FAIL() << "expected ValueError";
  } catch (const vorbix::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("missing closing parenthesis"), std::string::npos) << e.what();
  }
  // Bytes that are not UTF-8 are refused in a pattern, although a subject may contain them.
  EXPECT_THROW(re::Regex("\xff"), vorbix::ValueError);
  EXPECT_THROW(re::cached("[z-a]"), vorbix::ValueError);
}

TEST(Regex, CatastrophicBacktrackingHitsTheLimit) {
  // Nested repeats can divide 40 letters into runs in 2^39 ways, and the final b makes each of
  // them fail at $.
  const re::Regex evil("(a+)+$");
  const std::string subject = std::string(40, 'a') + "b";
  EXPECT_FALSE(evil.search(subject).has_value());
  EXPECT_TRUE(re::Regex::last_hit_limit());
  EXPECT_TRUE(evil.find_all(subject).empty());
  EXPECT_TRUE(re::Regex::last_hit_limit());
  // Giving up leaves the text as it was, so a caller who must tell this from "nothing to replace"
  // has to read the flag.
  EXPECT_EQ(evil.replace_all(subject, "x"), subject);
  EXPECT_TRUE(re::Regex::last_hit_limit());
  EXPECT_FALSE(evil.full_match(subject));
  EXPECT_TRUE(re::Regex::last_hit_limit());
  // The next call starts clean.
  EXPECT_TRUE(evil.search("aaa").has_value());
  EXPECT_FALSE(re::Regex::last_hit_limit());

  // The flag belongs to the thread that hit it.
  bool other = true;
  // other starts as true, so the test fails unless the new thread really reads a cleared flag. The
  // join comes before the read because the thread writes to this local by reference.
  std::thread([&] { other = re::Regex::last_hit_limit(); }).join();
  EXPECT_FALSE(other);
}

TEST(Regex, OrdinaryPatternsOnLongSubjectsStayWithinTheLimits) {
  // The escaped quote sits just before the closing one, so a match that ended at the first quote
  // character would be one character short of the length checked below.
  const std::string quoted = "\"" + std::string(300000, 'a') + "\\\"" + "\"";
  const auto m = re::Regex(R"("(?:[^"\\]|\\.)*")").search("x " + quoted);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->str().size(), quoted.size());
  // The group repeats 300000 times, once per letter, which would exhaust a matcher that used stack
  // for each round.
  EXPECT_TRUE(re::Regex("(a|b)*c").full_match(std::string(300000, 'b') + "c"));
  EXPECT_FALSE(re::Regex::last_hit_limit());
}

TEST(Regex, CachedIsOneInstancePerPatternAndFlags) {
  const auto& a = re::cached(R"(^\d+$)");
  EXPECT_EQ(&a, &re::cached(R"(^\d+$)"));
  // The flags belong to the cache key; without them a caller could be handed a pattern compiled
  // with another caller's flags.
  EXPECT_NE(&a, &re::cached(R"(^\d+$)", {.multiline = true}));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Eight threads ask for the same 20 patterns, so they compete to add entries while others
        // hold references to earlier ones. The expected total is 8 * 200 = 1600.
        const auto& r = re::cached("^(v)" + std::to_string(i % 20) + "$");
        if (r.full_match("v" + std::to_string(i % 20)) && r.search("v" + std::to_string(i % 20))->str(1) == "v") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 1600);
}

TEST(Regex, TheInterpreterMatchesWhatTheJitMatches) {
  // A managed block between its tags, long enough to need many iterations of
  // a lazy group with a look-ahead (the longer one beyond the interpreter's
  // limits, not the JIT's), and a section up to the next heading.
  const auto block_of = [](std::size_t n) {
    return "<!-- vorbix-start -->\n" + std::string(n, 'x') + "\n<!-- vorbix-end -->\n";
  };
  // The look-ahead before each dot stops the lazy group from running over a second start tag, so a
  // match holds just one start tag. The optional \n takes the line break after the end tag as
  // well.
  const std::string tag = "<!--\\s*vorbix-start\\s*-->(?:(?!<!--\\s*vorbix-start\\s*-->).)*?<!--\\s*vorbix-end\\s*-->\\n?";
  const std::string legacy = "intro\n## Vorbix System-level Version Control\n" + std::string(60000, 'y') + "\n## Next\n";
  const struct {
    // Two rows point into tag, which therefore has to outlive this table.
    const char* pattern;
    re::Flags flags;
    std::string subject;
  } cases[] = {
      {tag.c_str(), {.ignore_case = true, .dotall = true}, "# notes\n\n" + block_of(60000) + "tail\n"},
      {tag.c_str(), {.ignore_case = true, .dotall = true}, "# notes\n\n" + block_of(500000) + "tail\n"},
      {"## [Vv]orbix System-level Version Control.*?(?=\\n## (?![Vv]orbix)|\\z)", {.dotall = true}, legacy},
      {"Project ID:\\s*(\\S+)", {}, "a\nProject ID:  42\n"},
      {"(\\w+)\\s(\\w+)", {}, "héllo wörld"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    re::Flags interpreted = c.flags;
    interpreted.jit = false;
    const re::Regex jit(c.pattern, c.flags);
    const re::Regex plain(c.pattern, interpreted);
    // Enough subject read for the JIT to take over.
    jit.search(std::string(64u << 10, ' '));
    const auto a = jit.search(c.subject);
    const auto b = plain.search(c.subject);
    // The flag now describes plain.search, the latest call, so the run with jit off must also get
    // through the 500000-character block without giving up.
    EXPECT_FALSE(re::Regex::last_hit_limit());
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->start, b->start);
    EXPECT_EQ(a->end, b->end);
    EXPECT_EQ(a->groups, b->groups);
    EXPECT_EQ(jit.full_match(c.subject), plain.full_match(c.subject));
    // $0 is the whole match, so the brackets in the output show whether both ways found the same
    // extents throughout the subject.
    EXPECT_EQ(jit.replace_all(c.subject, "[$0]"), plain.replace_all(c.subject, "[$0]"));
    EXPECT_FALSE(re::Regex::last_hit_limit());
  }
  EXPECT_NE(&re::cached("x+"), &re::cached("x+", {.jit = false}));
}
