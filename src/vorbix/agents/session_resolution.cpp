#include "vorbix/agents/session_resolution.hpp"

#include "vorbix/agents/registry.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::session_resolution {

namespace {
const auto& logger() { return platform::log::get("vorbix_divedovor.agents.session_resolution"); }
}  // namespace

std::optional<std::string> native_session_id(std::string_view agent_name) noexcept {
  try {
    registry::AdapterPtr adapter;
    try {
      adapter = registry::get_adapter_by_name(agent_name);
    } catch (const std::exception&) {
      logger().debug("Could not load adapter {} for a native session id", agent_name);
      return std::nullopt;
    }
    if (!adapter) return std::nullopt;
    for (const auto& variable : adapter->session_id_env_vars()) {
      auto value = platform::process::getenv(variable);
      if (!value) continue;
      std::string trimmed = platform::text::strip(*value);
      if (!trimmed.empty()) return trimmed;
    }
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace vorbix::agents::session_resolution
