#pragma once
// The repository's shape as a plain-text tree, in the fixed format the
// analysis service reads: ASCII connectors, four-character indent pieces.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorbix/platform/gitignore.hpp"

namespace vorbix::bootstrap::tree_generator {

// Build outputs, caches, environments and tool folders, matched against a
// bare entry name.
extern const std::vector<std::string> DEFAULT_IGNORE_PATTERNS;

// The tree of `root_dir` down to `max_depth` levels of entries, lines joined
// with "\n" and no final newline. `ignore_patterns` (regular expressions
// tried from the first character of a name) replaces the defaults when
// given; with the defaults the tree leaves out all that the agent's tools
// hide (hidden_files), links to hidden files included. Only reads the file
// system; never follows a link out of the root.
// Throws ValueError for a pattern that does not compile.
std::string generate_directory_tree(const std::filesystem::path& root_dir, int max_depth = 5,
                                    const std::optional<std::vector<std::string>>& ignore_patterns = std::nullopt);

// The pattern set of the root's .gitignore and .vorbixignore, or nullopt
// when neither holds a line. A file that cannot be read or is not UTF-8
// adds nothing.
std::optional<platform::gitignore::IgnoreSpec> _load_ignore_spec(const std::filesystem::path& root_path);

}  // namespace vorbix::bootstrap::tree_generator
