// Behaviour sheet of the change timeline: the compact and verbose views of
// one commit, the system header, empty windows, footers, dates and plurals.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "commands/log_cmd/recorder.hpp"
#include "vorbix/commands/log_cmd/timeline.hpp"

namespace lc = vorbix::commands::log_cmd;
using vorbix::Json;
using vorbix::testing::Recorder;

namespace {

// Four rows of one commit (element, rule, element, connection) and its run.
Json payments_week() {
  Json attestation = {{"agent", "claude-code"}, {"git_author_email", "dev@example.com"}};
  Json changes = Json::array();
  // The order matters: the verbose view must list the rows in just this order, and two elements
  // around a rule show that the counts are gathered by type and not by neighbouring rows.
  const std::pair<const char*, const char*> rows[] = {
      {"element", "api"}, {"rule", "no-db-code"}, {"element", "worker"}, {"connection", "api->worker"}};
  for (const auto& [type, id] : rows)
    changes.push_back({{"commit_sha", "3f9c2ab77e0d"},
                       {"created_at", "2025-03-07T10:15:00Z"},
                       {"source", "attestation"},
                       {"attestation", attestation},
                       {"primitive_type", type},
                       {"primitive_id", id},
                       {"change_type", "created"}});
  // The list holds one error, while the summary counts two errors and one warning. The difference
  // lets a test tell which of the two a line is made from: the badges "2E 1W" come from the
  // summary, the printed title from the list.
  Json run = {{"commit_sha", "3f9c2ab77e0d"},
              {"created_at", "2025-03-07T10:15:00Z"},
              {"source", "attestation"},
              {"attestation", {{"agent", "claude-code"},
                               {"agent_provider", "anthropic"},
                               {"git_author_email", "dev@example.com"}}},
              {"findings", {{{"category", "rules"}, {"severity", "error"}, {"title", "DB code in handler"}}}},
              {"findings_summary", {{"rules", {{"error", 2}}}, {"security", {{"warning", 1}}}}}};
  // The empty primitive_types list must leave no trace in the FILTERS line, which therefore shows
  // just the source.
  return {{"changes", changes},
          {"runs", {run}},
          {"truncated", false},
          {"window", {{"since", "2025-03-01T00:00:00Z"}, {"until", "2025-03-08T09:12:44Z"}}},
          {"filters", {{"primitive_types", Json::array()}, {"sources", {"attestation"}}}}};
}

// Renders one response and returns the recorded markup lines. A project map selects system mode,
// with id 7 and a null name; without one the call is for project 42 with the given name. The
// recorder outlives the call to _render, as its print callback points back into it.
std::vector<std::string> render(const Json& response, const lc::Scope& scope = {},
                                const lc::ProjectMap* project_map = nullptr, const Json& project_name = "payments") {
  Recorder r;
  lc::_render(r.print, response, project_map ? Json(7) : Json(42), project_map ? Json() : project_name, scope,
              project_map);
  return r.lines;
}

// Belongs to the window and filters of payments_week(). A response that changes either of them
// cannot be compared through with_header().
const std::vector<std::string> kHeader{
    "",
    "[bold]PROJECT[/bold]  payments  #42",
    "[bold]WINDOW[/bold]   2025-03-01 → 2025-03-08",
    "[bold]FILTERS[/bold]  source=attestation",
    "",
};

std::vector<std::string> with_header(std::vector<std::string> rest) {
  std::vector<std::string> all = kHeader;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// Fills a label to the 45 columns of the name field. The label may be at most 45 characters long,
// because the subtraction is unsigned and a longer one would wrap to a huge count.
std::string padded(const std::string& label) { return label + std::string(45 - label.size(), ' '); }

}  // namespace

TEST(LogTimeline, CompactViewOfOneCommit) {
  // The compact view leaves the rule out of the counts line, yet the footer still says 4 of 4,
  // since it counts the rows of the response. The findings show "—" although the run has some,
  // because the default scope does not ask for them.
  EXPECT_EQ(render(payments_week()),
            with_header({
                "2025-03-07  3f9c2ab  agent commit attestation  [cyan]dev@example.com[/cyan]  [dim](claude-code)[/dim]",
                "    [bold]2[/bold] elements  [bold]1[/bold] connection    [dim]findings:[/dim] —",
                "",
                "[dim](showing 4 of 4 changes)[/dim]",
                "[dim]  Use --findings, --changes, --attestations, or --verbose for richer output.[/dim]",
            }));
}

TEST(LogTimeline, VerboseViewOfOneCommit) {
  const std::string change_tail = " [dim]created[/dim]";
  // With all three flags on, the rule is counted and listed, the findings get their badges and
  // titles, and the author moves from the commit line to the attestation line. The missing half of
  // "anthropic/—" is filled with a dash. The hint about richer options is gone. The backslash in
  // "\\[element]" keeps the bracket from being read as a markup tag.
  EXPECT_EQ(render(payments_week(), {true, true, true}),
            with_header({
                "2025-03-07  3f9c2ab  agent commit attestation",
                "    [bold]2[/bold] elements  [bold]1[/bold] rule  [bold]1[/bold] connection    [dim]findings:[/dim] "
                "[red]2E[/red] [yellow]1W[/yellow]",
                "  [green]+[/green] [dim]\\[element][/dim] " + padded("api") + change_tail,
                "  [green]+[/green] [dim]\\[rule][/dim] " + padded("no-db-code") + change_tail,
                "  [green]+[/green] [dim]\\[element][/dim] " + padded("worker") + change_tail,
                "  [green]+[/green] [dim]\\[connection][/dim] " + padded("api->worker") + change_tail,
                "    [bold]rules[/bold]",
                "      [red]✗[/red] DB code in handler",
                "    [dim]attestation:[/dim] [cyan]dev@example.com[/cyan] · claude-code (anthropic/—)",
                "",
                "[dim](showing 4 of 4 changes)[/dim]",
            }));
}

TEST(LogTimeline, SystemHeaderWithSurfaces) {
  // This response has neither window nor filters, so the header goes without those lines. The
  // first project has five surface areas: three are shown in the order given, not sorted, and the
  // other two become "(+2 more)". The second has an empty object and gets the "no surface
  // recorded" text.
  Json response = {
      {"changes",
       {{{"commit_sha", "3f9c2ab"}, {"created_at", "2025-03-07T10:15:00Z"}, {"source", "attestation"},
         {"project_id", 1}, {"primitive_type", "surface_entry"}, {"primitive_id", "GET /pay"}}}},
      {"projects",
       {{{"project_id", 1},
         {"title", "payments"},
         {"surface_area", {{"checkout", 1}, {"refunds", 1}, {"webhooks", 1}, {"admin", 1}, {"reports", 1}}}},
        {{"project_id", 2}, {"title", "ledger"}, {"surface_area", Json::object()}}}},
  };
  const lc::ProjectMap projects{{1, "payments"}, {2, "ledger"}};
  const std::vector<std::string> lines = render(response, {}, &projects);
  // Takes the first six lines as the header; the commit line is then expected right behind them,
  // at index 6.
  const std::vector<std::string> head(lines.begin(), lines.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{
                      "",
                      "[bold]SYSTEM[/bold]   #7  [dim](2 projects)[/dim]",
                      "  [bold]payments[/bold]  checkout  refunds  webhooks  [dim](+2 more)[/dim]",
                      "  [bold]ledger[/bold]  [dim]no surface recorded[/dim]",
                      "",
                      "",
                  }));
  // In system mode the commit line also names the project, found through the row's project_id of
  // 1.
  EXPECT_EQ(lines[6], "2025-03-07  3f9c2ab  [bold]payments[/bold]  agent commit attestation");
}

