// The `rules` command group and its subcommands on the command line.
#include "vorbix/cli/command_kit.hpp"
#include "vorbix/commands/rules_cmd.hpp"

namespace vorbix::cli {

void attach_rules_cmd(CLI::App& root) {
  namespace rc = vorbix::commands::rules_cmd;
  CLI::App* group = add_group(root, "rules", "Show, add and check the project's rules.");
  add_command(*group, "check",
              "Evaluate rules against staged changes (local, no network).\n\n"
              "Constraints are deterministic and verified automatically. Principles, ADRs, and checks require "
              "judgment, so they are surfaced as a reminder to attest — a clean (or empty) constraint result does "
              "not cover them.",
              [] { rc::check(); });
}

}  // namespace vorbix::cli
