/*
 * Turns JSON into typed records and back by walking a table of read and write functions for each
 * record. On the way in, read_record finds each declared field in the input map and calls its read
 * function, which ends in the read_value overload for the member's type or in read_shaped; nested
 * records lead back to read_record. write_record runs the same tables the other way through
 * write_value and write_shaped. A dotted path travels down with the recursion so that fail can
 * name the exact field, and the first problem found ends the run by exception.
 */
#pragma once
// The one declaration of each contract record: its fields in order, each with
// name, JSON key, type (from the member) and whether it is required. Building,
// validation, the by-key map and read-back all walk this table.
#include <cmath>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/commands/_json_contract.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::commands::_json_contract::detail {

// What a JsonValue field may hold.
enum class Shape {
  map,
  optional_map,
  list_of_maps,
  optional_list_of_maps,
  map_of_string_lists,
  map_of_maps,
  // Booleans and floats lie outside this shape, even a float with a whole value such as 1.0.
  int_string_or_null,
  map_list_or_null,
};

// Concerns only the presence of the key. A null under a required key counts as given and is then
// judged by the field's type or shape.
enum class Need { optional, required };

// `path` names the field from the record's top ("skills.0.slug").
[[noreturn]] inline void fail(const std::string& path, const std::string& problem) {
  throw ValidationError(path + ": " + problem);
}

// An empty path stands for the record itself and adds no dot: child("", "skills") is "skills", and
// child("skills", "0") is "skills.0".
inline std::string child(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

// Type-erased access to one member of R, so that members of different types can sit in one vector.
// The read function takes the raw value and the write function returns one; both get the field's
// path for their error messages.
template <class R>
struct Field {
  // Views, not copies: the text behind name and key must outlive the table, which the string
  // literals used in the tables do.
  std::string_view name;
  std::string_view key;
  Need need = Need::optional;
  std::function<void(R&, const Json&, const std::string&)> read;
  std::function<Json(const R&, const std::string&)> write;
  // A plain function pointer, so a coercion can capture nothing. It runs on reading only;
  // write_record does not call it.
  Json (*coerce)(const Json&) = nullptr;  // runs on the raw value before it is read
};

// The order of `fields` is the order of reading, and so decides which of several problems is
// reported.
template <class R>
struct Table {
  std::string_view record;
  bool item_family = false;  // fields also under their JSON keys; extra keys kept
  std::vector<Field<R>> fields;
};

// Specialised for every record (records.cpp).
template <class R>
const Table<R>& table();

// Switches on the record overloads of read_value and write_value. They are constrained by it so
// that they do not compete for texts, numbers, lists or optionals.
template <class T>
inline constexpr bool is_record_v = false;

// --- Reading one value --------------------------------------------------------

inline bool shape_fits(const Json& v, Shape shape) {
  // Iterating a JSON map yields its values, so one helper serves lists and maps alike. An empty
  // container passes: {} fits map_of_maps and [] fits list_of_maps.
  auto all = [](const Json& container, auto&& test) {
    for (const auto& item : container)
      if (!test(item)) return false;
    return true;
  };
  auto is_map = [](const Json& x) { return x.is_object(); };
  auto is_text_list = [&](const Json& x) { return x.is_array() && all(x, [](const Json& s) { return s.is_string(); }); };
  switch (shape) {
    case Shape::map: return v.is_object();
    case Shape::optional_map: return v.is_null() || v.is_object();
    case Shape::list_of_maps: return v.is_array() && all(v, is_map);
    case Shape::optional_list_of_maps: return v.is_null() || (v.is_array() && all(v, is_map));
    case Shape::map_of_string_lists: return v.is_object() && all(v, is_text_list);
    case Shape::map_of_maps: return v.is_object() && all(v, is_map);
    case Shape::int_string_or_null: return v.is_null() || v.is_string() || v.is_number_integer();
    // Looks at the outer value only; what the map or list contains is not examined.
    case Shape::map_list_or_null: return v.is_null() || v.is_object() || v.is_array();
  }
  return false;
}

// Gives the problem text for fail rather than the shape's name, so the result reads like "facets:
// not a map".
inline const char* shape_name(Shape shape) {
  switch (shape) {
    case Shape::map: return "not a map";
    case Shape::optional_map: return "not a map or null";
    case Shape::list_of_maps: return "not a list of maps";
    case Shape::optional_list_of_maps: return "not a list of maps or null";
    case Shape::map_of_string_lists: return "not a map of text lists";
    case Shape::map_of_maps: return "not a map of maps";
    case Shape::int_string_or_null: return "not an integer, text or null";
    case Shape::map_list_or_null: return "not a map, list or null";
  }
  return "of the wrong shape";
}

// Returns a view into the caller's text, which must stay alive while the result is used. The
// numeric readers meet this by taking the string by reference from the Json they were given.
inline std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// No conversion to text takes place: the number 5 is refused where "5" is expected.
inline void read_value(const Json& in, std::string& out, const std::string& path) {
  if (!in.is_string()) fail(path, "not a text");
  out = in.get<std::string>();
}

// Strict as well: 1, 0 and "true" are refused.
inline void read_value(const Json& in, bool& out, const std::string& path) {
  if (!in.is_boolean()) fail(path, "not a boolean");
  out = in.get<bool>();
}

// Takes whole numbers in three forms: JSON integers, floats without a fraction, and decimal text.
// Whatever does not fit 64 signed bits is refused and not wrapped.
inline void read_value(const Json& in, std::int64_t& out, const std::string& path) {
  // Unsigned values must be tested first, because is_number_integer is true for them too.
  // Otherwise 9223372036854775808 would reach the signed branch and come out negative.
  if (in.is_number_unsigned()) {
    if (in.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      fail(path, "integer out of range");
    out = static_cast<std::int64_t>(in.get<std::uint64_t>());
  } else if (in.is_number_integer()) {
    out = in.get<std::int64_t>();
  } else if (in.is_number_float()) {
    const double d = in.get<double>();
    // 3.0 passes and becomes 3; 3.5 fails.
    if (!std::isfinite(d) || d != std::trunc(d)) fail(path, "not an integer");
    // The limit is 2^63 as a double. The lower end is included since -2^63 is a valid int64; the
    // upper end is excluded since the largest int64 is 2^63 - 1. Without the test the cast below
    // would be undefined for larger values.
    if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) fail(path, "integer out of range");
    out = static_cast<std::int64_t>(d);
  } else if (in.is_string()) {
    std::string_view s = trimmed(in.get_ref<const std::string&>());
    // from_chars takes neither leading blanks nor a plus sign, so both are removed first: " +42 "
    // is read as 42.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // Comparing `end` with the end of the text refuses leftovers: "42abc" parses as 42 but stops
    // early. The throw comes after `out` may have been set.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) fail(path, "not an integer");
  } else {
    fail(path, "not an integer");
  }
}

inline void read_value(const Json& in, double& out, const std::string& path) {
  if (in.is_number()) {
    out = in.get<double>();
    return;
  }
  if (!in.is_string()) fail(path, "not a number");
  std::string_view s = trimmed(in.get_ref<const std::string&>());
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars also accepts "inf" and "nan" for a double, hence the finiteness test.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(out)) fail(path, "not a number");
}

