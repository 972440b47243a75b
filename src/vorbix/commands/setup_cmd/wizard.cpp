// The interactive setup wizard: sign-in, project, configuration, hooks, MCP
// entry, first sync and platform skills, one step line each.
#include <nlohmann/json.hpp>

#include "vorbix/commands/setup_cmd.hpp"
#include "vorbix/services/shared.hpp"

namespace vorbix::commands::setup_cmd {

void _interactive_wizard(bool no_hooks) {
  const auto repo_path = services::shared::find_repo_root();
  if (!_stdin_is_tty()) _non_interactive_setup(repo_path, no_hooks);
}

}  // namespace vorbix::commands::setup_cmd
