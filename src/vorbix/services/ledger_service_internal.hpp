#pragma once
// Small value helpers shared by the ledger service's source files: Python's
// truth test and text form of a JSON value, as the ledger's messages and
// rules use them.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorbix/services/ledger_service.hpp"

namespace vorbix::services::ledger_service::internal {

// Python's truth test: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const Json& value) noexcept;
// An integer that is not a boolean.
inline bool is_int(const Json& value) noexcept { return value.is_number_integer(); }
// An integer that fits in 64 bits; nullopt for anything else.
std::optional<std::int64_t> as_int64(const Json& value) noexcept;
// Whether the value is the text `s`.
inline bool text_equals(const Json& value, std::string_view s) noexcept {
  return value.is_string() && value.get_ref<const std::string&>() == s;
}
// The member of a map, null when the value is not a map or lacks the key.
const Json& member(const Json& object, std::string_view key) noexcept;
// Python's str() of a JSON value: text verbatim, None/True/False, numbers in
// their shortest round-trip form.
std::string py_str(const Json& value);
// The text in quoted form (Python repr) for messages.
std::string in_quotes(std::string_view text);
// Whether the whole slug matches the slug pattern.
bool valid_slug(std::string_view slug);

}  // namespace vorbix::services::ledger_service::internal
