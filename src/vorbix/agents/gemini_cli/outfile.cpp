// The telemetry outfile holds pretty-printed records one after another, and
// a running Gemini CLI may leave the last one half written. Values are
// lexed once, left to right, with a stack of the containers still open;
// when one of them cannot complete, the complete objects directly inside
// each open container are what a value-by-value reader would have found
// there, and the scan goes on at the offending token.
#include <cstring>

#include "vorbix/agents/gemini_cli.hpp"

namespace vorbix::agents::gemini_cli {

namespace {

using Span = std::pair<std::size_t, std::size_t>;
constexpr std::size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// One past the closing quote of the string at t[p], or npos.
std::size_t lex_string(std::string_view t, std::size_t p) {
  for (std::size_t i = p + 1; i < t.size();) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return npos;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= t.size()) return npos;
    const char e = t[i + 1];
    if (e == 'u') {
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        if (k >= t.size() || !is_hex(t[k])) return npos;
      }
      i += 6;
    } else if (e != '\0' && std::strchr("\"\\/bfnrt", e)) {
      i += 2;
    } else {
      return npos;
    }
  }
  return npos;
}

// A number as the reader takes it: -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)?
std::size_t lex_number(std::string_view t, std::size_t p) {
  std::size_t i = p;
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (i < t.size() && is_digit(t[i])) {
    while (i < t.size() && is_digit(t[i])) ++i;
  } else {
    return npos;
  }
  if (i + 1 < t.size() && t[i] == '.' && is_digit(t[i + 1])) {
    i += 2;
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
    if (j < t.size() && is_digit(t[j])) {
      while (j < t.size() && is_digit(t[j])) ++j;
      i = j;
    }
  }
  return i;
}

// One past a scalar value at t[p], or npos.
std::size_t lex_scalar(std::string_view t, std::size_t p) {
  if (t[p] == '"') return lex_string(t, p);
  for (const std::string_view literal : {"true", "false", "null", "NaN", "Infinity", "-Infinity"}) {
    if (t.substr(p, literal.size()) == literal) return p + literal.size();
  }
  return lex_number(t, p);
}

struct Frame {
  std::size_t start = 0;
  bool object = false;
  // Object: key or end, colon, value, comma or end, key. Array: value or
  // end, value, comma or end.
  enum State { open, colon, value, next, key } state = open;
  std::vector<Span> objects;  // complete objects directly inside
};

}  // namespace

std::vector<Span> _otel_object_spans(std::string_view t) {
  std::vector<Span> out;
  std::vector<Frame> stack;
  std::size_t p = 0;
  // The open containers cannot complete: keep what they hold and read on
  // from `at` as from the top.
  auto give_up = [&](std::size_t at) {
    for (auto& frame : stack) out.insert(out.end(), frame.objects.begin(), frame.objects.end());
    stack.clear();
    p = at;
  };
  auto close = [&] {
    Frame done = std::move(stack.back());
    stack.pop_back();
    const Span span{done.start, p + 1 - done.start};
    if (stack.empty()) {
      if (done.object) out.push_back(span);
    } else {
      if (done.object) stack.back().objects.push_back(span);
      stack.back().state = Frame::next;
    }
    ++p;
  };
  auto open = [&](bool object) {
    stack.push_back(Frame{p, object, Frame::open, {}});
    ++p;
  };

  while (p < t.size()) {
    while (p < t.size() && is_space(t[p])) ++p;
    if (p >= t.size()) break;
    const char c = t[p];
    if (stack.empty()) {
      if (c == '{' || c == '[') {
        open(c == '{');
        continue;
      }
      const std::size_t end = lex_scalar(t, p);
      p = end == npos ? p + 1 : end;
      continue;
    }
    Frame& top = stack.back();
    const bool end_char = c == (top.object ? '}' : ']');
    switch (top.state) {
      case Frame::open:
        if (end_char) {
          close();
          continue;
        }
        if (!top.object) break;  // an array's first value
        [[fallthrough]];
      case Frame::key:
        if (c != '"') {
          give_up(p);
          continue;
        }
        if (const std::size_t end = lex_string(t, p); end != npos) {
          top.state = Frame::colon;
          p = end;
        } else {
          give_up(p);
        }
        continue;
      case Frame::colon:
        if (c == ':') {
          top.state = Frame::value;
          ++p;
        } else {
          give_up(p);
        }
        continue;
      case Frame::next:
        if (end_char) {
          close();
        } else if (c == ',') {
          top.state = top.object ? Frame::key : Frame::value;
          ++p;
        } else {
          give_up(p);
        }
        continue;
      case Frame::value: break;
    }
    // A value inside the open container.
    if (c == '{' || c == '[') {
      open(c == '{');
      continue;
    }
    if (const std::size_t end = lex_scalar(t, p); end != npos) {
      top.state = Frame::next;
      p = end;
    } else {
      give_up(p);
    }
  }
  give_up(t.size());
  return out;
}

}  // namespace vorbix::agents::gemini_cli
