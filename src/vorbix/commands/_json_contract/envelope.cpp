// The envelope line and its writing, and the JSON values that records hold.
#include <cmath>
#include <cstdio>
#include <string>

#include "vorbix/commands/_json_contract.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::commands::_json_contract {

namespace {

const Json& null_json() {
  static const Json value;
  return value;
}

// NaN and the infinities have no JSON form; the line must not carry the
// words the Python-compatible writer uses for them.
void require_finite(const Json& value) {
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>())) throw ValueError("Out of range float values are not JSON compliant");
  } else if (value.is_structured()) {
    for (const auto& item : value) require_finite(item);
  }
}

}  // namespace

JsonValue::JsonValue() noexcept = default;
JsonValue::JsonValue(const Json& value) : value_(value.is_null() ? nullptr : std::make_unique<Json>(value)) {}
JsonValue::JsonValue(Json&& value)
    : value_(value.is_null() ? nullptr : std::make_unique<Json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other)
    : value_(other.value_ ? std::make_unique<Json>(*other.value_) : nullptr) {}
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<Json>(*other.value_) : nullptr;
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

JsonValue JsonValue::object() { return JsonValue(Json::object()); }
JsonValue JsonValue::array() { return JsonValue(Json::array()); }

const Json& JsonValue::operator*() const noexcept { return value_ ? *value_ : null_json(); }

Json& JsonValue::operator*() {
  if (!value_) value_ = std::make_unique<Json>();
  return *value_;
}

std::string envelope(const Json& data) {
  require_finite(data);
  std::string line = "{\"v\":" + std::to_string(CONTRACT_VERSION) +
                     ",\"data\":" + platform::json::dumps(data, platform::json::DumpOptions::compact()) + "}";
  // The writer keeps DEL raw, as Python does; the contract's lines are
  // printable ASCII only.
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  return out;
}

void emit(const Json& data) {
  const std::string line = envelope(data) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vorbix::commands::_json_contract
