#pragma once
// The read-only tools the analysis agent calls during a bootstrap session,
// confined to the repository and to what the directory tree shows.
#include <filesystem>
#include <optional>
#include <string>

#include "vorbix/platform/gitignore.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::bootstrap::tool_executor {

class BootstrapToolExecutor {
 public:
  explicit BootstrapToolExecutor(const std::filesystem::path& repo_root_path);

  // {"success", "data", "error"} for one call. Unknown tools, bad arguments,
  // paths outside the root or hidden from the tree, and non-regular files
  // come back as success false; never throws a std::exception.
  Json execute_tool(const std::string& tool_name, const Json& tool_args) const;

 private:
  std::optional<std::string> refusal(const std::string& rel_text) const;
  bool hidden(const std::string& rel, bool is_dir) const;

  std::filesystem::path root_;
  std::optional<platform::gitignore::IgnoreSpec> ignore_spec_;
};

}  // namespace vorbix::bootstrap::tool_executor
