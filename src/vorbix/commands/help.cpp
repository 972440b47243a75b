// The `help` group: fixed texts, no files, no key, no network.
#include "vorbix/commands/help.hpp"

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/display/output.hpp"

namespace vorbix::commands::help {

// Adjacent literals join with nothing between them, so a line ends only at a written "\n" and a
// sentence split over two literals needs its space before the closing quote, as in "the context "
// followed by "they need". The header's extern declaration gives this const external linkage;
// without it the name would be local to this source file.
const std::string_view CONCEPTS_TEXT =
    "**vorbix** tracks your project's architecture, rules, and capabilities — giving AI coding agents the context "
    "they need to make good decisions.\n"
    "\n"
    "## Core concepts\n"
    "\n"
    "- **Rules** — team processes, patterns, principles, and ADRs. Run `vorbix help rules` to learn more.\n"
    "- **Architecture** — C4-style elements, connections, and layers. View with `vorbix state show -c "
    "architecture`.\n"
    "- **Capabilities** — what your project can do, organized by feature. View with `vorbix state show -c "
    "capabilities`.\n"
    "- **State** — full project snapshot in Terraform-style format. View with `vorbix state show`.\n"
    "\n"
    "## Common workflows\n"
    "\n"
    "- `vorbix setup project <pid>` — link a repo to a vorbix project\n"
    "- `vorbix sync` — pull latest context from vorbix\n"
    "- `vorbix rules add` — define a new rule from the terminal\n"
    "- `vorbix rules show` — view current project rules\n";

// The code fences need their own lines, so each ``` literal ends in "\n". The adr example is split
// inside a quoted value: "Team " and "expertise" join to --rationale "Team expertise", one command
// line to copy.
const std::string_view RULES_TEXT =
    "**Rules** define how your team does engineering. AI agents check these during commits to make sure changes "
    "follow your standards.\n"
    "\n"
    "## Rule types\n"
    "\n"
    "- **check** — a condition that must always hold (e.g. \"all API endpoints must require authentication\")\n"
    "- **principle** — a guiding pattern or value (e.g. \"prefer composition over inheritance\")\n"
    "- **adr** — an Architecture Decision Record documenting a specific decision with context, alternatives, and "
    "consequences\n"
    "\n"
    "## Managing rules\n"
    "\n"
    "Add a rule from the terminal:\n"
    "```\n"
    "vorbix rules add -n \"Use conventional commits\" -d \"All commits follow conventional commits format\"\n"
    "vorbix rules add -t principle -n \"DRY\" -d \"Don't repeat yourself\"\n"
    "vorbix rules add -t adr -n \"Use PostgreSQL\" -d \"PostgreSQL for all relational data\" --rationale \"Team "
    "expertise\"\n"
    "```\n"
    "\n"
    "View current rules:\n"
    "```\n"
    "vorbix rules show\n"
    "```\n"
    "\n"
    "Rules are also visible on the vorbix web dashboard.\n";

// Takes no arguments, so attach_help can hand it over directly as the group's action.
void show_concepts() {
  display::output::section_display("vorbix concepts", CONCEPTS_TEXT, {.color = "blue", .is_markdown = true});
}

// Passes is_markdown because the text relies on headings, bold and fenced examples.
void rules() { display::output::section_display("Rules", RULES_TEXT, {.color = "purple", .is_markdown = true}); }

}  // namespace vorbix::commands::help

namespace vorbix::cli {

// The group comes first because "rules" is attached to the pointer it returns. CONCEPTS_TEXT tells
// the reader to run `vorbix help rules`, so renaming either command means changing that text too.
// The lambda captures nothing, so no state has to outlive this call.
void attach_help(CLI::App& root) {
  CLI::App* group = add_group(root, "help", "Learn about vorbix concepts.", commands::help::show_concepts);
  add_command(*group, "rules", "Learn about rules — processes, patterns, and principles.", [] {
    commands::help::rules();
  });
}

}  // namespace vorbix::cli
