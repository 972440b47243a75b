#pragma once
// The one registration point of the command modules. Each module defines
// `void vorbix::cli::attach_<module>(CLI::App& root)` and is listed once in
// commands.cpp.
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace vorbix::cli {

// Attaches every command module's command to the root group, in help order.
void attach_commands(CLI::App& root);

// Attaches what a run whose command word (its first argument that is not an
// option) is `word` needs: the module listed for that word and every module
// listed for none; every module when no module is listed for the word.
void attach_commands_for(CLI::App& root, std::string_view word);

namespace detail {
struct CommandModule {
  std::string_view name;  // e.g. "ledger_cmd"
  std::string_view word;  // the top-level command it is listed for, or empty
  void (*attach)(CLI::App& root);
};
// Every command module, in help order.
const std::vector<CommandModule>& command_modules();
}  // namespace detail

}  // namespace vorbix::cli
