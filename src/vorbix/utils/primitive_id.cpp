/*
 * Turns a primitive's type and payload into a text identifier. normalize_primitive_id picks a rule
 * by type, and the rule reads its fields through _string_field, which treats blank or non-string
 * values as missing. Some explicit ids pass through trimmed, with case and punctuation kept; other
 * fields go through _slugify. Where no usable field is found the result, or that end of a
 * connection, is "unnamed".
 */
#include "vorbix/utils/primitive_id.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>

#include "vorbix/platform/errors.hpp"

namespace vorbix::utils::primitive_id {

namespace {

constexpr std::array<std::string_view, 8> _VALID_TYPES = {
    "element",     "connection", "surface_entry",    "capability",
    "data_entity", "data_flow",  "external_service", "tech_stack_entry",
};
constexpr std::size_t kMaxSlugLength = 80;
constexpr std::string_view kUnnamed = "unnamed";

// The whitespace of the shared contract: bidi types WS, B, S and category Zs.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one code point at `i` and advances; an ill-formed byte yields
// U+FFFD, which no rule keeps.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray continuation
  // byte such as 0x80 fits no case and gets 0.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    // Skips one byte only, so that a valid character right after the bad byte is still read.
    ++i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. 0xC3 0x89 gives 3, then 3 << 6 | 9 = 0xC9.
  char32_t c = len == 1 ? b0 : b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += len;
  return c;
}

// Byte range of `s` without leading and trailing whitespace.
std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = s.size();
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (!is_space(next_code_point(s, i))) {
      begin = at;
      break;
    }
    begin = i;
  }
  // Reads forwards again, moving the end past each non-space character so that it rests after the
  // last one. For all-blank text `begin` is already at the size and the loop does not run.
  for (std::size_t i = begin; i < s.size();) {
    if (!is_space(next_code_point(s, i))) end = i;
  }
  return begin >= end ? std::string_view() : s.substr(begin, end - begin);
}

// The usable field under `key`: a string with a non-whitespace character,
// untrimmed; nullopt otherwise.
std::optional<std::string_view> _string_field(const Json& payload, const char* key) {
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  const std::string& s = it->get_ref<const std::string&>();
  if (trim(s).empty()) return std::nullopt;
  // The view points into the payload's own string, so it is valid only while the payload lives
  // unchanged.
  return std::string_view(s);
}

std::string slug_of(std::optional<std::string_view> field) {
  return field ? detail::_slugify(*field) : std::string(kUnnamed);
}

std::string _normalize_element(const Json& p) {
  if (auto id = _string_field(p, "descriptiveId")) return std::string(trim(*id));
  return slug_of(_string_field(p, "name"));
}

std::string _normalize_connection(const Json& p) {
  // A slug holds no ":", so "::" splits the two ends without doubt. A missing end still fills its
  // place, as in "user-api::unnamed".
  return slug_of(_string_field(p, "sourceElementName")) + "::" + slug_of(_string_field(p, "targetElementName"));
}

std::string _normalize_surface_entry(const Json& p) {
  if (auto identifier = _string_field(p, "identifier")) return detail::_slugify(*identifier);
  const auto method = _string_field(p, "method");
  const auto path = _string_field(p, "path");
  // "GET" and "/api/users" join as "GET /api/users", whose blank and slash collapse to one hyphen:
  // "get-api-users".
  if (method && path) return detail::_slugify(std::string(*method) + " " + std::string(*path));
  if (path) return detail::_slugify(*path);
  return slug_of(_string_field(p, "name"));
}

std::string _normalize_capability(const Json& p) {
  for (const char* key : {"capability_id", "capabilityId"}) {
    if (auto id = _string_field(p, key)) return std::string(trim(*id));
  }
  for (const char* key : {"capability_name", "capabilityName"}) {
    if (auto name = _string_field(p, key)) return detail::_slugify(*name);
  }
  return std::string(kUnnamed);
}

std::string _normalize_tech_stack_entry(const Json& p) {
  if (auto slug = _string_field(p, "slug")) return std::string(trim(*slug));
  return slug_of(_string_field(p, "name"));
}

}  // namespace

namespace detail {

std::string _slugify(std::string_view text) {
  // One pass: lower-case, "." and "/" as blanks, drop everything outside
  // [a-z0-9-] and whitespace, collapse separators, and strip "-" at the
  // ends. Only A-Z, U+0130 and U+212A lower-case into a-z.
  std::string out;
  // A separator is only remembered, and written before the next kept character, so runs collapse
  // and the ends stay bare: "/API..v2/" gives "api-v2". Dropped characters do not separate: "a_b"
  // gives "ab".
  bool pending_hyphen = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = next_code_point(text, i);
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    else if (c == 0x0130) c = 'i';  // its U+0307 is dropped anyway
    else if (c == 0x212A) c = 'k';
    if (c == '.' || c == '/' || c == '-' || is_space(c)) {
      pending_hyphen = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (pending_hyphen && !out.empty()) out += '-';
      pending_hyphen = false;
      out += static_cast<char>(c);
    }
  }
  if (out.size() > kMaxSlugLength) out.resize(kMaxSlugLength);
  return out.empty() ? std::string(kUnnamed) : out;
}

}  // namespace detail

std::string normalize_primitive_id(std::string_view primitive_type, const Json& payload) {
  bool known = false;
  for (std::string_view t : _VALID_TYPES) known = known || t == primitive_type;
  // Comes before the payload check, so an unknown type gives "unnamed" even when the payload is no
  // map.
  if (!known) return std::string(kUnnamed);
  if (!payload.is_object()) {
    throw TypeError("primitive payload must be a map, got " + std::string(payload.type_name()));
  }
  if (primitive_type == "element") return _normalize_element(payload);
  if (primitive_type == "connection") return _normalize_connection(payload);
  if (primitive_type == "surface_entry") return _normalize_surface_entry(payload);
  if (primitive_type == "capability") return _normalize_capability(payload);
  if (primitive_type == "tech_stack_entry") return _normalize_tech_stack_entry(payload);
  // Reached by data_entity, data_flow and external_service, which are identified by `name` alone.
  return slug_of(_string_field(payload, "name"));
}

}  // namespace vorbix::utils::primitive_id
