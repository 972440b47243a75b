// The session mode of one invocation.
#include "vorbix/shared_services/session_context.hpp"

#include <nlohmann/json.hpp>

#include "vorbix/config/settings.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/shared_services/repo_identity.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::shared_services::session_context {

std::string_view mode_name(SessionMode mode) {
  switch (mode) {
    case SessionMode::connected:
      return "connected";
    case SessionMode::resolvable:
      return "resolvable";
    case SessionMode::local:
      // Breaking out to the shared return means a value outside the enumerators also reads
      // "local".
      break;
  }
  return "local";
}

// Looks at the project id alone, so a context with id 7 but no key is linked while its mode is
// local.
bool SessionContext::linked() const { return platform::value_text::truthy(project_id); }

SessionContext decide_session(const SessionInputs& in) noexcept {
  std::optional<std::string> key;
  // Under force_local the key stays unset, which rules out both modes below and keeps the key out
  // of the returned context.
  if (!in.force_local && in.api_key && !in.api_key->empty()) key = in.api_key;

  SessionMode mode = SessionMode::local;
  // An id of null, 0 or "" is not truthy and falls through to the resolvable test.
  if (key && platform::value_text::truthy(in.project_id)) {
    mode = SessionMode::connected;
  } else if (key && in.repo_key && !in.repo_key->empty() && in.repo_root) {
    mode = SessionMode::resolvable;
  }
  return SessionContext{in.repo_root, in.repo_key, in.project_id, std::move(key), in.api_url, mode};
}

SessionContext resolve_session(bool force_local, const std::optional<Path>& repo_root) {
  SessionInputs in;
  in.force_local = force_local;
  in.repo_root = repo_root ? repo_root : shared::find_repo_root();

  try {
    // Both results are assigned only after the call returns, so a CommandError leaves api_key
    // unset and the mode ends up local.
    auto [key, url] = shared::resolve_api_context(in.repo_root);
    if (!key.empty()) in.api_key = std::move(key);
    in.api_url = std::move(url);
  } catch (const CommandError&) {
    // Describing a workspace is a read: a refused URL means "no usable key",
    // and the refusal is met where a key would actually be sent.
    in.api_url = config::settings::settings().default_api_url;
  }

  if (in.repo_root) {
    const Json config = shared::load_local_config(*in.repo_root);
    if (config.is_object()) in.project_id = config.value("project_id", Json());
    try {
      in.repo_key = repo_identity::repo_key_for(*in.repo_root);
    } catch (const std::exception&) {
      // Losing the repository key only rules out resolvable; a key with a project id still gives
      // connected.
      in.repo_key.reset();
    }
  }
  return decide_session(in);
}

}  // namespace vorbix::shared_services::session_context
