#pragma once
// Dispatches named tool calls against one repository and keeps every path
// argument inside it; ToolResult is the result record of every local tool.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorbix/platform/json.hpp"
#include "vorbix/tools/file_tools.hpp"

namespace vorbix::tools::executor {

// One tool call's outcome. A failure has success=false, error set and data
// null; data is text for the file and git tools, a list of texts for listing
// and search.
struct ToolResult {
  bool success = false;
  Json data;  // null: absent
  std::optional<std::string> error;

  bool operator==(const ToolResult&) const = default;
};

// A registered tool: receives the executor's root and the caller's named
// arguments (a JSON object).
using ToolFunction = std::function<ToolResult(const std::filesystem::path& repo_root, const Json& args)>;

struct ToolSpec {
  std::string func;                    // the function that serves the tool
  std::vector<std::string> required;   // argument names that must be present
  Json optional;                       // argument name -> default value
  std::vector<std::string> path_args;  // arguments that must lie inside the repository
};

// The seven built-in tools of the legacy mode, in table order.
const std::vector<std::pair<std::string, ToolSpec>>& TOOL_SPECS();

// nullopt when `path` (relative paths taken under repo_root, symbolic links
// followed) resolves to repo_root or beneath it; otherwise the error text to
// hand back ("Error: Path outside repository: <path>" or
// "Error: Invalid path '<path>': <reason>"). The path need not exist.
std::optional<std::string> _validate_path_in_repo(const std::string& path, const std::filesystem::path& repo_root);

class ToolExecutor {
 public:
  // Makes repo_root absolute and canonical once.
  explicit ToolExecutor(const std::filesystem::path& repo_root);

  const std::filesystem::path& repo_root() const { return repo_root_; }

  // Adds `func` under `name`, replacing an earlier one ("register" is a C++ keyword).
  void register_tool(const std::string& name, ToolFunction func);

  // Calls a registered tool with the root and `args`; every failure comes back
  // as success=false ("Unknown tool: <name>", a duplicate repo_root, a throw).
  ToolResult execute(const std::string& name, const Json& args = Json::object()) const;

  // Runs a built-in tool with its arguments checked against TOOL_SPECS and its
  // paths confined to the repository; the outcome is one text, failures
  // beginning with "Error: ". Never throws a std::exception.
  std::string execute_legacy(const std::string& tool, const Json& args) const;

  // Listing and search show only what `admit` lets through.
  void set_path_filter(file_tools::PathFilter admit) { admit_ = std::move(admit); }

  // Registered and built-in names, each once, sorted.
  std::vector<std::string> list_tools() const;

 private:
  std::filesystem::path repo_root_;
  std::map<std::string, ToolFunction> tools_;
  file_tools::PathFilter admit_;
};

}  // namespace vorbix::tools::executor
