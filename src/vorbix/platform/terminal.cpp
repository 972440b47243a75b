/*
 * Turns bracket-tag markup such as "[bold]x[/bold]" into terminal text, lays out tables and
 * panels, and asks questions on the terminal. parse() reads markup into spans of text with a
 * style, wrap() breaks spans into lines of a given column width, and write() turns spans into
 * escape sequences or bare text. render(), render_table() and render_panel() chain these steps,
 * and Console sends the result to its stream. The prompts write their questions to stderr through
 * a Console and read answers from stdin byte by byte. Text from outside has to pass through
 * escape() before it is joined to markup, or its brackets may act as tags.
 */
#include "vorbix/platform/terminal.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/terminal_detail.hpp"

namespace vorbix::platform::terminal {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i] and advances i; an ill-formed byte gives
// U+FFFD and advances by one.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    ++i;
    return kReplacement;
  }
  i += static_cast<std::size_t>(n);
  return static_cast<char32_t>(cp);
}

// Four bytes are the longest UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Tab and newline are kept because wrap() gives them a meaning. Carriage return, escape, DEL and
// the range U+0080 to U+009F count as controls.
bool is_control(char32_t cp) { return (cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F); }

// Columns the code point takes on screen: 2 for a wide East Asian character, 0 for a combining
// mark. Tab and newline also count 0 here, so wrap() handles both before it asks for a width.
int char_width(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return 0;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 0 : w;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Brings tag text to one form, so that "[bold  red]" is closed by "[/ bold red]": the ends are
// trimmed, tabs become spaces and runs of spaces become one.
std::string collapse_spaces(std::string_view s) {
  std::string out;
  for (char c : trim(s)) {
    if (c == '\t') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

}  // namespace

// ASCII bytes are tested directly; the rest is decoded first, because a control such as U+0085
// takes two bytes in UTF-8. Ill-formed bytes come out as U+FFFD, so the result is well-formed
// UTF-8.
std::string strip_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      char c = s[i++];
      if (!is_control(static_cast<unsigned char>(c))) out += c;
      continue;
    }
    char32_t cp = next_code_point(s, i);
    if (!is_control(cp)) append_utf8(out, cp);
  }
  return out;
}

// The inverse of what parse() does with backslashes. For one backslash followed by "[", the
// backslash is doubled and the bracket gets its own, three in all; parse() reads three as one
// literal backslash and a literal "[". A change to either side needs the same change in the other.
std::string escape(std::string_view outside_text) {
  const std::string clean = strip_controls(outside_text);
  std::string out;
  out.reserve(clean.size() + 8);
  for (std::size_t i = 0; i < clean.size();) {
    if (clean[i] == '\\') {
      std::size_t run = clean.find_first_not_of('\\', i);
      if (run == std::string::npos) run = clean.size();
      std::size_t n = run - i;
      // Backslashes before a bracket, or at the very end (where our own
      // closing tag may follow), are doubled so that they stay literal.
      bool doubled = run == clean.size() || clean[run] == '[';
      // Elsewhere backslashes have no meaning to parse(), so a text like "C:\dir" goes through
      // unchanged.
      out.append(doubled ? 2 * n : n, '\\');
      i = run;
      continue;
    }
    if (clean[i] == '[') out += '\\';
    out += clean[i++];
  }
  return out;
}

