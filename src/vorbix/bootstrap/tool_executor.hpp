#pragma once
// The read-only tools the analysis agent calls during a bootstrap session,
// confined to the repository and to what the directory tree shows.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorbix/bootstrap/hidden_files.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::bootstrap::tool_executor {

class BootstrapToolExecutor {
 public:
  explicit BootstrapToolExecutor(const std::filesystem::path& repo_root_path);

  // {"success", "data", "error"} for one call. Unknown tools, bad arguments,
  // paths outside the root or hidden from the tree, and non-regular files
  // come back as success false; never throws a std::exception. No result
  // names a hidden file or holds its content, the git tools' included.
  Json execute_tool(const std::string& tool_name, const Json& tool_args) const;

 private:
  std::optional<std::string> refusal(const std::string& path) const;
  Json git_tool(const std::string& tool_name, const Json& tool_args) const;
  // The pathspecs that keep git away from hidden files: the hidden names,
  // and each hidden path that `listing` (a git command printing
  // NUL-separated paths) names; nullopt with `error` set when it fails.
  std::optional<std::vector<std::string>> git_pathspec(const std::filesystem::path& work_tree,
                                                       std::vector<std::string> listing, bool status_lines,
                                                       std::string& error) const;

  std::filesystem::path root_;
  hidden_files::HidingRule rule_;
};

}  // namespace vorbix::bootstrap::tool_executor
