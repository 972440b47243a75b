/*
 * Compares two state documents and returns a map holding just the parts that differ.
 * compute_state_diff walks metadata, the record sections and the data model's entities; within a
 * section _diff_entry descends through nested maps, hands pairs of lists to _diff_list and records
 * other changes as before and after. values_equal decides what counts as a change, with numbers
 * compared by value across types. Missing or misshapen sections read as empty maps, so a partial
 * document needs no special case.
 */
#include "vorbix/utils/state_diff.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorbix/platform/json.hpp"
#include "vorbix/utils/state_constants.hpp"

namespace vorbix::utils::state_diff {

namespace {

bool is_integral_kind(const Json& v) { return v.is_number_integer() || v.is_boolean(); }

// Integers and booleans as a sign-aware 128-bit value, so that every pair
// compares exactly.
__int128 as_wide_integer(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Must come before the signed read: a value above 2^63 - 1 is stored unsigned and would turn
  // negative as int64_t.
  if (v.is_number_unsigned()) return static_cast<__int128>(v.get<std::uint64_t>());
  return static_cast<__int128>(v.get<std::int64_t>());
}

// A float equals an integer only when it holds exactly that integer.
bool float_equals_integer(double f, __int128 i) {
  // These checks have to precede the cast, since converting a NaN, an infinity or an out-of-range
  // double to an integer is undefined. 3.0 goes on to be compared with the integer, 3.5 stops
  // here.
  if (!std::isfinite(f) || std::trunc(f) != f) return false;
  if (std::fabs(f) >= 1.8446744073709552e19) return false;  // beyond every JSON integer
  return static_cast<__int128>(f) == i;
}

bool numbers_equal(const Json& a, const Json& b) {
  if (is_integral_kind(a) && is_integral_kind(b)) return as_wide_integer(a) == as_wide_integer(b);
  if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
  // The integer is not turned into a double, which would round 9007199254740993 to
  // 9007199254740992.0 and call the two equal.
  if (a.is_number_float()) return float_equals_integer(a.get<double>(), as_wide_integer(b));
  return float_equals_integer(b.get<double>(), as_wide_integer(a));
}

bool is_numeric(const Json& v) { return v.is_number() || v.is_boolean(); }

// Strings, integers, floats and booleans; null, maps and lists are not.
bool is_scalar(const Json& v) { return v.is_string() || v.is_number() || v.is_boolean(); }

const Json& empty_map() {
  static const Json empty = Json::object();
  return empty;
}

const Json& null_value() {
  static const Json null;
  return null;
}

// A metadata, section, data model or entities value read as a map: empty
// values (null, false, 0, "", [], {}) and, as the documents hold no other
// shape, anything else that is not a map count as the empty map.
const Json& as_map(const Json& v) { return v.is_object() && !v.empty() ? v : empty_map(); }

// A missing key reads as null, so for callers that compare the results, adding or dropping a field
// whose value is null is no change.
const Json& member(const Json& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? null_value() : *it;
}

std::set<std::string> key_union(const Json& a, const Json& b) {
  std::set<std::string> keys;  // byte order of UTF-8 is code-point order
  for (auto it = a.begin(); it != a.end(); ++it) keys.insert(it.key());
  for (auto it = b.begin(); it != b.end(); ++it) keys.insert(it.key());
  return keys;
}

Json before_after(const Json& before, const Json& after) {
  Json change = Json::object();
  change["before"] = before;
  change["after"] = after;
  return change;
}

// Python's str() of a list element, the sort key of the multiset form.
std::string text_form(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  }
  return platform::json::dumps(v);
}

struct Tally {
  const Json* element;
  std::size_t count;
};

std::vector<Tally> tally(const Json& list) {
  std::vector<Tally> tallies;
  for (const Json& item : list) {
    // Items are grouped by values_equal, so 1, 1.0 and true share one tally, represented by the
    // first of them. The tallies point into `list`, which must outlive them.
    auto it = std::find_if(tallies.begin(), tallies.end(),
                           [&](const Tally& t) { return detail::values_equal(*t.element, item); });
    if (it == tallies.end()) {
      tallies.push_back({&item, 1});
    } else {
      ++it->count;
    }
  }
  return tallies;
}

// Elements of `from` held more often there than in `than`, each repeated by
// the excess, ordered by text form (stable, so first occurrences lead).
Json excess(const std::vector<Tally>& from, const std::vector<Tally>& than) {
  std::vector<std::pair<std::string, const Json*>> items;
  for (const Tally& t : from) {
    std::size_t other = 0;
    for (const Tally& u : than) {
      if (detail::values_equal(*t.element, *u.element)) other = u.count;
    }
    // Three in `from` against one in `than` runs k = 1, 2 and adds two copies; with no surplus the
    // loop does not run.
    for (std::size_t k = other; k < t.count; ++k) items.emplace_back(text_form(*t.element), t.element);
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  Json out = Json::array();
  for (const auto& item : items) out.push_back(*item.second);
  return out;
}

// Returns nullopt when there is nothing to report. {"port": 80, "tags": ["a"]} against {"port":
// 81, "tags": ["a", "b"]} gives before 80 and after 81 under port, and added ["b"] under tags.
std::optional<Json> _diff_entry(const Json& old_entry, const Json& new_entry) {
  if (!old_entry.is_object() || !new_entry.is_object()) {
    if (detail::values_equal(old_entry, new_entry)) return std::nullopt;
    return before_after(old_entry, new_entry);
  }
  Json diff = Json::object();
  for (const std::string& field : key_union(old_entry, new_entry)) {
    const Json& before = member(old_entry, field);
    const Json& after = member(new_entry, field);
    if (detail::values_equal(before, after)) continue;
    if (before.is_array() && after.is_array()) {
      diff[field] = detail::_diff_list(before, after);
    } else if (before.is_object() && after.is_object()) {
      // Unequal maps can still yield nothing: {"a": null} and {} differ in size, but the missing
      // field reads as null.
      if (auto nested = _diff_entry(before, after)) diff[field] = std::move(*nested);
    } else {
      diff[field] = before_after(before, after);
    }
  }
  if (diff.empty()) return std::nullopt;
  return diff;
}

// `_status` first; a field of the same name overwrites its value in place.
Json with_status(const char* status, const Json& fields) {
  Json out = Json::object();
  out["_status"] = status;
  for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = it.value();
  return out;
}

Json _diff_record_section(const Json& old_section, const Json& new_section) {
  Json diff = Json::object();
  for (const std::string& key : key_union(old_section, new_section)) {
    // Looked up with find, not member, so that an entry holding null still counts as present.
    const auto old_it = old_section.find(key);
    const auto new_it = new_section.find(key);
    if (old_it == old_section.end()) {
      // An entry that is not a record has no fields to spread; show it whole.
      diff[key] = new_it->is_object() ? with_status("added", *new_it)
                                      : with_status("added", Json::object({{"after", *new_it}}));
    } else if (new_it == new_section.end()) {
      diff[key] = Json::object({{"_status", "removed"}});
    } else if (auto entry = _diff_entry(*old_it, *new_it)) {
      diff[key] = with_status("modified", *entry);
    }
  }
  return diff;
}

// Goes one level deep: a changed value that is itself a map or list is shown whole as before and
// after.
Json _diff_scalar_dict(const Json& old_dict, const Json& new_dict) {
  Json diff = Json::object();
  for (const std::string& key : key_union(old_dict, new_dict)) {
    const Json& before = member(old_dict, key);
    const Json& after = member(new_dict, key);
    if (!detail::values_equal(before, after)) diff[key] = before_after(before, after);
  }
  return diff;
}

}  // namespace

namespace detail {

bool values_equal(const Json& a, const Json& b) {
  // Comes before the type test, because 1, 1.0 and true have different JSON types and still count
  // as equal.
  if (is_numeric(a) && is_numeric(b)) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array:
      // The size test goes first: std::equal takes the length from `a` and would read past a
      // shorter `b`.
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), values_equal);
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !values_equal(it.value(), *other)) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