namespace detail {

// All or nothing: words are gathered in a copy, and `style` changes only when each word is known
// and there is at least one. That is how parse() tells "[bold red]" from ordinary text such as
// "[see note]". Attributes add up, while the last of several colours wins.
bool apply_style_words(std::string_view words, Style& style) {
  struct Word {
    std::string_view name;
    unsigned attr;
    const char* color;
  };
  static constexpr Word kWords[] = {
      {"bold", kBold, nullptr},    {"b", kBold, nullptr},         {"dim", kDim, nullptr},
      {"italic", kItalic, nullptr}, {"i", kItalic, nullptr},        {"underline", kUnderline, nullptr},
      {"u", kUnderline, nullptr},  {"black", 0, "30"},            {"red", 0, "31"},
      {"green", 0, "32"},          {"yellow", 0, "33"},           {"blue", 0, "34"},
      {"magenta", 0, "35"},        {"cyan", 0, "36"},             {"white", 0, "37"},
      {"purple", 0, "38;5;129"},
  };
  Style result = style;
  bool any = false;
  std::size_t pos = 0;
  while (pos < words.size()) {
    std::size_t end = words.find(' ', pos);
    if (end == std::string_view::npos) end = words.size();
    std::string_view word = words.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    auto it = std::find_if(std::begin(kWords), std::end(kWords), [&](const Word& w) { return w.name == word; });
    if (it == std::end(kWords)) return false;
    result.attrs |= it->attr;
    if (it->color) result.color = it->color;
    any = true;
  }
  if (!any) return false;
  style = result;
  return true;
}

namespace {

// One open tag: its text (to match its closing tag), what it sets by itself,
// and the style in force inside it. Keeping that style with the tag makes a
// push one step and a pop none, so markup with many tags parses in linear time.
struct OpenTag {
  std::string text;
  bool is_link = false;
  Style own;    // attributes and colour of the words, or the link target
  Style style;  // the style below with `own` applied
};

// A link tag changes only the target and leaves attributes and colour as they were; a style tag
// adds its attributes and replaces the colour only if it names one.
Style applied(const Style& below, const OpenTag& tag) {
  Style s = below;
  if (tag.is_link) {
    s.link = tag.own.link;
  } else {
    s.attrs |= tag.own.attrs;
    if (!tag.own.color.empty()) s.color = tag.own.color;
  }
  return s;
}

// The stack of open tags over the style `base` of the whole text.
class OpenTags {
 public:
  explicit OpenTags(const Style& base) : base_(base) {}

  // The reference points into the stack, so it must not be used after a push() or close().
  const Style& current() const { return tags_.empty() ? base_ : tags_.back().style; }

  void push(OpenTag tag) {
    // The style is worked out before the tag joins the stack, while current() still means the
    // style around it.
    tag.style = applied(current(), tag);
    tags_.push_back(std::move(tag));
  }

  // Closes the innermost tag, or the innermost one named `name` ("link"
  // closes any link); false when there is none.
  bool close(std::string_view name) {
    if (tags_.empty()) return false;
    if (name.empty()) {
      tags_.pop_back();
      return true;
    }
    // Searches from the innermost tag outwards, so tags may close out of order. In
    // "[bold][red]x[/bold]y" the bold tag is removed from under the red one, and y stays red
    // without bold. The name must match the whole opening text: "[bold red]" is not closed by
    // "[/bold]".
    for (std::size_t k = tags_.size(); k-- > 0;) {
      if (tags_[k].text == name || (name == "link" && tags_[k].is_link)) {
        tags_.erase(tags_.begin() + static_cast<std::ptrdiff_t>(k));
        // The tags that were inside it now stand on the style below it.
        for (; k < tags_.size(); ++k) tags_[k].style = applied(k == 0 ? base_ : tags_[k - 1].style, tags_[k]);
        return true;
      }
    }
    return false;
  }

