#pragma once
// The one registration point of the command modules. Each module defines
// `void vorbix::cli::attach_<module>(CLI::App& root)` and is listed once in
// commands.cpp.
namespace CLI {
class App;
}

namespace vorbix::cli {

// Attaches every command module's command to the root group, in help order.
void attach_commands(CLI::App& root);

}  // namespace vorbix::cli
