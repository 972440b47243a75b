// Behaviour sheet of the declarative state text: both architecture layouts,
// compact and full, with and without the map cache's evidence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorbix/commands/_display.hpp"
#include "vorbix/commands/_display/lines.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/terminal.hpp"

namespace display = vorbix::commands::_display;
namespace d = vorbix::commands::_display::detail;
using vorbix::Json;

namespace {

// The nested layout: elements and connections are separate maps under architecture, and entities
// sit under data_model. The commit has 40 characters so that shortening it shows, and c2 lacks a
// target and a type to exercise the "?" placeholders. The surface area comes early in the document
// yet is printed last.
const Json kVersion1 = Json::parse(R"({
  "metadata": {"version": "1.0", "serial": 3, "commit_sha": "0123456789abcdef0123456789abcdef01234567"},
  "surface_area": {"get-user": {"type": "api_endpoint", "method": "GET", "summary": "Fetch a user", "auth_required": true}},
  "architecture": {
    "elements": {
      "api": {"type": "service", "c4_depth": 2, "status": "live", "description": "Public API", "facts": ["stateless"],
              "relationships": {"db": {"type": "reads", "protocol": "SQL"}}, "verification": {"status": "verified"}},
      "db": {"type": "database", "parent": "api", "c4_depth": 0}
    },
    "connections": {"c1": {"source": "api", "target": "db", "type": "reads"}, "c2": {"source": "api"}}
  },
  "data_model": {"entities": {"user": {"description": "A person", "domain": "accounts",
                                       "attributes": [{"name": "id"}, "email"], "facts": ["pii"],
                                       "verification": {"status": "attested"}}}},
  "tech_stack": {"postgres": {"type": "database", "vendor": "PostgreSQL"}, "redis": {"vendor": "Redis"}, "bare": {}}
})");

// Evidence is looked up by section and name, without the "elements" level: "architecture.api", but
// "data_model.entities.user". The tech stack entry is there to show that its evidence is not
// printed.
const Json kVersion1Map = Json::parse(R"({
  "metadata": {"generated": "x"},
  "architecture.api": [{"file": "src/api.py", "methods": ["get"]}],
  "data_model.entities.user": ["src/models.py"],
  "tech_stack.postgres": ["never shown"]
})");

// The flat layout: elements sit directly under architecture. "notes" and "list" are not maps, so
// they are neither shown nor counted. The data_model here has no "entities" key, so the whole
// section is left out. The version is a number and must still print as "2.0".
const Json kVersion2 = Json::parse(R"({
  "metadata": {"version": 2.0, "serial": 14, "commit_sha": "abc"},
  "architecture": {"gateway": {"type": "service", "description": "Edge", "relationships": {}},
                   "api-server": {"parent": "gateway", "relationships": {"db": {"type": "calls"}}},
                   "notes": "free text", "list": [1]},
  "services": {"auth": {"service_type": "internal", "facts": ["jwt"], "related_elements": ["api-server", "gateway"]},
               "mail": {"description": "Sends mail"}},
  "data_flows": {"login": {"description": "Sign in", "entry_type": "http", "entities": ["user"],
                           "steps": [{"element": "gateway", "description": "receives"}, {"description": "x"},
                                     {"element": "api-server"}], "facts": ["fast"]}},
  "capabilities": {"signup": {"status": "beta", "domain": "accounts", "description": "Join",
                              "spec_ref": "specs/signup.md", "acceptance_criteria": ["email sent"]}, "bare": {}},
  "data_model": {"user": {"description": "not under entities"}}
})");

// Only some entries have evidence, so gateway, mail and signup check that no empty heading appears
// for the others.
const Json kVersion2Map = Json::parse(R"({
  "services.auth": ["src/auth.py"],
  "data_flows.login": [{"file": "src/login.py", "role": "entry"}],
  "architecture.api-server": ["src/server.py"]
})");

