#pragma once
// The one dynamic value type (key order kept) and the JSON writer whose bytes
// match Python's json.dumps for the same options; tolerant JSON Lines reading.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbix {
using Json = nlohmann::ordered_json;
}

// The value type's member functions are compiled once, in platform/json.cpp,
// not again in each of the few hundred units that use it (the build's
// largest shared cost).
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace vorbix::platform::json {

struct DumpOptions {
  bool sort_keys = false;
  // Python's separators=(item_sep, key_sep). Defaults are Python's defaults
  // without indent; with indent >= 0 and item_sep ", " Python uses ","
  // at line ends, which dumps() reproduces.
  std::string item_sep = ", ";
  std::string key_sep = ": ";
  bool ensure_ascii = true;
  int indent = -1;  // < 0: single line

  static DumpOptions compact() { return DumpOptions{false, ",", ":", true, -1}; }
};

// Python json.dumps: floats as Python repr ("1.0", "1e-07", "1e+16", "NaN"),
// ensure_ascii escapes with lowercase \uXXXX and surrogate pairs.
std::string dumps(const Json& value, const DumpOptions& options = {});
// Python's repr of a float ("1.0", "1e-07", "1.2345678901234568e+17", "-0.0";
// "NaN", "Infinity", "-Infinity" as json.dumps writes them).
std::string python_float_repr(double value);

// Every reader below reads as Python's json.loads does, so the bare words
// NaN, Infinity and -Infinity that dumps() writes read back as floats; a
// value nested more than 1,000 levels deep (what dumps() refuses) is bad
// input, so no later copy of a read value can exhaust the stack.

// Parses one JSON text; throws ValueError (kind "JSONDecodeError") on bad input.
Json loads(std::string_view text);
// Parses one JSON text; nullopt on bad input.
std::optional<Json> try_loads(std::string_view text) noexcept;

// A date or date-time that a YAML reader resolved from an unquoted timestamp
// (Python's date and datetime): a text value whose first byte, never found
// in UTF-8 text, marks its kind, followed by Python's text form of it
// ("2026-02-11", "2026-02-11 12:00:00+00:00"). dumps() writes the text form
// as a JSON string; the YAML writer writes it as a plain timestamp.
Json timestamp(std::string_view text_form);
// The text form of such a value; nullopt for every other value.
std::optional<std::string_view> timestamp_text(const Json& value) noexcept;

// map[name], or a null value when `map` is not a map or lacks the name.
const Json& member(const Json& map, std::string_view name) noexcept;

struct JsonLine {
  std::size_t number = 0;     // 1-based line number
  std::string text;           // the line without its ending
  std::optional<Json> value;  // nullopt when the line is not valid JSON
  std::string error;          // parse error text when value is nullopt
};

// Splits on LF, CRLF and CR; blank lines are skipped. Bad lines are reported
// (value nullopt), never fatal.
std::vector<JsonLine> parse_lines(std::string_view content);
// Streams a JSON Lines file line by line; the callback returns false to stop.
// A missing file calls nothing. Throws OSError when the file cannot be read.
void for_each_line(const std::filesystem::path& file, const std::function<bool(const JsonLine&)>& fn);

}  // namespace vorbix::platform::json
