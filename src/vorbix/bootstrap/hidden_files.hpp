#pragma once
// What the analysis agent may never see: one rule for the directory tree and
// every tool, decided on the file a path resolves to, not on its spelling.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/platform/gitignore.hpp"

namespace vorbix::bootstrap::hidden_files {

// Shapes of credential files, matched against a bare name without regard to
// case ("*" any run of characters).
extern const std::vector<std::string> SECRET_NAME_PATTERNS;

// True when a bare entry name is hidden by name: one of the tree's default
// name patterns, or a secret shape.
bool hidden_name(std::string_view name);

enum class Visibility { shown, hidden, outside };

class HidingRule {
 public:
  // Reads the root's .gitignore and .vorbixignore once.
  explicit HidingRule(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }

  // Whether the repository-relative path `rel` ("/"-separated) is hidden:
  // any of its names hidden by name, the local cache directory, or the
  // root's ignore files.
  bool hides_path(std::string_view rel, bool is_dir) const;

  // The decision on `p` (absolute, or relative to the root): hidden when
  // either the path as written or the file it resolves to (links followed)
  // is hidden, or that file has more than one link; outside when it
  // resolves out of the root.
  Visibility classify(const std::filesystem::path& p) const;

  // git pathspecs, to be run from the top of the work tree, that leave out
  // every name hidden_name() hides and the local cache directory.
  static const std::vector<std::string>& git_excludes();

 private:
  std::filesystem::path root_;
  std::optional<platform::gitignore::IgnoreSpec> ignore_spec_;
};

}  // namespace vorbix::bootstrap::hidden_files
