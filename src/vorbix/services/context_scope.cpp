// The context target of one read or write.
#include "vorbix/services/context_scope.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>

#include "vorbix/platform/errors.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::services::context_scope {

namespace {

bool is_known_scope(std::string_view scope) {
  return std::find(CONTEXT_SCOPES.begin(), CONTEXT_SCOPES.end(), scope) != CONTEXT_SCOPES.end();
}

std::string unknown_scope_message(std::string_view scope) { return "unknown context scope: " + std::string(scope); }

// An empty string counts as no credential, the same as an absent one.
bool has_key(const std::optional<std::string>& key) { return key && !key->empty(); }

// Turns an absent id into JSON null, the form decide_context_target tests for.
Json id_of(const std::optional<long long>& id) { return id ? Json(*id) : Json(nullptr); }

}  // namespace

ContextTarget decide_context_target(std::string_view scope, const TargetInputs& in) {
  if (!is_known_scope(scope)) throw ValueError(unknown_scope_message(scope));

  std::string effective(scope);
  // "auto" picks only between project and personal; team and system must be asked for by name.
  if (scope == "auto") effective = in.connected_project_id.is_null() ? "personal" : "project";

  Json scope_id = nullptr;
  if (effective == "project") {
    if (in.connected_project_id.is_null()) throw ValueError("scope 'project' requires a connected project");
    scope_id = in.connected_project_id;
  } else if (effective == "team") {
    // A null team id is passed on as it is, whereas a null project or system id is refused.
    scope_id = in.team_id;
  } else if (effective == "system") {
    if (in.system_id.is_null()) throw ValueError("scope 'system' requires a system id");
    scope_id = in.system_id;
  }

  std::optional<std::string> api_key;
  // A personal target carries no key even when the inputs hold one; a hosted scope without a key
  // is refused here.
  if (effective != "personal") {
    if (!has_key(in.api_key)) {
      throw ValueError("scope '" + effective + "' requires a signed-in, user-scoped credential");
    }
    api_key = in.api_key;
  }

  // The values are matched to the fields of ContextTarget by position, so their order must follow
  // the struct.
  return ContextTarget{std::string(scope), effective,  std::move(scope_id), in.repo_root,
                       std::move(api_key), in.api_url, in.linked_project_id};
}

ContextTarget resolve_context_target(std::string_view scope, bool local, const Json& team_id, const Json& system_id) {
  if (!is_known_scope(scope)) throw UsageError(unknown_scope_message(scope));
  // With the local switch, "auto" and "personal" both become "personal", while "team" is refused.
  if (local && scope != "auto" && scope != "personal") {
    throw UsageError("--local cannot be combined with a hosted --scope");
  }
  const std::string requested = local ? std::string("personal") : std::string(scope);

  auto mode = shared_services::shared::resolve_context_mode(requested == "personal");
  std::string api_key = mode.api_key;
  std::string api_url = mode.api_url;
  // team and system need no linked repository: a signed-in user may address
  // them from anywhere, so the credential is looked up on its own.
  if (requested != "personal" && api_key.empty()) {
    // Key and address are replaced together, so the credential stays paired with the server it was
    // looked up with. The connected project still comes from `mode`, so this lookup does not make
    // a project target reachable.
    std::tie(api_key, api_url) = shared_services::shared::resolve_api_context(mode.repo_root);
  }

  Json linked_project_id = nullptr;
  if (mode.repo_root) {
    const Json config = shared_services::shared::load_local_config(*mode.repo_root);
    // The check comes first because value() throws on JSON that is not an object. The linked id is
    // kept apart from the connected one, so that fell_back_to_local can tell a linked repository
    // from an unlinked one.
    if (config.is_object()) linked_project_id = config.value("project_id", Json());
  }

  TargetInputs inputs;
  inputs.repo_root = mode.repo_root;
  inputs.connected_project_id = mode.project_id;
  if (!api_key.empty()) inputs.api_key = api_key;
  inputs.api_url = api_url;
  inputs.team_id = team_id;
  inputs.system_id = system_id;
  inputs.linked_project_id = std::move(linked_project_id);
  try {
    // Passes the scope after the local switch, so requested_scope reads "personal" under --local.
    return decide_context_target(requested, inputs);
  } catch (const ValueError& e) {
    // The scope name was checked above, so what arrives here is a missing project, system id or
    // credential. Nesting keeps the original error attached to the usage error.
    std::throw_with_nested(UsageError(e.what()));
  }
}

ContextTarget resolve_context_target(std::string_view scope, bool local, const std::optional<long long>& team_id,
                                     const std::optional<long long>& system_id) {
  // Converting the ids to Json selects the other overload; passing the optionals on would call
  // this function again.
  return resolve_context_target(scope, local, id_of(team_id), id_of(system_id));
}

}  // namespace vorbix::services::context_scope
