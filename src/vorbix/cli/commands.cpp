#include "vorbix/cli/commands.hpp"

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

namespace vorbix::cli {

#define VORBIX_DECLARE_ATTACH(module) void attach_##module(CLI::App& root);
VORBIX_COMMAND_MODULES(VORBIX_DECLARE_ATTACH)
#undef VORBIX_DECLARE_ATTACH

void attach_commands([[maybe_unused]] CLI::App& root) {
#define VORBIX_CALL_ATTACH(module) attach_##module(root);
  VORBIX_COMMAND_MODULES(VORBIX_CALL_ATTACH)
#undef VORBIX_CALL_ATTACH
}

}  // namespace vorbix::cli
