#pragma once
// `vorbix diagram show MODE --json`: the diagram geometry of the linked
// project for the desktop app, from the context cache (fetched on a miss).
#include <filesystem>
#include <string>

#include "vorbix/commands/_json_contract.hpp"

namespace vorbix::commands::diagram_cmd {

// The diagram record of `mode` ("architecture" or "data-flow") from the
// cache, fetching only the missing artifact. A cache value the records
// refuse drops only its own element, connection, flow or step.
_json_contract::DiagramData build_diagram(const std::filesystem::path& repo_root, const std::string& mode);

}  // namespace vorbix::commands::diagram_cmd
