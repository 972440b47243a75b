#include "vorbix/cli/root/cli.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/cli/root/commands.hpp"
#include "vorbix/commands/attest.hpp"
#include "vorbix/commands/check.hpp"
#include "vorbix/commands/hook_runtime_cmd.hpp"
#include "vorbix/commands/sync.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/services/sync_service.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/version.hpp"

namespace vorbix::cli {

namespace {

std::function<void(CLI::App&)>& test_commands() {
  static std::function<void(CLI::App&)> attach;
  return attach;
}

std::unique_ptr<CLI::App> full_root() {
  auto root = make_root();
  attach_commands(*root);
  if (test_commands()) test_commands()(*root);
  return root;
}

// The first argument that is not an option: the root group takes flags only,
// so no option value can stand before it.
std::string_view command_word(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--") break;
    if (arg.empty() || arg[0] != '-') return arg;
  }
  return {};
}

// The root with what `args` can reach. Building every command's options
// costs more than the rest of a hook's run, so a run builds its own command
// only.
std::unique_ptr<CLI::App> root_for(const std::vector<std::string>& args) {
  auto root = make_root();
  attach_commands_for(*root, command_word(args));
  if (test_commands()) test_commands()(*root);
  return root;
}

}  // namespace

void detail::set_test_commands(std::function<void(CLI::App&)> attach) { test_commands() = std::move(attach); }

namespace {

// The sync options of a hook's own words (`sync --session-start`,
// `sync --hook`, `sync --record-commit unattested|skipped`); none for any
// other command line, which the parser reads.
std::optional<commands::sync::SyncOptions> hook_sync_options(const std::vector<std::string>& args) {
  commands::sync::SyncOptions options;
  if (args.size() == 2 && args[0] == "sync" && args[1] == "--session-start") {
    options.session_start = true;
  } else if (args.size() == 2 && args[0] == "sync" && args[1] == "--hook") {
    options.hook_mode = true;
  } else if (args.size() == 3 && args[0] == "sync" && args[1] == "--record-commit" &&
             (args[2] == "unattested" || args[2] == "skipped")) {
    options.record_commit_reason = args[2];
  } else {
    return std::nullopt;
  }
  return options;
}

// The agents' tool rows in their own words: `check --from-hook` before a
// shell call, `attest add --from-hook` after one, each with `--agent NAME`
// or without; none for any other command line, which the parser reads.
struct ToolRow {
  bool before = false;
  std::optional<std::string> agent;
};
std::optional<ToolRow> tool_row(const std::vector<std::string>& args) {
  ToolRow row;
  std::size_t at = 0;
  if (args.size() >= 2 && args[0] == "check" && args[1] == "--from-hook") {
    row.before = true;
    at = 2;
  } else if (args.size() >= 3 && args[0] == "attest" && args[1] == "add" && args[2] == "--from-hook") {
    at = 3;
  } else {
    return std::nullopt;
  }
  if (args.size() == at) return row;
  if (args.size() != at + 2 || args[at] != "--agent" || args[at + 1].empty() || args[at + 1].front() == '-')
    return std::nullopt;
  row.agent = args[at + 1];
  return row;
}

// The gate script's own call, `_hook-runtime gate --diff-hash CONFIG
// [ATTESTATION]`, with plain paths; false for any other command line.
bool is_gate_call(const std::vector<std::string>& args) {
  if ((args.size() != 4 && args.size() != 5) || args[0] != "_hook-runtime" || args[1] != "gate" ||
      args[2] != "--diff-hash")
    return false;
  for (std::size_t i = 3; i < args.size(); ++i)
    if (args[i].empty() || args[i].front() == '-') return false;
  return true;
}

// The command lines that leave a repository's wiring as they find it: help,
// the read-only doctor, `setup remove`, and `setup hooks`, which rewrites it
// all itself.
bool leaves_wiring_alone(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == "--") break;
    if (arg == "--help" || arg == "-h" || arg == "--version") return true;
  }
  const std::string_view word = command_word(args);
  if (word == "help") return true;
  if (word != "setup") return false;
  const std::vector<std::string> rest(std::find(args.begin(), args.end(), "setup") + 1, args.end());
  const std::string_view step = command_word(rest);
  return step == "doctor" || step == "remove" || step == "hooks";
}

