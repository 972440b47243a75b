#pragma once
// Styled text inside the terminal module: markup parsed into spans, spans
// wrapped to a width and written as ANSI or plain text. Not for other modules.
#include <string>
#include <string_view>
#include <vector>

struct MD_PARSER;  // md4c's table of callbacks

namespace vorbix::platform::terminal::detail {

enum Attr : unsigned { kBold = 1, kDim = 2, kItalic = 4, kUnderline = 8 };

struct Style {
  unsigned attrs = 0;
  std::string color;  // SGR parameters of the foreground ("31", "38;5;129"); empty: default
  std::string link;   // target of a hyperlink; empty: none
  bool operator==(const Style&) const = default;
  bool empty() const { return attrs == 0 && color.empty() && link.empty(); }
};

struct Span {
  std::string text;
  Style style;
};
using Spans = std::vector<Span>;

// Applies space-separated style words ("bold red") on top of `style`; false
// (and `style` untouched) when a word is unknown.
bool apply_style_words(std::string_view words, Style& style);

// Parses markup into spans over `base`. Never throws; unknown and stray tags
// stay as text, C0/C1 controls but tab and newline are dropped.
Spans parse(std::string_view markup, const Style& base = {});

// Writes spans with ANSI sequences (decorated) or as bare text.
std::string write(const Spans& spans, bool decorated);

// Splits at newlines and wraps each line to `width` columns (at spaces when
// possible, else mid-word). An empty input gives one empty line.
std::vector<Spans> wrap(const Spans& spans, int width);

std::size_t width_of(const Spans& line);

// md_parse's type. render_markdown is render_markdown_with(md_parse, ...);
// a test passes a parser of its own to hand the callbacks any range.
using MarkdownParser = int (*)(const char* text, unsigned size, const ::MD_PARSER* parser, void* userdata);
// A range the parser hands the text callback that is neither inside
// `markdown` nor md4c's own constant text stops the parse, and the result
// is then the plain text of `markdown`.
std::string render_markdown_with(MarkdownParser parse, std::string_view markdown, bool decorated, int width);

}  // namespace vorbix::platform::terminal::detail
