#include "vorbix/cli/root/commands.hpp"

#include <algorithm>

// The command modules, in help order, each with the one top-level command it
// attaches, so that a run attaches only the module its command word names. A
// new module adds one line "  X(module_name, "word") \" above the end marker
// and defines `void vorbix::cli::attach_<module_name>(CLI::App& root)` itself.
// A module listed with an empty word is attached on every run and a word found
// here for no module attaches every module, so a wrong word costs start-up
// time only. tests/cli checks every line.
#define VORBIX_COMMAND_MODULES(X) \
  X(hook_runtime_cmd, "_hook-runtime") \
  X(log_cmd, "log") \
  X(sync, "sync") \
  X(attest, "attest") \
  X(check, "check") \
  X(auth_cmd, "auth") \
  X(project, "project") \
  X(help, "help") \
  X(findings_cmd, "findings") \
  X(diagram_cmd, "diagram") \
  X(mcp_cmd, "mcp") \
  X(context_cmd, "context") \
  X(attention_cmd, "attention") \
  X(session_cmd, "session") \
  X(ledger_cmd, "ledger") \
  X(spec_cmd, "spec") \
  X(spend_cmd, "spend") \
  X(memory_cmd, "memory") \
  X(skills_cmd, "skills") \
  X(docs_cmd, "docs") \
  X(rules_cmd, "rules") \
  X(state_cmd, "state") \
  X(state_bootstrap_cmd, "state") \
  X(setup_cmd, "setup") \
  /* end of the command modules */

namespace vorbix::cli {

#define VORBIX_DECLARE_ATTACH(module, word) void attach_##module(CLI::App& root);
VORBIX_COMMAND_MODULES(VORBIX_DECLARE_ATTACH)
#undef VORBIX_DECLARE_ATTACH

const std::vector<detail::CommandModule>& detail::command_modules() {
  static const std::vector<CommandModule> modules = {
#define VORBIX_LIST_MODULE(module, word) {#module, word, &attach_##module},
      VORBIX_COMMAND_MODULES(VORBIX_LIST_MODULE)
#undef VORBIX_LIST_MODULE
  };
  return modules;
}

void attach_commands(CLI::App& root) {
  for (const auto& module : detail::command_modules()) module.attach(root);
}

void attach_commands_for(CLI::App& root, std::string_view word) {
  const auto& modules = detail::command_modules();
  const bool listed = !word.empty() && std::any_of(modules.begin(), modules.end(), [&](const auto& module) {
    return module.word == word;
  });
  for (const auto& module : modules)
    if (!listed || module.word.empty() || module.word == word) module.attach(root);
}

}  // namespace vorbix::cli
