// The context refresh: the project context first, then every other fetch
// at once, on six worker threads and the calling thread, then every change
// on disk on the calling thread. A failure names its
// stage and its error's type, never the error's message.
#include <nlohmann/json.hpp>

#include <exception>
#include <future>
#include <optional>
#include <set>
#include <system_error>

#include "vorbix/agents/registry.hpp"
#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/platform/terminal.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/services/context_cache.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/services/sync_service/platform_skills.hpp"
#include "vorbix/services/sync_service/upload.hpp"
#include "vorbix/services/sync_service/upload_internal.hpp"
#include "vorbix/records.hpp"

namespace vorbix::services::sync_service {

namespace {

using internal::logger;
using internal::member;
namespace fs = platform::fs;
namespace http = protocol::http_client;
namespace stdfs = std::filesystem;

// The conditional-fetch validators stored by the last refresh; a damaged
// configuration only costs unconditional fetches.
Json stored_validators(const Path& repo_root) {
  try {
    const Json config = shared_services::shared::load_local_config(repo_root);
    const Json& etags = member(member(config, "cache"), "etags");
    if (etags.is_object()) return etags;
  } catch (const std::exception&) {
  }
  return Json::object();
}

struct RowRules {
  const char* key;          // "domain" or "name"
  const char* malformed;    // warning for a row that is not a map
  const char* unsafe;       // warning for a name that is not a slug
};

// The name -> markdown map of a batch's rows; rows of the wrong shape are
// skipped, and names that could leave their directory are refused.
Json rows_to_map(const Json& rows, const RowRules& rules) {
  Json out = Json::object();
  for (const Json& row : rows) {
    if (!row.is_object()) {
      logger().warning("{}", rules.malformed);
      continue;
    }
    const Json& name = member(row, rules.key);
    if (!name.is_string() || !records::is_change_spec_slug(name.get_ref<const std::string&>())) {
      logger().warning("{}{}", rules.unsafe, platform::value_text::repr(name));
      continue;
    }
    const Json& content = member(row, "content");
    if (content.is_string() && !content.get_ref<const std::string&>().empty()) {
      out[name.get<std::string>()] = content;
    }
  }
  return out;
}

std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

struct Fetched {
  Json system_context;
  Json declarative_content;
  Json new_etags;
  Json statuses;
  Json specs_batch;
  std::string specs_etag;
  Json guardrails;
  Json skills;
  Json custom_docs;
  Json memories;
};

// The refresh's requests after the project context, which need nothing but
// the project, started together on six workers, each on a connection of its
// own; half of the declarative state's conditional GETs go one after another
// on one of them, the other half on this thread, over the connection the
// project context kept open. A refresh far from the service then waits for
// about the longest of them, not for their sum. A future from std::async
// joins its thread when destroyed, so an early exit still waits for the
// tasks started.
struct StartedFetches {
  std::future<Json> specs, guardrails, skills, custom_docs, memories;
  std::future<http::DeclarativeState> declarative_rest;
  std::vector<std::string> declarative_first;
};

StartedFetches start_fetches(const std::string& api_key, const std::string& api_url, const Json& project_id,
                             const Json& stored_etags) {
  const Json& specs_validator = member(stored_etags, "specs");
  const std::optional<std::string> specs_etag =
      specs_validator.is_string() ? std::optional<std::string>(specs_validator.get<std::string>()) : std::nullopt;
  const std::vector<std::string>& names = http::declarative_artifacts();
  const std::size_t half = names.size() / 2;
  std::vector<std::string> rest(names.begin() + static_cast<std::ptrdiff_t>(half), names.end());

  auto launch = [](auto task) { return std::async(std::launch::async, std::move(task)); };
  StartedFetches started;
  started.declarative_first.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(half));
  started.declarative_rest = launch([&api_key, &api_url, project_id, stored_etags, rest] {
    return http::fetch_declarative_state_detailed(project_id, api_key, api_url, stored_etags, rest);
  });
  started.specs = launch([&api_key, &api_url, project_id, specs_etag] {
    return detail::_nf("Specs", [&] {
      auto [batch, etag] = http::fetch_all_specs(api_key, api_url, project_id, specs_etag);
      return Json::array({std::move(batch), etag ? Json(*etag) : Json()});
    });
  });
  started.guardrails = launch([&api_key, &api_url, project_id] {
    return detail::_nf("Guardrails", [&] { return http::fetch_guardrails(project_id, api_key, api_url); });
  });
  started.skills = launch([&api_key, &api_url, project_id] {
    return detail::_nf("Skills", [&] { return http::fetch_skills(project_id, api_key, api_url); });
  });
  started.custom_docs = launch([&api_key, &api_url, project_id] {
    return detail::_nf("Custom docs", [&] { return http::fetch_custom_docs(project_id, api_key, api_url); });
  });
  started.memories = launch([&api_key, &api_url, project_id] { return detail::_fetch_memories(project_id, api_key, api_url); });
  return started;
}

// The rest of the requests, after the project context, and every result in
// task order once all have finished. `stage` follows the result being taken.
Fetched finish_fetches(StartedFetches& started, const std::string& api_key, const std::string& api_url,
                       const Json& project_id, const Json& systems, const Json& stored_etags, std::string& stage) {
  std::optional<http::DeclarativeState> declarative;
  std::exception_ptr declarative_error;
  try {
    declarative = http::fetch_declarative_state_detailed(project_id, api_key, api_url, stored_etags,
                                                         started.declarative_first);
  } catch (...) {
    declarative_error = std::current_exception();
  }
  for (auto* task : {&started.specs, &started.guardrails, &started.skills, &started.custom_docs, &started.memories})
    task->wait();
  started.declarative_rest.wait();

  Fetched out;
  stage = "fetch_system_context";
  out.system_context = http::fetch_system_context(project_id, api_key, api_url, systems);
  stage = "fetch_declarative_state";
  if (declarative_error) std::rethrow_exception(declarative_error);
  auto [content, etags, statuses] = std::move(*declarative);
  auto [rest_content, rest_etags, rest_statuses] = started.declarative_rest.get();
  if (!etags.is_object()) etags = Json::object();
  for (auto it = rest_statuses.begin(); it != rest_statuses.end(); ++it) {
    content[it.key()] = member(rest_content, it.key());
    statuses[it.key()] = it.value();
    if (const Json& etag = member(rest_etags, it.key()); !etag.is_null()) etags[it.key()] = etag;
  }
  out.declarative_content = std::move(content);
  out.new_etags = std::move(etags);
  out.statuses = std::move(statuses);
  const Json specs = started.specs.get();
  if (specs.is_array() && specs.size() == 2) {
    out.specs_batch = specs[0];
    if (specs[1].is_string()) out.specs_etag = specs[1].get<std::string>();
  }
  out.guardrails = started.guardrails.get();
  out.skills = started.skills.get();
  out.custom_docs = started.custom_docs.get();
  out.memories = started.memories.get();
  return out;
}

// Turns the specs batch into the spec and doc maps handed to the cache
// writer, pruning what a fresh batch no longer holds. A 304 leaves both null.
std::pair<Json, Json> specs_and_docs(const Path& repo_root, Fetched& fetched) {
  Json specs_data;
  Json docs_data;
  const Json& batch = fetched.specs_batch;
  if (!records::is_set(&batch)) return {specs_data, docs_data};
  if (!batch.is_object()) throw TypeError("the specs batch is not a map");

  if (const Json rows = context_cache::first_entries(member(batch, "specs"), "spec domains"); rows.is_array()) {
    specs_data = rows_to_map(rows, {"domain", "Skipping malformed spec row during sync",
                                    "Skipping spec with unsafe domain during sync: "});
    if (!fetched.specs_etag.empty()) fetched.new_etags["specs"] = fetched.specs_etag;
    // An empty answer never wipes the local specs.
    if (!specs_data.empty()) detail::_prune_spec_dirs(repo_root, keys_of(specs_data));
  }
  if (const Json rows = context_cache::first_entries(member(batch, "canonical_docs"), "docs"); rows.is_array()) {
    docs_data = rows_to_map(rows, {"name", "Skipping malformed canonical doc row during sync",
                                   "Skipping canonical doc with unsafe name during sync: "});
    if (!fetched.specs_etag.empty()) fetched.new_etags["specs"] = fetched.specs_etag;
    if (!docs_data.empty()) detail::_prune_canonical_docs_dir(repo_root, keys_of(docs_data));
  }
  return {specs_data, docs_data};
}

// The adapters of the configured agents, else the one this process runs
// under; a lookup that fails costs only the adapters after it.
detail::AdapterList distribution_adapters(const Path& repo_root) {
  namespace registry = agents::registry;
  registry::AdapterPtr active;
  try {
    active = registry::detect_active_agent();
  } catch (const std::exception&) {
    logger().debug("Active adapter detection failed (non-fatal)");
  }
  detail::AdapterList adapters;
  try {
    const Json config = shared_services::shared::load_local_config(repo_root);
    const Json& agents = member(config, "agents");
    if (agents.is_array()) {
      for (const Json& name : agents) {
        if (auto adapter = registry::get_adapter_by_name(platform::value_text::str(name))) adapters.push_back(std::move(adapter));
      }
    }
  } catch (const std::exception&) {
    logger().debug("Config-based adapter lookup failed (non-fatal)");
  }
  if (adapters.empty() && active) adapters.push_back(std::move(active));
  return adapters;
}

// The managed block for the configured agents, else those whose instruction
// file exists, else Claude Code; one agent's failure skips only that agent.
void write_guidance(const Path& repo_root, const Json& project_id, const std::vector<Json>& skills) {
  namespace guidance = hooks::agent_guidance;
  std::vector<std::string> names;
  const Json config = shared_services::shared::load_local_config(repo_root);
  if (const Json& agents = member(config, "agents"); agents.is_array() && !agents.empty()) {
    for (const Json& name : agents) names.push_back(platform::value_text::str(name));
  }
  if (names.empty()) names = guidance::detect_agents(repo_root);
  if (names.empty()) names = {"claude-code"};
  const std::string project = platform::value_text::str(project_id);
  for (const std::string& name : names) {
    try {
      guidance::write_agent_guidance(repo_root, name, project, skills);
    } catch (const std::exception& e) {
      logger().debug("Agent file write failed for {}: {}", name, e.what());
    }
  }
}

void run_pipeline(const std::string& api_key, const std::string& api_url, const Path& repo_root,
                  const Json& project_id, bool mutate_workspace, std::string& stage) {
  const Json stored_etags = stored_validators(repo_root);

  stage = "fetch_context";
  const Json context = http::fetch_context(project_id, api_key, api_url);
  // The systems come with the full context; asking for it again would only
  // fetch the same answer twice.
  const Json& context_systems = member(context, "systems");
  const Json systems = context_systems.is_null() ? Json::array() : context_systems;
  StartedFetches started = start_fetches(api_key, api_url, project_id, stored_etags);

  Fetched fetched = finish_fetches(started, api_key, api_url, project_id, systems, stored_etags, stage);
  auto [specs_data, docs_data] = specs_and_docs(repo_root, fetched);

  stage = "write_local_caches";
  context_cache::CacheUpdate update;
  update.system_context = fetched.system_context;
  update.declarative_state = fetched.declarative_content;
  update.specs = specs_data;
  update.canonical_docs = docs_data;
  update.etags = fetched.new_etags;
  update.fetch_statuses = fetched.statuses;
  context_cache::write_cache_files(repo_root, context, update);

  fs::make_dirs(paths::platform_dir(repo_root));
  detail::_merge_guardrails(repo_root, fetched.guardrails);
  const std::vector<Json> skills = detail::_cache_skills(repo_root, fetched.skills);
  detail::_cache_custom_docs(repo_root, fetched.custom_docs);
  const detail::AdapterList adapters = distribution_adapters(repo_root);
  detail::_cache_fetched_memories(repo_root, fetched.memories);
  // Only an interactive sync may touch tracked files: a hook that edits
  // CLAUDE.md or skill directories mid-commit hands the developer changes
  // they did not make, and the package install can take minutes.
  if (mutate_workspace) {
    ensure_platform_skills(repo_root);
    if (!fetched.skills.is_null()) detail::_distribute_skills(repo_root, skills, adapters);
    write_guidance(repo_root, project_id, skills);
  }
  context_cache::clear_all_hydrate_attempts(repo_root);
}

// An error's sentence fit for one terminal line: outside text (a transport's
// detail, a parser's quote of the answer) loses its controls and its length.
std::string one_line(std::string_view message) {
  std::string line = platform::terminal::strip_controls(platform::text::replace_all(std::string(message), "\n", " "));
  if (platform::text::length(line) > 300) line = platform::text::prefix(line, 297) + "...";
  return line;
}

// Collects a directory's entries before any is removed.
std::vector<stdfs::directory_entry> entries_of(const Path& dir) {
  std::vector<stdfs::directory_entry> entries;
  for (const auto& entry : stdfs::directory_iterator(dir)) entries.push_back(entry);
  return entries;
}

}  // namespace

