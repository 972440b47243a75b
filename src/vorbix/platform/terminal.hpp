#pragma once
// Terminal rendering: the inline markup ([bold] [dim] [green] [red] [yellow]
// [cyan] [blue] [white] [link=...], closing tags, "\[" escape), tables,
// panels, prompts and Markdown. Plain text when not a terminal or NO_COLOR.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbix::platform::terminal {

// Escapes outside text for use inside markup ("[" -> "\[") and removes C0/C1
// control characters other than tab and newline (ESC included).
std::string escape(std::string_view outside_text);
// Removes C0/C1 controls but tab and newline, without markup escaping.
std::string strip_controls(std::string_view s);

// Renders markup to ANSI (decorated) or strips it (plain). Unknown or stray
// tags are printed literally; never throws.
std::string render(std::string_view markup, bool decorated);
// The text with all markup removed (same as render(markup, false)).
std::string plain(std::string_view markup);
// Printed width of rendered plain text (code points; wide chars count 2).
std::size_t display_width(std::string_view plain_text);

// True when `stream` is a terminal and NO_COLOR is unset (and TERM != dumb).
bool is_decorated(std::FILE* stream);
bool is_interactive();  // stdin and stdout are terminals

class Console {
 public:
  explicit Console(std::FILE* stream = stdout, std::optional<bool> decorated = std::nullopt);
  // Prints markup texts joined by a space, then a newline.
  void print(std::string_view markup = "") const;
  void print_raw(std::string_view text) const;  // no markup processing
  bool decorated() const { return decorated_; }
  int width() const;  // columns; 80 when unknown
  std::FILE* stream() const { return stream_; }

 private:
  std::FILE* stream_;
  bool decorated_;
};

struct Table {
  std::string title;
  std::vector<std::string> columns;             // markup
  std::vector<std::vector<std::string>> rows;   // markup cells
  bool show_header = true;
  bool show_edge = true;
};
std::string render_table(const Table& table, bool decorated, int width = 80);

std::string render_panel(std::string_view content_markup, std::string_view title_markup, bool decorated,
                         int width = 80);

// Markdown (md4c) to markup-free terminal text with ANSI styles when decorated.
std::string render_markdown(std::string_view markdown, bool decorated, int width = 80);

// Prompts read from stdin and write to stderr (stdout stays machine output).
// They throw Interrupted on Ctrl-C or EOF-free interrupt.
bool confirm(std::string_view question_markup, bool default_yes = false);
std::string prompt_text(std::string_view question_markup, std::optional<std::string> default_value = std::nullopt);
std::string prompt_hidden(std::string_view question_markup);
// 1-based choice among `options`; returns the index (0-based).
std::size_t prompt_choice(std::string_view question_markup, const std::vector<std::string>& options,
                          std::size_t default_index = 0);

}  // namespace vorbix::platform::terminal
