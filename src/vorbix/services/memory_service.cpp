// Memory keys.
#include "vorbix/services/memory_service.hpp"

#include <nlohmann/json.hpp>

#include "vorbix/services/value_text.hpp"

namespace vorbix::services::memory_service {

namespace {

using platform::json::member;

}  // namespace

std::string memory_key(const Json& m) {
  const Json* type = &member(m, "contextType");
  if (!value_text::truthy(*type)) type = &member(m, "context_type");
  constexpr std::string_view prefix = "memory:";
  if (type->is_string()) {
    const auto& text = type->get_ref<const std::string&>();
    if (text.rfind(prefix, 0) == 0) return text.substr(prefix.size());
  }
  const Json& key = member(m, "key");
  return value_text::truthy(key) ? value_text::str(key) : std::string();
}

}  // namespace vorbix::services::memory_service