// Ends every part with a line feed, so an empty part stands for a blank line and the joined text
// always finishes with a line feed, as the formatter's does.
std::string lines(std::initializer_list<const char*> parts) {
  std::string out;
  for (const char* p : parts) out += std::string(p) + "\n";
  return out;
}

}  // namespace

TEST(StateText, Version1CompactAndFull) {
  // Compact puts an element and its description on one line and drops facts, relationships and
  // attributes. Connections then follow directly, with no blank line between. The depth 2 of api
  // is shown, but the depth 0 of db is left out. The data model entity keeps its description and
  // domain even in compact form.
  EXPECT_EQ(display::_format_declarative_state(kVersion1, {.compact = true}),
            lines({"[bold]Version[/bold]: 1.0  [bold]Serial[/bold]: 3  [bold]Commit[/bold]: 01234567",
                   "",
                   "[bold]Architecture[/bold] (2 elements)",
                   "  [bold]api[/bold]  [dim](service · 2 · live)[/dim] [green]⟨verified⟩[/green] — Public API",
                   "  [bold]db[/bold]  [dim](database · parent: api)[/dim]",
                   "[bold]Connections[/bold] (2)",
                   "  api → db (reads)",
                   "  api → ? (?)",
                   "",
                   "[bold]Data Model[/bold] (1 entity)",
                   "  [bold]user[/bold]: [yellow]⟨attested⟩[/yellow]",
                   "    A person",
                   "    [dim]domain: accounts[/dim]",
                   "",
                   "[bold]Tech Stack[/bold] (3 entries)",
                   "  postgres [dim](database, PostgreSQL)[/dim]",
                   "  redis [dim](Redis)[/dim]",
                   "  bare",
                   "",
                   "[bold]Surface Area[/bold] (1 endpoint)",
                   "  [dim]api_endpoint[/dim] get-user: Fetch a user [dim](GET)[/dim] [dim]🔒[/dim]"}));

  // In full form each element is closed by a blank line, so one also separates the last element
  // from the connections. Tech stack and surface area lines are the same as in compact form.
  const std::string full = lines({"[bold]Version[/bold]: 1.0  [bold]Serial[/bold]: 3  [bold]Commit[/bold]: 01234567",
                                  "",
                                  "[bold]Architecture[/bold] (2 elements)",
                                  "  [bold]api[/bold]:  [dim](service · 2 · live)[/dim] [green]⟨verified⟩[/green]",
                                  "    Public API",
                                  "    [bold]facts[/bold]:",
                                  "      • stateless",
                                  "    [bold]relationships[/bold]:",
                                  "      → [bold]db[/bold] (reads via SQL)",
                                  "    [bold]evidence[/bold]:",
                                  "      src/api.py → get",
                                  "",
                                  "  [bold]db[/bold]:  [dim](database · parent: api)[/dim]",
                                  "",
                                  "[bold]Connections[/bold] (2)",
                                  "  api → db (reads)",
                                  "  api → ? (?)",
                                  "",
                                  "[bold]Data Model[/bold] (1 entity)",
                                  "  [bold]user[/bold]: [yellow]⟨attested⟩[/yellow]",
                                  "    A person",
                                  "    [dim]domain: accounts[/dim]",
                                  "    attributes: id, email",
                                  "    [bold]facts[/bold]:",
                                  "      • pii",
                                  "    [bold]evidence[/bold]:",
                                  "      src/models.py",
                                  "",
                                  "[bold]Tech Stack[/bold] (3 entries)",
                                  "  postgres [dim](database, PostgreSQL)[/dim]",
                                  "  redis [dim](Redis)[/dim]",
                                  "  bare",
                                  "",
                                  "[bold]Surface Area[/bold] (1 endpoint)",
                                  "  [dim]api_endpoint[/dim] get-user: Fetch a user [dim](GET)[/dim] [dim]🔒[/dim]"});
  // The map is handed over by address, which is why the sample maps are objects at namespace scope
  // instead of temporaries.
  EXPECT_EQ(display::_format_declarative_state(kVersion1, {.map_data = &kVersion1Map}), full);

  // The expected text without a map is derived from the full one by cutting out the two evidence
  // blocks. This proves that the map adds those lines and changes nothing else.
  std::string without_map = full;
  // Each block must match the expected text exactly, indentation included. If one is not found,
  // erase gets npos as its position and throws std::out_of_range, so an edit to the full text has
  // to be repeated here.
  for (const char* evidence : {"    [bold]evidence[/bold]:\n      src/api.py → get\n",
                               "    [bold]evidence[/bold]:\n      src/models.py\n"})
    without_map.erase(without_map.find(evidence), std::string(evidence).size());
  EXPECT_EQ(display::_format_declarative_state(kVersion1), without_map);
}

