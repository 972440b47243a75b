// Hydrate on miss: fetch only the one missing item, write it through the
// cache writer, and hold back a repeated failed fetch per target.
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>

#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/services/context_cache.hpp"
#include "vorbix/services/context_cache_internal.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/records.hpp"

namespace vorbix::services::context_cache {

namespace fs = vorbix::platform::fs;
namespace http_client = vorbix::protocol::http_client;

namespace {

// --- Hydrate-attempt markers -------------------------------------------------

Json read_hydrate_attempts(const Path& repo_root) {
  try {
    const std::string bytes = fs::read_bytes(paths::hydrate_attempts_yaml(repo_root));
    if (!platform::text::is_valid_utf8(bytes)) return Json::object();
    Json value = platform::yaml::load(bytes);
    return value.is_object() ? value : Json::object();
  } catch (const std::exception&) {
    // Missing, unreadable, or caught half-written by another process: no
    // hold-back, which at worst costs one more attempt.
    return Json::object();
  }
}

void write_hydrate_attempts(const Path& repo_root, const Json& attempts) {
  internal::write_cache_text(paths::hydrate_attempts_yaml(repo_root), platform::yaml::dump(attempts), true);
}

bool recently_attempted(const Path& repo_root, const std::string& key) {
  const Json attempts = read_hydrate_attempts(repo_root);
  const Json& stamp = internal::member(attempts, key.c_str());
  if (!stamp.is_string()) return false;
  const auto when = platform::time::parse_iso(platform::text::replace_all(stamp.get<std::string>(), "Z", "+00:00"));
  if (!when) return false;
  const double age = std::chrono::duration<double>(platform::time::now() - *when).count();
  return age < HYDRATE_ATTEMPT_TTL_SECONDS;
}

void mark_hydrate_attempt(const Path& repo_root, const std::string& key) {
  Json attempts = read_hydrate_attempts(repo_root);
  attempts[key] = platform::time::utc_now_text();
  write_hydrate_attempts(repo_root, attempts);
}

void clear_hydrate_attempt(const Path& repo_root, const std::string& key) {
  Json attempts = read_hydrate_attempts(repo_root);
  if (!attempts.contains(key)) return;
  attempts.erase(key);
  write_hydrate_attempts(repo_root, attempts);
}

bool guarded_hydrate(const Path& repo_root, const std::string& key, bool force, const std::function<bool()>& attempt) {
  // The stamp is kept as it is, so the hold-back counts from the last real attempt.
  if (!force && recently_attempted(repo_root, key)) return false;
  const bool ok = attempt();
  if (ok) {
    clear_hydrate_attempt(repo_root, key);
  } else {
    mark_hydrate_attempt(repo_root, key);
  }
  return ok;
}

// --- Attempts ----------------------------------------------------------------

struct Link {
  std::string api_key;
  std::string api_url;
  Json project_id;
};

// The credential and the linked project, or nullopt when either is missing.
std::optional<Link> linked_project(const Path& repo_root) {
  auto [api_key, api_url] = shared_services::shared::resolve_api_context(repo_root);
  if (api_key.empty()) return std::nullopt;
  Json project_id = internal::member(shared_services::shared::load_local_config(repo_root), "project_id");
  if (!platform::value_text::truthy(project_id)) return std::nullopt;
  return Link{std::move(api_key), std::move(api_url), std::move(project_id)};
}

Json fetch_specs_batch(const Path& repo_root) {
  const auto link = linked_project(repo_root);
  if (!link) return nullptr;
  Json body;
  try {
    body = http_client::fetch_all_specs(link->api_key, link->api_url, link->project_id).first;
  } catch (const std::exception&) {
    return nullptr;
  }
  return platform::value_text::truthy(body) ? body : Json();
}

// name -> content of the batch rows under `list_key` whose `name_key` is a
// change-spec slug and whose content is non-empty text; a later row of the
// same name wins.
Json usable_rows(const Json& batch, const char* list_key, const char* name_key) {
  Json usable = Json::object();
  const Json rows = first_entries(internal::member(batch, list_key),
                                  std::string_view(list_key) == "specs" ? "spec domains" : "docs");
  if (!rows.is_array()) return usable;
  for (const auto& row : rows) {
    const Json& name = internal::member(row, name_key);
    const Json& content = internal::member(row, "content");
    if (!name.is_string() || !records::is_change_spec_slug(name.get_ref<const std::string&>())) continue;
    if (!content.is_string() || content.get_ref<const std::string&>().empty()) continue;
    usable[name.get<std::string>()] = content;
  }
  return usable;
}

std::string marker_key(std::string_view kind, std::string_view name) {
  return std::string(kind) + ":" + (name.empty() ? std::string("*") : std::string(name));
}

// Specs and canonical docs share one batch but stay separate namespaces:
// each hydrate takes only its own rows and writes only its own kind.
bool hydrate_from_batch(const Path& repo_root, std::string_view name, bool force, const char* kind,
                        const char* name_key, Json CacheUpdate::*slot) {
  // A name that is no slug can never be cached: refuse it before the disk
  // or the network is touched.
  if (!name.empty() && !records::is_change_spec_slug(name)) return false;
  return guarded_hydrate(repo_root, marker_key(kind, name), force, [&] {
    const Json batch = fetch_specs_batch(repo_root);
    if (batch.is_null() || !batch.is_object() || !internal::member(batch, kind).is_array()) return false;
    Json rows = usable_rows(batch, kind, name_key);
    if (rows.empty()) return false;
    const bool wanted = name.empty() || rows.contains(std::string(name));
    CacheUpdate update;
    update.*slot = std::move(rows);
    update.mark_synced = false;
    write_cache_files(repo_root, Json::object(), update);
    return wanted;
  });
}

}  // namespace

bool hydrate_declarative_cache(const Path& repo_root, std::string_view artifact, bool force) {
  const std::string name(artifact);
  if (!records::is_change_spec_slug(name)) return false;
  return guarded_hydrate(repo_root, "declarative:" + name, force, [&] {
    const auto link = linked_project(repo_root);
    if (!link) return false;
    Json content;
    Json etags;
    try {
      std::tie(content, etags) = http_client::fetch_declarative_state(link->project_id, link->api_key, link->api_url,
                                                                      Json(), std::vector<std::string>{name});
    } catch (const std::exception&) {
      return false;
    }
    if (internal::member(content, name.c_str()).is_null()) return false;
    CacheUpdate update;
    update.declarative_state = std::move(content);
    update.etags = std::move(etags);
    update.mark_synced = false;
    write_cache_files(repo_root, Json::object(), update);
    return true;
  });
}

bool hydrate_specs_cache(const Path& repo_root, std::string_view domain, bool force) {
  return hydrate_from_batch(repo_root, domain, force, "specs", "domain", &CacheUpdate::specs);
}

bool hydrate_canonical_docs_cache(const Path& repo_root, std::string_view name, bool force) {
  return hydrate_from_batch(repo_root, name, force, "canonical_docs", "name", &CacheUpdate::canonical_docs);
}

void clear_all_hydrate_attempts(const Path& repo_root) noexcept {
  try {
    fs::remove_no_follow(paths::hydrate_attempts_yaml(repo_root));
  } catch (const std::exception&) {
  }
}

}  // namespace vorbix::services::context_cache
