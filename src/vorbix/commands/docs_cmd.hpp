#pragma once
// The `docs` group: reference docs for agents, personal ones under the
// repository's synced ones, and the project's canonical documents.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "vorbix/platform/json.hpp"

namespace vorbix::commands::docs_cmd {

struct ShowOptions {
  std::optional<std::string> name;
  bool as_json = false;
  bool project_scope = false;
};
void show(const ShowOptions& options);

// (front matter map, body): the body trimmed after a usable front matter,
// else the whole text unchanged.
std::pair<Json, std::string> _parse_doc_md(const std::string& content);

// The repository's doc rows under the platform directory: docs/*.md, then
// the synced guidance/project/*.md and guidance/system/*.md, first row of a
// slug kept. Files that are not UTF-8 are skipped with a warning.
Json _read_docs_from_cache(const std::filesystem::path& cache_dir);

}  // namespace vorbix::commands::docs_cmd