TEST(LogTimeline, EmptyWindowsAndRunsWithoutChanges) {
  // With neither changes nor runs the message stands alone, without any header. A response that is
  // an array instead of an object gets the same answer.
  EXPECT_EQ(render({{"changes", Json::array()}, {"runs", Json::array()}}),
            std::vector<std::string>{"[dim]No semantic changes in window. Try `--since 30d`.[/dim]"});
  EXPECT_EQ(render(Json::array({1, 2})),
            std::vector<std::string>{"[dim]No semantic changes in window. Try `--since 30d`.[/dim]"});

  // A window holding just rule rows is not called empty. The header stays, and the message names
  // the options that would show the hidden rows.
  Json only_rules = payments_week();
  only_rules["changes"] = {{{"commit_sha", "abc"}, {"primitive_type", "rule"}}};
  only_rules["runs"] = Json::array();
  EXPECT_EQ(render(only_rules),
            with_header({"[dim]No system state changes in window (only rule checks). Try --findings or --changes to see "
                         "all.[/dim]"}));

  // Runs are listed even when no change belongs to them. The hash "aaaaaaa111" is cut to seven
  // characters, a shorter one stays whole, and a run without created_at gets "—" for its date.
  Json runs_only = payments_week();
  runs_only["changes"] = Json::array();
  runs_only["runs"] = {{{"commit_sha", "aaaaaaa111"}, {"created_at", "2025-03-06T08:00:00Z"}, {"source", "pr"}},
                       {{"commit_sha", "bbb"}, {"source", "live"}, {"attestation", {{"agent", "codex"}}}}};
  EXPECT_EQ(render(runs_only), with_header({
                                   "2025-03-06  aaaaaaa  pr review",
                                   "—  bbb  live  [dim](codex)[/dim]",
                                   "",
                                   "[dim](showing 0 of 0 changes)[/dim]",
                                   "[dim]  Use --findings, --changes, --attestations, or --verbose for richer output.[/dim]",
                               }));
}

