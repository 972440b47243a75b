#pragma once
// What command modules build their commands with: groups, commands, hidden
// commands and options, flag pairs and choice values on CLI11, and the
// host's run with its exit statuses. Include only from command modules.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorbix/cli/kit/command_node.hpp"
#include "vorbix/platform/errors.hpp"

namespace vorbix::cli {

// A group of subcommands; invoked without one it prints its help (exit 0).
// At most one subcommand is taken.
CLI::App* add_group(CLI::App& parent, const std::string& name, const std::string& help);

// A group that runs `default_run` when invoked without a subcommand (the
// subcommand's options stay with the subcommand).
CLI::App* add_group(CLI::App& parent, const std::string& name, const std::string& help,
                    std::function<void()> default_run);

// A command that runs `run` once its arguments are parsed and checked.
CLI::App* add_command(CLI::App& parent, const std::string& name, const std::string& help,
                      std::function<void()> run);

// Left out of the help listing, still runnable and in the command tree.
CLI::App* hide(CLI::App* command);
CLI::Option* hide(CLI::Option* option);

// A flag pair written "--json/--no-json" (each side may list names: "-j,--json").
// The first side sets `value` true, the second false; neither leaves it as is.
CLI::Option* add_flag_pair(CLI::App& app, const std::string& pair, bool& value, const std::string& help);

// An option (or positional, by its name) whose value must be one of
// `choices`; any other value is a usage error.
CLI::Option* add_choice(CLI::App& app, const std::string& name, std::string& value,
                        const std::vector<std::string>& choices, const std::string& help);
// The same for a repeatable option: one value per occurrence, collected in
// the order given.
CLI::Option* add_choice(CLI::App& app, const std::string& name, std::vector<std::string>& values,
                        const std::vector<std::string>& choices, const std::string& help);

// An option whose value may be left out. "--name=V" and "--name V" give V;
// "--name" as the last argument, or before a word that begins with "-" and
// is longer than one character, gives `bare` and that word is parsed as an
// option. Whether it was given at all is the option's count().
CLI::Option* add_optional_value(CLI::App& app, const std::string& name, std::string& value, const std::string& bare,
                                const std::string& help);

// The choices of every --scope option on a rule, memory or skill command.
std::vector<std::string> scope_choices();

// An option (or positional, by its name) that stays absent unless given.
CLI::Option* optional_text(CLI::App& app, const std::string& names, std::optional<std::string>& value,
                           const std::string& help = "");
CLI::Option* optional_id(CLI::App& app, const std::string& names, std::optional<long long>& value,
                         const std::string& help = "");

// The root group with its --help and --version, before commands are attached.
std::unique_ptr<CLI::App> make_root();

// The command tree below `app` (hidden commands included, marked hidden).
CommandNode tree_of(CLI::App& app);

// Parses `args` (without the program name) on `root` and runs the chosen
// command. Help and version print on `out` (0); a usage error, also a
// UsageError the command throws, prints its line and the usage line on `err`
// (2); a failing command prints "Error: <message>" on `err` (1); a
// BadParameter (a bad option value found by the command) is a usage error
// (2); CommandExit gives its code;
// Interrupted gives 130.
int run(CLI::App& root, const std::vector<std::string>& args, std::FILE* out = stdout, std::FILE* err = stderr);

// Runs `body` as run() runs a parsed command, for the runs that need no
// parser: its status, CommandExit's code, 130 with "Aborted." on `err` for
// Interrupted, 1 with "Error: <message>" on `err` for any other failure.
int run_guarded(std::FILE* err, const std::function<int()>& body);

}  // namespace vorbix::cli
