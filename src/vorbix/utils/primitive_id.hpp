#pragma once
// Stable identifiers of architecture primitives, derived from type and payload
// by the same rules the hosted service applies, so records from every writer join.
#include <string>
#include <string_view>

#include "vorbix/platform/json.hpp"

namespace vorbix::utils::primitive_id {

// The identifier of a primitive of `primitive_type` described by `payload`:
// a slug, a trimmed pass-through id, or "<src>::<tgt>" for a connection;
// "unnamed" for an unknown type or a missing name. Never empty.
// Throws TypeError when the type is known and `payload` is not a map.
std::string normalize_primitive_id(std::string_view primitive_type, const Json& payload);

namespace detail {
// Lower-case ASCII words joined by single "-", at most 80 characters;
// "unnamed" when nothing is left.
std::string _slugify(std::string_view text);
}  // namespace detail

}  // namespace vorbix::utils::primitive_id