TEST(LogTimeline, GroupsFollowAdjacentRowsOfOneCommitAndDate) {
  Json response = payments_week();
  // In the default scope the rule row of c2 is dropped before grouping, so the c1 rows of 10:00
  // and 11:00 become neighbours and form one group of two elements. The last row has the same hash
  // but another date and opens a group of its own.
  response["changes"] = {
      {{"commit_sha", "c1"}, {"created_at", "2025-03-07T10:00:00Z"}, {"primitive_type", "element"}},
      {{"commit_sha", "c2"}, {"created_at", "2025-03-07T10:00:00Z"}, {"primitive_type", "rule"}},
      {{"commit_sha", "c1"}, {"created_at", "2025-03-07T11:00:00Z"}, {"primitive_type", "element"}},
      {{"commit_sha", "c1"}, {"created_at", "2025-03-08T09:00:00Z"}, {"primitive_type", "connection"}},
  };
  response["runs"] = Json::array();
  // A truncated response changes the footer: the total is unknown, so it says "first 4" and points
  // to `--limit`.
  response["truncated"] = true;
  EXPECT_EQ(render(response), with_header({
                                  "2025-03-07  c1  —",
                                  "    [bold]2[/bold] elements    [dim]findings:[/dim] —",
                                  "2025-03-08  c1  —",
                                  "    [bold]1[/bold] connection    [dim]findings:[/dim] —",
                                  "",
                                  "[dim](showing first 4 — more results exist; use --limit to see more)[/dim]",
                                  "[dim]  Use --findings, --changes, --attestations, or --verbose for richer output.[/dim]",
                              }));
  // With the rule row shown, it splits the first commit's rows.
  const std::vector<std::string> with_changes = render(response, {false, true, false});
  // Commit lines are the ones that begin with a date, and the prefix fits both 03-07 and 03-08.
  // The sequence c1, c2, c1, c1 on the next day gives four groups, because rows are joined only
  // while they are adjacent.
  EXPECT_EQ(std::count_if(with_changes.begin(), with_changes.end(),
                          [](const std::string& line) { return line.rfind("2025-03-0", 0) == 0; }),
            4);
}