TEST(StateText, Version2CompactAndFull) {
  // An element's parent is shown in its brackets, not by indentation. A service or capability
  // without a description keeps the colon and the space after it, so the trailing blank in "auth"
  // and "bare" is part of the expected text. Steps, entities, acceptance criteria and the spec
  // reference appear only in full form.
  EXPECT_EQ(display::_format_declarative_state(kVersion2, {.compact = true}),
            lines({"[bold]Version[/bold]: 2.0  [bold]Serial[/bold]: 14  [bold]Commit[/bold]: abc",
                   "",
                   "[bold]Architecture[/bold] (2 elements)",
                   "  [bold]gateway[/bold]  [dim](service)[/dim] — Edge",
                   "  [bold]api-server[/bold]  [dim](parent: gateway)[/dim]",
                   "[bold]Data Flows[/bold] (1 flow)",
                   "  [bold]login[/bold]:",
                   "    Sign in",
                   "    [dim]entry: http[/dim]",
                   "",
                   "[bold]Services[/bold] (2 services)",
                   "  [bold]auth[/bold]: ",
                   "    [dim]internal[/dim]",
                   "  [bold]mail[/bold]: Sends mail",
                   "",
                   "[bold]Capabilities[/bold] (2 capabilities)",
                   "  [bold]signup[/bold] (beta) [dim](accounts)[/dim]: Join",
                   "  [bold]bare[/bold]: "}));

  // The empty relationships map of gateway prints no heading, although _render_relationships would
  // write one, so the element code has to test for that first. A step without an element shows
  // "?", and one without a description ends after the colon and space. Unlike elements, services
  // follow each other without a blank line.
  EXPECT_EQ(display::_format_declarative_state(kVersion2, {.map_data = &kVersion2Map}),
            lines({"[bold]Version[/bold]: 2.0  [bold]Serial[/bold]: 14  [bold]Commit[/bold]: abc",
                   "",
                   "[bold]Architecture[/bold] (2 elements)",
                   "  [bold]gateway[/bold]:  [dim](service)[/dim]",
                   "    Edge",
                   "",
                   "  [bold]api-server[/bold]:  [dim](parent: gateway)[/dim]",
                   "    [bold]relationships[/bold]:",
                   "      → [bold]db[/bold] (calls)",
                   "    [bold]evidence[/bold]:",
                   "      src/server.py",
                   "",
                   "[bold]Data Flows[/bold] (1 flow)",
                   "  [bold]login[/bold]:",
                   "    Sign in",
                   "    [dim]entry: http[/dim]",
                   "    entities: user",
                   "      → gateway: receives",
                   "      → ?: x",
                   "      → api-server: ",
                   "    [bold]facts[/bold]:",
                   "      • fast",
                   "    [bold]evidence[/bold]:",
                   "      src/login.py [dim](entry)[/dim]",
                   "",
                   "[bold]Services[/bold] (2 services)",
                   "  [bold]auth[/bold]: ",
                   "    [dim]internal[/dim]",
                   "    [bold]facts[/bold]:",
                   "      • jwt",
                   "    elements: api-server, gateway",
                   "    [bold]evidence[/bold]:",
                   "      src/auth.py",
                   "  [bold]mail[/bold]: Sends mail",
                   "",
                   "[bold]Capabilities[/bold] (2 capabilities)",
                   "  [bold]signup[/bold] (beta) [dim](accounts)[/dim]: Join",
                   "    [dim]→ specs/signup.md[/dim]",
                   "    • email sent",
                   "  [bold]bare[/bold]: "}));
}

