/*
 * Turns JSON values into checked 64-bit integers and Python-style text, and tests slugs, for the
 * ledger code that reads records and words messages. The functions keep no ledger state and need
 * no call order.
 */
#include <cstdint>
#include <limits>

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/ledger_service/internal.hpp"

namespace vorbix::services::ledger_service {

namespace internal {

std::optional<std::int64_t> as_int64(const Json& value) noexcept {
  // Must come before the general integer test, which also accepts unsigned values:
  // 9223372036854775808 would turn negative there, but gives nullopt here.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::string py_str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) {
    // Python's str(float) spells the non-finite values in lower case, where
    // JSON writes NaN and Infinity.
    double d = value.get<double>();
    // NaN is the one value that differs from itself.
    if (d != d) return "nan";
    if (d == std::numeric_limits<double>::infinity()) return "inf";
    if (d == -std::numeric_limits<double>::infinity()) return "-inf";
  }
  // Integers, finite floats, arrays and objects end up here, so containers come out as compact
  // JSON.
  return platform::json::dumps(value, platform::json::DumpOptions::compact());
}

std::string in_quotes(std::string_view text) { return platform::text::repr(text); }

bool valid_slug(std::string_view slug) { return platform::regex::cached(SLUG_RE).full_match(slug); }

}  // namespace internal
}  // namespace vorbix::services::ledger_service