TEST(LogTimeline, DatesFiltersAndPlurals) {
  // The date is the first ten characters of the text, with no time zone conversion: 23:30 at
  // -05:00 is already March 8 in UTC but stays March 7. That is also why "yesterday at noon" keeps
  // its trailing space and the number 20250307123 loses its last digit.
  const std::pair<Json, std::string> dates[] = {
      {"2025-03-07T23:30:00Z", "2025-03-07"},   {"2025-03-07T23:30:00-05:00", "2025-03-07"},
      {"2025-03-07T10:15:00.123456Z", "2025-03-07"}, {"", "—"},
      {nullptr, "—"},                             {"yesterday at noon", "yesterday "},
      {20250307123LL, "2025030712"},
  };
  for (const auto& [iso, date] : dates) EXPECT_EQ(lc::_fmt_date(iso), date) << iso.dump();

  EXPECT_EQ(lc::_format_filters({{"primitive_types", Json::array()}, {"sources", Json::array()}}), "");
  // The keys are given in a mixed order on purpose. The output has its own fixed order, from type
  // to severity, and the bracket in the element id is escaped as markup.
  EXPECT_EQ(lc::_format_filters({{"severity", "error"},
                                 {"primitive_types", {"rule", "element"}},
                                 {"primitive_id", "rule.[x]"},
                                 {"sources", {"live"}},
                                 {"commit_sha", "abc"},
                                 {"categories", {"security"}}}),
            "type=rule,element · element=rule.\\[x] · source=live · commit=abc · category=security · severity=error");

  // Zero takes the plural form, underscores become spaces, and a final "entry" turns into
  // "entries".
  const std::tuple<const char*, long long, const char*> plurals[] = {
      {"data_flow", 1, "data flow"}, {"data_flow", 3, "data flows"}, {"tech_stack_entry", 1, "tech stack entry"},
      {"rule", 2, "rules"},          {"surface_entry", 0, "surface entries"}, {"connection", 1, "connection"},
  };
  for (const auto& [type, count, name] : plurals) EXPECT_EQ(lc::_plural(type, count), name) << type << count;
}

TEST(LogTimeline, ShapesOutsideTheContractAreSkippedNotFatal) {
  const Json response = Json::parse(R"({
    "changes": [
      "not a change", 7, null,
      {"commit_sha": 1234567890123, "created_at": 20250307, "source": ["x"], "attestation": "text",
       "primitive_type": {"k": 1}, "primitive_id": 5, "primitive_name": ["n"], "change_type": 3, "project_id": [1]}
    ],
    "runs": ["x", {"commit_sha": 1234567890123, "findings": {"a": 1}, "findings_summary": ["error"],
                   "attestation": ["a"]}],
    "window": ["since", "until"],
    "filters": "severity=error",
    "projects": [3, {"project_id": 1, "surface_area": ["checkout"]}, {"title": "no id", "surface_area": {}}]
  })");
  const lc::ProjectMap projects{{1, nullptr}};
  // Runs the same response in project mode and in system mode. The cast gives both list elements
  // the same pointer type; a bare nullptr would leave the type of the list undeduced.
  for (const lc::ProjectMap* project_map : {static_cast<const lc::ProjectMap*>(nullptr), &projects}) {
    Recorder r;
    lc::_render(r.print, response, 3, nullptr, {true, true, true}, project_map);
    ASSERT_FALSE(r.lines.empty());
    // Of the four entries in `changes` one is an object, and the other three are not counted.
    EXPECT_EQ(r.lines.back(), "[dim](showing 1 of 1 changes)[/dim]");
    // Numbers are shown as text and cut like text, so the hash 1234567890123 becomes "1234567".
    // The source, a list, is printed as ['x'] with its bracket escaped. The same line is expected
    // in both modes, as a project_id that is a list names no project.
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "20250307  1234567  \\['x']"), r.lines.end())
        << testing::PrintToString(r.lines);
  }
  // The word "error" inside a summary that is an array is not a count, so it must not trip the
  // gate.
  EXPECT_FALSE(lc::_has_blocking_finding(response, "warning"));
}
