// Behaviour sheet of the session view: the unavailable line, the sections
// and their caps, and the table and line pieces they are made of.
#include "vorbix/commands/session_cmd/view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/console_capture.hpp"
#include "vorbix/commands/_json_contract.hpp"
#include "vorbix/platform/json.hpp"

namespace sv = vorbix::commands::session_cmd;
namespace d = vorbix::commands::session_cmd::detail;
namespace contract = vorbix::commands::_json_contract;
using vorbix::Json;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Renders the view into a captured console and returns its text. The scope sits in its own block,
// so the redirection has ended before the text is read.
std::string view_of(const contract::SessionShowData& data) {
  vorbix::testing::CapturedConsole screen;
  {
    vorbix::display::output::ConsoleScope scope(screen.console());
    sv::render_session_view(data);
  }
  return screen.text();
}

// Builds data for a bound session from a JSON string of facts. Only these fields are set; process,
// shipped and impact keep their defaults, and a test that needs them fills them in afterwards.
contract::SessionShowData available(const char* facts = "{}") {
  contract::SessionShowData data;
  data.available = true;
  data.agent = "claude-code";
  data.session_id = "s-1";
  data.session_source = "bound";
  data.facts = Json::parse(facts);
  return data;
}

// Splits on newlines and drops them. Blank lines survive as empty strings, which the check for a
// gap before each heading relies on, while the final newline adds no extra entry.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Searching backwards from position 0 can match only at the start of a line, so a prefix that
// occurs further along is not counted.
std::size_t count_prefixed(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

}  // namespace

// Each case leaves the availability flag at its default and sets only agent and reason, which is
// enough to get the single line instead of the sections.
TEST(SessionView, UnavailableIsOneLine) {
  struct Case {
    std::optional<std::string> agent, reason;
    const char* line;
  };
  // A known code becomes a sentence, an unknown one is printed as it stands, and a missing one
  // reads "unknown". With no agent name, absent or empty, the "not available for" lead-in is
  // dropped and the reason stands alone.
  const Case cases[] = {
      {std::nullopt, "no-agent", "No coding agent detected — run this from inside an agent session.\n"},
      {"codex-cli", "parse-error", "Session view is not available for codex-cli: the session transcript could not be parsed\n"},
      {"devin", "store-missing", "Session view is not available for devin: no session store for this workspace\n"},
      {"aider", "unsupported", "Session view is not available for aider: session transcripts are not parsed for this agent\n"},
      {"cursor", "session-missing", "Session view is not available for cursor: no session found for this workspace\n"},
      {"", "weird-code", "weird-code\n"},
      {"aider", std::nullopt, "Session view is not available for aider: unknown\n"},
  };
  for (const Case& c : cases) {
    contract::SessionShowData data;
    data.agent = c.agent;
    data.reason = c.reason;
    EXPECT_EQ(view_of(data), c.line);
  }
}

// Sections without data leave out their headings too. Context is the exception: it stays and says
// in words that the occupancy and the breakdown are unknown.
TEST(SessionView, EmptyFactsShowHeaderIdentityAndContextOnly) {
  EXPECT_EQ(view_of(available()),
            "vorbix · session show\n"
            "claude-code · s-1 (bound)\n"
            "\n"
            "Context  occupancy unknown\n"
            "  no static-prefix anchor for claude-code — breakdown unavailable\n");
}

