// Emptiness, text and quoted forms of dynamic values.
#include "vorbix/platform/value_text.hpp"

#include <nlohmann/json.hpp>

#include "vorbix/platform/text.hpp"

namespace vorbix::platform::value_text {

// The type decides the test. A float counts as true when it differs from 0.0, so NaN is true and
// -0.0 is false. A discarded value counts as false, like null.
bool truthy(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<long long>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
  }
  // The switch has no default and its cases return, so this line only answers for a type value
  // outside the ones listed.
  return false;
}

namespace {

// Members go through repr(), which comes back here through str() for nested containers, so
// recursion is as deep as the nesting. Text inside is quoted even when str() was asked for: ["a",
// [1]] gives ['a', [1]].
std::string container_repr(const Json& value) {
  std::string out;
  if (value.is_array()) {
    out = "[";
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      out += repr(item);
    }
    return out + "]";
  }
  out = "{";
  bool first = true;
  for (const auto& [key, item] : value.items()) {
    if (!first) out += ", ";
    first = false;
    // Keys are JSON strings and are quoted directly; a null value under the key a gives {'a':
    // None}.
    out += platform::text::repr(key) + ": " + repr(item);
  }
  return out + "}";
}

}  // namespace

std::string str(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::array:
    case Json::value_t::object:
      return container_repr(value);
    // Numbers and binary values have no Python spelling of their own here and take the JSON
    // writer's text.
    default:
      return platform::json::dumps(value);
  }
}

// Differs from str() only for text at the top level, because containers already quote their
// members.
std::string repr(const Json& value) {
  if (value.is_string()) return platform::text::repr(value.get_ref<const std::string&>());
  return str(value);
}

std::string python_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    // Binary and discarded values both end here.
    default: return "bytes";
  }
}

}  // namespace vorbix::platform::value_text
