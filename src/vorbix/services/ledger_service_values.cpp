/*
 * Reads loosely typed Json values by Python-like rules: truthiness, a range-checked signed
 * integer, object lookup that tolerates absence, and text in Python's spelling. The helpers do not
 * call one another and share no changing state. A looked-up member can go straight into the
 * others, because a missing one arrives as null instead of failing.
 */
#include <cstdint>
#include <limits>

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/ledger_service_internal.hpp"

namespace vorbix::services::ledger_service {

namespace internal {

bool truthy(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      // NaN compares unequal to zero and so counts as true; -0.0 counts as false.
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
  }
  return false;
}

std::optional<std::int64_t> as_int64(const Json& value) noexcept {
  // The unsigned test must come first, since is_number_integer also holds for unsigned values:
  // 9223372036854775808 would otherwise skip the range check.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// The result refers into the object or to the shared null, so it must not outlive the object.
const Json& member(const Json& object, std::string_view key) noexcept {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::string py_str(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_float()) {
    // Python's str(float) spells the non-finite values in lower case, where
    // JSON writes NaN and Infinity.
    double d = value.get<double>();
    if (d != d) return "nan";
    if (d == std::numeric_limits<double>::infinity()) return "inf";
    if (d == -std::numeric_limits<double>::infinity()) return "-inf";
  }
  // Finite floats fall through to here, together with integers, arrays and objects.
  return platform::json::dumps(value, platform::json::DumpOptions::compact());
}

std::string in_quotes(std::string_view text) { return platform::text::repr(text); }

bool valid_slug(std::string_view slug) { return platform::regex::cached(SLUG_RE).full_match(slug); }

}  // namespace internal
}  // namespace vorbix::services::ledger_service
