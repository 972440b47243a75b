#pragma once
// Shell-style wildcard matching of a whole path text, as rule patterns and
// file listings use it: one matcher, so every caller agrees on a pattern.
#include <string>
#include <string_view>

namespace vorbix::platform::wildcard {

// File names compare as the platform compares them: on Windows folded to
// lower case with "/" and "\" alike, elsewhere unchanged.
#ifdef _WIN32
inline constexpr bool kWindowsNames = true;
#else
inline constexpr bool kWindowsNames = false;
#endif

// The code points of UTF-8 text; a byte that starts no well-formed sequence
// stands for itself as U+DC80..U+DCFF, so distinct bytes never compare alike.
std::u32string code_points(std::string_view text);

// The form in which a path or pattern is compared: its code points, on
// Windows lower-cased with every "/" turned into "\".
std::u32string comparable(std::string_view text, bool windows = kWindowsNames);

// Whether `pattern` fits the whole of `text` (both in comparable form):
// "*" any run, "/" included; "?" one code point; "[set]" one member, ranges
// such as a-z allowed, "[!set]" one non-member, a "]" right after "[" or
// "[!" a member; "^" and "\" are plain; a "[" never closed matches itself.
bool match_code_points(std::u32string_view pattern, std::u32string_view text);

// The same on UTF-8 texts, compared as the platform compares file names.
bool match(std::string_view pattern, std::string_view text, bool windows = kWindowsNames);

// One pattern prepared for tests against many texts: the literal text before
// its first and after its last special character rule a text out before the
// full match runs.
class Pattern {
 public:
  explicit Pattern(std::string_view pattern, bool windows = kWindowsNames);
  // `text` in the comparable form of the same `windows` setting.
  bool matches(std::u32string_view text) const;
  // `text` as UTF-8; a pattern of plain characters and "*" compares the
  // bytes without decoding them.
  bool matches_text(std::string_view text) const;
  // Whether the pattern holds "*", "?" or "[": without them it fits only
  // the text equal to it.
  bool has_wildcards() const { return has_wildcards_; }

 private:
  std::string text_;
  std::u32string pattern_;
  bool windows_ = false;
  std::size_t head_ = 0;  // literal code points at the start
  std::size_t tail_ = 0;  // literal code points at the end
  bool has_wildcards_ = false;
  bool bytes_ = false;  // matches_text may compare bytes
  std::size_t head_bytes_ = 0;
  std::size_t tail_bytes_ = 0;
};

}  // namespace vorbix::platform::wildcard
