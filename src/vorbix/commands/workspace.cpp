/*
 * Turns the `projects` map of the global configuration into a list of records, one for each
 * non-empty path key, with the stored value passed on unchanged as the project id.
 */
#include "vorbix/commands/workspace.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace vorbix::commands::workspace {

std::vector<Json> _union(const Json& global_config) {
  std::vector<Json> workspaces;
  // A configuration or `projects` of the wrong shape yields an empty list, not an error.
  if (!global_config.is_object()) return workspaces;
  auto projects = global_config.find("projects");
  if (projects == global_config.end() || !projects->is_object()) return workspaces;
  for (auto it = projects->begin(); it != projects->end(); ++it) {
    const std::string& path = it.key();
    if (path.empty()) continue;
    Json record = Json::object();
    record["path"] = path;
    record["project_id"] = it.value();
    workspaces.push_back(std::move(record));
  }
  return workspaces;
}

}  // namespace vorbix::commands::workspace
