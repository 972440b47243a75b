#pragma once
// Small value helpers shared by the ledger service's source files: Python's
// truth test and text form of a JSON value, as the ledger's messages and
// rules use them.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/services/ledger_service.hpp"

namespace vorbix::services::ledger_service::internal {

using platform::value_text::truthy;
// An integer that is not a boolean.
inline bool is_int(const Json& value) noexcept { return value.is_number_integer(); }
// An integer that fits in 64 bits; nullopt for anything else.
std::optional<std::int64_t> as_int64(const Json& value) noexcept;
// Whether the value is the text `s`.
inline bool text_equals(const Json& value, std::string_view s) noexcept {
  return value.is_string() && value.get_ref<const std::string&>() == s;
}
using platform::json::member;
// Python's str() of a JSON value: text verbatim, None/True/False, numbers in
// their shortest round-trip form.
std::string py_str(const Json& value);
// The text in quoted form (Python repr) for messages.
std::string in_quotes(std::string_view text);
// Whether the whole slug matches the slug pattern.
bool valid_slug(std::string_view slug);

}  // namespace vorbix::services::ledger_service::internal
