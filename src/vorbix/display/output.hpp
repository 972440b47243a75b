#pragma once
// The terminal output every command shares: the console, the four one-line
// printers, headers, sections, panels and Markdown, and the glyphs.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "vorbix/platform/terminal.hpp"

namespace vorbix::display::output {

// Glyphs placed inside markup lines: GLINT separates parts of a line, SPARK
// marks an element name, SPARKLE opens the wizard's closing line.
inline constexpr const char* GLINT = "·";
inline constexpr const char* SPARK = "◆";
inline constexpr const char* SPARKLE = "✦";

// A console on one stream. Texts are inline markup; outside text must go
// through escape() before it is placed inside markup.
class Console {
 public:
  explicit Console(std::FILE* stream = stdout, std::optional<bool> decorated = std::nullopt);

  // An empty line.
  void print() const;
  // One markup text, rendered (or stripped when not decorated), then a line
  // break. A text that begins with a line break gives an empty line first.
  void print(std::string_view markup) const;
  // A text printed as it stands, without markup (for bodies of user data);
  // control characters other than tab and newline are removed.
  void print_plain(std::string_view text) const;
  // A table of the terminal layer, drawn whole.
  void print(const platform::terminal::Table& table) const;
  // Clears the screen (only on a decorated terminal).
  void clear() const;

  bool decorated() const { return inner_.decorated(); }
  int width() const { return inner_.width(); }
  std::FILE* stream() const { return inner_.stream(); }

 private:
  platform::terminal::Console inner_;
};

// The shared console on standard output, made on first use (or the one a
// ConsoleScope put in its place).
Console& console();

// Puts `replacement` in the place of the shared console until the scope
// ends; scopes nest. For views printed elsewhere, and for tests.
class ConsoleScope {
 public:
  explicit ConsoleScope(Console replacement);
  ~ConsoleScope();
  ConsoleScope(const ConsoleScope&) = delete;
  ConsoleScope& operator=(const ConsoleScope&) = delete;

 private:
  Console replacement_;
  Console* previous_;
};
// A new console on standard output.
Console make_console();
// True when `target` (the shared console by default) renders styles on an
// interactive terminal.
bool is_decorated(const Console* target = nullptr);

// Outside text made safe for markup ("[" escaped, control characters gone).
std::string escape(std::string_view outside_text);

// One styled line each. success and info go to standard output; warning and
// error to standard error, so machine output on stdout stays clean. None of
// them ends the command.
void success(std::string_view markup);
void info(std::string_view markup);
void warning(std::string_view markup);
void error(std::string_view markup);

// The heading of a command view; `title` is the command path without the
// program name ("sync", "setup auth"), taken as plain text.
void command_header(std::string_view title, const Console& target = console());

struct SectionOptions {
  std::string color = "cyan";  // one of the markup colours
  bool is_markdown = false;    // content is Markdown
  bool markup = true;          // content is markup (else printed as it stands)
};
// A titled section; the title is plain text.
void section_display(std::string_view title, std::string_view content, const SectionOptions& options = {});

// A boxed panel of markup content with a plain-text title.
void panel(std::string_view content_markup, std::string_view title = {});

// Renders Markdown (outside text; controls are removed) on the console.
void markdown(std::string_view text);

// The setup wizard's opening banner.
void bridge_banner();

// Plain text and a line break, no markup processing, on stdout or stderr.
void echo(std::string_view text, bool to_stderr = false);

// Outside text as one plain line on standard error, control characters
// removed: a diagnostic that never mixes into what standard output holds.
void diagnostic(std::string_view outside_text);

// For a command with a --json mode: with `as_json` the message (outside text)
// is a diagnostic(), so that standard output holds the JSON line alone;
// otherwise it is escaped and shown by warning().
void notice(std::string_view message, bool as_json);
// As notice(), shown by error() without --json; then ends the command with
// status 1.
[[noreturn]] void fail(std::string_view message, bool as_json);

}  // namespace vorbix::display::output
