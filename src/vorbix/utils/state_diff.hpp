#pragma once
// Structured diff of two declarative state documents: changed metadata keys,
// and added, removed and modified entries of every record section.
#include "vorbix/platform/json.hpp"

namespace vorbix::utils::state_diff {

// `metadata`, then one key per record section, then `data_model.entities`,
// each present only when something differs; an empty map when nothing does.
// A document that is not a map counts as empty. Values compare as Python
// does (key order ignored, 1 == 1.0 == true). Never null, inputs unchanged.
Json compute_state_diff(const Json& old_state, const Json& new_state);

namespace detail {
// Value equality of the diff: maps by keys and values whatever their order,
// lists element by element, numbers by value (booleans as 0 and 1).
bool values_equal(const Json& a, const Json& b);
// The list change of two list fields: whole-list form or multiset form.
Json _diff_list(const Json& old_list, const Json& new_list);
}  // namespace detail

}  // namespace vorbix::utils::state_diff
