// Markdown to terminal text: md4c parses, and each block is turned into
// markup, wrapped to the width and prefixed with its list or quote indent.
#include <dlfcn.h>
#include <md4c.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "vorbix/platform/terminal.hpp"
#include "vorbix/platform/terminal_detail.hpp"

namespace vorbix::platform::terminal {

namespace {

using detail::Spans;
using detail::Style;

// Turns one entity, written with its "&" and ";", into UTF-8. A name outside the table falls
// through to the last line and comes back as typed, so it shows up literally instead of vanishing.
std::string decode_entity(std::string_view entity) {
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", " "},
  };
  for (const auto& [name, value] : kNamed)
    if (entity == name) return std::string(value);
  if (entity.size() > 3 && entity[1] == '#') {
    bool hex = entity[2] == 'x' || entity[2] == 'X';
    // Cuts away "&#" or "&#x" in front and ";" behind: "&#65;" has 5 characters and yields
    // substr(2, 2) = "65", "&#x41;" has 6 and yields substr(3, 2) = "41". Both give "A".
    std::string digits(entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3)));
    long cp = std::strtol(digits.c_str(), nullptr, hex ? 16 : 10);
    // Zero, surrogates and values past the Unicode range have no valid UTF-8 form and become
    // U+FFFD. Overlong digit strings land here too, since strtol saturates at its maximum.
    if (cp <= 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    std::string out;
    auto u = static_cast<unsigned long>(cp);
    if (u < 0x80) {
      out += static_cast<char>(u);
    } else if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6)), out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
      // Three-byte form: U+20AC gives E2 from the top four bits, then 82 and AC from six bits
      // each.
      out += static_cast<char>(0xE0 | (u >> 12)), out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (u >> 18)), out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F)), out += static_cast<char>(0x80 | (u & 0x3F));
    }
    return out;
  }
  return std::string(entity);
}

// A link target placed inside a [link=...] tag must not hold brackets.
std::string tag_safe_url(std::string_view url) {
  std::string out;
  // Percent-encoding keeps the target usable while the tag still ends at its own bracket: "a[1]"
  // becomes "a%5B1%5D".
  for (char c : strip_controls(url)) {
    if (c == '[')
      out += "%5B";
    else if (c == ']')
      out += "%5D";
    else
      out += c;
  }
  return out;
}

// md4c 0.4.8 now and then hands the text callback a length it never set
// (seen under the sanitizer as 0xBEBEBEBE bytes), so a range is used only
// when it lies inside the document. The one other source of text is md4c's
// own constants (the spaces and line ends of code, a space for a line break
// in a code span, "" for NUL), which live in its read-only data.
bool lies_within(const char* text, std::size_t size, std::string_view document) {
  // Compared as integers because the two pointers may belong to unrelated objects, for which C++
  // leaves the order of < and >= unspecified.
  const auto at = reinterpret_cast<std::uintptr_t>(text);
  const auto begin = reinterpret_cast<std::uintptr_t>(document.data());
  // The order of the tests matters: the first two keep the unsigned subtractions from wrapping.
  // With a document of 10 bytes and a size of 4, offset 6 is the last one accepted.
  return at >= begin && size <= document.size() && at - begin <= document.size() - size;
}

// The longest constant md4c hands out is its chunk of 16 spaces of indentation.
constexpr std::size_t kLongestParserConstant = 16;

