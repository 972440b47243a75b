#pragma once
// One node of the walkable command tree: what the kit reads off a built
// command group, and what the root hands to those who list its commands.
#include <string>
#include <string_view>
#include <vector>

namespace vorbix::cli {

struct CommandNode {
  std::string name;
  bool hidden = false;
  std::vector<CommandNode> children;  // in help order; empty for a leaf command
  // The direct child called `child_name`, or nullptr.
  const CommandNode* find(std::string_view child_name) const;
};

}  // namespace vorbix::cli
