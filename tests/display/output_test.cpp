/*
 * Tests the console printers by what reaches stdout and stderr, or a temporary file. The captured
 * streams are no terminals, so markup has to vanish from the text without leaving colour codes.
 * Text from outside takes another path, on which its brackets stay and its control characters go.
 */
#include "vorbix/display/output.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace out = vorbix::display::output;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

namespace {

struct Captured {
  std::string out, err;
};

// Runs f with both streams redirected and returns what it wrote. f must return normally, since an
// exception would skip the two calls that end the redirection.
template <typename F>
Captured capture(F&& f) {
  CaptureStdout();
  CaptureStderr();
  f();
  // A null argument flushes all open output streams, so text still buffered by f is not missed.
  std::fflush(nullptr);
  Captured c;
  c.err = GetCapturedStderr();
  c.out = GetCapturedStdout();
  return c;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(Output, OneLinePrintersGoToTheirStreamsWithMarkupRendered) {
  auto c = capture([] {
    out::success("[bold]saved[/bold]");
    out::info("[dim]note[/dim]");
    out::warning("[yellow]careful[/yellow]");
    out::error("failed [red]hard[/red]");
  });
  EXPECT_TRUE(has(c.out, "saved\n")) << c.out;
  EXPECT_TRUE(has(c.out, "note\n")) << c.out;
  EXPECT_FALSE(has(c.out, "careful")) << c.out;
  EXPECT_TRUE(has(c.err, "careful\n")) << c.err;
  // The tags sit in the middle of the line here: they are removed while the words and spaces
  // around them stay.
  EXPECT_TRUE(has(c.err, "failed hard\n")) << c.err;
  EXPECT_FALSE(has(c.out + c.err, "[bold]") || has(c.out + c.err, "[/red]"));
}

TEST(Output, OutsideTextKeepsItsBracketsAndLosesControls) {
  auto c = capture([] {
    // Only the escape byte is dropped from the colour code. Its remainder [31m is ordinary text
    // and is printed, as is [x], while the bold tags around the escaped part still work.
    out::console().print("[bold]" + out::escape("name [x]\x1b[31m") + "[/bold]");
    out::command_header("state impact [staged]");
    // The title is taken literally but the body is rendered by default, so [r1] stays and the
    // green tags go. The next call turns markup off and keeps them.
    out::section_display("Rule: [r1]", "[green]ok[/green]");
    out::section_display("Body", "[green]raw[/green]", {.color = "green", .is_markdown = false, .markup = false});
  });
  EXPECT_TRUE(has(c.out, "name [x][31m\n")) << c.out;
  EXPECT_FALSE(has(c.out, "\x1b"));
  EXPECT_TRUE(has(c.out, "state impact [staged]")) << c.out;
  EXPECT_TRUE(has(c.out, "Rule: [r1]\nok\n")) << c.out;
  EXPECT_TRUE(has(c.out, "Body\n[green]raw[/green]\n")) << c.out;
}

TEST(Output, PlainPrintEmptyLinesMarkdownAndPanels) {
  auto c = capture([] {
    auto console = out::make_console();
    console.print();
    console.print("\nafter blank");
    console.print_plain("[not markup]\x07");
    out::markdown("# Title\n\nSome *body* text.\n");
    out::panel("inside", "Head");
    out::echo("plain [x]");
    out::echo("to err", true);
  });
  // The first line break comes from the empty print and the second from the one leading "after
  // blank". The bell character in the plain line is gone while its brackets remain.
  EXPECT_EQ(c.out.rfind("\n\nafter blank\n[not markup]\n", 0), 0u) << c.out;
  EXPECT_TRUE(has(c.out, "Title")) << c.out;
  EXPECT_TRUE(has(c.out, "body")) << c.out;
  EXPECT_TRUE(has(c.out, "inside")) << c.out;
  EXPECT_TRUE(has(c.out, "Head")) << c.out;
  EXPECT_TRUE(has(c.out, "plain [x]\n")) << c.out;
  // Compared whole, so nothing but the one echo may reach stderr.
  EXPECT_EQ(c.err, "to err\n");
}

TEST(Output, ConsolesOffATerminalAreNotDecorated) {
  std::FILE* f = std::tmpfile();
  out::Console plain(f);
  EXPECT_FALSE(plain.decorated());
  EXPECT_FALSE(out::is_decorated(&plain));
  // The same file as above, but the explicit true overrides the check for a terminal.
  out::Console forced(f, true);
  EXPECT_TRUE(out::is_decorated(&forced));
  std::fclose(f);
}

TEST(Output, TablesAreDrawnWhole) {
  std::FILE* f = std::tmpfile();
  out::Console console(f, false);
  vorbix::platform::terminal::Table table;
  table.title = "Projects";
  table.columns = {"ID", "Name"};
  table.rows = {{"7", "alpha"}, {"12", "beta"}};
  console.print(table);
  std::fflush(f);
  // A stream that was written to must be repositioned before it can be read. The buffer takes up
  // to 4096 bytes and is then cut to the number really read.
  std::rewind(f);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  for (const char* part : {"Projects", "ID", "alpha", "beta", "12"}) EXPECT_TRUE(has(text, part)) << text;
}
