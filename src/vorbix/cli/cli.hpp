#pragma once
// The root command group: parses the command line and runs one command; and
// the walkable tree of every command path, hidden ones included.
#include <string>
#include <string_view>
#include <vector>

namespace vorbix::cli {

// Parses argv, runs one command and returns the process exit status
// (0 success, 1 a failed command, 2 a usage error, 130 an interrupt, or the
// exit request's code).
int main(int argc, char** argv);
// The same for arguments without the program name (e.g. {"sync", "--catch-up"}).
int main(const std::vector<std::string>& args);

struct CommandNode {
  std::string name;
  bool hidden = false;
  std::vector<CommandNode> children;  // in help order; empty for a leaf command
  // The direct child called `child_name`, or nullptr.
  const CommandNode* find(std::string_view child_name) const;
};

// The root group "vorbix" with every attached command.
CommandNode command_tree();

}  // namespace vorbix::cli