Json _diff_list(const Json& old_list, const Json& new_list) {
  // The first element decides for the whole list: if it is a map, a list or null on either side,
  // the lists are compared in order and shown whole.
  const bool whole = (!old_list.empty() && !is_scalar(old_list.front())) ||
                     (!new_list.empty() && !is_scalar(new_list.front()));
  if (whole) return values_equal(old_list, new_list) ? Json::object() : before_after(old_list, new_list);
  // Scalar lists are compared as multisets: ["a", "a", "b"] to ["a", "c"] gives added ["c"] and
  // removed ["a", "b"]. A mere reordering gives an empty map.
  const std::vector<Tally> old_tally = tally(old_list);
  const std::vector<Tally> new_tally = tally(new_list);
  Json change = Json::object();
  Json added = excess(new_tally, old_tally);
  Json removed = excess(old_tally, new_tally);
  if (!added.empty()) change["added"] = std::move(added);
  if (!removed.empty()) change["removed"] = std::move(removed);
  return change;
}

}  // namespace detail

Json compute_state_diff(const Json& old_state, const Json& new_state) {
  // A document that is no map, such as null, counts as empty, so the other one's entries all show
  // as added or removed.
  const Json& old_doc = old_state.is_object() ? old_state : empty_map();
  const Json& new_doc = new_state.is_object() ? new_state : empty_map();
  Json diff = Json::object();

  Json metadata = _diff_scalar_dict(as_map(member(old_doc, "metadata")), as_map(member(new_doc, "metadata")));
  if (!metadata.empty()) diff["metadata"] = std::move(metadata);

  for (std::string_view name : state_constants::RECORD_SECTIONS) {
    const std::string key(name);
    Json section = _diff_record_section(as_map(member(old_doc, key)), as_map(member(new_doc, key)));
    if (!section.empty()) diff[key] = std::move(section);
  }

  // as_map is applied at both levels, so a data_model that is missing or no map simply has no
  // entities.
  Json entities = _diff_record_section(as_map(member(as_map(member(old_doc, "data_model")), "entities")),
                                       as_map(member(as_map(member(new_doc, "data_model")), "entities")));
  if (!entities.empty()) diff["data_model"] = Json::object({{"entities", std::move(entities)}});
  return diff;
}

}  // namespace vorbix::utils::state_diff
