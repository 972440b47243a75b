#pragma once
// Analysis over the cached architecture map and state: element names, parents
// and the element tree. Pure functions: they read nothing but their arguments.
#include <filesystem>
#include <string>
#include <string_view>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vorbix {
using Json = nlohmann::ordered_json;
}

namespace vorbix::services::monitor_data {

// The slug of a dot path as a name: "-" and "_" become blanks, then title
// case ("architecture.api-server" gives "Api Server"). `state_data` is not read.
std::string get_element_display_name(std::string_view dot_path, const Json& state_data);

// The parent's dot path, within the element's own category prefix, from the
// entry's `parent` in `state_data`; nullopt when there is none to follow.
std::optional<std::string> get_element_parent(std::string_view dot_path, const Json& state_data);

// (dot path, depth): a depth-first walk of the given elements as a forest,
// roots and siblings in code-point order. Elements whose parent chain loops
// are reached from no root and left out.
using TreeRow = std::pair<std::string, int>;
std::vector<TreeRow> build_element_tree(const std::vector<std::string>& dot_paths, const Json& state_data);

// The value at a "."-separated key path of nested maps; nullptr when the walk
// cannot follow or the value is null.
const Json* resolve_dot_path(const Json& data, std::string_view path);

// The staged files (as git lists them), the SHA-256 of the staged diff with
// CR LF as LF (null when nothing is staged) and their impact on the cached
// architecture map: affected_elements, applicable_rules, unmapped_files,
// has_map, staged_files, staged_diff_hash. Runs git twice, 10 s each; never
// throws for a failure of git.
Json derive_staged_impact(const std::filesystem::path& repo_root);

}  // namespace vorbix::services::monitor_data
