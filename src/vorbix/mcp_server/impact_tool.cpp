/*
 * Builds a file list from a tool call's JSON arguments, or from the uncommitted files, and looks
 * up its impact in one step for both cases.
 */
#include "vorbix/mcp_server/impact_tool.hpp"

#include "vorbix/commands/map_cmd.hpp"
#include "vorbix/services/monitor_data.hpp"

namespace vorbix::mcp_server::impact_tool {

server::ToolInfo tool_info() {
  Json files = Json::object();
  files["type"] = "array";
  files["items"] = Json{{"type", "string"}};
  files["description"] = "Repository paths to check; the uncommitted files when left out.";
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json{{"files", files}};
  return {TOOL_NAME,
          "Architecture elements and rules of the project map that the given files touch, and the files the map "
          "does not know yet.",
          std::move(schema)};
}

Json call(const std::filesystem::path& repo_root, const Json& arguments) {
  std::vector<std::string> files;
  auto given = arguments.is_object() ? arguments.find("files") : arguments.end();
  if (arguments.is_object() && given != arguments.end() && given->is_array()) {
    // An array without strings, even an empty one, leaves the list empty: it does not fall back to
    // the uncommitted files.
    for (const Json& item : *given)
      if (item.is_string())
        files.push_back(commands::map_cmd::_normalize_filepath(item.get<std::string>(), repo_root));
  } else {
    // Also reached when `files` is present but not an array: {"files": "a.cpp"} checks the
    // uncommitted files, not a.cpp.
    files = commands::map_cmd::get_uncommitted_files(repo_root);
  }
  return services::monitor_data::impact_for_files(repo_root, files);
}

}  // namespace vorbix::mcp_server::impact_tool
