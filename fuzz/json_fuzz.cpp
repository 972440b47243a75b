// One JSON text: it parses or gives the decode error, and what parses is
// written in every layout and reads back as the same value.
#include "fuzz_support.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"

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
