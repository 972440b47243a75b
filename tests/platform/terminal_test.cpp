/*
 * Exercises terminal output and input: bracket markup, tables, panels, Markdown and prompts. The
 * renderers take a flag that picks plain text or text with ANSI sequences, and many cases check
 * one source in both forms. Outside text goes through escape, which keeps its brackets literal,
 * while control characters are dropped on output. Two helpers stand in for the real surroundings:
 * a fake Markdown parser that reports a chosen text range, and a fixture that swaps descriptors 0
 * and 2 so that prompts can be scripted and read back.
 */
#include "vorbix/platform/terminal.hpp"

#include <gtest/gtest.h>
#include <md4c.h>
#include <unistd.h>

#include <cstdio>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/terminal_detail.hpp"

namespace term = vorbix::platform::terminal;

namespace {

// The text without its "ESC [ ... m" style sequences.
std::string without_sgr(const std::string& s) {
  // Only sequences that open with ESC [ are dropped; hyperlinks open with ESC ] and stay in.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // Lands on the closing m, and the loop's own increment then steps past it. If there is no m,
      // the rest of the text is dropped.
      i = s.find('m', i);
      if (i == std::string::npos) break;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

TEST(TerminalMarkup, PlainAndDecoratedRendering) {
  struct Case {
    std::string markup, plain, decorated;
  };
  // Each run of text carries its full style and a reset. In the dim and cyan row the reset after b
  // also ends dim, so 2 has to be sent again before " c". Attributes come before the colour
  // whatever the nesting, as in 1;4;31 for red, bold, underline. A pair of backslashes before a
  // tag shrinks to one and leaves the tag active, while a single one makes the bracket literal.
  const Case cases[] = {
      {"[bold]hi[/bold] there", "hi there", "\x1b[1mhi\x1b[0m there"},
      {"[bold red]x[/]y", "xy", "\x1b[1;31mx\x1b[0my"},
      {"[green bold]ok[/green bold]", "ok", "\x1b[1;32mok\x1b[0m"},
      {"[dim]a [cyan]b[/cyan] c[/dim]", "a b c", "\x1b[2ma \x1b[0m\x1b[2;36mb\x1b[0m\x1b[2m c\x1b[0m"},
      {"[bold][red]x[/bold]y[/red]", "xy", "\x1b[1;31mx\x1b[0m\x1b[31my\x1b[0m"},
      {"[italic]i[/italic][underline]u[/underline]", "iu", "\x1b[3mi\x1b[0m\x1b[4mu\x1b[0m"},
      {"[purple]human[/purple]", "human", "\x1b[38;5;129mhuman\x1b[0m"},
      {"[link=https://x.example/a]site[/link]!", "site!", "\x1b]8;;https://x.example/a\x1b\\site\x1b]8;;\x1b\\!"},
      // Literal brackets: escapes, unknown tags, stray closers, unterminated.
      {"\\[bold] stays", "[bold] stays", "[bold] stays"},
      {"pip install vorbix[mcp]", "pip install vorbix[mcp]", "pip install vorbix[mcp]"},
      {"[/bold] alone", "[/bold] alone", "[/bold] alone"},
      {"[/] alone", "[/] alone", "[/] alone"},
      {"list [1, 2]", "list [1, 2]", "list [1, 2]"},
      {"open [bold", "open [bold", "open [bold"},
      {"[bold]unclosed", "unclosed", "\x1b[1munclosed\x1b[0m"},
      {"a\\\\[bold]b[/bold]", "a\\b", "a\\\x1b[1mb\x1b[0m"},
      {"back\\slash", "back\\slash", "back\\slash"},
      // A run at the end is halved as before a tag; a lone last one stays.
      {"a\\\\", "a\\", "a\\"},
      {"a\\", "a\\", "a\\"},
      {"a\\\\\\", "a\\\\", "a\\\\"},
      // Closing a tag below others restyles the ones above it.
      {"[red][bold][underline]a[/red]b", "ab", "\x1b[1;4;31ma\x1b[0m\x1b[1;4mb\x1b[0m"},
      {"[]", "[]", "[]"},
      {"bell\x07 esc\x1b[31m cr\r", "bell esc[31m cr", "bell esc[31m cr"},
      {"tab\tnew\nline", "tab\tnew\nline", "tab\tnew\nline"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(term::render(c.markup, false), c.plain) << c.markup;
    EXPECT_EQ(term::plain(c.markup), c.plain) << c.markup;
    EXPECT_EQ(term::render(c.markup, true), c.decorated) << c.markup;
  }
}

TEST(TerminalMarkup, EscapedOutsideTextComesOutAsItWasWithoutControls) {
  const std::string texts[] = {
      "[bold]not markup[/bold]", "ends with backslash\\", "\\[already]", "a\\\\[b]", "[link=evil]x[/link]",
      "esc\x1b]8;;x\x1b\\ c1\xc2\x9b", "naïve – 日本", "\\",
      "a\\", "C:\\dir\\",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(term::plain(term::escape(text)), term::strip_controls(text)) << text;
    // The closing tag follows the escaped text directly. A final backslash left as it was would
    // escape that tag's bracket, so the tag would show as text and the bold would not end there.
    std::string inside = "[bold]" + term::escape(text) + "[/bold]";
    EXPECT_EQ(term::plain(inside), term::strip_controls(text)) << text;
    EXPECT_EQ(term::render(inside, true), "\x1b[1m" + term::strip_controls(text) + "\x1b[0m") << text;
  }
  // The length of 10 takes in the NUL, which would otherwise end the string. C2 85 is the control
  // character U+0085 and goes as a pair, while tab and newline stay. The literal is split because
  // "\x85c" would be read as one longer escape.
  EXPECT_EQ(term::strip_controls(std::string("a\0b\x7f\xc2\x85" "c\td\n", 10)), "abc\td\n");
  EXPECT_EQ(term::escape("x[y]"), "x\\[y]");
}

TEST(TerminalMarkup, DeepTagNestingRendersEveryLevel) {
  std::string markup;
  for (int i = 0; i < 20000; ++i) markup += "[bold]";
  // Repeated bold is sent as a single 1, not once for each level.
  EXPECT_EQ(term::render(markup + "x", true), "\x1b[1mx\x1b[0m");
  // markup still holds the 20000 openers, so these closers, alternately named and short, bring the
  // depth back to exactly zero and the x comes out bare.
  for (int i = 0; i < 20000; ++i) markup += i % 2 ? "[/]" : "[/bold]";
  EXPECT_EQ(term::render(markup + "x", true), "x");
}

TEST(TerminalMarkup, DisplayWidthCountsColumns) {
  EXPECT_EQ(term::display_width("abc"), 3u);
  EXPECT_EQ(term::display_width("日本"), 4u);
  EXPECT_EQ(term::display_width("e\xcc\x81"), 1u);  // e + combining acute
  // Each of these characters takes three bytes but one column, so neither byte counts nor a rule
  // that widens all non-ASCII text would do.
  EXPECT_EQ(term::display_width("—…"), 2u);
  EXPECT_EQ(term::display_width(""), 0u);
}

TEST(TerminalMarkup, PlainWhenNotATerminalOrNoColor) {
  std::FILE* f = std::tmpfile();
  EXPECT_FALSE(term::is_decorated(f));
  term::Console console(f);
  EXPECT_FALSE(console.decorated());
  console.print("[bold]x[/bold]");
  console.print();
  std::rewind(f);
  char buf[16] = {0};
  // Reading one byte less than the zero-filled buffer holds keeps a terminator for the string
  // comparison.
  std::fread(buf, 1, sizeof buf - 1, f);
  EXPECT_STREQ(buf, "x\n\n");
  std::fclose(f);
  // An explicit choice overrides the detection, so this holds even when stdout is not a terminal.
  EXPECT_TRUE(term::Console(stdout, true).decorated());
}

TEST(TerminalTable, PlainLayoutPadsByDisplayWidth) {
  term::Table t;
  t.columns = {term::Column("[bold]Tool[/bold]", "bold"), term::Column("Calls", "", term::Justify::right),
               term::Column("Share", "", term::Justify::right)};
  // The last row has one cell for three columns; the missing cells count as empty. Its line ends
  // right after the x because plain rows carry no trailing spaces.
  t.rows = {{"Read", "1,234", "50%"}, {"日本", "7", "—"}, {"[dim]x[/dim]"}};
  EXPECT_EQ(term::render_table(t, false, 80),
            "Tool  Calls  Share\n"
            "----  -----  -----\n"
            "Read  1,234    50%\n"
            "日本      7      —\n"
            "x\n");
}

TEST(TerminalTable, DecoratedBoxWithTitleAndStyles) {
  term::Table t;
  t.title = "T";
  t.header_style = "bold cyan";
  t.columns = {term::Column("A", "bold"), term::Column("B", "", term::Justify::right)};
  t.rows = {{"x", "10"}};
  // The box is 1 + 3 + 1 + 4 + 1 = 10 columns wide, so the one-column title has 9 spare: 4 on the
  // left and 5 on the right. Padding stays outside the style sequences, which take up no columns.
  std::string out = term::render_table(t, true, 80);
  EXPECT_EQ(out,
            "    \x1b[3mT\x1b[0m     \n"
            "┌───┬────┐\n"
            "│ \x1b[1;36mA\x1b[0m │  \x1b[1;36mB\x1b[0m │\n"
            "├───┼────┤\n"
            "│ \x1b[1mx\x1b[0m │ 10 │\n"
            "└───┴────┘\n");
}

TEST(TerminalTable, NarrowWidthWrapsTheWidestColumn) {
  term::Table t;
  t.columns = {"Key", "Value"};
  t.rows = {{"k", "one two three four five"}};
  // Key keeps its 3 columns and the gap takes 2, which leaves 16 - 5 = 11 for Value. "one two
  // three" needs 13 and breaks after two; "three four" needs 10 and fits.
  std::string out = term::render_table(t, false, 16);
  EXPECT_EQ(out,
            "Key  Value\n"
            "---  -----------\n"
            "k    one two\n"
            "     three four\n"
            "     five\n");
  // Walks the output line by line and measures display columns, since byte lengths would be wrong
  // for the box characters of the decorated form.
  for (std::size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
    EXPECT_LE(term::display_width(out.substr(pos, nl - pos)), 16u);
  // Decorated lines keep the box exactly at the width.
  std::string boxed = term::render_table(t, true, 20);
  for (std::size_t pos = 0, nl; (nl = boxed.find('\n', pos)) != std::string::npos; pos = nl + 1)
    EXPECT_EQ(term::display_width(without_sgr(boxed.substr(pos, nl - pos))), 20u);
  term::Table no_header = t;
  no_header.show_header = false;
  EXPECT_EQ(term::render_table(no_header, false, 80), "k  one two three four five\n");
}

TEST(TerminalPanel, BoxedWhenDecoratedTitleAndTextWhenPlain) {
  EXPECT_EQ(term::render_panel("body [bold]b[/bold]", "[bold]Title[/bold]", false), "Title\nbody b\n");
  // Two borders and a space inside each leave 9 - 4 = 5 columns for text, so abc is padded by 2.
  EXPECT_EQ(term::render_panel("abc", "", true, 9),
            "╭───────╮\n"
            "│ abc   │\n"
            "╰───────╯\n");
  // The text area is 12 - 4 = 8 columns, so "one two" fits and three moves down. The title with
  // its two spaces takes 3 of the 10 border columns; of the other 7, the odd one goes to the
  // right.
  std::string titled = term::render_panel("one two three", "T", true, 12);
  EXPECT_EQ(titled,
            "╭─── T ────╮\n"
            "│ one two  │\n"
            "│ three    │\n"
            "╰──────────╯\n");
}

TEST(TerminalMarkdown, BlocksInPlainText) {
  const std::string md =
      "# Title\n\nSome *emphasis* and **strong** with `code` and a [link](https://x.example) "
      "and <https://auto.example>.\n\n"
      "## Part\n\n- one\n- two\n  - nested\n\n1. first\n2. second\n\n"
      "```\ncode [bold] line\n  indented\n```\n\n> quoted\n\n---\n\n| a | b |\n|---|--:|\n| x | 10 |\n";
  // Plain output has no hyperlinks, so the address follows the link text in parentheses, while an
  // autolink shows its address once. [bold] inside the code block must stay literal even though
  // the renderer knows such tags. The --: marker right-aligns the second table column, and the
  // result ends without a newline.
  EXPECT_EQ(term::render_markdown(md, false, 80),
            "Title\n"
            "=====\n"
            "\n"
            "Some emphasis and strong with `code` and a link (https://x.example) and\n"
            "https://auto.example.\n"
            "\n"
            "Part\n"
            "----\n"
            "\n"
            "- one\n"
            "- two\n"
            "  - nested\n"
            "\n"
            "1. first\n"
            "2. second\n"
            "\n"
            "    code [bold] line\n"
            "      indented\n"
            "\n"
            "> quoted\n"
            "\n"
            "---\n"
            "\n"
            "a   b\n"
            "-  --\n"
            "x  10");
}

TEST(TerminalMarkdown, DecoratedStylesAndNoRawControls) {
  std::string out = term::render_markdown("**b** \x1b[31mred\n\n[t](https://u.example/[x])", true, 80);
  EXPECT_NE(out.find("\x1b[1mb\x1b[0m"), std::string::npos) << out;
  // The escape byte from the source must be gone, or a document could send its own sequences to
  // the terminal.
  EXPECT_EQ(out.find("\x1b[31m"), std::string::npos) << out;
  // Square brackets in the address come out percent-encoded, [ as %5B and ] as %5D, within the
  // hyperlink sequence.
  EXPECT_NE(out.find("\x1b]8;;https://u.example/%5Bx%5D\x1b\\t"), std::string::npos) << out;
  EXPECT_EQ(term::render_markdown("", true), "");
}

TEST(TerminalMarkdown, BackslashesShowAsWritten) {
  struct Case {
    const char* markdown;
    const char* plain;
    const char* decorated;  // without its style sequences
  };
  // The code span row has two results because decorated output marks code by style, while plain
  // output keeps the backquotes.
  const Case cases[] = {
      {"a\\\\b", "a\\b", "a\\b"},             // an escaped backslash before more text
      {"C:\\dir\\", "C:\\dir\\", "C:\\dir\\"},  // a backslash at the end
      {"**a\\\\**", "a\\", "a\\"},            // before a closing tag
      {"a\\\\`c`", "a\\`c`", "a\\c"},         // before a code span
      {"\\[x\\]", "[x]", "[x]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(term::render_markdown(c.markdown, false, 80), c.plain) << c.markdown;
    EXPECT_EQ(without_sgr(term::render_markdown(c.markdown, true, 80)), c.decorated) << c.markdown;
  }
}

namespace {

// A parser that hands the text callback one chosen range inside a paragraph,
// as md4c does when it reads a length it never set.
const char* handed_text = nullptr;
// The range is held at file level because the parser function has a fixed signature and its
// userdata belongs to the renderer. A test sets both variables before it renders.
unsigned handed_size = 0;

// Ignores the document it is given and reports one paragraph. A non-zero result from a callback
// stops the parse and is passed on, as md4c does.
int parse_handing_range(const char*, unsigned, const MD_PARSER* parser, void* userdata) {
  if (int stop = parser->enter_block(MD_BLOCK_P, nullptr, userdata)) return stop;
  if (int stop = parser->text(MD_TEXT_NORMAL, handed_text, handed_size, userdata)) return stop;
  return parser->leave_block(MD_BLOCK_P, nullptr, userdata);
}

}  // namespace

TEST(TerminalMarkdown, RangesOutsideTheDocumentFallBackToPlainText) {
  // The cases below hold pointers into this string, so it must neither change nor go away while
  // they are in use.
  const std::string document = "hello *x*\x07 there";
  static const char elsewhere[] = "heap bytes";
  struct Case {
    const char* name;
    const char* text;
    unsigned size;
    std::string shown;
  };
  // The first two ranges lie inside the document and are shown as reported; the asterisks stay
  // because the parser calls them normal text. The last three reach outside it, by length, by one
  // byte or altogether, and the renderer must then show the document itself, without the bell, and
  // not read the range.
  const Case cases[] = {
      {"inside", document.data(), 5, "hello"},
      {"the whole document", document.data(), static_cast<unsigned>(document.size()), "hello *x* there"},
      {"a length never set", document.data() + 6, 0xBEBEBEBEu, "hello *x* there"},
      {"one byte past the end", document.data() + 1, static_cast<unsigned>(document.size()), "hello *x* there"},
      {"other memory", elsewhere, 4, "hello *x* there"},
  };
  for (const auto& c : cases) {
    handed_text = c.text;
    handed_size = c.size;
    // The renderer takes the parser as an argument, which is what lets a bad range be produced on
    // demand.
    EXPECT_EQ(term::detail::render_markdown_with(parse_handing_range, document, false, 80), c.shown) << c.name;
  }
}

namespace {

// Feeds `input` to fd 0 and captures fd 2 for the fixture's lifetime.
class FakeTerminalStreams {
 public:
  explicit FakeTerminalStreams(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Nothing reads the pipe yet, so the input must fit in its buffer or this write would block.
    // Closing the write end afterwards is what lets a prompt reach the end of input.
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    saved_in_ = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    err_ = std::tmpfile();
    // Sends out text buffered earlier while descriptor 2 is still the real one, so that it does
    // not land in the capture.
    std::fflush(stderr);
    saved_err_ = ::dup(2);
    ::dup2(::fileno(err_), 2);
  }
  ~FakeTerminalStreams() {
    // Flushed before the descriptors go back, or captured text still in the buffer would appear on
    // the real stderr.
    std::fflush(stderr);
    ::dup2(saved_in_, 0);
    ::dup2(saved_err_, 2);
    ::close(saved_in_);
    ::close(saved_err_);
    std::fclose(err_);
  }
  std::string written() {
    // Pushes buffered prompt text into the file before it is read back.
    std::fflush(stderr);
    std::rewind(err_);
    std::string s;
    char buf[1024];
    // Descriptor 2 shares its file position with err_, so reading to the end also leaves the
    // position where later output belongs.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, err_)) > 0;) s.append(buf, n);
    return s;
  }

 private:
  int saved_in_ = -1, saved_err_ = -1;
  std::FILE* err_ = nullptr;
};

}  // namespace

TEST(TerminalPrompts, AnswersDefaultsAndRetries) {
  {
    FakeTerminalStreams io("maybe\nYES\n");
    EXPECT_TRUE(term::confirm("Go?"));
    // An answer that is not understood brings a hint and the same question again; the upper-case
    // YES then passes. The prompt text has no line break after it because piped input is not
    // echoed.
    EXPECT_EQ(io.written(), "Go? [y/N]: Please answer y or n.\nGo? [y/N]: ");
  }
  {
    FakeTerminalStreams io("\n");
    EXPECT_TRUE(term::confirm("Go?", true));
  }
  {
    // Both prompts read from one pipe, so the first may use up only its own line. The empty line
    // selects the default, and the second answer loses its surrounding spaces.
    FakeTerminalStreams io("\n  typed  \n");
    EXPECT_EQ(term::prompt_text("Name", std::string("dflt")), "dflt");
    EXPECT_EQ(term::prompt_text("Name", std::string("dflt")), "typed");
    EXPECT_NE(io.written().find("Name (dflt): "), std::string::npos);
  }
  {
    // c is not among the choices, so the question is asked again and b is taken from the next
    // line.
    FakeTerminalStreams io("c\nb\n");
    EXPECT_EQ(term::prompt_text("Pick", std::nullopt, {"a", "b"}), "b");
    EXPECT_EQ(io.written().find("a, b"), std::string::npos);  // choices stay unshown
  }
  {
    FakeTerminalStreams io("s3cret\n\n");
    EXPECT_EQ(term::prompt_hidden("Key"), "s3cret");
    EXPECT_EQ(term::prompt_hidden("Key", std::string("old")), "old");
    // The typed value must not be written back, even where input is a pipe and there is no
    // terminal echo to turn off.
    EXPECT_EQ(io.written().find("s3cret"), std::string::npos);
  }
  {
    FakeTerminalStreams io("9\nx\n2\n\n");
    // 9 is out of range and x is not a number, so both are passed over. The list is numbered from
    // 1 but the result counts from 0, so 2 gives index 1. The empty line left over serves the
    // second call, which returns its default index.
    EXPECT_EQ(term::prompt_choice("Which", {"alpha", "beta", "gamma"}, 0), 1u);
    EXPECT_EQ(term::prompt_choice("Which", {"alpha", "beta", "gamma"}, 2), 2u);
    EXPECT_NE(io.written().find("  1. alpha\n"), std::string::npos);
  }
}

// A question that needs an answer cancels at the end of input; a yes/no
// question hears no there, whatever its default.
TEST(TerminalPrompts, EndOfInputCancelsOrSaysNo) {
  for (const bool default_yes : {false, true}) {
    // Without input the pipe is at its end from the start. The fixture lives for one round only,
    // so each default gets fresh streams.
    FakeTerminalStreams io("");
    EXPECT_FALSE(term::confirm("Go?", default_yes));
  }
  FakeTerminalStreams io("");
  // The end of input is lasting, so the second question below meets it too and must throw in its
  // turn, not ask again without end.
  EXPECT_THROW(term::prompt_text("Name"), vorbix::Interrupted);
  EXPECT_THROW(term::prompt_choice("Which?", {"a", "b"}), vorbix::Interrupted);
}
