/*
 * Collects personal and cached project rules into two JSON arrays of the same record form, then
 * merges them into one list. The personal half needs no repository, so a call without one still
 * answers.
 */
#include "vorbix/mcp_server/rules_tool.hpp"

#include "vorbix/commands/rules_cmd.hpp"
#include "vorbix/config/personal_context.hpp"
#include "vorbix/services/cached_documents.hpp"
#include "vorbix/services/context_resolution.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::mcp_server::rules_tool {

namespace rules_cmd = commands::rules_cmd;
namespace contract = commands::_json_contract;

server::ToolInfo tool_info() {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = Json::object();
  // `call` takes no arguments, so the schema declares that none are accepted.
  schema["additionalProperties"] = false;
  return {TOOL_NAME,
          "The rules that apply in this repository: the project's synced rules and your personal rules, offline.",
          std::move(schema)};
}

Json call(const std::optional<std::filesystem::path>& repo_root) {
  Json personal = Json::array();
  for (const Json& raw : config::personal_context::personal_rules_as_list())
    personal.push_back(contract::by_key_map(rules_cmd::_public_rule(raw, "personal", nullptr)));
  // Stays an empty array without a repository or when the cached rules are not an object, so the
  // merge runs the same way in each case.
  Json repo = Json::array();
  if (repo_root) {
    const Json cached = services::cached_documents::load_cache(*repo_root).rules;
    if (cached.is_object()) {
      // Read only once there are cached rules to label; personal rules get a null in its place.
      const Json project_id = platform::json::member(shared_services::shared::load_local_config(*repo_root), "project_id");
      for (const auto& item : rules_cmd::_flatten_rule_sections(cached, "project", project_id))
        repo.push_back(contract::by_key_map(item));
    }
  }
  return Json{{"rules", services::context_resolution::merge_rules_list(personal, repo)}};
}

}  // namespace vorbix::mcp_server::rules_tool
