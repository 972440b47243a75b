#pragma once
// The root command group: parses the command line and runs one command; and
// the walkable tree of every command path, hidden ones included.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/cli/kit/command_node.hpp"

namespace CLI {
class App;
}

namespace vorbix::cli {

// Parses argv, runs one command and returns the process exit status
// (0 success, 1 a failed command, 2 a usage error, 130 an interrupt, or the
// exit request's code). Ctrl-C sets the interrupt flag from here on: waits
// end with "Aborted." and status 130, running children die with their group.
int main(int argc, char** argv);
// The same for arguments without the program name (e.g. {"sync", "--catch-up"}).
int main(const std::vector<std::string>& args);

namespace detail {
// Adds `attach`'s commands to the root of every later main() run (none when
// empty), so that a test can drive the host with a command of its own.
void set_test_commands(std::function<void(CLI::App&)> attach);
}  // namespace detail

// The root group "vorbix" with every attached command.
CommandNode command_tree();

}  // namespace vorbix::cli
