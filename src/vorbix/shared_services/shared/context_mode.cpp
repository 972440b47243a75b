// The context mode of one invocation, on top of the session mode: the
// personal scope unless a linked project can be reached with a credential.
#include <nlohmann/json.hpp>

#include "vorbix/shared_services/session_context.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::shared_services::shared {

ContextModeResult resolve_context_mode(bool force_local) {
  const auto session = session_context::resolve_session(force_local);
  ContextModeResult result;
  result.mode = session.connected() ? "connected" : "local";
  result.repo_root = session.repo_root;
  // Only a project that can actually be reached counts here; callers that
  // need the configured link read the local configuration themselves.
  result.project_id = session.connected() ? session.project_id : Json();
  result.api_key = session.api_key.value_or("");
  result.api_url = session.api_url;
  return result;
}

}  // namespace vorbix::shared_services::shared