RefreshResult refresh_context_cache_detailed(const std::string& api_key, const std::string& api_url,
                                             const Path& repo_root, const Json& project_id, bool mutate_workspace) {
  RefreshResult result;
  if (!records::is_set(&project_id)) {
    result.stage = "missing_project_id";
    return result;
  }
  std::string stage = "read_etags";
  try {
    run_pipeline(api_key, api_url, repo_root, project_id, mutate_workspace, stage);
    result.ok = true;
  } catch (const std::exception& e) {
    result.stage = stage;
    result.error = detail::_short_exc(e);
    result.reason = one_line(e.what());
    if (vorbix_debug_enabled()) result.log_path = detail::_write_sync_debug_log(repo_root, stage, e);
  }
  return result;
}

bool refresh_context_cache(const std::string& api_key, const std::string& api_url, const Path& repo_root,
                           const Json& project_id, bool mutate_workspace) {
  return refresh_context_cache_detailed(api_key, api_url, repo_root, project_id, mutate_workspace).ok;
}

namespace detail {

Json _nf(std::string_view label, const std::function<Json()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    logger().debug("{} fetch failed (non-fatal): {}", label, e.what());
    return nullptr;
  }
}

// A domain's directory holds the one spec.md the cache writer puts there:
// that file goes, then the directory when nothing else is in it. Nothing
// else is touched, no link is crossed and nothing is removed recursively.
void _prune_spec_dirs(const Path& repo_root, const std::vector<std::string>& server_domains) {
  const Path dir = paths::specs_dir(repo_root);
  std::error_code ec;
  if (fs::is_symlink(dir) || !stdfs::is_directory(dir, ec)) return;
  const std::set<std::string, std::less<>> keep(server_domains.begin(), server_domains.end());
  for (const auto& entry : entries_of(dir)) {
    if (keep.count(entry.path().filename().string()) != 0 || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    try {
      const Path spec = entry.path() / "spec.md";
      if (stdfs::is_regular_file(stdfs::symlink_status(spec, ec))) fs::remove_entry(spec);
      fs::remove_entry(entry.path());
    } catch (const std::exception&) {
      // A directory that cannot be removed is met again on the next refresh.
    }
  }
}

void _prune_canonical_docs_dir(const Path& repo_root, const std::vector<std::string>& server_names) {
  const Path dir = paths::canonical_docs_dir(repo_root);
  std::error_code ec;
  if (fs::is_symlink(dir) || !stdfs::is_directory(dir, ec)) return;
  const std::set<std::string, std::less<>> keep(server_names.begin(), server_names.end());
  for (const auto& entry : entries_of(dir)) {
    const Path& file = entry.path();
    if (file.extension() != ".md" || entry.is_symlink(ec) || !entry.is_regular_file(ec)) continue;
    if (keep.count(file.stem().string()) == 0) fs::remove_entry(file);
  }
}

}  // namespace detail

}  // namespace vorbix::services::sync_service
