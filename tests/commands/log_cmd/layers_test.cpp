// Behaviour sheet of the timeline's per-commit layers: labels of the three
// primitive shapes, the findings counter, the findings block's order, the
// finding and attestation lines, and what service text can do to markup.
#include <gtest/gtest.h>

#include "commands/log_cmd/recorder.hpp"
#include "vorbix/commands/log_cmd/timeline.hpp"
#include "vorbix/platform/terminal.hpp"

namespace lc = vorbix::commands::log_cmd;
using vorbix::Json;
using vorbix::testing::Recorder;

namespace {

// Builds a real JSON value. A bare raw string in the case tables would become a JSON string that
// merely contains such text.
Json parse(const char* text) { return Json::parse(text); }

// Spells out padding as a count, so the expected column width can be checked by adding it to the
// label length.
std::string spaces(std::size_t n) { return std::string(n, ' '); }

}  // namespace

TEST(LogLayers, LabelOfEachPrimitiveShape) {
  struct Case {
    Json id, name;
    std::string label, description;
  };
  // A field can be plain text, JSON text or an object. JSON text may be cut off: a name with its
  // closing quote is still recovered, an unfinished description is dropped, and an unfinished name
  // leaves the raw text as label. JSON text is recognised only if it starts with the brace, so a
  // leading space keeps it raw. With names in both fields, `a1` stays ahead of the equally long
  // `b2`, while `bbbb` beats the shorter `a`. The placeholder `unknown` gives way to the id.
  const Case cases[] = {
      {"cap-project-002", nullptr, "cap-project-002", ""},
      {"api", "API gateway", "API gateway", ""},
      {"api", "unknown", "api", ""},
      {"", "", "<unknown>", ""},
      {nullptr, nullptr, "<unknown>", ""},
      {R"({"name":"web-api","description":"Handles requests"})", "", "web-api", "Handles requests"},
      {R"({"name":"web-api","description":"Handles)", "", "web-api", ""},
      {R"({"name":"web-ap)", "", R"({"name":"web-ap)", ""},
      {R"({"name":"","description":"x)", "", "", ""},
      {R"({"kind":"element"})", "", R"({"kind":"element"})", ""},
      {R"({"primitive_id":7})", "", "7", ""},
      {R"({"name":"a1"})", R"({"name":"b2"})", "a1", ""},
      {R"({"name":"a"})", R"({"name":"bbbb"})", "bbbb", ""},
      {R"( {"name":"x"})", "", R"( {"name":"x"})", ""},
      {parse(R"({"primitive_id":"cap-1","description":"d"})"), "", "cap-1", "d"},
      {"api", parse(R"({"name":"Gateway"})"), "Gateway", ""},
  };
  for (const auto& c : cases) {
    const Json change = {{"primitive_id", c.id}, {"primitive_name", c.name}};
    const auto [label, description] = lc::_extract_label(change);
    EXPECT_EQ(label, c.label) << change.dump();
    EXPECT_EQ(description, c.description) << change.dump();
  }
}

TEST(LogLayers, ChangeLineGlyphTagAndColumn) {
  struct Case {
    Json change;
    std::string line;
  };
  const std::string long_label(50, 'x');
  // Labels are padded to 45 columns: 15 + 30 for `cap-project-002`, 1 + 44 for `a`, 3 + 42 for
  // `web`. The label of 50 is neither padded nor cut. The glyph ignores case, but the change type
  // is printed as sent. Without a type there is no tag, and brackets that belong to the text are
  // escaped.
  const Case cases[] = {
      {{{"change_type", "created"}, {"primitive_type", "capability"}, {"primitive_id", "cap-project-002"}},
       "  [green]+[/green] [dim]\\[capability][/dim] cap-project-002" + spaces(30) + " [dim]created[/dim]"},
      {{{"change_type", "Created"}, {"primitive_id", "a"}}, "  [green]+[/green] a" + spaces(44) + " [dim]Created[/dim]"},
      {{{"primitive_id", "a"}}, "  [white]*[/white] a" + spaces(44) + " [dim][/dim]"},
      {{{"change_type", "deprecated"}, {"primitive_id", long_label}},
       "  [red]⊘[/red] " + long_label + " [dim]deprecated[/dim]"},
      {{{"change_type", "modified"}, {"primitive_id", R"({"name":"web","description":"Edge [v2]"})"}},
       "  [yellow]~[/yellow] web" + spaces(42) + " [dim]modified[/dim]  [dim]Edge \\[v2][/dim]"},
  };
  for (const auto& c : cases) {
    Recorder r;
    lc::_print_change_line(r.print, c.change);
    EXPECT_EQ(r.lines, std::vector<std::string>{c.line}) << c.change.dump();
  }
}

TEST(LogLayers, FindingsCounterReadsOnlyTheSummary) {
  struct Case {
    const char* run;
    std::string cell;
  };
  // Counts are summed over the categories: 2 + 1 errors give `3E`. Info counts and the `findings`
  // list leave the cell at the dash. A category that is not an object is skipped, the text "2"
  // counts as 2, and null as none.
  const Case cases[] = {
      {"{}", "—"},
      {R"({"findings_summary": {"rules": {"error": 2}, "security": {"error": 1, "warning": 1}}})",
       "[red]3E[/red] [yellow]1W[/yellow]"},
      {R"({"findings_summary": {"rules": {"warning": 3}}})", "[yellow]3W[/yellow]"},
      {R"({"findings_summary": {"rules": {"info": 4}}})", "—"},
      {R"({"findings": [{"severity": "error"}]})", "—"},
      {R"({"findings_summary": {"rules": 5, "security": {"error": "2", "warning": null}}})", "[red]2E[/red]"},
  };
  // A commit may have no run at all, which is passed as a null pointer.
  EXPECT_EQ(lc::_format_findings_counter(nullptr), "—");
  for (const auto& c : cases) {
    const Json run = parse(c.run);
    EXPECT_EQ(lc::_format_findings_counter(&run), c.cell) << c.run;
  }
}

TEST(LogLayers, FindingsBlockSectionsAndSeverityOrder) {
  const Json run = parse(R"({"findings": [
    {"category": "zeta", "severity": "info", "title": "z1"},
    {"severity": "warning", "title": "u1"},
    {"category": "security", "severity": "info", "title": "s-info"},
    {"category": "security", "severity": "Error", "title": "s-Error"},
    {"category": "security", "severity": "error", "title": "s-error-1"},
    {"category": "security", "severity": "warning", "title": "s-warning"},
    {"category": "security", "severity": "error", "title": "s-error-2"},
    {"category": "alpha", "title": "a1"},
    {"category": "rules", "severity": "error", "rule_name": "no-db-code",
     "evidence": {"file": "src/db.py", "line": 12}, "suggestion": "Move it"},
    "not a finding"
  ], "findings_truncated": true})");
  Recorder r;
  lc::_print_findings_block(r.print, run);
  // `rules` and `security` come first, the other categories follow by name, and a finding without
  // a category falls under `unknown`. Within a section errors precede warnings and infos, and
  // equal severities keep their incoming order. Sorting goes by the exact spelling, so `Error`
  // lands after info, although its glyph is that of an error. The bare string is skipped.
  const std::vector<std::string> want{
      "    [bold]rules[/bold]",
      "      [red]✗[/red] no-db-code  [dim]src/db.py:12[/dim]",
      "        [dim]→ Move it[/dim]",
      "    [bold]security[/bold]",
      "      [red]✗[/red] s-error-1",
      "      [red]✗[/red] s-error-2",
      "      [yellow]![/yellow] s-warning",
      "      [blue]·[/blue] s-info",
      "      [red]✗[/red] s-Error",
      "    [bold]alpha[/bold]",
      "      [blue]·[/blue] a1",
      "    [bold]unknown[/bold]",
      "      [yellow]![/yellow] u1",
      "    [bold]zeta[/bold]",
      "      [blue]·[/blue] z1",
      "    [dim](finding list truncated by server — re-query with tighter filters to see more)[/dim]",
  };
  EXPECT_EQ(r.lines, want);

  Recorder none;
  // With no findings to list, the truncation note is left out as well.
  lc::_print_findings_block(none.print, parse(R"({"findings": [], "findings_truncated": true})"));
  EXPECT_TRUE(none.lines.empty());
}

