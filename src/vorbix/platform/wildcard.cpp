/*
 * Matches a whole text against a shell-style pattern by turning both into code points and walking
 * them with one greedy matcher. A prepared Pattern does the conversion of its pattern once and
 * compares the literal ends of a text before it starts the matcher. Patterns without sets or "?"
 * can skip decoding and run the same matcher template on bytes. Pattern and text must be in the
 * form made with the same windows setting, or case and slashes will not line up.
 */
#include "vorbix/platform/wildcard.hpp"

#include <algorithm>

#include "vorbix/platform/text.hpp"

namespace vorbix::platform::wildcard {

namespace {

// "[...]" at pattern[at] (on the "["): whether it admits c, and in `end` the
// position of its "]"; end == at when the set never closes.
template <class C>
bool set_admits(std::basic_string_view<C> pat, std::size_t at, C c, std::size_t& end) {
  // The flag `first` makes a "]" directly after "[" or "[!" a member and not the end, so "[]a]"
  // admits "]" and "a".
  std::size_t i = at + 1;
  const bool negate = i < pat.size() && pat[i] == C('!');
  if (negate) ++i;
  bool hit = false;
  for (bool first = true; i < pat.size(); ++i, first = false) {
    if (pat[i] == C(']') && !first) {
      end = i;
      return hit != negate;
    }
    // A range needs a character after the "-" that is not "]". In "[a-]" both "a" and "-" are
    // therefore plain members.
    if (i + 2 < pat.size() && pat[i + 1] == C('-') && pat[i + 2] != C(']')) {
      hit = hit || (pat[i] <= c && c <= pat[i + 2]);
      i += 2;
    } else {
      hit = hit || pat[i] == c;
    }
  }
  // With no closing "]" the "[" stands for itself; end == at makes the caller step over that one
  // character only.
  end = at;
  return c == C('[');
}

// Greedy with one back-track point: the last "*" seen retries one character
// further on each mismatch, so the cost stays pattern × text.
template <class C>
bool match_impl(std::basic_string_view<C> pat, std::basic_string_view<C> name) {
  // `star` is the last "*" seen and `resume` the text position where its run ends for now. For
  // "*ab" on "aab" the first try fails at the second "a", resume goes from 0 to 1, and "ab" then
  // fits.
  constexpr auto npos = std::basic_string_view<C>::npos;
  std::size_t p = 0, n = 0, star = npos, resume = 0;
  while (n < name.size()) {
    if (p < pat.size() && pat[p] == C('*')) {
      star = p++;
      resume = n;
      continue;
    }
    if (p < pat.size()) {
      std::size_t end = p;
      const bool ok = pat[p] == C('[') ? set_admits(pat, p, name[n], end) : pat[p] == C('?') || pat[p] == name[n];
      if (ok) {
        // For a set, `end` is its "]", otherwise it is still p, so one step covers both.
        p = end + 1;
        ++n;
        continue;
      }
    }
    // Without an earlier "*" nothing can absorb the mismatch.
    if (star == npos) return false;
    p = star + 1;
    n = ++resume;
  }
  while (p < pat.size() && pat[p] == C('*')) ++p;
  // The text is used up; only trailing "*" may be left, since they also fit an empty run.
  return p == pat.size();
}

// The length test keeps the two ends from sharing characters: "ab*ba" has head 2 and tail 2, so
// "aba" with length 3 is refused although it starts with "ab" and ends with "ba".
template <class C>
bool literal_ends_fit(std::basic_string_view<C> pattern, std::basic_string_view<C> text, std::size_t head,
                      std::size_t tail) {
  // With a special character between them, the two literal ends never overlap.
  return text.size() >= head + tail && text.substr(0, head) == pattern.substr(0, head) &&
         text.substr(text.size() - tail) == pattern.substr(pattern.size() - tail);
}

}  // namespace

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool well_formed = len > 0 && i + len <= s.size();
    for (int k = 1; well_formed && k < len; ++k) well_formed = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!well_formed) {
      // Only bytes from 0x80 up come here, since ASCII is well formed by itself; 0xFF becomes
      // U+DCFF.
      out += char32_t(0xDC00 | c);
      ++i;
      continue;
    }
    // The mask drops the length bits of the first byte. For C3 A9, 0xC3 & 0x1F is 3, and adding
    // the low six bits of 0xA9 gives U+00E9.
    char32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out += cp;
    i += len;
  }
  return out;
}

std::u32string comparable(std::string_view text, bool windows) {
  if (!windows) return code_points(text);
  // Lower-casing works on the UTF-8 text, so it comes before decoding.
  std::u32string folded = code_points(text::lower(text));
  for (char32_t& c : folded)
    if (c == U'/') c = U'\\';
  return folded;
}

bool match_code_points(std::u32string_view pat, std::u32string_view name) { return match_impl(pat, name); }

bool match(std::string_view pattern, std::string_view text, bool windows) {
  return match_code_points(comparable(pattern, windows), comparable(text, windows));
}

Pattern::Pattern(std::string_view pattern, bool windows)
    : text_(pattern), pattern_(comparable(pattern, windows)), windows_(windows) {
  auto special = [](char32_t c) { return c == U'*' || c == U'?' || c == U'['; };
  while (head_ < pattern_.size() && !special(pattern_[head_])) ++head_;
  has_wildcards_ = head_ < pattern_.size();
  // After the last "]" as well: what follows a closed set is literal.
  while (tail_ < pattern_.size() && !special(pattern_[pattern_.size() - 1 - tail_]) &&
         pattern_[pattern_.size() - 1 - tail_] != U']')
    ++tail_;
  // "*" and plain characters of well-formed UTF-8 match alike on bytes and
  // on code points.
  bytes_ = !windows && text_.find_first_of("?[") == std::string::npos && text::is_valid_utf8(text_);
  // Byte lengths are kept apart from the code point lengths because a non-ASCII character takes
  // several bytes. For "*.cpp" the tail is 5 - 1 - 0 = 4. Without a "*" the lengths go unused, as
  // matches_text() then compares for equality.
  if (bytes_) {
    head_bytes_ = std::min(text_.find('*'), text_.size());
    tail_bytes_ = text_.size() - 1 - std::min(text_.rfind('*'), text_.size() - 1);
  }
}

bool Pattern::matches(std::u32string_view text) const {
  const std::u32string_view pattern(pattern_);
  if (!has_wildcards_) return text == pattern;
  return literal_ends_fit(pattern, text, head_, tail_) && match_impl(pattern, text);
}

bool Pattern::matches_text(std::string_view text) const {
  if (!bytes_) return matches(comparable(text, windows_));
  const std::string_view pattern(text_);
  if (!has_wildcards_) return text == pattern;
  return literal_ends_fit(pattern, text, head_bytes_, tail_bytes_) && match_impl(pattern, text);
}

}  // namespace vorbix::platform::wildcard
