#pragma once
// Which ownership scope one read or write of a rule, memory or skill targets,
// the id that addresses it and the credential that goes with it. The command
// line and the MCP server share this one decision.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorbix/platform/json.hpp"
#include "vorbix/utils/context_vocabulary.hpp"

namespace vorbix::services::context_scope {

using Path = std::filesystem::path;

using utils::context_vocabulary::CONTEXT_SCOPES;

// Built once by decide_context_target; stored and passed as const.
struct ContextTarget {
  std::string requested_scope;     // as asked; "personal" under --local
  std::string scope;               // personal, team, project or system
  Json scope_id;                   // the project, team or system id; null for personal
  std::optional<Path> repo_root;   // null outside a repository
  std::optional<std::string> api_key;  // null for personal, non-empty otherwise
  std::string api_url;
  Json project_id;                 // the project the local configuration names

  bool hosted() const { return scope != "personal"; }
  // A write that asked for the hosted side of a linked repository but found
  // only the personal scope reachable.
  bool fell_back_to_local() const {
    return scope == "personal" && requested_scope == "auto" && !project_id.is_null();
  }
};

struct TargetInputs {
  std::optional<Path> repo_root;
  Json connected_project_id;  // set only when the project is linked and a credential exists
  std::optional<std::string> api_key;
  std::string api_url;
  Json team_id;
  Json system_id;
  Json linked_project_id;
};

// The target for `scope`, which has already been through the local switch.
// Pure; throws ValueError with a message that names no command-line option.
ContextTarget decide_context_target(std::string_view scope, const TargetInputs& inputs);

// Gathers the repository, its project link and the credential, then decides.
// Every refusal is the command line's usage error (exit status 2).
ContextTarget resolve_context_target(std::string_view scope, bool local = false, const Json& team_id = nullptr,
                                     const Json& system_id = nullptr);
// The same with the ids as the command line holds them: absent unless given.
ContextTarget resolve_context_target(std::string_view scope, bool local, const std::optional<long long>& team_id,
                                     const std::optional<long long>& system_id);

}  // namespace vorbix::services::context_scope
