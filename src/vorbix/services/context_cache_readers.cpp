// The read side of the context cache: plain local reads, where a miss is a
// result the caller can tell apart from a hit.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/context_cache.hpp"
#include "vorbix/services/context_cache_internal.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::services::context_cache {

namespace fs = vorbix::platform::fs;
namespace stdfs = std::filesystem;

namespace {

// The whole file as UTF-8 text with universal line ends; nullopt when it
// cannot be read or is not UTF-8.
std::optional<std::string> read_utf8(const Path& file) {
  try {
    std::string bytes = fs::read_bytes(file);
    if (!platform::text::is_valid_utf8(bytes)) return std::nullopt;
    return platform::text::universal_newlines(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The file's modification time in whole UTC seconds, the fraction dropped.
std::optional<std::string> updated_at(const Path& file) {
  const auto seconds = fs::mtime(file);
  if (!seconds) return std::nullopt;
  const auto whole = std::chrono::seconds(static_cast<long long>(std::floor(*seconds)));
  return platform::time::utc_text(platform::time::TimePoint(whole));
}

// The YAML map a cache file holds; nullopt when it is missing, unreadable,
// not YAML or not a map.
std::optional<Json> read_yaml_map(const Path& file) {
  const auto text = read_utf8(file);
  if (!text) return std::nullopt;
  try {
    Json value = platform::yaml::load(*text);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool is_file(const Path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

std::optional<CachedText> read_cached_text(const Path& file) {
  if (!is_file(file)) return std::nullopt;
  auto content = read_utf8(file);
  if (!content) return std::nullopt;
  auto when = updated_at(file);
  if (!when) return std::nullopt;
  return CachedText{std::move(*content), std::move(*when)};
}

}  // namespace

StateCategory read_state_category(const Path& repo_root, std::string_view category) {
  const Path file = paths::state_yaml(repo_root);
  if (!fs::exists_no_follow(file)) return {Json(), false};
  const auto state = read_yaml_map(file);
  if (!state) return {Json(), true};
  auto it = state->find(std::string(category));
  return {it == state->end() ? Json() : *it, true};
}

Json read_diagram(const Path& repo_root) {
  auto diagram = read_yaml_map(paths::diagram_yaml(repo_root));
  return diagram ? std::move(*diagram) : Json();
}

Json list_cached_specs(const Path& repo_root) {
  Json items = Json::array();
  const Path dir = paths::specs_dir(repo_root);
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return items;

  std::vector<std::pair<std::string, Json>> found;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec)) continue;
    const Path spec = it->path() / "spec.md";
    if (!is_file(spec)) continue;
    const auto when = updated_at(spec);
    found.emplace_back(it->path().filename().string(), when ? Json(*when) : Json());
  }
  // Byte order of UTF-8 is code-point order: case-sensitive, locale-free.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [domain, when] : found) items.push_back(Json{{"domain", domain}, {"updated_at", std::move(when)}});
  return items;
}

std::optional<CachedText> read_cached_spec(const Path& repo_root, std::string_view domain) {
  if (!internal::is_cacheable_name(domain)) return std::nullopt;
  return read_cached_text(paths::specs_dir(repo_root) / std::string(domain) / "spec.md");
}

std::optional<CachedText> read_cached_canonical_doc(const Path& repo_root, std::string_view name) {
  if (!internal::is_cacheable_name(name)) return std::nullopt;
  return read_cached_text(paths::canonical_docs_dir(repo_root) / (std::string(name) + ".md"));
}

}  // namespace vorbix::services::context_cache