// Load address of the library or executable that contains the address; null when it lies in none,
// as for heap or stack memory.
const void* image_base(const void* address) {
  Dl_info info{};
  return ::dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

// md4c is opened on the first render, not at start-up: most runs print no
// Markdown. Null when the library cannot be opened; the text is then shown
// plain.
detail::MarkdownParser markdown_parser() {
  // Initialised once, so a failed lookup is remembered as well and not tried again. The handle is
  // never closed, which keeps the returned function pointer valid.
  static const detail::MarkdownParser parse = [] {
    void* lib = ::dlopen("libmd4c.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) lib = ::dlopen("libmd4c.so", RTLD_NOW | RTLD_LOCAL);
    return lib ? reinterpret_cast<detail::MarkdownParser>(::dlsym(lib, "md_parse")) : nullptr;
  }();
  return parse;
}

bool is_parser_constant(const char* text, std::size_t size) {
  // Comes before the address arithmetic below, so a wild length is turned down without ever being
  // added to the pointer.
  if (size > kLongestParserConstant) return false;
  // An empty range is accepted whatever its pointer, since no byte of it is read; it also keeps
  // size - 1 below from wrapping.
  if (size == 0) return true;
  static const void* const md4c =
      markdown_parser() ? image_base(reinterpret_cast<const void*>(markdown_parser())) : nullptr;
  // Both the first and the last byte must belong to the md4c image. Without the library nothing
  // matches, and only ranges inside the document or empty ones pass.
  return md4c != nullptr && image_base(text) == md4c && image_base(text + size - 1) == md4c;
}

// The width is kept apart from the text because ANSI bytes take no columns: the decorated quote
// bar is many bytes long but 2 columns wide.
struct Indent {
  std::string text;  // as written (may hold ANSI)
  std::size_t width;
};

// Collects parser events into finished lines. Text waits in raw_, markup() moves it into buf_
// between the tags, and flush() parses, wraps and prints buf_ when a block starts or ends. Code
// blocks gather in code_ and table cells in table_ instead. The stacks for indents, lists and
// links rely on every enter call being matched by its leave call.
class Renderer {
 public:
  Renderer(bool decorated, int width) : decorated_(decorated), width_(std::max(width, 20)) {}

  // Ends the rendering: prints what is still buffered and moves the output away, so call it once,
  // after the parse.
  std::string take() {
    flush();
    return std::move(out_);
  }

  void enter_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_QUOTE:
        // Text of the enclosing block must go out before the new indent is pushed, or it would be
        // wrapped and prefixed as part of the quote. The list cases below flush first for the same
        // reason.
        flush();
        gap();
        indents_.push_back({decorated_ ? "\x1b[2m│\x1b[0m " : "> ", 2});
        break;
      case MD_BLOCK_UL: {
        flush();
        // Only an outermost list asks for the empty line; a nested one stays directly under its
        // item's text.
        if (lists_.empty()) gap();
        auto* d = static_cast<MD_BLOCK_UL_DETAIL*>(detail);
        lists_.push_back({false, 0, d->is_tight != 0});
        break;
      }
      case MD_BLOCK_OL: {
        flush();
        if (lists_.empty()) gap();
        auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
        lists_.push_back({true, d->start, d->is_tight != 0});
        break;
      }
      case MD_BLOCK_LI: {
        flush();
        auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
        List& list = lists_.back();
        // Ordered lists count on from the number in the source: a start of 3 gives "3. ", then "4.
        // ".
        std::string marker = list.ordered ? std::to_string(list.next++) + ". " : (decorated_ ? "• " : "- ");
        if (d && d->is_task) marker += (d->task_mark == ' ' ? "[ ] " : "[x] ");
        // Blanks as wide as the marker make continuation lines align with the item's text: "10. "
        // gives an indent of 4.
        indents_.push_back({std::string(display_width(marker), ' '), display_width(marker)});
        // Used up by the first line printed for the item; see prefix().
        marker_ = marker;
        break;
      }
      case MD_BLOCK_HR:
        flush();
        gap();
        line_out(decorated_ ? "\x1b[2m" + repeat("─", available()) + "\x1b[0m" : std::string(3, '-'));
        pending_gap_ = true;
        break;
      case MD_BLOCK_H:
        flush();
        gap();
        heading_ = static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
        break;
      case MD_BLOCK_CODE:
        flush();
        gap();
        in_code_ = true;
        code_.clear();
        break;
      case MD_BLOCK_HTML:
      case MD_BLOCK_P:
        flush();
        gap();
        break;
      case MD_BLOCK_TABLE:
        flush();
        gap();
        // Starts from a fresh table so that rows and columns of an earlier one do not carry over.
        table_ = Table{};
        table_.header_style = "bold";
        in_table_ = true;
        break;
      case MD_BLOCK_THEAD:
        in_head_ = true;
        break;
      case MD_BLOCK_TR:
        // The header row adds no entry here because its cells become columns when they close.
        if (!in_head_) table_.rows.emplace_back();
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        buf_.clear();
        raw_.clear();
        align_ = static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align;
        break;
      default:
        break;
    }
  }

  void leave_block(MD_BLOCKTYPE type, void*) {
    switch (type) {
      case MD_BLOCK_QUOTE:
        // Flushed while the indent is still on the stack, so the last lines of the quote keep
        // their bar.
        flush();
        indents_.pop_back();
        pending_gap_ = true;
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        flush();
        lists_.pop_back();
        if (lists_.empty()) pending_gap_ = true;
        break;
      case MD_BLOCK_LI:
        flush();
        indents_.pop_back();
        marker_.reset();
        break;
      case MD_BLOCK_H: {
        Style base;
        detail::apply_style_words(heading_ == 1 ? "bold underline" : "bold", base);
        // Copied because the flush on the next line empties the buffer, and the rule below still
        // needs the title's width.
        std::string text = markup();
        flush(base);
        // Without ANSI styles, the two top levels are marked by a rule under the title: "Intro" at
        // level 1 gets "=====", capped at the available width.
        if (!decorated_ && heading_ <= 2 && !text.empty())
          line_out(std::string(std::min(display_width(plain(text)), available()), heading_ == 1 ? '=' : '-'));
        heading_ = 0;
        pending_gap_ = true;
        break;
      }
      case MD_BLOCK_CODE:
        emit_code();
        in_code_ = false;
        pending_gap_ = true;
        break;
      case MD_BLOCK_HTML:
      case MD_BLOCK_P:
        flush();
        pending_gap_ = true;
        break;
      case MD_BLOCK_THEAD:
        in_head_ = false;
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD: {
        Justify j = align_ == MD_ALIGN_RIGHT ? Justify::right : align_ == MD_ALIGN_CENTER ? Justify::center
                                                                                           : Justify::left;
        if (in_head_)
          table_.columns.emplace_back(markup(), "", j);
        else
          table_.rows.back().push_back(markup());
        buf_.clear();
        break;
      }
      case MD_BLOCK_TABLE: {
        in_table_ = false;
        // Rendered to the width left after the indents, then printed row by row through line_out()
        // so that each row gets the quote or list prefix.
        std::string rendered = render_table(table_, decorated_, static_cast<int>(available()));
        std::size_t pos = 0;
        while (pos < rendered.size()) {
          std::size_t nl = rendered.find('\n', pos);
          if (nl == std::string::npos) nl = rendered.size();
          line_out(rendered.substr(pos, nl - pos));
          pos = nl + 1;
        }
        pending_gap_ = true;
        break;
      }
      default:
        break;
    }
  }

  void enter_span(MD_SPANTYPE type, void* detail) {
    switch (type) {
      case MD_SPAN_EM:
        markup() += "[italic]";
        break;
      case MD_SPAN_STRONG:
        markup() += "[bold]";
        break;
      case MD_SPAN_U:
        markup() += "[underline]";
        break;
      case MD_SPAN_CODE:
        if (decorated_)
          markup() += "[cyan]";
        else
          raw_ += '`';
        break;
      case MD_SPAN_A: {
        auto* d = static_cast<MD_SPAN_A_DETAIL*>(detail);
        // Calling markup() first moves waiting text into buf_, so the stored size is the offset at
        // which the link's own text begins.
        links_.push_back({std::string(d->href.text, d->href.size), markup().size()});
        if (decorated_) markup() += "[link=" + tag_safe_url(links_.back().url) + "]";
        break;
      }
      default:
        break;
    }
  }

  void leave_span(MD_SPANTYPE type) {
    switch (type) {
      case MD_SPAN_EM:
        markup() += "[/italic]";
        break;
      case MD_SPAN_STRONG:
        markup() += "[/bold]";
        break;
      case MD_SPAN_U:
        markup() += "[/underline]";
        break;
      case MD_SPAN_CODE:
        if (decorated_)
          markup() += "[/cyan]";
        else
          raw_ += '`';
        break;
      case MD_SPAN_A: {
        Link link = links_.back();
        links_.pop_back();
        if (decorated_) {
          // Plain output shows the target after the text, "docs (a.md)", but not when the text
          // already is the target, as with a bare URL. It goes to raw_ so that brackets in it get
          // escaped.
          markup() += "[/link]";
        } else if (plain(markup().substr(link.start)) != link.url && !link.url.empty()) {
          raw_ += " (" + link.url + ")";
        }
        break;
      }
      default:
        break;
    }
  }

  void text(MD_TEXTTYPE type, std::string_view s) {
    // Code is kept verbatim, past the markup buffers, so its line breaks and brackets survive
    // until emit_code().
    if (in_code_) {
      code_ += s;
      return;
    }
    switch (type) {
      case MD_TEXT_BR:
        // A hard break becomes a newline, at which wrap() splits; a soft break below is only a
        // space, so the paragraph is refilled to the terminal's width.
        raw_ += '\n';
        break;
      case MD_TEXT_SOFTBR:
        raw_ += ' ';
        break;
      case MD_TEXT_NULLCHAR:
        raw_ += "\xEF\xBF\xBD";
        break;
      case MD_TEXT_ENTITY:
        // Decoded characters join the outside text and are escaped with it: "&#91;" prints a
        // bracket instead of opening a tag, and "&#27;" is dropped as a control character.
        raw_ += decode_entity(s);
        break;
      default:
        raw_ += s;
        break;
    }
  }

 private:
  struct List {
    bool ordered;
    unsigned next;
    bool tight;
  };
  struct Link {
    std::string url;
    // Offset into buf_, valid as long as the link is open because buf_ is not flushed inside a
    // paragraph's spans.
    std::size_t start;
  };

  static std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  }

  std::size_t indent_width() const {
    std::size_t w = 0;
    for (const auto& i : indents_) w += i.width;
    return w;
  }
  std::size_t available() const {
    std::size_t w = indent_width();
    // Never less than 10 columns, however deep the nesting: width 40 with indents of 4 leaves 36,
    // width 20 with indents of 12 still gives 10. Lines may then run past the width.
    return static_cast<std::size_t>(width_) > w + 10 ? static_cast<std::size_t>(width_) - w : 10;
  }

  // The prefix of the next line: the indents, with the list marker in place
  // of the innermost one on an item's first line.
  std::string prefix() {
    std::string p;
    for (std::size_t i = 0; i < indents_.size(); ++i) {
      if (i + 1 == indents_.size() && marker_) {
        p += *marker_;
        // Changes state, so prefix() must be called exactly once per printed line.
        marker_.reset();
      } else {
        p += indents_[i].text;
      }
    }
    return p;
  }

  void line_out(const std::string& line) {
    std::string p = prefix();
    // Trailing blanks are trimmed after joining, so an empty line inside a list item holds no
    // spaces and one in a plain quote is just ">".
    std::string text = p + line;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out_ += text + "\n";
  }

  // Separates blocks by one empty line; tight list items arrive without
  // paragraph blocks, so they stay together.
  void gap() {
    // Closing blocks only request the gap and the next block prints it, so several requests in a
    // row make one empty line and the output never starts with one.
    if (pending_gap_ && !out_.empty()) out_ += "\n";
    pending_gap_ = false;
  }

  // The markup of the current block so far. Outside text waits in raw_ and
  // is escaped here in one piece: escaped chunk by chunk, a backslash ending
  // one chunk would come out doubled before the next.
  std::string& markup() {
    // Appending a tag through the returned reference therefore puts it after all text received
    // before it.
    if (!raw_.empty()) {
      buf_ += escape(raw_);
      raw_.clear();
    }
    return buf_;
  }

  void flush(const Style& base = {}) {
    // Inside a table the buffer belongs to the open cell and must be left for leave_block() to
    // store.
    if (in_table_ || markup().empty()) {
      if (!in_table_) buf_.clear();
      return;
    }
    // Parsed as a whole before wrapping, so a style opened on one line continues on the next.
    Spans spans = detail::parse(buf_, base);
    buf_.clear();
    for (const auto& line : detail::wrap(spans, static_cast<int>(available()))) line_out(detail::write(line, decorated_));
  }

  void emit_code() {
    std::string code = code_;
    // Drops the newline that ends the last code line; otherwise the block would close with an
    // extra empty line.
    if (!code.empty() && code.back() == '\n') code.pop_back();
    Style style;
    if (decorated_) detail::apply_style_words("cyan", style);
    std::size_t pos = 0;
    // Runs at least once, so an empty block still prints one line. "a\n\nb" gives three lines, the
    // middle one empty. Code lines are not wrapped.
    do {
      std::size_t nl = code.find('\n', pos);
      if (nl == std::string::npos) nl = code.size();
      // Builds the span directly instead of calling parse(), so "[bold]" in code stays literal;
      // controls must then be stripped here.
      Spans line{{strip_controls(code.substr(pos, nl - pos)), style}};
      line_out("    " + detail::write(line, decorated_));
      pos = nl + 1;
    } while (pos <= code.size());
  }

  bool decorated_;
  int width_;
  std::string out_;
  std::string buf_;  // markup
  std::string raw_;  // outside text not yet escaped into buf_
  std::vector<Indent> indents_;
  std::optional<std::string> marker_;
  std::vector<List> lists_;
  std::vector<Link> links_;
  bool pending_gap_ = false;
  int heading_ = 0;
  bool in_code_ = false;
  std::string code_;
  bool in_table_ = false;
  bool in_head_ = false;
  MD_ALIGN align_ = MD_ALIGN_DEFAULT;
  Table table_;
};

}  // namespace

