/*
 * Walks a fixed list of environment variable names, stopping at the first non-empty value.
 */
#include "vorbix/hooks/agent_detection.hpp"

#include <cstdlib>
#include <string>

namespace vorbix::hooks::agent_detection {

bool is_agent_environment() noexcept {
  for (const auto name : AGENT_ENV_VARS) {
    // getenv needs a null-terminated name, which a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace vorbix::hooks::agent_detection
