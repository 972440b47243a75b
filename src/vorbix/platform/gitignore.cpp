/*
 * Turns ignore-file lines into glob patterns and tests relative paths against them. The
 * constructor strips each line's markers into flags, so the matcher sees only the glob; `matches`
 * then runs the patterns in file order on one path, and `ignores` repeats that for each parent
 * directory first. All globbing goes through `match_from`, a recursive matcher that backtracks at
 * stars and leaves bracket sets to `match_set`. Nothing changes after construction.
 */
#include "vorbix/platform/gitignore.hpp"

namespace vorbix::platform::gitignore {

namespace {

std::size_t utf8_length(unsigned char lead) {
  // ASCII, and also a stray continuation byte, which advances by one.
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Matches one "[...]" set at p[0] == '['; returns the index after "]" or npos
// when the set never closes (then "[" is an ordinary character).
std::size_t match_set(std::string_view p, std::size_t i, unsigned char c, bool& hit) {
  std::size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negate = true;
    ++j;
  }
  bool found = false;
  bool first = true;
  // A "]" right after the opening or the negation is a member, so "[]a]" holds "]" and "a".
  while (j < p.size() && (first || p[j] != ']')) {
    first = false;
    unsigned char lo = static_cast<unsigned char>(p[j]);
    if (lo == '\\' && j + 1 < p.size()) lo = static_cast<unsigned char>(p[++j]);
    if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
      unsigned char hi = static_cast<unsigned char>(p[j + 2]);
      // The extra step over the backslash keeps the `j += 3` below landing just past the range's
      // end.
      if (hi == '\\' && j + 3 < p.size()) hi = static_cast<unsigned char>(p[++j + 2]);
      if (lo <= c && c <= hi) found = true;
      j += 3;
    } else {
      if (c == lo) found = true;
      ++j;
    }
  }
  if (j >= p.size()) return std::string_view::npos;
  // Even a negated set such as "[!a]" refuses "/".
  hit = (found != negate) && c != '/';
  return j + 1;
}

// Takes indexes into the whole pattern, not a cut-off rest, because the "**" test looks back at
// `p[pi - 1]`.
bool match_from(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti) {
  while (pi < p.size()) {
    char pc = p[pi];
    if (pc == '*') {
      bool double_star = pi + 1 < p.size() && p[pi + 1] == '*';
      if (double_star) {
        std::size_t end = pi;
        while (end < p.size() && p[end] == '*') ++end;
        bool at_start = pi == 0 || p[pi - 1] == '/';
        bool at_end = end == p.size() || p[end] == '/';
        if (at_start && at_end) {
          if (end == p.size()) return true;  // "a/**": everything below
          // "**/": zero or more whole directories.
          std::size_t rest = end + 1;
          for (std::size_t k = ti;; ) {
            if (match_from(p, rest, t, k)) return true;
            std::size_t slash = t.find('/', k);
            if (slash == std::string_view::npos) return false;
            k = slash + 1;
          }
        }
        pi = end - 1;  // a run of stars elsewhere is one star
      }
      ++pi;
      for (std::size_t k = ti;; ++k) {
        if (match_from(p, pi, t, k)) return true;
        // Tested after the attempt, so the star may stop right before a "/" or at the end of the
        // text.
        if (k >= t.size() || t[k] == '/') return false;
      }
    }
    if (ti >= t.size()) return false;
    unsigned char tc = static_cast<unsigned char>(t[ti]);
    if (pc == '?') {
      if (tc == '/') return false;
      // A sequence cut short can push `ti` past the end, hence `>=` above; the final equality then
      // fails.
      ti += utf8_length(tc);
      ++pi;
      continue;
    }
    if (pc == '[') {
      bool hit = false;
      std::size_t next = match_set(p, pi, tc, hit);
      if (next != std::string_view::npos) {
        if (!hit) return false;
        pi = next;
        ++ti;
        continue;
      }
    }
    if (pc == '\\' && pi + 1 < p.size()) pc = p[++pi];
    if (static_cast<unsigned char>(pc) != tc) return false;
    ++pi;
    ++ti;
  }
  return ti == t.size();
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) { return match_from(pattern, 0, text, 0); }

IgnoreSpec::IgnoreSpec(const std::vector<std::string>& lines) {
  for (std::string line : lines) {
    // Trailing blanks are dropped unless escaped.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\'))
      line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    Pattern pat;
    if (line[0] == '!') {
      pat.negated = true;
      line.erase(0, 1);
    } else if (line[0] == '\\' && line.size() > 1 && (line[1] == '!' || line[1] == '#')) {
      line.erase(0, 1);
    }
    if (!line.empty() && line.back() == '/') {
      pat.dir_only = true;
      line.pop_back();
    }
    // Looked for after the trailing "/" is gone and before the leading one goes: "build/" stays
    // unanchored, "/build" and "src/build" are anchored.
    if (line.find('/') != std::string::npos) pat.anchored = true;
    if (!line.empty() && line[0] == '/') line.erase(0, 1);
    if (line.empty()) continue;
    pat.glob = std::move(line);
    patterns_.push_back(std::move(pat));
  }
}

bool IgnoreSpec::matches(std::string_view rel, bool is_dir) const {
  std::string_view name = rel;
  if (auto slash = rel.rfind('/'); slash != std::string_view::npos) name = rel.substr(slash + 1);
  bool ignored = false;
  for (const Pattern& pat : patterns_) {
    if (pat.dir_only && !is_dir) continue;
    if (pat.negated == ignored) {
      // Only a line that could flip the outcome needs testing.
      if (wildmatch(pat.glob, pat.anchored ? rel : name)) ignored = !pat.negated;
    }
  }
  return ignored;
}

bool IgnoreSpec::ignores(std::string_view rel, bool is_dir) const {
  // Goes from the top down, and an ignored parent is final: with "build/" and "!build/a.txt",
  // "build/a.txt" stays ignored because "build" already matched.
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    if (matches(rel.substr(0, slash), true)) return true;
  }
  return matches(rel, is_dir);
}

}  // namespace vorbix::platform::gitignore
