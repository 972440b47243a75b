/*
 * Loads the state, map and rules documents through one helper that turns an absent result into a
 * null Json, so callers of load_cache test for null instead of an optional.
 */
#include "vorbix/services/cached_documents.hpp"

#include "vorbix/paths.hpp"
#include "vorbix/services/monitor_data.hpp"

namespace vorbix::services::cached_documents {

namespace {

Json read(const std::filesystem::path& file) {
  std::optional<Json> doc = services::monitor_data::load_yaml_safe(file);
  return doc ? std::move(*doc) : Json();
}

}  // namespace

CachedDocuments load_cache(const std::filesystem::path& repo_root) {
  return {read(paths::state_yaml(repo_root)), read(paths::resolve(repo_root, "vorbixmap.yaml")),
          read(paths::rules_yaml(repo_root))};
}

}  // namespace vorbix::services::cached_documents
