/*
 * Writes what commands say: results go to the current console, warnings and errors to the current
 * error console, each a shared one on stdout or stderr unless a scope has put a replacement in its
 * place. Helpers that take markup pass it on to be interpreted, so text from outside has to go
 * through escape() first or use a plain path such as print_plain() or diagnostic(). echo() writes
 * to the C streams directly, so scopes do not redirect it.
 */
#include "vorbix/display/output.hpp"
#include "vorbix/display/error_console.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "vorbix/platform/errors.hpp"

namespace vorbix::display::output {

namespace term = vorbix::platform::terminal;

Console::Console(std::FILE* stream, std::optional<bool> decorated) : inner_(stream, decorated) {}

void Console::print() const { inner_.print(""); }

void Console::print(std::string_view markup) const { inner_.print(markup); }

void Console::print_plain(std::string_view text) const {
  // Controls are stripped before the newline is added, and the raw print leaves square brackets as
  // literal text.
  std::string line = term::strip_controls(text);
  line += '\n';
  inner_.print_raw(line);
}

void Console::print(const term::Table& table) const {
  std::string drawn = term::render_table(table, decorated(), width());
  // An empty rendering still yields one line break.
  if (drawn.empty() || drawn.back() != '\n') drawn += '\n';
  inner_.print_raw(drawn);
}

void Console::clear() const {
  // Erases the screen and homes the cursor; an undecorated stream gets no escape bytes.
  if (decorated()) inner_.print_raw("\x1b[2J\x1b[H");
}

namespace {
// Null outside any scope; otherwise each points into the innermost live scope object, which must
// therefore stay where it is.
Console* scoped_console = nullptr;
Console* scoped_error_console = nullptr;
}  // namespace

Console& console() {
  if (scoped_console != nullptr) return *scoped_console;
  static Console shared(stdout);
  return shared;
}

// previous_ is saved before the body overwrites the pointer. With scope B opened inside A, B's
// destructor puts A's console back, so scopes must end in reverse order of opening.
ConsoleScope::ConsoleScope(Console replacement) : replacement_(replacement), previous_(scoped_console) {
  scoped_console = &replacement_;
}

ConsoleScope::~ConsoleScope() { scoped_console = previous_; }

ErrorConsoleScope::ErrorConsoleScope(Console replacement)
    : replacement_(replacement), previous_(scoped_error_console) {
  scoped_error_console = &replacement_;
}

ErrorConsoleScope::~ErrorConsoleScope() { scoped_error_console = previous_; }

Console make_console() { return Console(stdout); }

bool is_decorated(const Console* target) { return (target ? *target : console()).decorated(); }

std::string escape(std::string_view outside_text) { return term::escape(outside_text); }

namespace {

Console& error_console() {
  if (scoped_error_console != nullptr) return *scoped_error_console;
  static Console shared(stderr);
  return shared;
}

void to_stderr(std::string_view markup) {
  // Keeps the order of lines when both streams reach one terminal.
  std::fflush(stdout);
  error_console().print(markup);
  std::fflush(stderr);
}

// The result is placed inside a markup tag, so only listed names pass: "red" stays "red",
// "magenta" becomes "cyan".
std::string known_color(std::string_view color) {
  static constexpr std::array<std::string_view, 7> kColors = {"green", "red",  "yellow", "cyan",
                                                              "blue",  "white", "dim"};
  return std::find(kColors.begin(), kColors.end(), color) != kColors.end() ? std::string(color) : "cyan";
}

}  // namespace

void success(std::string_view markup) { console().print("[green]✓[/green] " + std::string(markup)); }

void info(std::string_view markup) { console().print("[cyan]›[/cyan] " + std::string(markup)); }

void warning(std::string_view markup) { to_stderr("[yellow]![/yellow] " + std::string(markup)); }

void error(std::string_view markup) { to_stderr("[red]✗[/red] " + std::string(markup)); }

void command_header(std::string_view title, const Console& target) {
  target.print("[bold]vorbix[/bold] [dim]" + std::string(GLINT) + "[/dim] [bold][cyan]" + escape(title) +
               "[/cyan][/bold]");
}

// The title is escaped here, so callers pass it raw. is_markdown wins over markup; with neither
// set, the content is printed literally.
void section_display(std::string_view title, std::string_view content, const SectionOptions& options) {
  const std::string color = known_color(options.color);
  Console& out = console();
  out.print("\n[bold][" + color + "]" + escape(title) + "[/" + color + "][/bold]");
  if (options.is_markdown) {
    markdown(content);
  } else if (options.markup) {
    out.print(content);
  } else {
    out.print_plain(content);
  }
}

void panel(std::string_view content_markup, std::string_view title) {
  Console& out = console();
  std::string drawn = term::render_panel(content_markup, escape(title), out.decorated(), out.width());
  if (drawn.empty() || drawn.back() != '\n') drawn += '\n';
  std::fputs(drawn.c_str(), out.stream());
}

void markdown(std::string_view text) {
  Console& out = console();
  // Stripping comes before rendering, so control codes in the text go while the renderer's own
  // styling stays.
  std::string drawn = term::render_markdown(term::strip_controls(text), out.decorated(), out.width());
  if (drawn.empty() || drawn.back() != '\n') drawn += '\n';
  std::fputs(drawn.c_str(), out.stream());
}

void bridge_banner() {
  panel("[bold]vorbix setup[/bold]\n"
        "[dim]Links this repository to its project, gates commits on an attestation and wires your agents.[/dim]",
        "");
}

void echo(std::string_view text, bool to_stderr_stream) {
  std::FILE* stream = to_stderr_stream ? stderr : stdout;
  if (to_stderr_stream) std::fflush(stdout);
  std::string line(text);
  line += '\n';
  // Writes by length, so a NUL byte inside the text does not cut the line short.
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

void diagnostic(std::string_view outside_text) { echo(term::strip_controls(outside_text), true); }

// In JSON mode the message is a plain stderr line, without symbol or markup, and stdout is left
// untouched.
void notice(std::string_view message, bool as_json) {
  if (as_json) {
    diagnostic(message);
  } else {
    warning(escape(message));
  }
}

// Never returns normally: once the message is out, CommandExit carries status 1 up the stack, and
// open console scopes are undone as it unwinds to a handler.
void fail(std::string_view message, bool as_json) {
  if (as_json) {
    diagnostic(message);
  } else {
    error(escape(message));
  }
  throw CommandExit{1};
}

}  // namespace vorbix::display::output