// The header line is always present, even for an empty document, with "?" for each missing value.
// Null or empty sections add neither a heading nor a blank line.
TEST(StateText, HeaderAndEmptyDocuments) {
  struct Case {
    const char* doc;
    const char* text;
  };
  // The commit is cut to its first eight characters: the 40-character one ends up as 12345678, and
  // one of exactly eight is left whole. The flow "f" has no content, yet it is counted and named,
  // since only an empty section is dropped.
  const Case cases[] = {
      {R"({})", "[bold]Version[/bold]: ?  [bold]Serial[/bold]: ?  [bold]Commit[/bold]: ?\n"},
      {R"({"metadata":null,"data_flows":{},"services":null,"data_model":{"entities":{}}})",
       "[bold]Version[/bold]: ?  [bold]Serial[/bold]: ?  [bold]Commit[/bold]: ?\n"},
      {R"({"metadata":{"version":"2.0","serial":14,"commit_sha":"1234567890123456789012345678901234567890"}})",
       "[bold]Version[/bold]: 2.0  [bold]Serial[/bold]: 14  [bold]Commit[/bold]: 12345678\n"},
      {R"({"metadata":{"commit_sha":"12345678"},"data_flows":{"f":{}}})",
       "[bold]Version[/bold]: ?  [bold]Serial[/bold]: ?  [bold]Commit[/bold]: 12345678\n\n"
       "[bold]Data Flows[/bold] (1 flow)\n  [bold]f[/bold]:\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(display::_format_declarative_state(Json::parse(c.doc)), c.text) << c.doc;
}

// Two things select the layout: an "elements" key means nested whatever the version says, and
// without that key the version decides.
TEST(StateText, LayoutFollowsTheVersionOrTheElementsKey) {
  struct Case {
    const char* version;
    const char* architecture;
    // The exact lines appended, with "" for a blank line; an empty vector means that nothing may
    // be written.
    std::vector<std::string> want;
  };
  // Version "2.0" with an "elements" key is still read as nested. Version "10" without one is not
  // read as flat, so its "a" is not taken for an element and nothing is printed. Under "1.0" the
  // connections are printed as links, while under "2.0" the same key is just another element,
  // which makes the count 2; the number under "n" is skipped.
  const Case cases[] = {
      {"2.0", R"({"elements":{"a":{}}})", {"[bold]Architecture[/bold] (1 element)", "  [bold]a[/bold]"}},
      {"10", R"({"a":{}})", {}},
      {"1.0", R"({"a":{},"connections":{"k":{"source":"a","target":"b","type":"uses"}}})",
       {"[bold]Connections[/bold] (1)", "  a → b (uses)", ""}},
      {"2.0", R"({"a":{},"connections":{"k":{}},"n":3})",
       {"[bold]Architecture[/bold] (2 elements)", "  [bold]a[/bold]", "  [bold]connections[/bold]"}},
  };
  for (const Case& c : cases) {
    d::Lines got;
    // Called directly, without a map and in compact form, so the result holds only the
    // architecture lines and no document header.
    d::_render_architecture(got, Json{{"architecture", Json::parse(c.architecture)}}, c.version, nullptr, true);
    EXPECT_EQ(got, c.want) << c.version << " " << c.architecture;
  }
  // A document without an architecture key must add nothing, not even a heading or a blank line.
  d::Lines none;
  d::_render_architecture(none, Json::object(), "1.0", nullptr, false);
  EXPECT_TRUE(none.empty());
}

// The bracketed detail after the summary depends on the entry's type. When the type has no form
// that fits, the first field of protocol_metadata is shown as "name: value".
TEST(StateText, SurfaceDetailByKindThenFirstMetadataField) {
  struct Case {
    const char* entry;
    const char* line;
  };
  // An api_endpoint with its method only inside protocol_metadata gets the general form "method:
  // POST", while the top-level method in kVersion1 is shown as plain "GET". For grpc the service
  // and method are joined by a dot, which stays when the method is missing: "Users.". For "other"
  // just the first field counts, so "topic: t" is shown and "x" is not. Empty metadata adds no
  // brackets, a missing type adds no tag, and auth_required set to false adds no lock.
  const Case cases[] = {
      {R"({"type":"api_endpoint","protocol_metadata":{"method":"POST"}})",
       "  [dim]api_endpoint[/dim] e:  [dim](method: POST)[/dim]"},
      {R"({"type":"grpc","summary":"s","protocol_metadata":{"service":"Users"}})",
       "  [dim]grpc[/dim] e: s [dim](Users.)[/dim]"},
      {R"({"type":"queue_consumer","summary":"s","protocol_metadata":{"queue":"jobs"}})",
       "  [dim]queue_consumer[/dim] e: s [dim](← jobs)[/dim]"},
      {R"({"type":"webhook","summary":"s","protocol_metadata":{"source":"stripe"}})",
       "  [dim]webhook[/dim] e: s [dim](from stripe)[/dim]"},
      {R"({"type":"websocket","summary":"s","protocol_metadata":{"namespace":"/live"}})",
       "  [dim]websocket[/dim] e: s [dim](ns: /live)[/dim]"},
      {R"({"type":"cli_command","summary":"s","protocol_metadata":{"command":"vorbix sync"}})",
       "  [dim]cli_command[/dim] e: s [dim](vorbix sync)[/dim]"},
      {R"({"type":"cron","summary":"s","protocol_metadata":{"schedule":"@daily"}})",
       "  [dim]cron[/dim] e: s [dim](@daily)[/dim]"},
      {R"({"type":"graphql","summary":"s","protocol_metadata":{"operation":"query"}})",
       "  [dim]graphql[/dim] e: s [dim](query)[/dim]"},
      {R"({"type":"other","summary":"s","protocol_metadata":{"topic":"t","x":1}})",
       "  [dim]other[/dim] e: s [dim](topic: t)[/dim]"},
      {R"({"type":"other","summary":"s","protocol_metadata":{}})", "  [dim]other[/dim] e: s"},
      {R"({"summary":"s","auth_required":false,"verification":{"status":"discovered"}})",
       "  e [dim]⟨discovered⟩[/dim]: s"},
  };
  for (const Case& c : cases) {
    // None of these entries has facts or evidence to show, so the compact and full forms must both
    // give the same single line.
    for (bool compact : {false, true}) {
      d::Lines got;
      // The dot path is the key for the evidence lookup, which finds nothing here because the map
      // is null.
      d::_render_surface_entry(got, "e", Json::parse(c.entry), nullptr, "surface_area.e", compact);
      EXPECT_EQ(got, d::Lines{c.line}) << c.entry;
    }
  }
}

TEST(StateText, OutsideTextIsShownLiterally) {
  // Version "2" without a minor part must also select the flat layout; otherwise "[x]" would not
  // be taken as an element and the first search below would fail.
  const Json doc = Json::parse(R"({"metadata":{"version":"2"},"architecture":{"[x]":{"description":"[bold]x[/bold]"}},
    "services":{"s":{"description":"[bold]x[/bold]"}}})");
  // Compact and full write an element's description in different places, so each form has to be
  // checked for escaping.
  for (bool compact : {false, true}) {
    const std::string text =
        vorbix::platform::terminal::plain(display::_format_declarative_state(doc, {.compact = compact}));
    EXPECT_NE(text.find("[x]"), std::string::npos) << text;
    // The service line is the same in both forms, so one expected text serves both. If the
    // description were not escaped, its bold tags would be stripped with the rest of the markup
    // and the search would fail.
    EXPECT_NE(text.find("s: [bold]x[/bold]"), std::string::npos) << text;
  }
}
