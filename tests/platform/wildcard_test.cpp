// Behaviour sheet of the whole-path wildcard: one table of pattern, path and
// outcome, then the Windows folding.
#include <gtest/gtest.h>

#include "vorbix/platform/wildcard.hpp"

namespace wildcard = vorbix::platform::wildcard;

TEST(Wildcard, MatchesTheWholePathText) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"*.ts", "src/deep/a.ts", true},       // "*" crosses "/"
      {"*.ts", "a.tsx", false},              // anchored at the end
      {"src/*", "src/", true},               // the empty run
      {"src", "src/a.ts", false},            // anchored at the start
      {"?", "/", true},                      // "?" takes a slash too
      {"a?c", "aéc", true},                  // one code point, not one byte
      {"a?c", "ac", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[z-a]x", "zx", false},               // a reversed range is empty
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[^a]x", "^x", true},                 // the caret is a member, not a negation
      {"[^a]x", "bx", false},
      {"[]]x", "]x", true},                  // "]" right after "[" is a member
      {"[!]]x", "ax", true},
      {"[!]]x", "]x", false},
      {"[a-]x", "-x", true},                 // "-" at the end is plain
      {"[ab", "[ab", true},                  // never closed: "[" is itself
      {"[ab", "a", false},
      {"a\\*", "a\\bc", true},               // the backslash matches itself
      {"a\\*", "a*", false},
      {"a|b", "a", false},                   // no alternatives
      {"./src/*.go", "src/x.go", false},     // no normalisation
      {"src//x", "src//x", true},
      {"**/*.py", "a/b.py", true},
      {"**/*.py", "b.py", false},
      {"*a*b*c", "xaxbxc", true},            // back-tracking through several stars
      {"*a*b*c", "xaxcxb", false},
      {"SRC/*", "src/a", false},             // case-sensitive here
      {"a*[b]c", "a[b]c", false},            // the literal ends around sets and stars
      {"a*[b]c", "axbc", true},
      {"a*]c", "a]]c", true},
      {"ab*ba", "aba", false},               // the two ends never share a code point
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcard::match(c.pattern, c.path, false), c.match) << c.pattern << " ~ " << c.path;
    const wildcard::Pattern prepared(c.pattern, false);
    EXPECT_EQ(prepared.matches(wildcard::comparable(c.path, false)), c.match) << "prepared " << c.pattern;
    EXPECT_EQ(prepared.matches_text(c.path), c.match) << "prepared, as text " << c.pattern << " ~ " << c.path;
  }
}

TEST(Wildcard, StrayBytesStayDistinct) {
  EXPECT_FALSE(wildcard::match("\xff", "\xfe", false));
  EXPECT_TRUE(wildcard::match("?", "\xff", false));
  EXPECT_TRUE(wildcard::match("caf?.ts", "caf\xc3\xa9.ts", false));
  EXPECT_TRUE(wildcard::Pattern("*\xc3\xa9*", false).matches_text("caf\xc3\xa9.ts"));
  EXPECT_FALSE(wildcard::Pattern("*\xa9", false).matches_text("caf\xc3\xa9"));  // never half a code point
}

TEST(Wildcard, WindowsFoldsCaseAndSeparators) {
  EXPECT_TRUE(wildcard::match("SRC/*.TS", "src\\Lib\\a.ts", true));
  EXPECT_TRUE(wildcard::Pattern("SRC/*.TS", true).matches_text("src/Lib/a.ts"));
  EXPECT_TRUE(wildcard::match("src\\[A-C].ts", "SRC/b.TS", true));
  EXPECT_TRUE(wildcard::match("ÉTÉ/*", "été/x", true));
  EXPECT_FALSE(wildcard::match("src/*.ts", "src\\a.js", true));
}
