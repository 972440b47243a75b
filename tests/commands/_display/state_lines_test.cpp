// Behaviour sheet of the state line builders: counts, file evidence,
// relationships, facts, attributes, nested maps and verification markers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorbix/commands/_display.hpp"
#include "vorbix/commands/_display/lines.hpp"
#include "vorbix/platform/json.hpp"

namespace display = vorbix::commands::_display;
namespace d = vorbix::commands::_display::detail;
using vorbix::Json;
using Lines = std::vector<std::string>;

// With no plural given an "s" is appended. An empty plural is treated as not given, hence "2
// entrys"; zero takes the plural form.
TEST(StateLines, PluralizeCountsWithTheirNoun) {
  EXPECT_EQ(d::_pluralize(1, "entity", "entities"), "1 entity");
  EXPECT_EQ(d::_pluralize(0, "entity", "entities"), "0 entities");
  EXPECT_EQ(d::_pluralize(2, "service"), "2 services");
  EXPECT_EQ(d::_pluralize(2, "entry", ""), "2 entrys");
}

TEST(StateLines, FileEntries) {
  struct Case {
    const char* entry;
    const char* text;
  };
  // Empty methods and an empty role add nothing. A missing file leaves the name blank, so the line
  // starts with the space before the arrow. A bare number is printed as text.
  const Case cases[] = {
      {R"("src/app.py")", "src/app.py"},
      {R"({"file":"src/app.py"})", "src/app.py"},
      {R"({"file":"src/app.py","methods":[],"role":""})", "src/app.py"},
      {R"({"methods":["a","b"]})", " → a, b"},
      {R"({"file":"src/router","methods":["handle","route"],"role":"entrypoint"})",
       "src/router → handle, route [dim](entrypoint)[/dim]"},
      {R"(7)", "7"},
  };
  for (const Case& c : cases) EXPECT_EQ(display::_format_file_entry(Json::parse(c.entry)), c.text) << c.entry;
}

// The map is passed by pointer because it is optional: null means no map cache was given.
TEST(StateLines, EvidenceOnlyForAListUnderTheDotPath) {
  const Json map = Json::parse(R"({"a.x":[{"file":"a.py"},{"file":"b.py","methods":["f"]}],"a.m":{"file":"c"},"a.e":[]})");
  const Json empty = Json::object();
  // Five ways to have no evidence: no map, an empty map, an unknown path, a value that is not a
  // list, and an empty list. In each case the heading must be left out as well, so the lines stay
  // empty.
  for (const auto& [data, path] : std::vector<std::pair<const Json*, const char*>>{
           {nullptr, "a.x"}, {&empty, "a.x"}, {&map, "a.none"}, {&map, "a.m"}, {&map, "a.e"}}) {
    Lines lines;
    d::_append_evidence(lines, data, path);
    EXPECT_TRUE(lines.empty()) << path;
  }
  Lines lines;
  d::_append_evidence(lines, &map, "a.x");
  EXPECT_EQ(lines, (Lines{"    [bold]evidence[/bold]:", "      a.py", "      b.py → f"}));
}

TEST(StateLines, RelationshipsFactsAndAttributes) {
  Lines lines;
  // An empty map still gets its heading here, unlike facts and attributes below, so a caller
  // wanting no heading must check for emptiness first.
  d::_render_relationships(lines, Json::object(), 2);
  EXPECT_EQ(lines, Lines{"  [bold]relationships[/bold]:"});

  // The builders append to the vector they are given, so it has to be cleared before the next
  // case.
  lines.clear();
  // A missing type is shown as "?", and a null or empty protocol drops the "via" part. A
  // relationship whose value is plain text becomes a simple "legacy: deprecated" line without an
  // arrow.
  d::_render_relationships(lines, Json::parse(R"({
    "db": {"type": "calls", "protocol": "HTTP", "description": "Reads users", "facts": ["cached", 3]},
    "queue": {"protocol": null}, "cache": {"type": "reads", "protocol": ""}, "legacy": "deprecated", "n": {"facts": null}
  })"));
  EXPECT_EQ(lines, (Lines{"    [bold]relationships[/bold]:", "      → [bold]db[/bold] (calls via HTTP)",
                          "        Reads users", "        • cached", "        • 3", "      → [bold]queue[/bold] (?)",
                          "      → [bold]cache[/bold] (reads)", "      legacy: deprecated", "      → [bold]n[/bold] (?)"}));

  lines.clear();
  d::_render_facts(lines, Json::array());
  d::_render_attributes(lines, Json::array());
  EXPECT_TRUE(lines.empty());
  // The last argument is the indent: 2 puts the heading at two spaces and its bullets at four. The
  // attributes call leaves it out and gets four.
  d::_render_facts(lines, Json::parse(R"(["a", "b"])"), 2);
  d::_render_attributes(lines, Json::parse(R"([{"name":"id"}, "email", {"type":"text"}])"));
  // An attribute is shown by its name or as its own text. A map without a name falls back to its
  // whole content, written with single quotes.
  EXPECT_EQ(lines, (Lines{"  [bold]facts[/bold]:", "    • a", "    • b", "    attributes: id, email, {'type': 'text'}"}));
}

TEST(StateLines, RenderDictByKnownPatternsThenGenerically) {
  Lines lines;
  // The known patterns apply only when the value has the expected shape. Relationships given as a
  // list and facts given as a map therefore fall through to the generic rendering, while
  // attributes as a list gets its one-line form.
  display::_render_dict(lines, Json::parse(R"({
    "description": "Handles\nlogins", "tags": ["auth", "edge"], "owner": {"team": "core", "deep": {"k": [1]},
    "list": ["x"]}, "relationships": ["not", "a map"], "facts": {"a": 1}, "attributes": [{"name": "id"}],
    "none": [], "blank": {}
  })"));
  // Lists are bulleted at the first two levels, but one nested deeper, like "k" under owner and
  // deep, is written inline with its bracket escaped. Empty containers leave just their heading,
  // and line breaks in a description pass through unchanged.
  EXPECT_EQ(lines, (Lines{"  [bold]description[/bold]: Handles\nlogins",
                          "  [bold]tags[/bold]:",
                          "    • auth",
                          "    • edge",
                          "  [bold]owner[/bold]:",
                          "    team: core",
                          "    [bold]deep[/bold]:",
                          "      k: \\[1]",
                          "    [bold]list[/bold]:",
                          "      • x",
                          "  [bold]relationships[/bold]:",
                          "    • not",
                          "    • a map",
                          "  [bold]facts[/bold]:",
                          "    a: 1",
                          "  attributes: id",
                          "  [bold]none[/bold]:",
                          "  [bold]blank[/bold]:"}));
}

// The suffix carries its own leading space, so callers can append it directly, and it is empty
// when there is nothing to mark.
TEST(StateLines, VerificationMarkers) {
  struct Case {
    const char* entry;
    const char* suffix;
  };
  // The status is matched by exact case, so "Verified" gives no marker. Both the entry and its
  // verification value must be maps; the bare text "verified" is ignored in either place.
  const Case cases[] = {
      {R"({"verification":{"status":"verified"}})", " [green]⟨verified⟩[/green]"},
      {R"({"verification":{"status":"discovered"}})", " [dim]⟨discovered⟩[/dim]"},
      {R"({"verification":{"status":"attested"}})", " [yellow]⟨attested⟩[/yellow]"},
      {R"({"verification":{"status":"Verified"}})", ""},
      {R"({"verification":"verified"})", ""},
      {R"({})", ""},
      {R"("verified")", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(d::_verification_suffix(Json::parse(c.entry)), c.suffix) << c.entry;
}
