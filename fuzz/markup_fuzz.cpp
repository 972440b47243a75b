// The terminal markup: any text renders, and outside text escaped into
// markup comes out as it was, less its control characters, whatever
// surrounds it.
#include "fuzz_support.hpp"
#include "vorbix/platform/terminal.hpp"

namespace term = vorbix::platform::terminal;

// Control characters are the one permitted loss, so each comparison below is against `clean`, not
// the raw text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vorbix::fuzz::as_text(data, size);
  (void)term::render(text, true);
  vorbix::fuzz::require(term::render(text, false) == term::plain(text), "plain is the undecorated render");
  (void)term::display_width(term::plain(text));

  const std::string clean = term::strip_controls(text);
  const std::string escaped = term::escape(text);
  vorbix::fuzz::require(term::plain(escaped) == clean, "escaped text renders as written");
  // Here the input touches a tag at both ends, so a last character that the parser joined to
  // `[/bold]` would show.
  vorbix::fuzz::require(term::plain("[bold]" + escaped + "[/bold]") == clean, "escaped text inside a tag");
  // The second copy follows the closing tag: for `a[b]` the result must be `a[b]a[b]`.
  vorbix::fuzz::require(term::plain("[red]" + escaped + "[/]" + escaped) == clean + clean, "escaped text around tags");

  // Table width follows the input size within 1 to 100, so 250 bytes give 51; the panel's runs
  // from 0 to 89.
  term::Table table;
  table.title = std::string(text.substr(0, 16));
  table.columns = {term::Column(std::string(text.substr(0, 8))), term::Column("b", "bold", term::Justify::right)};
  // The second row has one cell for two columns, so short rows are rendered too.
  table.rows = {{std::string(text), escaped}, {clean}};
  (void)term::render_table(table, true, 1 + static_cast<int>(size % 100));
  (void)term::render_table(table, false, 40);
  (void)term::render_panel(text, text.substr(0, 10), true, static_cast<int>(size % 90));
  return 0;
}