namespace detail {

std::string render_markdown_with(MarkdownParser parse, std::string_view markdown, bool decorated, int width) {
  // Reaches the callbacks as userdata, since lambdas used as C function pointers cannot capture
  // anything.
  struct Context {
    Renderer renderer;
    std::string_view document;
  } context{Renderer(decorated, width), markdown};
  MD_PARSER parser{};
  parser.flags = MD_DIALECT_GITHUB | MD_FLAG_NOHTML;
  parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) {
    static_cast<Context*>(u)->renderer.enter_block(t, d);
    return 0;
  };
  parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* u) {
    static_cast<Context*>(u)->renderer.leave_block(t, d);
    return 0;
  };
  parser.enter_span = [](MD_SPANTYPE t, void* d, void* u) {
    static_cast<Context*>(u)->renderer.enter_span(t, d);
    return 0;
  };
  parser.leave_span = [](MD_SPANTYPE t, void*, void* u) {
    static_cast<Context*>(u)->renderer.leave_span(t);
    return 0;
  };
  parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
    auto* c = static_cast<Context*>(u);
    // A nonzero return makes md_parse stop and return nonzero, and the check below then discards
    // the partial output in favour of the plain document.
    if (!lies_within(s, n, c->document) && !is_parser_constant(s, n)) return 1;
    c->renderer.text(t, std::string_view(s, n));
    return 0;
  };
  try {
    if (parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &context) != 0)
      return strip_controls(markdown);
    std::string out = context.renderer.take();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  } catch (...) {
    return strip_controls(markdown);
  }
}

}  // namespace detail

std::string render_markdown(std::string_view markdown, bool decorated, int width) {
  const detail::MarkdownParser parse = markdown_parser();
  if (!parse) return strip_controls(markdown);
  return detail::render_markdown_with(parse, markdown, decorated, width);
}

}  // namespace vorbix::platform::terminal
