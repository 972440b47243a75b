// Behaviour sheet of the rules text: the overview, one rule in full, and the
// rules that need judgment.
#include <gtest/gtest.h>

#include <string>

#include "vorbix/commands/_display.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/terminal.hpp"

namespace display = vorbix::commands::_display;
using vorbix::Json;

namespace {
Json yamlish(const char* json) { return Json::parse(json); }
}  // namespace

// Empty sections, null sections and unknown section names such as "notes" all count as having no
// rules.
TEST(RulesText, NoSectionWithRulesGivesTheOneLine) {
  for (const char* data : {R"({})", R"({"principles":{},"adrs":null,"checks":{}})", R"({"notes":{"a":{"x":1}}})"})
    EXPECT_EQ(display::_format_declarative_rules(yamlish(data)), "No rules defined.") << data;
}

TEST(RulesText, OverviewOfEverySectionInTableOrder) {
  // Longer than the overview shows: the 300 characters must come out cut to 120, with no ellipsis.
  const std::string decision(300, 'd');
  // The raw string is closed and reopened to splice in the long decision. The pointer from c_str()
  // stays valid because the temporary string lives until the whole initialiser has been evaluated.
  // Sections are given in a scrambled order, so the output order has to come from the formatter.
  const Json data = yamlish((R"({
    "guardrails": {"g2": {"description": "No secrets"}, "k1": {"description": "Max 400 lines"}},
    "invariants": {"i1": {"description": "Ledger chained", "status": "active"}},
    "principles": {"p1": {"description": "Small steps"}, "p2": {"status": null, "scope": ["api", "db"]}},
    "adrs": {"a1": {"title": "Use YAML", "decision": ")" + decision + R"("}, "a2": {"status": "superseded"}},
    "process": {"pr": {"status": "active", "description": "Review first", "scope": []}},
    "checks": {"c1": {"description": "Has tests", "status": "deprecated"}},
    "constraints": {"k1": {"status": "accepted", "inherited": true, "description": "Max 400 lines"},
                    "k2": {"inherited": false}}
  })")
                                .c_str());
  // A missing status falls back to "active", or "accepted" for ADRs, while an explicit null is
  // printed as "None". Rules under Checks show no status, so the deprecated c1 looks like any
  // other. For k1 the constraints entry wins over the guardrails one, hence "accepted" and
  // "inherited", and the heading counts 3 rules instead of 4.
  EXPECT_EQ(display::_format_declarative_rules(data),
            "[bold]Principles[/bold] (2)\n"
            "  [bold]p1[/bold] (active) — Small steps\n"
            "  [bold]p2[/bold] (None) — \n"
            "    scope: api, db\n"
            "\n"
            "[bold]Process[/bold] (1)\n"
            "  [bold]pr[/bold] (active) — Review first\n"
            "\n"
            "[bold]ADRs[/bold] (2)\n"
            "  [bold]a1[/bold] (accepted) — Use YAML\n"
            "    decision: " +
                std::string(120, 'd') +
                "\n"
                "  [bold]a2[/bold] (superseded) — \n"
                "\n"
                // One heading for checks and invariants, one for constraints
                // and guardrails, where a rule both name is shown once.
                "[bold]Checks[/bold] (2)\n"
                "  [bold]c1[/bold] — Has tests\n"
                "  [bold]i1[/bold] — Ledger chained\n"
                "\n"
                "[bold]Constraints[/bold] (3)\n"
                "  [bold]k1[/bold] (accepted) [dim](inherited)[/dim] — Max 400 lines\n"
                "  [bold]k2[/bold] (active) — \n"
                "  [bold]g2[/bold] (active) — No secrets\n");
}

// The blank line stands between sections only; after the last one there is a single line feed.
TEST(RulesText, OnePrincipleEndsWithOneLineFeed) {
  EXPECT_EQ(display::_format_declarative_rules(yamlish(R"({"principles":{"p1":{"description":"Small steps"}}})")),
            "[bold]Principles[/bold] (1)\n  [bold]p1[/bold] (active) — Small steps\n");
}

