// JSON with comments, the dialect editors and agents keep their settings in:
// the comments and trailing commas are blanked out, so that the strict
// reader sees the same value and reports errors at the same offsets.
#include <algorithm>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json_comments.hpp"

namespace vorbix::platform::json {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `text` with every comment outside a string turned into spaces (line ends
// kept); throws ValueError for a block comment that never ends.
std::string blank_comments(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (c == '"') {
      for (++i; i < out.size() && out[i] != '"'; ++i) {
        if (out[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      for (; i < out.size() && out[i] != '\n' && out[i] != '\r'; ++i) out[i] = ' ';
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      const std::size_t end = out.find("*/", i + 2);
      if (end == std::string::npos) {
        throw ValueError("Unterminated comment: line " + std::to_string(1 + std::count(out.begin(), out.begin() + i, '\n')),
                         "JSONDecodeError");
      }
      for (; i < end + 2; ++i) {
        if (out[i] != '\n' && out[i] != '\r') out[i] = ' ';
      }
    } else {
      ++i;
    }
  }
  return out;
}

// A comma that ends a value and is followed only by blanks before `}` or `]`
// becomes a space; one that follows no value stays, for the reader to refuse.
void blank_trailing_commas(std::string& text) {
  bool in_string = false;
  char prev = '\0';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        prev = c;
      }
      continue;
    }
    if (is_blank(c)) continue;
    if (c == '"') {
      in_string = true;
    } else if (c == ',' && prev != '\0' && prev != ',' && prev != '[' && prev != '{' && prev != ':') {
      std::size_t next = i + 1;
      while (next < text.size() && is_blank(text[next])) ++next;
      if (next < text.size() && (text[next] == '}' || text[next] == ']')) {
        text[i] = ' ';
        continue;
      }
    }
    prev = c;
  }
}

}  // namespace

Json loads_with_comments(std::string_view text) {
  std::string plain = blank_comments(text);
  blank_trailing_commas(plain);
  return loads(plain);
}

std::optional<Json> try_loads_with_comments(std::string_view text) noexcept {
  try {
    return loads_with_comments(text);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vorbix::platform::json
