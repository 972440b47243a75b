// Behaviour sheet of the map text: every dot path in code-point order with
// its file evidence.
#include <gtest/gtest.h>

#include "vorbix/commands/_display.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/terminal.hpp"

namespace display = vorbix::commands::_display;
using vorbix::Json;

// The metadata key is not an entry, so a map holding nothing else counts as empty. A document that
// is not an object throws instead of being reported as empty.
TEST(MapText, NoEntriesGivesTheOneLine) {
  EXPECT_EQ(display::_format_declarative_map(Json::object()), "No map entries defined.");
  EXPECT_EQ(display::_format_declarative_map(Json::parse(R"({"metadata":{"v":1}})")), "No map entries defined.");
  EXPECT_THROW(display::_format_declarative_map(Json::array()), vorbix::TypeError);
}

TEST(MapText, DotPathsInCodePointOrderWithTheirEvidence) {
  // The keys are out of order on purpose. By code point "B" (66) precedes "z" (122), and "." (46)
  // precedes "_" (95), so architecture.zeta comes before architecture_extra.alpha. Five keys
  // remain once metadata is left out.
  const Json map = Json::parse(R"({
    "metadata": {"generated": "2024-01-01"},
    "architecture_extra.alpha": [{"file": "src/router", "methods": ["handle", "route"], "role": "entrypoint"}],
    "architecture.zeta": ["src/zeta.py", {"file": "src/z2.py"}],
    "architecture.Beta": [],
    "services.odd": {"file": "not a list"},
    "services.text": "neither"
  })");
  // Values that are not lists, like both services entries, keep their heading and their place in
  // the count but give no evidence lines.
  EXPECT_EQ(display::_format_declarative_map(map),
            "[bold]Map Entries[/bold] (5)\n"
            "  [bold]architecture.Beta[/bold]\n"
            "  [bold]architecture.zeta[/bold]\n"
            "    src/zeta.py\n"
            "    src/z2.py\n"
            "  [bold]architecture_extra.alpha[/bold]\n"
            "    src/router → handle, route [dim](entrypoint)[/dim]\n"
            "  [bold]services.odd[/bold]\n"
            "  [bold]services.text[/bold]");
}

TEST(MapText, OutsideTextIsShownLiterally) {
  // Stripping the markup removes only the formatter's own tags; brackets that came from the
  // document must survive it, in the path, the file and the role alike.
  const std::string text = vorbix::platform::terminal::plain(
      display::_format_declarative_map(Json::parse(R"({"a.[b]":[{"file":"[bold]x[/bold]","role":"[dim]"}]})")));
  EXPECT_EQ(text, "Map Entries (1)\n  a.[b]\n    [bold]x[/bold] ([dim])");
}