 private:
  Style base_;
  std::vector<OpenTag> tags_;
};

// Handles the tag `content` (between the brackets); false when it is not a
// tag we understand or closes nothing, so the caller keeps it as text.
bool apply_tag(std::string_view content, OpenTags& open) {
  // Empty brackets are plain text. "[/]" reaches close() with an empty name and so closes the
  // innermost tag.
  if (content.empty()) return false;
  if (content.front() == '/') return open.close(collapse_spaces(content.substr(1)));
  std::string text = collapse_spaces(content);
  OpenTag tag;
  if (text.rfind("link=", 0) == 0) {
    // The target is later written inside a terminal escape sequence, where a control character
    // could end the sequence early, so controls are removed here.
    tag.own.link = strip_controls(trim(std::string_view(text).substr(5)));
    if (tag.own.link.empty()) return false;
    tag.is_link = true;
  } else if (!apply_style_words(text, tag.own)) {
    return false;
  }
  tag.text = std::move(text);
  open.push(std::move(tag));
  return true;
}

}  // namespace

// Scans once from left to right, gathering literal text until a tag changes the style. Tags left
// open at the end simply run to the end of the text. The spans returned are not empty, and
// neighbours with equal styles are merged.
Spans parse(std::string_view markup, const Style& base) {
  Spans out;
  OpenTags open(base);
  std::string text;
  auto flush = [&] {
    if (text.empty()) return;
    // Controls are removed from the gathered text here, so an escape character in the markup is
    // gone before write() adds its own sequences.
    std::string clean = strip_controls(text);
    const Style& current = open.current();
    if (!out.empty() && out.back().style == current)
      out.back().text += clean;
    else if (!clean.empty())
      out.push_back({std::move(clean), current});
    text.clear();
  };
  std::size_t i = 0;
  while (i < markup.size()) {
    char c = markup[i];
    if (c == '\\') {
      std::size_t run = markup.find_first_not_of('\\', i);
      if (run == std::string_view::npos) run = markup.size();
      std::size_t n = run - i;
      if (run < markup.size() && markup[run] == '[') {
        // Each pair of backslashes gives one, and an odd one left over makes the bracket literal.
        // Three before "[" give one backslash and a literal "["; two give one backslash, and the
        // bracket may then open a tag.
        text.append(n / 2, '\\');
        i = run;
        if (n % 2 == 1) {
          text += '[';
          ++i;
        }
      } else if (run == markup.size()) {
        // escape() doubles a run at the end, where a closing tag may be
        // appended; with nothing appended it shows as written. An odd last
        // backslash escapes nothing and stays.
        text.append(n / 2 + n % 2, '\\');
        i = run;
      } else {
        text.append(n, '\\');
        i = run;
      }
      continue;
    }
    if (c != '[') {
      text += c;
      ++i;
      continue;
    }
    // A tag must close before the next bracket or newline. In "[[red]x" the first "[" finds
    // another "[" before any "]", so it is text and "[red]" is still read as a tag.
    std::size_t close = markup.find_first_of("[]\n", i + 1);
    if (close == std::string_view::npos || markup[close] != ']') {
      text += '[';
      ++i;
      continue;
    }
    std::string_view content = markup.substr(i + 1, close - i - 1);
    flush();  // the text so far keeps the style in force before the tag
    // An unknown tag goes back into the text with its brackets. The style has not changed, so the
    // next flush joins it to the span before it.
    if (!apply_tag(content, open)) text.append(markup.substr(i, close - i + 1));
    i = close + 1;
  }
  flush();
  return out;
}

// Undecorated output is the text alone, so link targets are dropped with the colours. Decorated
// output writes sequences only where the style changes between spans.
std::string write(const Spans& spans, bool decorated) {
  std::string out;
  if (!decorated) {
    for (const auto& span : spans) out += span.text;
    return out;
  }
  Style active;
  // Joins the codes into one sequence, for example "1;31" for bold red. A default style gives an
  // empty string, as the reset before it has done the work.
  auto sgr = [](const Style& s) {
    std::string params;
    auto add = [&](std::string_view p) {
      if (!params.empty()) params += ';';
      params += p;
    };
    if (s.attrs & kBold) add("1");
    if (s.attrs & kDim) add("2");
    if (s.attrs & kItalic) add("3");
    if (s.attrs & kUnderline) add("4");
    if (!s.color.empty()) add(s.color);
    return params.empty() ? std::string() : "\x1b[" + params + "m";
  };
  auto transition = [&](const Style& next) {
    // The old link is closed before the colours change and the new one opened after them, so the
    // two kinds of sequence do not interleave.
    if (next.link != active.link && !active.link.empty()) out += "\x1b]8;;\x1b\\";
    if (next.attrs != active.attrs || next.color != active.color) {
      // The reset clears every attribute at once, so the next style is then written in full. Going
      // from bold red to red gives a reset followed by "31".
      if (active.attrs || !active.color.empty()) out += "\x1b[0m";
      out += sgr(next);
    }
    if (next.link != active.link && !next.link.empty()) out += "\x1b]8;;" + next.link + "\x1b\\";
    active = next;
  };
  for (const auto& span : spans) {
    if (span.text.empty()) continue;
    transition(span.style);
    out += span.text;
  }
  // Returns to the default style and closes an open link, so that nothing carries over into what
  // is printed next, such as the padding in pad_line().
  transition(Style{});
  return out;
}

std::size_t width_of(const Spans& line) {
  std::size_t w = 0;
  for (const auto& span : line) w += display_width(span.text);
  return w;
}

// Breaks each paragraph at spaces where it can and inside a word where it must. At width 5, "ab
// cdef" overflows at "e": the line is cut at its last space, "ab" goes out and "cd" starts the
// next line, giving "ab" and "cdef". There is always at least one line, empty for empty input, and
// render_panel() relies on that when it takes the first.
std::vector<Spans> wrap(const Spans& spans, int width) {
  if (width < 1) width = 1;
  struct Glyph {
    std::string bytes;
    int width;
    // An index into `styles`, which saves a copy of the whole style for each character.
    std::size_t style;
  };
  std::vector<Style> styles;
  std::vector<std::vector<Glyph>> paragraphs(1);
  for (const auto& span : spans) {
    styles.push_back(span.style);
    const std::string_view s = span.text;
    for (std::size_t i = 0; i < s.size();) {
      std::size_t start = i;
      char32_t cp = next_code_point(s, i);
      if (cp == '\n') {
        paragraphs.emplace_back();
        continue;
      }
      if (cp == '\t') {
        for (int k = 0; k < 4; ++k) paragraphs.back().push_back({" ", 1, styles.size() - 1});
        continue;
      }
      std::string bytes(s.substr(start, i - start));
      // An ill-formed byte is replaced by the encoded U+FFFD, so that the bytes written agree with
      // the width counted for them.
      if (cp == kReplacement) bytes = "\xEF\xBF\xBD";
      paragraphs.back().push_back({std::move(bytes), char_width(cp), styles.size() - 1});
    }
  }
  std::vector<Spans> lines;
  auto emit = [&](const std::vector<Glyph>& glyphs) {
    Spans line;
    for (const auto& g : glyphs) {
      if (!line.empty() && line.back().style == styles[g.style])
        line.back().text += g.bytes;
      else
        line.push_back({g.bytes, styles[g.style]});
    }
    lines.push_back(std::move(line));
  };
  for (const auto& para : paragraphs) {
    std::vector<Glyph> line;
    int used = 0;
    auto last_space = [&]() -> std::ptrdiff_t {
      for (std::ptrdiff_t k = static_cast<std::ptrdiff_t>(line.size()) - 1; k >= 0; --k)
        if (line[static_cast<std::size_t>(k)].bytes == " ") return k;
      return -1;
    };
    for (const auto& g : para) {
      // The check for a non-empty line lets a character wider than `width` stand on a line by
      // itself instead of looping or giving blank lines.
      if (used + g.width > width && !line.empty()) {
        // A space that does not fit becomes the line break itself and is not carried to the next
        // line.
        if (g.bytes == " ") {
          emit(line);
          line.clear(), used = 0;
          continue;
        }
        std::ptrdiff_t space = last_space();
        std::vector<Glyph> rest;
        // A space at index 0 is not used as a break, since that would send out an empty line; the
        // word is then cut at the width.
        if (space > 0) {
          rest.assign(line.begin() + space + 1, line.end());
          line.resize(static_cast<std::size_t>(space));
        }
        emit(line);
        line = std::move(rest);
        used = 0;
        for (const auto& r : line) used += r.width;
        if (used + g.width > width && !line.empty()) {
          emit(line);
          line.clear(), used = 0;
        }
      }
      line.push_back(g);
      used += g.width;
    }
    emit(line);
  }
  return lines;
}

}  // namespace detail

