#pragma once
// YAML reading into Json with a YAML 1.1 resolver (the safe loader's rules)
// and a block-style emitter that quotes strings which would read back as
// another type.
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::platform::yaml {

// Resolver of plain scalars: booleans (yes/no/on/off/true/false, any case
// form the YAML 1.1 spec lists), null (~, null, empty), ints (decimal, 0x,
// 0o/0 octal, 0b, with _), floats (.inf, .nan, 1e3, 1.5), timestamps kept as
// text. Quoted scalars are always strings.
Json resolve_plain_scalar(std::string_view text);

struct LoadOptions {
  // Unquoted timestamps (and !!timestamp scalars) become json::timestamp
  // values, Python's date and datetime, instead of the text as written. A
  // timestamp Python's types refuse (2026-02-30) stays text.
  bool timestamps = false;
  // Every scalar is its text as written, quotes removed, nothing typed
  // ("007" stays "007", an empty value is ""); timestamps is then ignored.
  bool failsafe = false;
  // When not empty and the document is a mapping, only these top-level keys
  // are built, in document order. The rest is still parsed and checked (a
  // malformed document fails the same way) but never turned into values.
  std::vector<std::string> only_keys;
};

// Parses one document; an empty document gives null. Throws ValueError
// (kind "YAMLError") on malformed input, with the line in the message.
Json load(std::string_view text, const LoadOptions& options = {});
// Parses every document of a stream.
std::vector<Json> load_all(std::string_view text, const LoadOptions& options = {});

struct EmitOptions {
  bool sort_keys = false;
  bool allow_unicode = true;  // false: non-ASCII escaped in double quotes
  int indent = 2;
  int width = 80;             // long plain strings are not folded when < 0
  bool explicit_start = false;  // begin with "---"
  // Every string value (not a key) double-quoted, with every character a
  // reader could take for structure or lose escaped.
  bool double_quote_strings = false;
};

// Block style, key order kept unless sort_keys; empty map "{}", empty list
// "[]"; strings that would resolve to another type are quoted, and a
// json::timestamp value is written as a plain timestamp. Ends with a newline.
std::string dump(const Json& value, const EmitOptions& options = {});

}  // namespace vorbix::platform::yaml
