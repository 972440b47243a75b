#pragma once
// The `skills` group: the personal skills merged with the repository's
// synced skills (or one chosen scope), shown as a list or one in detail, and
// one skill added personally or on the service.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "vorbix/platform/json.hpp"

namespace vorbix::commands::skills_cmd {

struct ShowOptions {
  std::optional<std::string> slug;
  std::optional<std::string> category;
  std::optional<std::string> persona;
  std::string scope = "auto";
  std::optional<long long> team_id;
  std::optional<long long> system_id;
  bool local = false;
  bool as_json = false;
};
void show(const ShowOptions& options);

struct AddOptions {
  std::string source;
  std::string name;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  bool force = false;
  bool local = false;
  std::string scope = "auto";
  std::optional<long long> team_id;
  std::optional<long long> system_id;
  bool as_json = false;
};
void add(const AddOptions& options);

// (front matter map, body) of a skill markdown file; the whole text and an
// empty map without a usable front matter.
std::pair<Json, std::string> _parse_skill_md(const std::string& text);
// The cached skill rows under the platform directory (skills/*.md, else
// skills.json as a list of maps); none without a usable cache. Unreadable
// or non-UTF-8 files are skipped with a warning.
std::optional<Json> _read_skills_from_cache(const std::filesystem::path& cache_dir);
// A skill row as the JSON contract's SkillItem, by key.
Json _public_skill(const Json& raw, const std::string& default_scope, const Json& default_scope_id);

}  // namespace vorbix::commands::skills_cmd
