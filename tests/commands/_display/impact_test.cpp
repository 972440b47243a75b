// Behaviour sheet of the architecture impact view, drawn on a console over
// a temporary file.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "support/console_capture.hpp"
#include "vorbix/commands/_display.hpp"
#include "vorbix/platform/json.hpp"

namespace display = vorbix::commands::_display;
using vorbix::Json;
using vorbix::testing::CapturedConsole;
using Touched = std::map<std::string, std::set<std::string>>;
using Files = std::set<std::string>;

namespace {

// Renders one impact view to a string. The arguments keep the order render_impact takes them in,
// and the defaults give an empty view on an undecorated console, so expected texts can be compared
// without terminal escape codes.
std::string draw(const Touched& touched, const Json& rules, const Files& unmapped, const Json& state, bool has_rules,
                 const display::ImpactView& view = {}, bool decorated = false) {
  CapturedConsole screen(decorated);
  display::render_impact(screen.console(), touched, rules, unmapped, state, has_rules, view);
  return screen.text();
}

const Json kNoRules = Json::object();

}  // namespace

// With nothing touched, one message line or the waiting screen replaces the whole view, so no
// sections or count line appear. The two calls differ in both the view and has_rules, so together
// they do not isolate which input selects the message.
TEST(ImpactView, NothingToShow) {
  // The first space of the header turns into " · ", so "vorbix state impact --live" is shown as
  // "vorbix · state impact --live". The footer suffix is not printed on this screen.
  EXPECT_EQ(draw({}, kNoRules, {}, nullptr, true,
                 {.header = "vorbix state impact --live", .footer_suffix = "watching... (r=reset, Ctrl+C=stop)"}),
            "\nvorbix · state impact --live\n"
            "  Watching for file changes...\n"
            "  Press Ctrl+C to stop, 'r' to reset.\n");
  EXPECT_EQ(draw({}, kNoRules, {}, nullptr, false), "  No file paths found in plan.\n");
}

TEST(ImpactView, TreeRulesFilesWithStatusesAndTheHint) {
  // Children hang under the parent named in the state, not under their dot path: Alpha at 4
  // spaces, Child at 8, Grand at 12. Entries without files, such as architecture.child, are still
  // drawn and counted.
  const Touched touched{{"services.auth", {"src/auth.py"}},
                        {"architecture.zeta", {"src/z.py"}},
                        {"architecture.alpha", {"src/a.py", "src/new.py"}},
                        {"architecture.child", {}},
                        {"architecture.grand", {}},
                        {"architecture.loop", {"src/loop.py"}}};
  // An element that is its own parent would be lost, or loop forever, in a plain walk from the
  // roots. It has to appear exactly once, which is why Loop follows Zeta despite sorting before
  // it.
  const Json state = Json::parse(
      R"({"architecture":{"child":{"parent":"alpha"},"grand":{"parent":"child"},"loop":{"parent":"loop"}}})");
  // The check is given first but the principle is printed first, so input order does not decide
  // the output order.
  const Json rules = Json::parse(R"({"r2":{"slug":"r2","type":"check","label":"Has tests"},
                                     "r1":{"slug":"r1","type":"principle","label":"Small"}})");
  display::ImpactView view;
  view.header = "vorbix state impact — touchpoints of staged changes";
  view.verbose = true;
  view.relevant_facts = std::map<std::string, std::vector<std::string>>{{"architecture.grand", {"fact one"}}};
  // Status A gives "+", D gives "-", and R gives "~", as does a file with no status such as
  // src/loop.py.
  view.file_statuses = std::map<std::string, std::string>{{"src/a.py", "A"}, {"src/z.py", "D"}, {"src/auth.py", "R"}};
  view.attest_hint = true;
  // The file list is the union of the touched files and the unmapped ones: five touched plus
  // docs/x.md gives 6. "2 new" counts the unmapped set, not the added status, so src/a.py is "+"
  // without being one of the two.
  EXPECT_EQ(draw(touched, rules, {"src/new.py", "docs/x.md"}, state, true, view),
            "\n"
            "vorbix · state impact — touchpoints of staged changes\n"
            "  Architecture\n"
            "    ◆ Alpha\n"
            "        ◆ Child\n"
            "            ◆ Grand\n"
            "              · fact one\n"
            "    ◆ Zeta\n"
            "    ◆ Loop\n"  // its own parent: reached by no root, shown after them
            "  Services\n"
            "    ◆ Auth\n"
            "\n"
            "  ⚠ PRINCIPLE: Small\n"
            "  ⚠ CHECK: Has tests\n"
            "\n"
            "  Files (2 new)\n"
            "    ~ docs/x.md  · not in map\n"
            "    + src/a.py\n"
            "    ~ src/auth.py\n"
            "    ~ src/loop.py\n"
            "    ~ src/new.py  · not in map\n"
            "    - src/z.py\n"
            "\n"
            "    + added · ~ modified · - deleted · · not in map (2)\n"
            "\n"
            "  6 files · 6 entries · 2 rules\n"
            "\n"
            "  This is a starting point from the current map, not a complete\n"
            "  impact analysis. Author your own attestation for everything you\n"
            "  changed — including new elements and anything marked '· not in map'.\n"
            "\n");
}

TEST(ImpactView, FilesWithoutStatusesAndTheCounts) {
  EXPECT_EQ(draw({{"architecture.api", {"src/api.py"}}}, kNoRules, {}, nullptr, false, {.verbose = true}),
            "  Architecture\n    ◆ Api\n\n  Files\n    src/api.py\n\n  1 file · 1 entry\n\n");
  // Without statuses "+" means unmapped instead of added, and a legend line says so. The file a.py
  // sits under two entries and in the unmapped set but is listed once, so with n.py the count is
  // 2.
  EXPECT_EQ(draw({{"data_model.entities.user", {"a.py"}}, {"surface_area.get", {"a.py"}}}, kNoRules, {"a.py", "n.py"},
                 nullptr, true, {.footer_suffix = "plan: p.md"}),
            "  Data Model\n    ◆ User\n  Surface Area\n    ◆ Get\n\n"
            "  Files (2 new)\n    + a.py\n    + n.py\n    + = not in the map yet, mapped on next analysis\n\n"
            "  2 files · 2 entries · 0 rules · plan: p.md\n\n");
  // A rule is passed here while has_rules is false: it is neither listed nor counted. With
  // has_rules true, as in the call above, even a count of zero is printed.
  const Json rules = Json::parse(R"({"r":{"slug":"r","type":"adr","label":"L"}})");
  EXPECT_EQ(draw({{"architecture.api", {}}}, rules, {}, nullptr, false), "  Architecture\n    ◆ Api\n\n  0 files · 1 entry\n\n");
}

TEST(ImpactView, DecoratedAndOutsideText) {
  // Names holding brackets must not be read as markup. Each search needs an unbroken run of
  // characters, so an escape code in the middle of a name would also fail it.
  const std::string text = draw({{"architecture.[x]", {"[bold]x[/bold].py"}}}, kNoRules, {}, nullptr, false, {}, true);
  EXPECT_NE(text.find("\x1b["), std::string::npos) << text;
  EXPECT_NE(text.find("[bold]x[/bold].py"), std::string::npos) << text;
  EXPECT_NE(text.find("[X]"), std::string::npos) << text;
}
