#include "vorbix/platform/wildcard.hpp"

#include "vorbix/platform/text.hpp"

namespace vorbix::platform::wildcard {

namespace {

// "[...]" at pattern[at] (on the "["): whether it admits c, and in `end` the
// position of its "]"; end == at when the set never closes.
bool set_admits(std::u32string_view pat, std::size_t at, char32_t c, std::size_t& end) {
  std::size_t i = at + 1;
  const bool negate = i < pat.size() && pat[i] == U'!';
  if (negate) ++i;
  bool hit = false;
  for (bool first = true; i < pat.size(); ++i, first = false) {
    if (pat[i] == U']' && !first) {
      end = i;
      return hit != negate;
    }
    if (i + 2 < pat.size() && pat[i + 1] == U'-' && pat[i + 2] != U']') {
      hit = hit || (pat[i] <= c && c <= pat[i + 2]);
      i += 2;
    } else {
      hit = hit || pat[i] == c;
    }
  }
  end = at;
  return c == U'[';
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
      out += char32_t(0xDC00 | c);
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out += cp;
    i += len;
  }
  return out;
}

std::u32string comparable(std::string_view text, bool windows) {
  if (!windows) return code_points(text);
  std::u32string folded = code_points(text::lower(text));
  for (char32_t& c : folded)
    if (c == U'/') c = U'\\';
  return folded;
}

bool match_code_points(std::u32string_view pat, std::u32string_view name) {
  // Greedy with one back-track point: the last "*" seen retries one code
  // point further on each mismatch, so the cost stays pattern × text.
  std::size_t p = 0, n = 0, star = std::u32string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pat.size() && pat[p] == U'*') {
      star = p++;
      resume = n;
      continue;
    }
    if (p < pat.size()) {
      std::size_t end = p;
      const bool ok = pat[p] == U'[' ? set_admits(pat, p, name[n], end) : pat[p] == U'?' || pat[p] == name[n];
      if (ok) {
        p = end + 1;
        ++n;
        continue;
      }
    }
    if (star == std::u32string_view::npos) return false;
    p = star + 1;
    n = ++resume;
  }
  while (p < pat.size() && pat[p] == U'*') ++p;
  return p == pat.size();
}

bool match(std::string_view pattern, std::string_view text, bool windows) {
  return match_code_points(comparable(pattern, windows), comparable(text, windows));
}

}  // namespace vorbix::platform::wildcard