// The first run of a new build in a repository another build wired carries
// it forward, whatever the command; everywhere else this costs a few file
// reads.
void carry_forward_wiring(const std::vector<std::string>& args) noexcept {
  try {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return;
    const auto top = platform::git::enclosing_work_tree(cwd);
    if (!top || !shared_services::shared::wired_by_another_build(*top) || leaves_wiring_alone(args)) return;
    if (const auto root = shared_services::shared::find_repo_root()) hooks::installer::carry_forward(*root);
  } catch (...) {
  }
}

// `help <command words>` as `<command words> --help`; none for `help` alone
// and its own topics (`help rules`), which stay the help group's.
std::optional<std::vector<std::string>> help_as_flag(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "help" || (args.size() == 2 && args[1] == "rules")) return std::nullopt;
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i].empty() || args[i].front() == '-') return std::nullopt;
  std::vector<std::string> words(args.begin() + 1, args.end());
  words.emplace_back("--help");
  return words;
}

}  // namespace

int main(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  // Without the handler SIGINT ends the process at once and leaves its git
  // children, which run in groups of their own, without their time limit.
  platform::errors::install_interrupt_handler();
  platform::errors::clear_interrupt();
  platform::log::set_debug(services::sync_service::vorbix_debug_enabled());
  // A lone --version, which tools run to find the installed vorbix, needs
  // no parser.
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("vorbix %s\n", build_id().c_str());
    return 0;
  }
  carry_forward_wiring(args);
  // Every agent session starts with these very words, and every commit
  // runs one of the post-commit script's: building the parser would cost
  // those runs more than their own work.
  if (std::optional<commands::sync::SyncOptions> hook = hook_sync_options(args)) {
    return run_guarded(stderr, [&hook] {
      commands::sync::sync(*hook);
      return 0;
    });
  }
  // Every shell call of an agent with tool rows runs one or both of these.
  if (const std::optional<ToolRow> row = tool_row(args)) {
    return run_guarded(stderr, [&row] {
      if (row->before) {
        commands::check::check_from_hook(row->agent);
      } else {
        commands::attest::_add_from_hook(row->agent);
      }
      return 0;
    });
  }
  // Every gated commit asks the gate's questions with these words.
  if (is_gate_call(args)) {
    return run_guarded(stderr, [&args] {
      commands::hook_runtime_cmd::run_gate(args[3], args.size() == 5 ? args[4] : std::string(), true);
      return 0;
    });
  }
  // And the git hook lines with this, where the work tree's script is not
  // this version's.
  if (args.size() == 3 && args[0] == "_hook-runtime" && args[1] == "run" && !args[2].starts_with("-")) {
    return run_guarded(stderr, [&args] {
      commands::hook_runtime_cmd::run_script(args[2]);
      return 0;
    });
  }
  std::unique_ptr<CLI::App> root;
  try {
    // A word that names no command is left to the help group to refuse.
    if (std::optional<std::vector<std::string>> as_flag = help_as_flag(args)) {
      root = root_for(*as_flag);
      const std::string& word = as_flag->front();
      if (!root->get_subcommands([&word](CLI::App* sub) { return sub->check_name(word); }).empty())
        args = std::move(*as_flag);
    }
    if (!root || args.front() == "help") root = root_for(args);
  } catch (const std::exception& e) {
    // A command module that cannot build its command is a defect; say which.
    std::fprintf(stderr, "Error: cannot set up the commands: %s\n", e.what());
    return 1;
  }
  return run(*root, args);
}

int main(int argc, char** argv) {
  // A core dump would hold the API key, and lands in the current directory,
  // the work tree, where `git add -A` sweeps it into a commit.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return main(args);
}

CommandNode command_tree() {
  auto root = full_root();
  return tree_of(*root);
}

}  // namespace vorbix::cli