// If parsing or writing throws, the caller still gets the text, with its tags visible and its
// controls removed.
std::string render(std::string_view markup, bool decorated) {
  try {
    return detail::write(detail::parse(markup), decorated);
  } catch (...) {
    return strip_controls(markup);
  }
}

std::string plain(std::string_view markup) { return render(markup, false); }

std::size_t display_width(std::string_view plain_text) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < plain_text.size();) w += static_cast<std::size_t>(char_width(next_code_point(plain_text, i)));
  return w;
}

// Needs a terminal, and is turned off by a non-empty NO_COLOR or by TERM set to "dumb". An unset
// TERM does not turn it off.
bool is_decorated(std::FILE* stream) {
  if (stream == nullptr || !::isatty(::fileno(stream))) return false;
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color && *no_color) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::string_view(term) == "dumb");
}

bool is_interactive() { return ::isatty(0) && ::isatty(1); }

Console::Console(std::FILE* stream, std::optional<bool> decorated)
    : stream_(stream), decorated_(decorated.value_or(is_decorated(stream))) {}

void Console::print(std::string_view markup) const {
  std::string text = render(markup, decorated_);
  text += '\n';
  print_raw(text);
}

// Adds no newline and flushes each time, so that a question appears before the program waits for
// its answer.
void Console::print_raw(std::string_view text) const {
  std::fwrite(text.data(), 1, text.size(), stream_);
  std::fflush(stream_);
}