TEST(LogLayers, FindingLineLocationAndFallbacks) {
  struct Case {
    const char* finding;
    std::vector<std::string> lines;
  };
  // The location falls back from `file` to `path`, and a line of 0 is left off. Severity is
  // matched in any case; a missing one is shown as info, an unfamiliar one gets a white dot.
  // Evidence that is not an object gives no location.
  const Case cases[] = {
      {R"({"severity": "ERROR", "rule_name": "r", "evidence": {"file": "a.py", "line": 12}, "suggestion": "fix"})",
       {"      [red]✗[/red] r  [dim]a.py:12[/dim]", "        [dim]→ fix[/dim]"}},
      {R"({"title": "t", "evidence": {"path": "b.py", "line": 0}})", {"      [blue]·[/blue] t  [dim]b.py[/dim]"}},
      {R"({"severity": "critical", "evidence": ["a.py"]})", {"      [white]·[/white] (untitled finding)"}},
  };
  for (const auto& c : cases) {
    Recorder r;
    lc::_print_finding_line(r.print, parse(c.finding));
    EXPECT_EQ(r.lines, c.lines) << c.finding;
  }
}

TEST(LogLayers, AttestationLine) {
  struct Case {
    const char* run;
    std::vector<std::string> lines;
  };
  // Each part that the run does not supply becomes a dash, but an empty or absent attestation
  // prints no line at all.
  const Case cases[] = {
      {R"({"attestation": {"git_author_email": "dev@example.com", "agent": "claude-code", "agent_provider": "anthropic"}})",
       {"    [dim]attestation:[/dim] [cyan]dev@example.com[/cyan] · claude-code (anthropic/—)"}},
      {R"({"attestation": {"git_author_email": "dev@example.com"}})",
       {"    [dim]attestation:[/dim] [cyan]dev@example.com[/cyan] · — (—/—)"}},
      {R"({"attestation": {}})", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    Recorder r;
    lc::_print_attestation_block(r.print, parse(c.run));
    EXPECT_EQ(r.lines, c.lines) << c.run;
  }
}

TEST(LogLayers, ServiceTextCannotBecomeMarkupOrControlSequences) {
  Recorder r;
  // The name looks like a markup tag, and the finding below carries the terminal's clear-screen
  // sequence in its title and a tag in its suggestion.
  lc::_print_change_line(r.print, {{"change_type", "created"}, {"primitive_id", "p"}, {"primitive_name", "[red]x"}});
  lc::_print_finding_line(r.print, {{"severity", "error"}, {"title", "evil\x1b[2Jtitle"}, {"suggestion", "[bold]s"}});
  // One change line, one finding line and one suggestion line; the checks below index into them,
  // so the count must hold first.
  ASSERT_EQ(r.lines.size(), 3u);
  std::string shown;
  for (const auto& line : r.lines) shown += vorbix::platform::terminal::render(line, true) + "\n";
  // The tag survives as visible text and counts toward the column: 6 characters plus 39 spaces
  // make 45.
  EXPECT_NE(vorbix::platform::terminal::plain(r.lines[0]).find("[red]x" + spaces(39) + " created"), std::string::npos)
      << r.lines[0];
  // The escape byte is dropped, and the rest of the sequence stays as ordinary characters.
  EXPECT_NE(vorbix::platform::terminal::plain(r.lines[1]).find("evil[2Jtitle"), std::string::npos) << r.lines[1];
  EXPECT_NE(vorbix::platform::terminal::plain(r.lines[2]).find("→ [bold]s"), std::string::npos) << r.lines[2];
  EXPECT_EQ(shown.find("\x1b[2J"), std::string::npos);
}
