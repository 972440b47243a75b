/*
 * Brings a repository in line with the service on an MCP client's request and reports the outcome
 * as compact JSON. The call first settles the API key and URL, then links the repository if it has
 * no project, and after that runs the full sync. A refusal in either of the first two steps still
 * runs a sync without credentials before the error is thrown. The project id is read from the
 * local config after the linking step, and the install of platform skills is put off while the
 * full sync runs.
 */
#include "vorbix/mcp_server/sync_tool.hpp"

#include <nlohmann/json.hpp>

#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/services/sync_service.hpp"
#include "vorbix/services/sync_service/install_deferral.hpp"

namespace vorbix::mcp_server::sync_tool {

namespace shared = vorbix::shared_services::shared;
namespace sync = vorbix::services::sync_service;

server::ToolInfo tool_info() {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] =
      Json{{"team_id", {{"type", "integer"}, {"description", "The team to link an unlinked repository under."}}}};
  schema["additionalProperties"] = false;
  return {TOOL_NAME,
          "Sync this repository with vorbix: archive and upload pending attestations, then refresh the rules, "
          "skills and context cache. Links the repository to its project first when needed.",
          std::move(schema)};
}

namespace {

// Whatever stops the sync, the offline upkeep has run first: a refused key
// or URL must not keep the pending attestation from its archive.
[[noreturn]] void stop_after_offline_steps(const std::filesystem::path& repo_root, const std::string& message) {
  // No key, no URL and a null project make this the offline form; the result is dropped because
  // the caller gets the error instead.
  sync::run_sync(repo_root, std::nullopt, "", Json());
  throw server::ToolError(message);
}

}  // namespace

std::string call(const std::filesystem::path& repo_root, const Json& arguments) {
  const sync::SyncApiContext context = sync::sync_api_context(repo_root);
  if (context.refusal) {
    stop_after_offline_steps(repo_root, *context.refusal);
  }
  const std::string& api_key = context.api_key;
  // Null stands for no team given, which leaves the matter to the linking step.
  const Json team_id = arguments.is_object() ? arguments.value("team_id", Json()) : Json();
  const auto [archive, resolution] = sync::resolve_if_unlinked(repo_root, api_key, context.api_url, team_id);
  // An empty resolution is no failure and goes on to the sync.
  if (resolution && !resolution->ok()) {
    stop_after_offline_steps(repo_root, resolution->reason.value_or("Could not link this repository to a project") +
                                            " " + sync::remedy(resolution->code));
  }
  // Read after the linking step, so that a project id stored by it is picked up.
  const Json project_id = platform::json::member(shared::load_local_config(repo_root), "project_id");
  Json result;
  {
    // MCP clients give up on a call after about a minute, and the package
    // install alone can take two where the registry cannot be reached.
    const sync::PlatformSkillsDeferred deferred;
    // An empty key becomes nullopt, the same value the offline run passes. The deferral above
    // lasts until this block ends.
    result = sync::run_sync(repo_root, api_key.empty() ? std::nullopt : std::optional<std::string>(api_key),
                            context.api_url, project_id);
  }
  Json answer = Json::object();
  answer["project_id"] = project_id;
  answer["attestations_uploaded"] = result["attestations_uploaded"];
  answer["cache_refreshed"] = result["cache_refreshed"];
  // Looked up after the sync, so the answer tells what is installed in the repository and not what
  // was attempted.
  answer["platform_skills"] = hooks::agent_guidance::installed_platform_slugs(repo_root).empty()
                                  ? std::string(PLATFORM_SKILLS_DEFERRED)
                                  : std::string(PLATFORM_SKILLS_INSTALLED);
  return platform::json::dumps(answer, platform::json::DumpOptions::compact());
}

}  // namespace vorbix::mcp_server::sync_tool