// Declared ahead of the bodies because they call each other: an optional may hold a list and a
// list may hold records. Argument-dependent lookup would not search this namespace for standard
// types, so the overloads must be visible beforehand.
template <class T>
void read_value(const Json& in, std::optional<T>& out, const std::string& path);
template <class T>
void read_value(const Json& in, std::vector<T>& out, const std::string& path);
template <class R>
  requires is_record_v<R>
void read_value(const Json& in, R& out, const std::string& path);

template <class T>
void read_value(const Json& in, std::optional<T>& out, const std::string& path) {
  // Null is what empties an optional. Any other value must satisfy T, so an empty text gives an
  // optional holding "".
  if (in.is_null()) {
    out.reset();
    return;
  }
  T value{};
  read_value(in, value, path);
  out = std::move(value);
}

template <class T>
void read_value(const Json& in, std::vector<T>& out, const std::string& path) {
  // Null is not taken for an empty list. Each item is read under its index, so a fault in the
  // second one is reported below "rules.1".
  if (!in.is_array()) fail(path, "not a list");
  out.clear();
  std::size_t index = 0;
  for (const auto& item : in) {
    T value{};
    read_value(item, value, child(path, std::to_string(index++)));
    out.push_back(std::move(value));
  }
}

// Fields are looked up under their name; in the item family first under the
// JSON key. Keys that match no field are dropped, or kept in the item family.
template <class R>
R read_record(const Json& in, const std::string& path) {
  // `path` is empty only for the outermost record; then the message stands without a leading
  // colon.
  const Table<R>& t = table<R>();
  if (!in.is_object()) {
    if (path.empty()) throw ValidationError("not a map");
    fail(path, "not a map");
  }
  // Filled locally and returned at the end, so a failure part-way leaves no half-read record with
  // the caller. Fields absent from the input keep the values set here.
  R record{};
  for (const Field<R>& f : t.fields) {
    // Points into `in`, so a value is not copied merely to be looked up.
    const Json* given = nullptr;
    if (t.item_family) {
      if (auto it = in.find(f.key); it != in.end()) given = &*it;
    }
    if (given == nullptr)
      if (auto it = in.find(f.name); it != in.end()) given = &*it;
    // Messages use the field's name even when the value came in under its JSON key: a bad
    // "ruleType" is reported as rule_type.
    const std::string field_path = child(path, f.name);
    if (given == nullptr) {
      if (f.need == Need::required) fail(field_path, "field required");
      continue;
    }
    if (f.coerce) {
      f.read(record, f.coerce(*given), field_path);
    } else {
      f.read(record, *given, field_path);
    }
  }
  // Compiled only for records that have an `extra` member; others may share this template without
  // one.
  if constexpr (requires { record.extra; }) {
    if (t.item_family) {
      Json& extra = *record.extra;
      extra = Json::object();
      for (const auto& [key, value] : in.items()) {
        bool declared = false;
        // Both spellings count as declared. With "ruleType" and "rule_type" both given, the first
        // is read and the second is dropped, not kept as an extra.
        for (const Field<R>& f : t.fields) declared = declared || key == f.key || key == f.name;
        if (!declared) extra[key] = value;
      }
    }
  }
  return record;
}