// Each capped list gets exactly one entry more than its cap, so both the last visible row and the
// row that is cut can be checked.
TEST(SessionView, EverySectionWithItsCaps) {
  // Six written files stand against a cap of five, and only the first names its change, so the
  // others must show "?". The second step has a kind but no text.
  contract::SessionShowData data = available(R"({
    "context_window": {"used": 12345, "window": 200000},
    "context_makeup": {"rows": [{"label": "CLAUDE.md", "count": 2, "tokens": 1500, "confidence": "exact"}]},
    "trace": [{"tool": "Read", "count": 3}, {"tool": "Edit", "count": 9}],
    "written_files": [{"path": "a", "change": "added"}, {"path": "b"}, {"path": "c"}, {"path": "d"}, {"path": "e"},
                      {"path": "f"}],
    "steps": [{"text": "read the spec"}, {"kind": "edit"}]
  })");
  // Nine commits against a cap of eight. They share one sha, so counting its short form counts the
  // rows; only the first has a slug, and the body after the line break must not reach the view.
  for (int i = 0; i < 9; ++i)
    (*data.shipped).push_back({{"sha", "abcdef1234567890"}, {"slug", i == 0 ? Json("add-login") : Json()},
                               {"summary", "Commit " + std::to_string(i) + "\nbody"}});
  Json elements = Json::object();
  // Seven elements with two files each, against a cap of six.
  for (int i = 0; i < 7; ++i) elements["architecture.e" + std::to_string(i)] = Json::array({"x.py", "y.py"});
  // With no map, the two unmapped files must lead to the hint to run a sync.
  data.impact = Json{{"staged_files", {"x.py"}}, {"affected_elements", elements}, {"applicable_rules", {{"r1", {}}}},
                     {"unmapped_files", {"n.py", "m.py"}}, {"has_map", false}};
  Json milestones = Json::array();
  // Thirteen milestones against a cap of twelve. The number n tells which ones were kept, the last
  // has a kind wider than its column, and the note of 50 characters must be cut to 40.
  for (int i = 0; i < 13; ++i)
    milestones.push_back({{"ts", "2024-03-04T15:22:01Z"}, {"kind", i == 12 ? "review_round_passed" : "tests"},
                          {"evidence", {{"n", i}, {"note", std::string(50, 'z')}}}});
  data.process = Json{{"slug", "add-login"}, {"milestones", milestones}};

  const std::vector<std::string> lines = lines_of(view_of(data));
  // Gives the index of an exactly equal line, or the number of lines if there is none. Below are
  // three uses: less than the size means present, equal to the size means absent, and comparing
  // two indexes checks their order.
  auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  // Listed in the order they must appear. 12,345 of 200,000 is 6.17%, shown as 6%, and the commit
  // heading counts all nine although eight are listed.
  const std::vector<std::string> headings{"Context  12,345 / 200,000 used (6%)",
                                          "Tools",
                                          "Files written (via file tools — shell edits are not counted)",
                                          "Shipped 9 commits",
                                          "Staged impact 1 file",
                                          "Process"};
  for (std::size_t i = 0; i < headings.size(); ++i) {
    // This has to stop the test on a missing heading, because the next line uses the index to look
    // at the line before it.
    ASSERT_LT(at(headings[i]), static_cast<long>(lines.size())) << headings[i];
    EXPECT_EQ(lines[at(headings[i]) - 1], "") << headings[i];
    if (i > 0) {
      EXPECT_LT(at(headings[i - 1]), at(headings[i]));
    }
  }
  EXPECT_LT(at("  added  a"), at("  ?  e"));
  // The sixth file is past the cap, so its row is gone and the line "… and 1 more" accounts for
  // it.
  EXPECT_EQ(at("  ?  f"), static_cast<long>(lines.size()));
  EXPECT_LT(at("  … and 1 more"), static_cast<long>(lines.size()));
  EXPECT_EQ(count_prefixed(lines, "  abcdef1"), 8u);
  // Without a slug the sha is followed directly by the two spaces before the summary, so no gap is
  // left where the slug would be.
  EXPECT_LT(at("  abcdef1 add-login  Commit 0"), at("  abcdef1  Commit 1"));
  EXPECT_EQ(count_prefixed(lines, "  element architecture.e"), 6u);
  // Elements e0 to e5 are shown, each with its number of files in brackets, and the seventh is
  // only counted.
  EXPECT_LT(at("  element architecture.e5 (2)"), at("  … and 1 more elements"));
  EXPECT_LT(at("  rules in play: 1"), at("  2 file(s) not mapped — run `vorbix sync` for a blast radius"));
  // Guards the index used next. The step without text still takes a line, which holds nothing but
  // the indent of two spaces.
  ASSERT_LT(at("  read the spec") + 1, static_cast<long>(lines.size()));
  EXPECT_EQ(lines[at("  read the spec") + 1], "  ");
  // Here the oldest entries are cut, not the newest: n=0 is folded into "1 earlier" and n=1 to
  // n=12 remain.
  EXPECT_LT(at("  change: add-login"), at("  … 1 earlier — see `vorbix ledger show`"));
  EXPECT_EQ(count_prefixed(lines, "  03-04 15:22  "), 12u);
  // Kinds are padded to 14 characters and followed by one space. This kind has 19, so it is
  // neither cut nor padded and pushes the evidence to the right.
  EXPECT_LT(at("  03-04 15:22  review_round_passed n=12 · note=" + std::string(40, 'z') + "…"),
            static_cast<long>(lines.size()));
  EXPECT_LT(at("  03-04 15:22  tests          n=1 · note=" + std::string(40, 'z') + "…"),
            static_cast<long>(lines.size()));
  EXPECT_EQ(at("  03-04 15:22  tests          n=0 · note=" + std::string(40, 'z') + "…"),
            static_cast<long>(lines.size()));
}

