#pragma once
// The workspaces this machine has set up, as the global configuration
// records them.
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::commands::workspace {

// One {"path", "project_id"} per repository path recorded in the global
// configuration's `projects`, in its order.
std::vector<Json> _union(const Json& global_config);

}  // namespace vorbix::commands::workspace
