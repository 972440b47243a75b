// The full sync sequence: every offline step on every call, whatever the
// key, the project or the network; upload and refresh only when linked.
#include "vorbix/services/sync_service/full_sync.hpp"

#include <nlohmann/json.hpp>

#include "vorbix/services/mcp_entries.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/hooks/scripts.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/services/sync_service/commit_road.hpp"
#include "vorbix/services/sync_service/upload.hpp"
#include "vorbix/services/sync_service/upload_internal.hpp"

namespace vorbix::services::sync_service {

namespace {

using internal::logger;
using internal::member;

// Gives the agent names from the local config as text, or nullopt when "agents" is missing, is not
// an array or is empty: `[]` yields nullopt, never an empty vector.
std::optional<std::vector<std::string>> configured_agents(const Path& repo_root) {
  const Json config = shared_services::shared::load_local_config(repo_root);
  const Json& agents = member(config, "agents");
  if (!agents.is_array() || agents.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const Json& name : agents) names.push_back(platform::value_text::str(name));
  return names;
}

}  // namespace

void detail::_refresh_local_static_files(const Path& repo_root) noexcept {
  // The function is noexcept, so an exception that got past this handler would end the process;
  // working out the path is therefore inside the try as well.
  try {
    const Path example = paths::example_attestation(repo_root);
    platform::fs::make_dirs(example.parent_path());
    platform::fs::write_atomic(example, hooks::scripts::example_attestation());
  } catch (const std::exception& e) {
    logger().debug("Failed to refresh example-attestation.yaml: {}", e.what());
  }
}

Json run_sync(const Path& repo_root, const std::optional<std::string>& api_key, const std::string& api_url,
              const Json& project_id) {
  // Both keys are set up front, so every early return has the same shape as a full run.
  Json result = {{"attestations_uploaded", false}, {"cache_refreshed", false}};
  // A repository not set up on this machine is not vorbix's to touch.
  if (!shared_services::shared::set_up_here(repo_root)) return result;
  // The free, offline, local write comes before anything that can wait on
  // the network.
  record_pending_commit(repo_root);
  detail::_refresh_local_static_files(repo_root);
  hooks::installer::cleanup_entire(repo_root);
  // Each best-effort step has its own try, so a failure here still lets the hooks and the MCP
  // entries be healed.
  try {
    shared_services::shared::ensure_gitignore(repo_root, shared_services::shared::VORBIX_GITIGNORE_ENTRIES);
  } catch (const std::exception& e) {
    logger().debug("Gitignore self-heal skipped (best-effort): {}", e.what());
  }
  hooks::installer::heal_hooks(repo_root);
  try {
    // The config is read inside the try too: if that throws, this step is skipped and the sync
    // goes on.
    mcp_entries::install_mcp_for_agents(repo_root, configured_agents(repo_root));
  } catch (const std::exception& e) {
    logger().debug("Agent MCP self-heal skipped (best-effort): {}", e.what());
  }
  // The local steps have run by now. A null project id or a key of "" ends here with both flags
  // false, and the key is known to be present before it is dereferenced below.
  if (!platform::value_text::truthy(project_id) || !api_key || api_key->empty()) return result;

  result["attestations_uploaded"] =
      upload_attestations(*api_key, api_url, repo_root, paths::attestations_dir(repo_root), project_id).ok;
  // Runs whatever the upload returned, so false for the upload and true for the refresh is a
  // possible result.
  result["cache_refreshed"] = refresh_context_cache(*api_key, api_url, repo_root, project_id);
  return result;
}

SyncApiContext sync_api_context(const Path& repo_root) {
  SyncApiContext context;
  try {
    // Both fields are assigned only once the call has returned, so a refusal leaves key and URL
    // empty. Only CommandError becomes a refusal; other exceptions reach the caller.
    std::tie(context.api_key, context.api_url) = shared_services::shared::resolve_api_context(repo_root);
  } catch (const CommandError& e) {
    context.refusal = e.what();
    return context;
  }
  // With no key and no URL, refusal stays unset, so a caller must also check for an empty api_key.
  if (!context.api_key.empty() && context.api_url.empty()) {
    context.refusal = "No vorbix API URL configured: set VORBIX_API_URL or api_url in ~/.vorbix/config.yaml";
  }
  return context;
}

}  // namespace vorbix::services::sync_service