TEST(RulesText, DetailShowsEveryFieldInItsOwnOrder) {
  // Null, empty text, empty list and empty map are skipped, but false and 0 are real values and
  // must be shown. Title and status move into the heading line and are not repeated below it.
  const Json entry = yamlish(R"({
    "status": "active", "applies_at": ["pre-commit", "pre-push"], "title": "Keep it small",
    "step2go": 3, "ADR_link": "docs/adr/1.md", "blocking": false, "weight": 0, "note": null, "empty": "",
    "scope": [], "extra": {}, "owners": {"team": "core", "ids": [1, 2]},
    "description": "First line.\r\nSecond line.\n"
  })");
  // Labels are title-cased with a capital after a digit too, so step2go becomes "Step2Go", and
  // ADR_link is lowered to "Adr Link". Text with line breaks becomes an indented block, with
  // "\r\n" counted as one break and no blank line for the final one. The backslash before "[1, 2]"
  // keeps the list from being parsed as markup.
  EXPECT_EQ(display::_render_rule_detail("principle", "p1", entry),
            "[bold]Keep it small[/bold]  [dim](principle, active)[/dim]\n"
            "\n"
            "[bold]Applies At:[/bold]\n"
            "  • pre-commit\n"
            "  • pre-push\n"
            "[bold]Step2Go:[/bold] 3\n"
            "[bold]Adr Link:[/bold] docs/adr/1.md\n"
            "[bold]Blocking:[/bold] False\n"
            "[bold]Weight:[/bold] 0\n"
            "[bold]Owners:[/bold]\n"
            "  team: core\n"
            "  ids: \\[1, 2]\n"
            "[bold]Description:[/bold]\n"
            "  First line.\n"
            "  Second line.");
  // Without a title the slug heads the detail, and a missing or empty status leaves only the rule
  // type in the brackets.
  EXPECT_EQ(display::_render_rule_detail("check", "c1", yamlish(R"({"note": null})")), "[bold]c1[/bold]  [dim](check)[/dim]");
  EXPECT_EQ(display::_render_rule_detail("adr", "a1", yamlish(R"({"title": "T", "status": ""})")),
            "[bold]T[/bold]  [dim](adr)[/dim]");
}

TEST(RulesText, SemanticRulesAreTheActiveJudgmentRulesOnce) {
  // Slugs are claimed across sections: "dup" is taken by the principle, so the ADR of that name is
  // dropped. "old" is inactive as a principle, whatever the letter case of its status, and does
  // not claim the slug, so the accepted ADR "old" is still collected.
  const Json data = yamlish(R"({
    "principles": {"p1": {"description": "d1"}, "dup": {"title": "as principle"}, "old": {"status": "Superseded"},
                   "n": {"status": null, "name": "by name"}},
    "adrs": {"dup": {"title": "as adr"}, "old": {"status": "accepted", "title": "revived"}, "x": "not a map"},
    "checks": {"c": {"status": "DEPRECATED"}},
    "invariants": [1, 2],
    "constraints": {"k": {"description": "never listed"}}
  })");
  std::vector<std::string> got;
  // Each rule is flattened to slug, type and label so that one comparison checks content and order
  // together.
  for (const auto& r : display::collect_semantic_rules(data)) got.push_back(r.slug + "|" + r.rule_type + "|" + r.label);
  // A null status counts as active here. The label can come from the title, name or description,
  // and an entry that is not a map, like "x", is kept with an empty label.
  EXPECT_EQ(got, (std::vector<std::string>{"p1|principle|d1", "dup|principle|as principle", "n|principle|by name",
                                           "old|adr|revived", "x|adr|"}));
  // A section that is a list instead of a map gives no rules and does not throw.
  EXPECT_TRUE(display::collect_semantic_rules(yamlish(R"({"adrs": [1]})")).empty());
}

TEST(RulesText, OutsideTextIsShownLiterally) {
  const Json data = yamlish(R"({"principles": {"p[1]": {"description": "[bold]x[/bold]", "scope": ["[red]s"]}}})");
  // The overview and the detail are built separately, so each needs its own check that bracketed
  // text from the document is escaped.
  const std::string overview = vorbix::platform::terminal::plain(display::_format_declarative_rules(data));
  EXPECT_NE(overview.find("p[1] (active) — [bold]x[/bold]"), std::string::npos) << overview;
  EXPECT_NE(overview.find("scope: [red]s"), std::string::npos) << overview;
  const std::string detail = vorbix::platform::terminal::plain(
      display::_render_rule_detail("principle", "p1", data["principles"]["p[1]"]));
  EXPECT_NE(detail.find("Description: [bold]x[/bold]"), std::string::npos) << detail;
}