void Console::print(const Table& table) const { print_raw(render_table(table, decorated_, width())); }

// Asks the terminal first, then COLUMNS, then falls back to 80. Output sent to a file or pipe
// takes one of the last two. atoi() gives 0 for text that is not a number, which also leads to 80.
int Console::width() const {
  winsize ws{};
  if (::isatty(::fileno(stream_)) && ::ioctl(::fileno(stream_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return ws.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    int n = std::atoi(columns);
    if (n > 0) return n;
  }
  return 80;
}

// ---- tables and panels ----

namespace {

using detail::Spans;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Pads with unstyled spaces, since write() has already reset the style, so an underline does not
// run into the padding. When centring, an odd column goes to the right: a gap of 5 becomes 2 and
// 3. A line wider than `width` is neither padded nor cut.
std::string pad_line(const Spans& line, std::size_t width, Justify justify, bool decorated) {
  std::size_t w = detail::width_of(line);
  std::size_t gap = width > w ? width - w : 0;
  std::size_t left = justify == Justify::right ? gap : justify == Justify::center ? gap / 2 : 0;
  return std::string(left, ' ') + detail::write(line, decorated) + std::string(gap - left, ' ');
}

// One unknown word gives the default style, because apply_style_words() then leaves `s` alone.
detail::Style style_of(std::string_view words) {
  detail::Style s;
  detail::apply_style_words(words, s);
  return s;
}

// Shrinks the widest columns until the total fits `available` or no column
// can give more.
void fit_widths(std::vector<std::size_t>& widths, const std::vector<std::size_t>& minimum, std::size_t available) {
  auto total = [&] {
    std::size_t t = 0;
    for (auto w : widths) t += w;
    return t;
  };
  // Takes one column of width at a time from the widest, the leftmost on a tie. Widths 10, 4 and 8
  // with minimum 4 and 18 available go to 7, 4 and 7.
  while (total() > available) {
    std::size_t widest = widths.size();
    for (std::size_t c = 0; c < widths.size(); ++c)
      if (widths[c] > minimum[c] && (widest == widths.size() || widths[c] > widths[widest])) widest = c;
    if (widest == widths.size()) return;
    --widths[widest];
  }
}

}  // namespace

std::string render_table(const Table& table, bool decorated, int width) {
  std::size_t ncols = table.columns.size();
  // A row may be longer than the column list; the extra cells use a default Column, and short rows
  // are filled with empty cells.
  for (const auto& row : table.rows) ncols = std::max(ncols, row.size());
  // Returning here also keeps ncols - 1 below from wrapping around.
  if (ncols == 0) return table.title.empty() ? std::string() : plain(table.title) + "\n";

  auto column = [&](std::size_t c) { return c < table.columns.size() ? table.columns[c] : Column(); };
  std::vector<Spans> header(ncols);
  std::vector<std::vector<Spans>> body(table.rows.size(), std::vector<Spans>(ncols));
  const detail::Style header_base = style_of(table.header_style);
  for (std::size_t c = 0; c < ncols; ++c) header[c] = detail::parse(column(c).header, header_base);
  for (std::size_t r = 0; r < table.rows.size(); ++r)
    for (std::size_t c = 0; c < table.rows[r].size(); ++c)
      body[r][c] = detail::parse(table.rows[r][c], style_of(column(c).style));

  std::vector<std::size_t> widths(ncols, 0), minimum(ncols, 1);
  auto measure = [&](std::size_t c, const Spans& cell) {
    // The huge width leaves newlines as the practical breaks, so a column's natural width is that
    // of its longest line.
    for (const auto& line : detail::wrap(cell, 1 << 20)) widths[c] = std::max(widths[c], detail::width_of(line));
  };
  for (std::size_t c = 0; c < ncols; ++c) {
    if (table.show_header) measure(c, header[c]);
    for (const auto& row : body) measure(c, row[c]);
    // A column is not shrunk below 4, or below its natural width if that is smaller.
    minimum[c] = std::min<std::size_t>(widths[c], 4);
  }

  const std::size_t pad = decorated ? static_cast<std::size_t>(std::max(0, table.padding)) : 0;
  const bool edge = decorated && table.show_edge;
  // Everything in a line that is not cell text. Three decorated columns with padding 1 and an edge
  // need 2 separators, 6 spaces of padding and 2 borders, 10 in all; without decoration the gaps
  // of two spaces make 4. rule() and emit_row() must draw exactly this much, or lines and borders
  // no longer align.
  std::size_t overhead = decorated ? (ncols - 1) + 2 * pad * ncols + (edge ? 2 : 0) : 2 * (ncols - 1);
  // When the overhead alone fills the width, one column per cell is asked for; fit_widths() stops
  // at the minimums, so the table may then be wider than `width`.
  std::size_t available = width > static_cast<int>(overhead) ? static_cast<std::size_t>(width) - overhead : ncols;
  fit_widths(widths, minimum, available);

  std::string out;
  std::size_t full = overhead;
  for (auto w : widths) full += w;
  if (!table.title.empty()) {
    Spans title = detail::parse(table.title, decorated ? style_of("italic") : detail::Style{});
    for (const auto& line : detail::wrap(title, static_cast<int>(std::max<std::size_t>(full, 1))))
      out += pad_line(line, full, Justify::center, decorated) + "\n";
  }

  auto rule = [&](std::string_view left, std::string_view mid, std::string_view right, std::string_view fill) {
    std::string line = edge ? std::string(left) : std::string();
    for (std::size_t c = 0; c < ncols; ++c) {
      if (c) line += mid;
      line += repeat(fill, widths[c] + 2 * pad);
    }
    if (edge) line += right;
    return line + "\n";
  };
  // Wraps each cell to its column and prints as many lines as the tallest cell needs, with blanks
  // under the shorter ones.
  auto emit_row = [&](const std::vector<Spans>& cells, bool is_header) {
    std::vector<std::vector<Spans>> wrapped(ncols);
    std::size_t height = 1;
    for (std::size_t c = 0; c < ncols; ++c) {
      wrapped[c] = detail::wrap(cells[c], static_cast<int>(widths[c]));
      height = std::max(height, wrapped[c].size());
    }
    for (std::size_t h = 0; h < height; ++h) {
      std::string line = edge ? "│" : "";
      for (std::size_t c = 0; c < ncols; ++c) {
        if (c) line += decorated ? "│" : "  ";
        Spans cell = h < wrapped[c].size() ? wrapped[c][h] : Spans{};
        // Headers follow a right-aligned column, but stand left over a centred one.
        Justify j = is_header ? Justify::left : column(c).justify;
        if (is_header && column(c).justify == Justify::right) j = Justify::right;
        line += std::string(pad, ' ') + pad_line(cell, widths[c], j, decorated) + std::string(pad, ' ');
      }
      if (edge) line += "│";
      if (!decorated) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
      }
      out += line + "\n";
    }
  };

  if (edge) out += rule("┌", "┬", "┐", "─");
  if (table.show_header) {
    emit_row(header, true);
    if (decorated)
      out += rule("├", "┼", "┤", "─");
    else
      out += rule("", "  ", "", "-");
  }
  for (const auto& row : body) emit_row(row, false);
  if (edge) out += rule("└", "┴", "┘", "─");
  return out;
}

std::string render_panel(std::string_view content_markup, std::string_view title_markup, bool decorated, int width) {
  Spans content = detail::parse(content_markup);
  if (!decorated) {
    std::string out;
    if (!title_markup.empty()) out += plain(title_markup) + "\n";
    return out + detail::write(content, false) + "\n";
  }
  // The borders and their inner spaces take 4 columns. The lower bound of 8 keeps the subtraction
  // from going below zero and leaves at least 4 for text.
  std::size_t inner = static_cast<std::size_t>(std::max(width, 8)) - 4;
  std::vector<Spans> lines = detail::wrap(content, static_cast<int>(inner));
  std::string top = "╭";
  if (!title_markup.empty()) {
    // Only the first line of a long title is shown. It is at most `inner` wide, so the
    // subtractions below stay at zero or above.
    Spans title = detail::wrap(detail::parse(title_markup), static_cast<int>(inner)).front();
    std::size_t tw = detail::width_of(title) + 2;
    // At width 40, inner is 36. The title "Info" with its two spaces takes 6 of the 38 columns
    // between the corners, leaving 16 on each side.
    std::size_t left = (inner + 2 - tw) / 2;
    top += repeat("─", left) + " " + detail::write(title, true) + " " + repeat("─", inner + 2 - tw - left);
  } else {
    top += repeat("─", inner + 2);
  }
  std::string out = top + "╮\n";
  for (const auto& line : lines) out += "│ " + pad_line(line, inner, Justify::left, true) + " │\n";
  out += "╰" + repeat("─", inner + 2) + "╯\n";
  return out;
}

// ---- prompts ----

namespace {

void ask(std::string_view text_markup) {
  Console err(stderr);
  err.print_raw(render(text_markup, err.decorated()));
}

// Turns terminal echo off for its lifetime when stdin is a terminal.
class EchoOff {
 public:
  EchoOff() {
    if (::isatty(0) && ::tcgetattr(0, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
      // Set only when the change succeeded, so the destructor restores only what was changed. It
      // also runs when read_line() throws, so an interrupted prompt gets its echo back.
      active_ = ::tcsetattr(0, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(0, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// Reads one line from stdin, byte by byte so that nothing past the line is
// consumed. Waits in short polls so that Ctrl-C (once the interrupt handler
// is installed) ends the prompt; none when the input ends before a line.
std::optional<std::string> read_line_or_end() {
  std::string line;
  for (;;) {
    platform::errors::check_interrupt();
    pollfd in{0, POLLIN, 0};
    int ready = ::poll(&in, 1, 100);
    // A timeout or a signal goes back to the interrupt check, so that check runs at least about
    // every 100 ms while waiting.
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    char c;
    ssize_t n = ready < 0 ? -1 : ::read(0, &c, 1);
    if (n == 1) {
      if (c == '\n') break;
      line += c;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Input that ends after some characters without a newline still counts as a line; a read error
    // discards them. An empty line is an empty string, which differs from no line at all.
    if (n < 0 || line.empty()) return std::nullopt;
    break;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A question that needs its answer cancels at the end of input.
std::string read_line() {
  std::optional<std::string> line = read_line_or_end();
  if (!line) throw Interrupted{};
  return *line;
}

std::string lower_trimmed(const std::string& s) {
  std::string out(trim(s));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool confirm(std::string_view question_markup, bool default_yes) {
  for (;;) {
    // "[Y/n]" needs no escaping, since parse() keeps a bracket it does not know as a tag as text.
    ask(std::string(question_markup) + (default_yes ? " [Y/n]: " : " [y/N]: "));
    // Input that ends before an answer says no, whatever the default: a
    // closed stdin never agrees to anything.
    const std::optional<std::string> line = read_line_or_end();
    if (!line) {
      ask("\n");
      return false;
    }
    std::string answer = lower_trimmed(*line);
    if (answer.empty()) return default_yes;
    if (answer == "y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return false;
    ask("[red]Please answer y or n.[/red]\n");
  }
}

std::string prompt_text(std::string_view question_markup, std::optional<std::string> default_value,
                        const std::vector<std::string>& choices) {
  std::string question(question_markup);
  // Escaped so that a default such as "[red]" is shown and not read as a tag.
  if (default_value && !default_value->empty()) question += " [cyan](" + escape(*default_value) + ")[/cyan]";
  question += ": ";
  for (;;) {
    ask(question);
    std::string answer(trim(read_line()));
    // The default is returned as it is, without a check against `choices`. An empty default is
    // accepted too, though it is not shown in the question.
    if (answer.empty() && default_value) return *default_value;
    if (choices.empty() || std::find(choices.begin(), choices.end(), answer) != choices.end()) return answer;
    ask("[red]Please select one of the available options.[/red]\n");
  }
}

std::string prompt_hidden(std::string_view question_markup, std::optional<std::string> default_value) {
  std::string answer;
  {
    // Echo goes off before the question shows: switching it off flushes
    // pending input, which would otherwise swallow an answer typed as soon
    // as the question appeared.
    EchoOff quiet;
    ask(std::string(question_markup) + ": ");
    answer = read_line();
  }
  // The Enter key was not echoed, so the cursor is still on the question's line.
  if (::isatty(0)) ask("\n");
  if (answer.empty() && default_value) return *default_value;
  // Unlike prompt_text(), this keeps spaces at either end, as they may belong to a hidden value.
  return answer;
}

std::size_t prompt_choice(std::string_view question_markup, const std::vector<std::string>& options,
                          std::size_t default_index) {
  // With no options nothing is asked and 0 is returned, which is not a valid index, so a caller
  // must check for an empty list itself.
  if (options.empty()) return 0;
  if (default_index >= options.size()) default_index = 0;
  std::string listing;
  for (std::size_t i = 0; i < options.size(); ++i)
    listing += "  [bold]" + std::to_string(i + 1) + ".[/bold] " + options[i] + "\n";
  ask(listing);
  const std::string range = "1-" + std::to_string(options.size());
  for (;;) {
    ask(std::string(question_markup) + " [" + range + "] [cyan](" + std::to_string(default_index + 1) +
        ")[/cyan]: ");
    std::string answer(trim(read_line()));
    if (answer.empty()) return default_index;
    char* end = nullptr;
    long n = std::strtol(answer.c_str(), &end, 10);
    // The whole answer must be a number, so "2x" is refused. A number too large for long comes
    // back as the largest long and fails the range test. The shown numbers start at 1 and the
    // result at 0, so "3" gives 2.
    if (end && *end == '\0' && n >= 1 && static_cast<std::size_t>(n) <= options.size())
      return static_cast<std::size_t>(n - 1);
    ask("[red]Please enter a number from " + range + ".[/red]\n");
  }
}

}  // namespace vorbix::platform::terminal