template <class R>
  requires is_record_v<R>
void read_value(const Json& in, R& out, const std::string& path) {
  out = read_record<R>(in, path);
}

// Checks the shape and then copies the whole value in; nothing inside it is renamed, converted or
// dropped.
inline void read_shaped(const Json& in, JsonValue& out, Shape shape, const std::string& path) {
  if (!shape_fits(in, shape)) fail(path, shape_name(shape));
  out = in;
}

// --- Writing one value --------------------------------------------------------

inline Json write_value(const std::string& v, const std::string&) { return v; }
inline Json write_value(bool v, const std::string&) { return v; }
inline Json write_value(std::int64_t v, const std::string&) { return v; }
inline Json write_value(double v, const std::string&) { return v; }

template <class T>
Json write_value(const std::optional<T>& v, const std::string& path);
template <class T>
Json write_value(const std::vector<T>& v, const std::string& path);
template <class R>
  requires is_record_v<R>
Json write_value(const R& v, const std::string& path);

template <class T>
Json write_value(const std::optional<T>& v, const std::string& path) {
  // An empty optional is written as null, which the reading side turns back into an empty
  // optional.
  return v ? write_value(*v, path) : Json();
}

template <class T>
Json write_value(const std::vector<T>& v, const std::string& path) {
  Json out = Json::array();
  std::size_t index = 0;
  for (const auto& item : v) out.push_back(write_value(item, child(path, std::to_string(index++))));
  return out;
}

template <class R>
Json write_record(const R& record, const std::string& path) {
  const Table<R>& t = table<R>();
  Json out = Json::object();
  // Every declared field is written under its JSON key, whether or not it was given on input. The
  // path still uses the name.
  for (const Field<R>& f : t.fields) out[std::string(f.key)] = f.write(record, child(path, f.name));
  if constexpr (requires { record.extra; }) {
    const Json& extra = *record.extra;
    // `extra` can be set by code that never went through read_record, so its form is checked here.
    // Null means there are no extras.
    if (!extra.is_null() && !extra.is_object()) fail(child(path, "extra"), "not a map");
    if (extra.is_object()) {
      for (const auto& [key, value] : extra.items()) {
        bool declared = false;
        for (const Field<R>& f : t.fields) declared = declared || key == f.key || key == f.name;
        // A declared name among the extras would be read back as that field.
        if (!declared) out[key] = value;
      }
    }
  }
  return out;
}

template <class R>
  requires is_record_v<R>
Json write_value(const R& v, const std::string& path) {
  return write_record(v, path);
}

inline Json write_shaped(const JsonValue& v, Shape shape, const std::string& path) {
  // The shape is checked again on writing because callers can change a record after it was built.
  // An empty JsonValue reads as null here, so it passes only under shapes that admit null.
  if (!shape_fits(*v, shape)) fail(path, shape_name(shape));
  return *v;
}

// --- Declaring fields ---------------------------------------------------------

// A typed member; the key is the name unless given.
template <class R, class M, class Owner>
Field<R> field(std::string_view name, M Owner::*member, Need need = Need::optional, std::string_view key = {}) {
  // Owner is deduced apart from R because the address of an inherited member has the base class's
  // type, as with the fields shared by the item records.
  Field<R> f;
  f.name = name;
  f.key = key.empty() ? name : key;
  f.need = need;
  f.read = [member](R& r, const Json& in, const std::string& path) { read_value(in, r.*member, path); };
  f.write = [member](const R& r, const std::string& path) { return write_value(r.*member, path); };
  return f;
}

// A JsonValue member of the given shape.
template <class R, class Owner>
Field<R> shaped(std::string_view name, JsonValue Owner::*member, Shape shape, Need need = Need::optional,
                std::string_view key = {}) {
  Field<R> f;
  f.name = name;
  f.key = key.empty() ? name : key;
  f.need = need;
  f.read = [member, shape](R& r, const Json& in, const std::string& path) { read_shaped(in, r.*member, shape, path); };
  f.write = [member, shape](const R& r, const std::string& path) { return write_shaped(r.*member, shape, path); };
  return f;
}

}  // namespace vorbix::commands::_json_contract::detail
