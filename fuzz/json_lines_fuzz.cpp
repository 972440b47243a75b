// JSON Lines: every line is good or reported bad, never fatal, and the
// streaming file reader sees the same lines as the in-memory one.
#include "fuzz_support.hpp"
#include "vorbix/platform/json.hpp"

namespace json = vorbix::platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vorbix::fuzz::as_text(data, size);
  const auto lines = json::parse_lines(text);
  for (const auto& line : lines) vorbix::fuzz::require(line.value.has_value() != !line.error.empty(), "a bad line says why");

  const auto file = vorbix::fuzz::scratch_dir() / "lines.jsonl";
  vorbix::fuzz::write_file(file, text);
  std::size_t seen = 0;
  json::for_each_line(file, [&](const json::JsonLine& line) {
    vorbix::fuzz::require(seen < lines.size(), "no more streamed lines than parsed ones");
    const auto& expected = lines[seen++];
    // Compared as written: NaN, which a line may hold, equals nothing.
    const bool same_value = line.value.has_value() == expected.value.has_value() &&
                            (!line.value || json::dumps(*line.value) == json::dumps(*expected.value));
    vorbix::fuzz::require(line.number == expected.number && line.text == expected.text && same_value,
                          "streamed line equals the parsed one");
    return true;
  });
  vorbix::fuzz::require(seen == lines.size(), "as many streamed lines as parsed ones");
  return 0;
}
