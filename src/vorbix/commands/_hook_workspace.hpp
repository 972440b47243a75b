#pragma once
// The repository a hook serves when its agent runs it elsewhere: Cursor runs
// user-level hooks from ~/.cursor and names the project in the payload.
#include "vorbix/platform/json.hpp"

namespace vorbix::commands::_hook_workspace {

// Outside a work tree, makes the first folder the hook's payload names (see
// agents::cursor::hook_workspaces) that lies in one the current directory;
// true when it did. Inside a work tree, or when none fits, changes nothing.
// Never throws.
bool enter_hook_workspace(const Json& payload, bool known_cursor = false) noexcept;

}  // namespace vorbix::commands::_hook_workspace