// Steps and milestones share the Process heading, and either one alone is enough to bring it up.
TEST(SessionView, StepsAndProcessStandAlone) {
  contract::SessionShowData steps_only = available(R"({"steps":[{"text":"[bold]x[/bold]"}]})");
  const std::string a = view_of(steps_only);
  // Text in square brackets comes from the session and must be printed literally, not taken as
  // console markup.
  EXPECT_NE(a.find("\nProcess\n  [bold]x[/bold]\n"), std::string::npos) << a;
  EXPECT_EQ(a.find("change:"), std::string::npos) << a;

  contract::SessionShowData process_only = available(R"({"context_window":{"used":5000,"window":null}})");
  process_only.process = Json::parse(R"({"slug":"s","milestones":[{"kind":"planned"}]})");
  // An impact with no staged files still gets its heading, with the plural for zero. As a map
  // exists, the unmapped file brings no hint.
  process_only.impact = Json::parse(R"({"staged_files":[],"unmapped_files":["a"],"has_map":true})");
  const std::string b = view_of(process_only);
  EXPECT_NE(b.find("Context  5,000 used\n"), std::string::npos) << b;
  EXPECT_NE(b.find("\nStaged impact 0 files\n"), std::string::npos) << b;
  EXPECT_EQ(b.find("not mapped"), std::string::npos) << b;
  // A milestone without a time shows "?" there, and the padding of the kind stays as trailing
  // spaces when no evidence follows.
  EXPECT_NE(b.find("\nProcess\n  change: s\n  ?  planned       \n"), std::string::npos) << b;
}

// The two halves show the rounding: 1/8 is 12.5% and goes down to 12, 3/8 is 37.5% and goes up to
// 38. A total of zero gives a dash instead of a division.
TEST(SessionViewPieces, ShareIsAWholePercentHalfToEven) {
  struct Case {
    std::int64_t value, total;
    const char* text;
  };
  for (const Case& c : {Case{1, 3, "33%"}, Case{2, 3, "67%"}, Case{1, 8, "12%"}, Case{3, 8, "38%"},
                        Case{5, 0, "—"}, Case{0, 7, "0%"}, Case{7, 7, "100%"}})
    EXPECT_EQ(d::_share(c.value, c.total), c.text) << c.value << "/" << c.total;
}

// Blank lines at the start are skipped, the first line with text is kept, and the ellipsis is
// added only when something of that line was cut; 11 characters fit a limit of 11.
TEST(SessionViewPieces, ClipKeepsTheFirstLineByCodePoints) {
  EXPECT_EQ(d::_clip("", 5), "");
  EXPECT_EQ(d::_clip(" \n\t\r\n ", 5), "");
  EXPECT_EQ(d::_clip("\n\nhello world\nmore", 5), "hello…");
  EXPECT_EQ(d::_clip("\n\nhello world\nmore", 11), "hello world");
  // A vertical tab ends a line as well, and so does the Unicode line separator in the next check.
  // The literal is split because the hex escape would otherwise take in the letter b.
  EXPECT_EQ(d::_clip("a\x0b" "b", 5), "a");
  EXPECT_EQ(d::_clip("one\xe2\x80\xa8two", 9), "one");
  std::string accented;
  // Each é takes two bytes in UTF-8, so forty of them are 80 bytes and must still pass a limit of
  // 40 uncut.
  for (int i = 0; i < 41; ++i) accented += "é";
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "é";
  EXPECT_EQ(d::_clip(accented, 40), forty + "…");
  EXPECT_EQ(d::_clip(forty, 40), forty);
}

