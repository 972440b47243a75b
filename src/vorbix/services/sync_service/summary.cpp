// The text an agent receives when its session starts: what the local cache
// holds, whether it can be relied on, and what waits for upload. Offline and
// cheap, since it runs at the start of every agent session.
#include <nlohmann/json.hpp>

#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/context_cache.hpp"
#include "vorbix/services/sync_service/rules_cache.hpp"
#include "vorbix/services/sync_service/upload.hpp"
#include "vorbix/records.hpp"

namespace vorbix::services::sync_service {

namespace {

namespace fs = platform::fs;

// A YAML file's document, or none when it is missing or unreadable; an
// empty document reads as an empty map.
std::optional<Json> read_yaml(const Path& file) {
  try {
    if (!fs::exists_no_follow(file)) return std::nullopt;
    const std::string content = fs::read_bytes(file);
    if (!platform::text::is_valid_utf8(content)) return std::nullopt;
    Json value = platform::yaml::load(content);
    return value.is_null() ? Json::object() : value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Elements under architecture.elements, or directly under architecture.
std::size_t element_count(const Path& state_file) {
  const std::optional<Json> state = read_yaml(state_file);
  if (!state || !state->is_object()) return 0;
  auto arch = state->find("architecture");
  if (arch == state->end() || !arch->is_object()) return 0;
  auto elements_it = arch->find("elements");
  const Json& elements = elements_it != arch->end() ? *elements_it : *arch;
  if (!elements.is_object()) return 0;
  std::size_t count = 0;
  for (const Json& element : elements) count += element.is_object() ? 1 : 0;
  return count;
}

// The repository root above the platform directory `<root>/.vorbix/.platform`.
Path repo_root_of(const Path& cache_dir) {
  Path dir = cache_dir;
  if (!dir.has_filename()) dir = dir.parent_path();
  return dir.parent_path().parent_path();
}

// The cache block of the local configuration decides when a sync recorded
// its time; the files' own times serve only when none is recorded, since an
// unchanged file keeps its old time through every refresh.
bool cache_is_stale(const Path& cache_dir) {
  const std::optional<Json> config = read_yaml(cache_dir / "config.yaml");
  if (config && config->is_object()) {
    if (auto by_config = context_cache::_is_cache_stale(*config)) return *by_config;
  }
  const double now = platform::time::now_seconds();
  for (const char* name : {"vorbixstate.yaml", "vorbixrules.yaml"}) {
    if (auto modified = fs::mtime(cache_dir / name)) {
      if (now - *modified > _STALE_THRESHOLD_SECONDS) return true;
    }
  }
  return false;
}

std::string cache_line(const Path& cache_dir, const RulesCacheState& rules) {
  if (cache_is_stale(cache_dir)) return "  cache: stale \xE2\x80\x94 run 'vorbix sync' to refresh";
  if (rules.fetch_failed() || rules.unreadable) return "  cache: incomplete \xE2\x80\x94 run 'vorbix sync' to refresh";
  if (fs::exists_no_follow(cache_dir / "vorbixstate.yaml") || fs::exists_no_follow(cache_dir / "vorbixrules.yaml")) {
    return "  cache: fresh";
  }
  return "  cache: empty \xE2\x80\x94 run 'vorbix sync' to populate";
}

}  // namespace

std::string generate_session_summary(const Path& cache_dir, const Json& project_id,
                                     const std::optional<std::string>& agent_name) {
  const bool linked = records::is_set(&project_id);
  std::vector<std::string> lines{"vorbix session context loaded"};
  if (linked) lines.push_back("  project: " + platform::value_text::str(project_id));
  if (agent_name && !agent_name->empty()) lines.push_back("  agent: " + *agent_name);
  lines.push_back("  elements: " + std::to_string(element_count(cache_dir / "vorbixstate.yaml")));

  const RulesCacheState rules = read_rules_cache_state(cache_dir);
  lines.push_back("  rules: " + rules.describe());

  std::size_t specs = 0;
  try {
    specs = context_cache::list_cached_specs(repo_root_of(cache_dir)).size();
  } catch (const std::exception&) {
  }
  lines.push_back("  specs: " + std::to_string(specs));
  lines.push_back(cache_line(cache_dir, rules));

  const records::AttestationLog log = records::read_log(cache_dir / "log.jsonl");
  if (log.size() > 0) {
    const std::string count = std::to_string(log.size());
    lines.push_back(linked ? "  " + count + " attestation(s) pending upload \xE2\x80\x94 run 'vorbix sync'"
                           : "  " + count + " attestation(s) recorded locally, waiting for a project");
  }
  return platform::text::join(lines, "\n");
}

}  // namespace vorbix::services::sync_service
