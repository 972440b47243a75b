// One JSON text: it parses or gives the decode error (also as JSON with
// comments), and what parses is written in every layout and reads back as
// the same value.
#include "fuzz_support.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/json_comments.hpp"

namespace json = vorbix::platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vorbix::fuzz::as_text(data, size);
  std::optional<vorbix::Json> value;
  try {
    value = json::loads(text);
  } catch (const vorbix::ValueError& e) {
    vorbix::fuzz::require(e.kind() == "JSONDecodeError", "loads fails only with the decode error");
  }
  vorbix::fuzz::require(json::try_loads(text).has_value() == value.has_value(), "try_loads agrees with loads");
  // The reader of JSON with comments fails only with the decode error, and
  // reads plain JSON as loads does.
  std::optional<vorbix::Json> lenient;
  try {
    lenient = json::loads_with_comments(text);
  } catch (const vorbix::ValueError& e) {
    vorbix::fuzz::require(e.kind() == "JSONDecodeError", "loads_with_comments fails only with the decode error");
  }
  if (value) {
    vorbix::fuzz::require(lenient && json::dumps(*lenient) == json::dumps(*value),
                          "plain JSON reads alike with comments allowed");
  }
  if (!value) return 0;

  json::DumpOptions sorted = json::DumpOptions::compact();
  sorted.sort_keys = true;
  json::DumpOptions pretty;
  pretty.indent = 2;
  pretty.ensure_ascii = false;
  for (const auto& options : {json::DumpOptions{}, sorted, pretty}) {
    std::string written;
    try {
      written = json::dumps(*value, options);
    } catch (const vorbix::ValueError&) {
      continue;  // nested deeper than the writer takes
    }
    // Compared as written: NaN, which a text may hold, equals nothing.
    vorbix::fuzz::require(json::dumps(json::loads(written), options) == written, "dumps reads back as the same value");
  }
  return 0;
}
