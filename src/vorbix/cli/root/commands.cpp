#include "vorbix/cli/root/commands.hpp"

#include <algorithm>

// The command modules, in help order. A new module adds one line
// "  X(module_name) \" above the end marker, and defines
// `void vorbix::cli::attach_<module_name>(CLI::App& root)` itself.
#define VORBIX_COMMAND_MODULES(X) \
  X(hook_runtime_cmd) \
  X(log_cmd) \
  X(sync) \
  X(attest) \
  X(check) \
  X(auth_cmd) \
  X(project) \
  X(help) \
  X(findings_cmd) \
  X(diagram_cmd) \
  X(mcp_cmd) \
  X(context_cmd) \
  X(attention_cmd) \
  X(session_cmd) \
  X(ledger_cmd) \
  X(spec_cmd) \
  X(spend_cmd) \
  X(memory_cmd) \
  X(skills_cmd) \
  X(docs_cmd) \
  X(rules_cmd) \
  X(state_cmd) \
  X(state_bootstrap_cmd) \
  X(setup_cmd) \
  /* end of the command modules */

// The one top-level command each module attaches, so that a run attaches
// only the module its command word names. A module left out here is attached
// on every run and a word found here for no module attaches every module, so
// a missing line costs start-up time only. tests/cli checks every line.
#define VORBIX_COMMAND_WORDS(X) \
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
  /* end of the command words */

namespace vorbix::cli {

#define VORBIX_DECLARE_ATTACH(module) void attach_##module(CLI::App& root);
VORBIX_COMMAND_MODULES(VORBIX_DECLARE_ATTACH)
#undef VORBIX_DECLARE_ATTACH

namespace {

struct ListedWord {
  std::string_view module;
  std::string_view word;
};

constexpr ListedWord kListedWords[] = {
#define VORBIX_LIST_WORD(module, word) {#module, word},
    VORBIX_COMMAND_WORDS(VORBIX_LIST_WORD)
#undef VORBIX_LIST_WORD
};

std::string_view listed_word(std::string_view module) {
  for (const auto& listed : kListedWords)
    if (listed.module == module) return listed.word;
  return {};
}

}  // namespace

const std::vector<detail::CommandModule>& detail::command_modules() {
  static const std::vector<CommandModule> modules = {
#define VORBIX_LIST_MODULE(module) {#module, listed_word(#module), &attach_##module},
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
