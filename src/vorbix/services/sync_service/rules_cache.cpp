/*
 * Turns two local YAML files into one state: how many rules are cached and how the last fetch
 * ended. The status is read first, then the rules file, and the state's methods derive trust and
 * wording from the two together. A problem with the rules file ends as an unreadable state, while
 * an unusable config file merely leaves the status unrecorded.
 */
#include "vorbix/services/sync_service/rules_cache.hpp"

#include <nlohmann/json.hpp>

#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/yaml.hpp"

namespace vorbix::services::sync_service {

namespace {

namespace fs = vorbix::platform::fs;

// A YAML document from a file; none when it cannot be read, is not UTF-8 or
// is not YAML.
std::optional<Json> load_yaml_file(const std::filesystem::path& file) {
  try {
    const std::string bytes = fs::read_bytes(file);
    if (!platform::text::is_valid_utf8(bytes)) return std::nullopt;
    // A null document is a successful load and differs from none: read_rules_cache_state counts an
    // empty rules file as zero rules, but reports none as unreadable.
    return platform::yaml::load(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An absent, null or empty member counts as an empty map.
Json member_or_empty_map(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null() || (it->is_object() && it->empty())) return Json::object();
  if ((it->is_string() && it->get_ref<const std::string&>().empty()) || (it->is_array() && it->empty())) {
    return Json::object();
  }
  // Other values, such as false or 0, come back unchanged, so callers still have to test for an
  // object.
  return *it;
}

std::optional<std::int64_t> last_rules_fetch_status(const std::filesystem::path& cache_dir) {
  auto config = load_yaml_file(cache_dir / "config.yaml");
  if (!config) return std::nullopt;
  if (config->is_null()) return std::nullopt;  // an empty document: no status recorded
  if (!config->is_object()) return std::nullopt;
  const Json cache = member_or_empty_map(*config, "cache");
  if (!cache.is_object()) return std::nullopt;
  const Json fetch_status = member_or_empty_map(cache, "fetch_status");
  // A hand-edited fetch_status that is not a map records nothing usable.
  if (!fetch_status.is_object()) return std::nullopt;
  auto it = fetch_status.find("vorbixrules");
  if (it == fetch_status.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

// An unrecorded status is not a failure; a recorded 0 or 500 is.
bool RulesCacheState::fetch_failed() const noexcept {
  return last_fetch_status && *last_fetch_status != 200 && *last_fetch_status != 304;
}

bool RulesCacheState::trustworthy() const noexcept { return count && !unreadable && !fetch_failed(); }

// The order of the tests matters: an unreadable cache has no count either and would otherwise read
// as "not cached". With 12 rules and status 500 the text starts "12 (stale".
std::string RulesCacheState::describe() const {
  if (unreadable) return "unreadable \u2014 run 'vorbix sync' to repair the cache";
  if (!count && fetch_failed()) return "unavailable \u2014 last sync could not reach vorbix";
  if (!count) return "not cached \u2014 run 'vorbix sync'";
  if (fetch_failed()) return std::to_string(*count) + " (stale \u2014 last sync could not reach vorbix)";
  return std::to_string(*count);
}

RulesCacheState read_rules_cache_state(const std::filesystem::path& cache_dir) noexcept {
  RulesCacheState state{std::nullopt, std::nullopt, false};
  try {
    // Read before the rules file is looked for, so that the early return for a missing file still
    // carries the status describe() needs.
    state.last_fetch_status = last_rules_fetch_status(cache_dir);
    const auto rules_file = cache_dir / "vorbixrules.yaml";
    std::error_code ec;
    // With an error code, exists() gives false instead of throwing, so a failed check counts as no
    // file.
    if (!std::filesystem::exists(rules_file, ec)) return state;
    auto document = load_yaml_file(rules_file);
    if (!document || !(document->is_null() || document->is_object())) {
      state.unreadable = true;
      return state;
    }
    std::int64_t count = 0;
    if (document->is_object()) {
      for (auto section : _RULE_SECTIONS) {
        auto it = document->find(std::string(section));
        // Only sections that are maps add to the count: three principles and two checks make 5,
        // while a section written as a list adds nothing.
        if (it != document->end() && it->is_object()) count += static_cast<std::int64_t>(it->size());
      }
    }
    state.count = count;
  } catch (const std::exception&) {
    state.count = std::nullopt;
    state.unreadable = true;
  }
  return state;
}

}  // namespace vorbix::services::sync_service
