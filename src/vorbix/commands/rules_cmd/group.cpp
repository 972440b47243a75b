// The `rules` command group and its subcommands on the command line.
#include <memory>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/rules_cmd.hpp"

namespace vorbix::cli {

namespace {

namespace rc = vorbix::commands::rules_cmd;

// The options sit in a shared_ptr that the callback copies. The parser writes into their fields
// after this function has returned, so a plain local would leave the bound references dangling.
void attach_show(CLI::App& group) {
  auto o = std::make_shared<rc::ShowOptions>();
  CLI::App* show = add_command(group, "show",
                               "Display project rules from the local cache.\n\n"
                               "With no arguments, lists rule categories with counts.\n"
                               "Pass a rule id to show the full body of a single rule.\n"
                               "Use -c to filter to a single category.\n\n"
                               "Examples:\n"
                               "    vorbix rules show\n"
                               "    vorbix rules show local-first-architecture\n"
                               "    vorbix rules show -c adr",
                               [o] { rc::show(*o); });
  // show() turns a missing id into an empty string, so leaving it out and passing "" mean the
  // same. It refuses an id together with --category.
  optional_text(*show, "RULE_ID", o->rule_id, "");
  optional_text(*show, "-c,--category", o->category, "Filter to a specific category (principle, adr, check, constraint)");
  // capture_default_str prints the value the field holds at this moment, so the default in the
  // help text comes from ShowOptions and not from a second copy here.
  add_choice(*show, "--scope", o->scope, scope_choices(), "")->capture_default_str();
  optional_id(*show, "--team-id", o->team_id);
  optional_id(*show, "--system-id", o->system_id);
  // This sets its own field and leaves scope alone. show() tests both, so `--local` with the
  // default scope also leaves the merged offline read and goes through scope resolution.
  show->add_flag("--local", o->local, "Alias for --scope personal.");
  optional_text(*show, "--status", o->status, "");
  show->add_flag("--json", o->as_json);
}

// Same ownership as in attach_show: the lambda's copy of the pointer keeps the bound fields alive
// until the command runs.
void attach_add(CLI::App& group) {
  auto o = std::make_shared<rc::AddOptions>();
  CLI::App* add = add_command(group, "add", "Add a rule.", [o] { rc::add(*o); });
  add_choice(*add, "-t,--type", o->rule_type, {"principle", "adr", "check", "constraint", "process"},
             "Rule type (default: check)");
  // Name and description are the two required options, so the parser rejects the command line
  // before rc::add is called when either is absent.
  add->add_option("-n,--name", o->name, "Rule name")->required();
  add->add_option("-d,--description", o->description, "Rule description")->required();
  optional_text(*add, "--rationale", o->rationale, "Why this rule exists");
  add->add_option("--status", o->status, "Rule status (default: active)");
  optional_text(*add, "--command-pattern", o->command_pattern, "Process-rule command regex.");
  add_choice(*add, "--enforcement", o->enforcement, {"inject", "ask", "block"}, "");
  // expected(1) makes each use of the flag take one value, so it can't swallow the words after it,
  // and TakeAll gathers repeated uses. `--applies-at pre_commit --applies-at pre_push` yields both
  // phases.
  add->add_option("--applies-at", o->applies_at, "Lifecycle phase where the rule applies.")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  add->add_flag("--force", o->force, "Overwrite an existing personal rule with the same slug.");
  add->add_flag("--local", o->local, "Force a write to your personal (local) context, even if signed in.");
  add_choice(*add, "--scope", o->scope, scope_choices(), "")->capture_default_str();
  optional_id(*add, "--team-id", o->team_id);
  optional_id(*add, "--system-id", o->system_id);
  add->add_flag("--json", o->as_json);
}

// Binds the options of the hook entry point. An agent calls this command, so the wording of its
// flags is part of the hook rows already installed; renaming one breaks those rows.
void attach_context(CLI::App& group) {
  auto o = std::make_shared<rc::ContextOptions>();
  CLI::App* context = add_command(
      group, "context",
      "Evaluate the project's rules at a hook moment (read-only).\n\n"
      "Without --phase, only enforcement runs: the shell command of a PreToolUse\n"
      "payload on stdin is matched against the enforceable rules, and a permission\n"
      "decision (or advisory context) is printed. With --phase, the rules that\n"
      "apply at that phase are injected as context. Offline; prints at most one\n"
      "JSON line, nothing on any failure, and always exits 0.",
      [o] { rc::context(*o); });
  // Absence has a meaning of its own here: without a phase only the enforcement path runs, so no
  // default phase may be filled in.
  optional_text(*context, "--phase", o->phase,
                "SDLC phase to inject rules for (e.g. session_start, pre_commit). Omit for enforcement-only "
                "evaluation.");
  context->add_option("--event", o->event, "Agent hook event name for the payload.")->capture_default_str();
  // The function runs only when the flag is given, so o->agent otherwise keeps the value it was
  // built with.
  context->add_option_function<std::string>(
      "--agent", [o](const std::string& v) { o->agent = v; },
      "Agent whose native payload shape to emit (claude-code, codex-cli, gemini-cli, cursor).");
  context->add_flag("--with-gates", o->with_gates,
                    "Without --phase: also inject the pre_commit and pre_push rules, in one answer, for an agent "
                    "whose hooks cannot be scoped to a command.");
  context->add_flag("--user", o->user_level,
                    "Installed at user level: emit nothing when the repo carries its own vorbix session-start row.");
}

}  // namespace

// The one entry point of this part: it creates the group on the root and hangs the subcommands on
// it. The attach helpers stay in the unnamed namespace because nothing else needs to call them.
void attach_rules_cmd(CLI::App& root) {
  CLI::App* group = add_group(root, "rules",
                              "View and manage project rules.\n\n"
                              "Examples:\n"
                              "    vorbix rules show                           # List rule categories with counts\n"
                              "    vorbix rules show local-first-architecture  # Full body of one rule\n"
                              "    vorbix rules show -c adr                    # Show only ADRs\n"
                              "    vorbix rules check                          # Evaluate constraints against staged "
                              "changes\n"
                              "    vorbix rules add -n \"No ORM\" -d \"Use raw SQL queries\"");
  attach_show(*group);
  attach_add(*group);
  // `check` takes no options, so it needs no shared state and its lambda captures nothing.
  add_command(*group, "check",
              "Evaluate rules against staged changes (local, no network).\n\n"
              "Constraints are deterministic and verified automatically. Principles, ADRs, and checks require "
              "judgment, so they are surfaced as a reminder to attest — a clean (or empty) constraint result does "
              "not cover them.",
              [] { rc::check(); });
  attach_context(*group);
}

}  // namespace vorbix::cli
