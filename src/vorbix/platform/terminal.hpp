#pragma once
// Terminal rendering: the inline markup ([bold] [dim] [italic] [underline]
// and colours, combined as "[bold red]", [link=...], closing tags "[/bold]"
// and "[/]", the "\[" escape), tables, panels, prompts and Markdown. Plain
// text when not a terminal, NO_COLOR is set or TERM is dumb.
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

struct Table;

class Console {
 public:
  explicit Console(std::FILE* stream = stdout, std::optional<bool> decorated = std::nullopt);
  // Prints one markup text, then a newline.
  void print(std::string_view markup = "") const;
  void print_raw(std::string_view text) const;  // no markup processing
  void print(const Table& table) const;
  bool decorated() const { return decorated_; }
  int width() const;  // columns; 80 when unknown
  std::FILE* stream() const { return stream_; }

 private:
  std::FILE* stream_;
  bool decorated_;
};

enum class Justify { left, right, center };

struct Column {
  std::string header;  // markup
  std::string style;   // style words applied to the column's cells ("bold", "cyan"); empty: none
  Justify justify = Justify::left;
  Column(std::string header_markup = {}, std::string style_words = {}, Justify align = Justify::left)
      : header(std::move(header_markup)), style(std::move(style_words)), justify(align) {}
  Column(const char* header_markup) : Column(std::string(header_markup)) {}
};

struct Table {
  std::string title;
  std::vector<Column> columns;
  std::vector<std::vector<std::string>> rows;  // markup cells; missing cells are empty
  bool show_header = true;
  bool show_edge = true;
  std::string header_style = "bold";  // style words of the header row
  int padding = 1;                    // blank columns left and right of every cell
};
// Box drawing when decorated; otherwise an ASCII layout with columns padded
// by display width. Cells wider than the share of `width` wrap.
std::string render_table(const Table& table, bool decorated, int width = 80);

std::string render_panel(std::string_view content_markup, std::string_view title_markup, bool decorated,
                         int width = 80);

// Markdown (md4c) to markup-free terminal text with ANSI styles when decorated.
std::string render_markdown(std::string_view markdown, bool decorated, int width = 80);

// Prompts read from stdin and write to stderr (stdout stays machine output).
// They throw Interrupted on Ctrl-C and at the end of input, but for confirm,
// which answers no there.
bool confirm(std::string_view question_markup, bool default_yes = false);
// With `choices`, only one of them is accepted (they are not shown).
std::string prompt_text(std::string_view question_markup, std::optional<std::string> default_value = std::nullopt,
                        const std::vector<std::string>& choices = {});
// Input is not echoed; an empty answer gives `default_value` when set (never shown).
std::string prompt_hidden(std::string_view question_markup, std::optional<std::string> default_value = std::nullopt);
// 1-based choice among `options`; returns the index (0-based).
std::size_t prompt_choice(std::string_view question_markup, const std::vector<std::string>& options,
                          std::size_t default_index = 0);

}  // namespace vorbix::platform::terminal
