/*
 * Finds the agent session id by trying sources in a fixed order and taking the first that is not
 * blank. Environment variables are read through one shared helper that trims them, and only the
 * full resolution falls back on the adapter's own detection. The three entry points hold no state
 * and are noexcept, so each catches everything inside and reports failure as no id.
 */
#include "vorbix/agents/session_resolution.hpp"

#include "vorbix/agents/registry.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::session_resolution {

namespace {

const auto& logger() { return platform::log::get("vorbix_divedovor.agents.session_resolution"); }

// The first of `names` set to something other than white space, trimmed.
std::optional<std::string> first_env_value(const std::vector<std::string>& names) {
  // A blank variable does not end the search: with "  " in the first and " abc " in the second,
  // the result is "abc".
  for (const auto& name : names) {
    auto value = platform::process::getenv(name);
    if (!value) continue;
    std::string trimmed = platform::text::strip(*value);
    if (!trimmed.empty()) return trimmed;
  }
  return std::nullopt;
}

ResolvedSession unresolved() { return ResolvedSession{std::nullopt, "unresolved"}; }

}  // namespace

ResolvedSession resolve_session(const base::AgentAdapter* adapter, const std::filesystem::path& repo_root) noexcept {
  try {
    // An id with no agent to interpret it is no usable answer.
    if (!adapter) return unresolved();
    if (auto bound = first_env_value({_HARNESS_SESSION_ENV})) return ResolvedSession{std::move(bound), "bound"};
    if (auto native = first_env_value(adapter->session_id_env_vars())) {
      return ResolvedSession{std::move(native), "agent-env"};
    }
    std::optional<std::string> detected;
    // Caught here so that a failing adapter leaves a debug line; the outer catch swallows silently
    // whatever else throws, the logging included.
    try {
      detected = adapter->get_session_id(repo_root);
    } catch (const std::exception& e) {
      logger().debug("Adapter {} failed to detect a session id: {}", adapter->name(), e.what());
    }
    // Taken as the adapter gave it, without the trimming that the environment values get; empty
    // text counts as no answer.
    if (detected && !detected->empty()) return ResolvedSession{std::move(detected), "detected"};
  } catch (...) {
  }
  return unresolved();
}

std::optional<std::string> native_session_id(std::string_view agent_name) noexcept {
  try {
    // Declared outside the inner try because the adapter is still needed after loading has
    // succeeded.
    registry::AdapterPtr adapter;
    try {
      adapter = registry::get_adapter_by_name(agent_name);
    } catch (const std::exception& e) {
      logger().debug("Could not load adapter {} for a native session id: {}", agent_name, e.what());
      return std::nullopt;
    }
    if (!adapter) return std::nullopt;
    return first_env_value(adapter->session_id_env_vars());
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<std::string> named_session_id(const base::AgentAdapter* adapter,
                                            const std::optional<std::string>& given) noexcept {
  try {
    // Neither the harness variable nor get_session_id is consulted here. The adapter's variables
    // beat `given`, and a blank `given` falls through: " s1 " gives "s1", while "  " leads on to
    // the last variable.
    if (adapter) {
      if (auto native = first_env_value(adapter->session_id_env_vars())) return native;
    }
    if (given) {
      std::string trimmed = platform::text::strip(*given);
      if (!trimmed.empty()) return trimmed;
    }
    return first_env_value({_AGENT_SESSION_ENV});
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace vorbix::agents::session_resolution
