// Memory keys and the local memories cache.
#include "vorbix/services/memory_service.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/value_text.hpp"

namespace vorbix::services::memory_service {

namespace {

using platform::json::member;

}  // namespace

std::string slugify_memory_key(std::string_view text) {
  namespace text_ = platform::text;
  std::string key = text_::strip_chars(text_::dash_runs(text_::lower(text_::strip(text)), "_-"), "-_");
  if (key.empty()) return "memory";
  key = text_::strip_chars(key.substr(0, std::min<std::size_t>(key.size(), 40)), "-_");
  return key.empty() ? "memory" : key;
}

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

namespace detail {

std::optional<Json> _read_cache(const std::filesystem::path& repo_root) noexcept {
  try {
    const std::filesystem::path file = paths::memories_file(repo_root);
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    const std::string content = platform::fs::read_bytes(file);
    // A byte-order mark is no JSON text.
    if (!platform::text::is_valid_utf8(content) || content.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
    auto parsed = platform::json::try_loads(content);
    if (!parsed) return std::nullopt;
    if (parsed->is_array()) return parsed;
    if (parsed->is_object()) {
      auto memories = parsed->find("memories");
      if (memories == parsed->end()) return Json::array();
      if (memories->is_null()) return std::nullopt;
      return *memories;
    }
    return Json::array();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace detail

}  // namespace vorbix::services::memory_service
