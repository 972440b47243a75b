// Element names, parents and the element tree of the cached state.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/monitor_data.hpp"

namespace vorbix::services::monitor_data {

namespace text = platform::text;

namespace {

// The entry reached by walking the segments as keys from the top; nullptr
// when a level is no map or lacks the key.
const Json* walk(const Json& data, const std::vector<std::string>& segments) {
  const Json* at = &data;
  for (const std::string& segment : segments) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(segment);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

}  // namespace

std::string get_element_display_name(std::string_view dot_path, const Json& /*state_data*/) {
  const auto dot = dot_path.rfind('.');
  const std::string_view slug = dot == std::string_view::npos ? dot_path : dot_path.substr(dot + 1);
  return text::title(text::replace_all(text::replace_all(slug, "-", " "), "_", " "));
}

std::optional<std::string> get_element_parent(std::string_view dot_path, const Json& state_data) {
  if (!state_data.is_object() || state_data.empty()) return std::nullopt;
  const std::vector<std::string> segments = text::split(dot_path, ".");
  if (segments.size() < 2) return std::nullopt;
  const Json* entry = walk(state_data, segments);
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  auto parent = entry->find("parent");
  if (parent == entry->end() || !parent->is_string()) return std::nullopt;
  const std::string& slug = parent->get_ref<const std::string&>();
  if (slug.empty() || slug == "null") return std::nullopt;
  std::string prefix = text::join(std::vector<std::string>(segments.begin(), segments.end() - 1), ".");
  return prefix + "." + slug;
}

std::vector<TreeRow> build_element_tree(const std::vector<std::string>& dot_paths, const Json& state_data) {
  if (dot_paths.empty()) return {};
  const std::set<std::string> members(dot_paths.begin(), dot_paths.end());
  std::vector<std::string> roots;
  std::map<std::string, std::vector<std::string>> children;
  for (const std::string& path : dot_paths) {
    const std::optional<std::string> parent = get_element_parent(path, state_data);
    if (parent && members.count(*parent)) {
      children[*parent].push_back(path);
    } else {
      roots.push_back(path);
    }
  }
  std::sort(roots.begin(), roots.end());
  for (auto& [parent, group] : children) std::sort(group.begin(), group.end());

  std::vector<TreeRow> rows;
  std::set<std::string> shown;
  // From a root the walk never loops: a loop has no member without a parent
  // in the set. Past the roots, an element already shown is not entered again.
  std::function<void(const std::string&, int, bool)> visit = [&](const std::string& path, int depth, bool once) {
    if (once && shown.count(path)) return;
    rows.emplace_back(path, depth);
    shown.insert(path);
    auto it = children.find(path);
    if (it == children.end()) return;
    for (const std::string& kid : it->second) visit(kid, depth + 1, once);
  };
  for (const std::string& root : roots) visit(root, 0, false);
  if (shown.size() < members.size())
    for (const std::string& path : members) visit(path, 0, true);  // members: code-point order
  return rows;
}

const Json* resolve_dot_path(const Json& data, std::string_view path) {
  const Json* value = walk(data, text::split(path, "."));
  if (value == nullptr || value->is_null()) return nullptr;
  return value;
}

}  // namespace vorbix::services::monitor_data