TEST(SessionViewPieces, MakeupTable) {
  // Null, a missing list and an empty list all give no table, so the caller has nothing to print.
  for (const char* none : {"null", "{}", R"({"rows":[]})"}) EXPECT_FALSE(d::_makeup_table(Json::parse(none))) << none;
  const auto table = d::_makeup_table(Json::parse(R"({"rows":[
    {"label":"CLAUDE.md","count":0,"tokens":1234567,"confidence":"exact"},
    {"label":"Skills","tokens":0},
    {"label":"MCP [tools]","count":3,"tokens":1234567,"confidence":""}]})"));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->header_style, "bold cyan");
  EXPECT_EQ(table->padding, 1);
  ASSERT_EQ(table->columns.size(), 4u);
  EXPECT_EQ(table->columns[0].header, "Category");
  EXPECT_EQ(table->columns[0].style, "bold");
  EXPECT_EQ(table->columns[1].justify, vorbix::platform::terminal::Justify::right);
  // A count of 0 is shown but a missing one is left out, and the bracket in the label is escaped
  // so that it is not read as markup. The closing row adds the tokens: twice 1,234,567 is
  // 2,469,134.
  EXPECT_EQ(table->rows, (Rows{{"CLAUDE.md (0)", "1,234,567", "50%", "exact"},
                               {"Skills", "0", "0%", ""},
                               {"MCP \\[tools] (3)", "1,234,567", "50%", ""},
                               {"[dim]static prefix[/dim]", "[bold]2,469,134[/bold]", "", ""}}));
  // When all rows add up to zero there is no share to work out, so each shows a dash; the zero row
  // above shows 0% because its total was not zero.
  const auto zero = d::_makeup_table(Json::parse(R"({"rows":[{"label":"a"},{"label":"b","tokens":0}]})"));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->rows, (Rows{{"a", "0", "—", ""}, {"b", "0", "—", ""}, {"[dim]static prefix[/dim]", "[bold]0[/bold]", "", ""}}));
}

// Rows are sorted by count from high to low, and equal counts keep their input order: Read stays
// before Edit. The total is 1,009, so 1,000 gives 99% and 5 gives 0%. A missing name becomes "?"
// and a missing count 0.
TEST(SessionViewPieces, ToolsTableBusiestFirst) {
  EXPECT_FALSE(d::_tools_table(Json::array()));
  EXPECT_FALSE(d::_tools_table(Json()));
  const auto table = d::_tools_table(Json::parse(
      R"([{"tool":"Grep"},{"tool":"Read","count":2},{"count":5},{"tool":"Edit","count":2},{"tool":"Bash","count":1000}])"));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->rows, (Rows{{"Bash", "1,000", "99%"},
                               {"?", "5", "0%"},
                               {"Read", "2", "0%"},
                               {"Edit", "2", "0%"},
                               {"Grep", "0", "0%"}}));
  EXPECT_EQ(d::_tools_table(Json::parse(R"([{"tool":"Read","count":4}])"))->rows, (Rows{{"Read", "4", "100%"}}));
}

// These lines still carry their markup tags. Evidence keeps the key order of the input and only
// the first line of each value, a date without a time is shown unchanged, and empty or null
// evidence adds nothing after the kind.
TEST(SessionViewPieces, MilestoneLines) {
  const Json milestones = Json::parse(R"([
    {"ts":"2024-03-04T15:22:01Z","kind":"spec_written","evidence":{"path":"a.md","lines":"one\ntwo"}},
    {"ts":"2024-03-04","kind":"a_very_long_milestone_kind","evidence":{}},
    {"kind":"","evidence":null}
  ])");
  EXPECT_EQ(d::_milestone_lines(milestones),
            (std::vector<std::string>{"  [dim]03-04 15:22[/dim]  spec_written   [dim]path=a.md · lines=one[/dim]",
                                      "  [dim]2024-03-04[/dim]  a_very_long_milestone_kind",
                                      "  [dim]?[/dim]  ?             "}));
  EXPECT_EQ(d::_format_evidence(Json()), "");
}
