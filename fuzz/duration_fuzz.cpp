// Duration options: any text parses or gives the usage error, and only texts
// of the duration form parse.
#include "fuzz_support.hpp"
#include "vorbix/utils/duration.hpp"

namespace duration = vorbix::utils::duration;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vorbix::fuzz::as_text(data, size);
  bool parsed = true;
  try {
    vorbix::fuzz::require(duration::parse_duration(text).count() >= 0, "a span is not negative");
  } catch (const duration::BadParameter&) {
    parsed = false;
  }
  if (parsed) vorbix::fuzz::require(duration::is_duration_string(text), "only the duration form parses");
  if (auto value = vorbix::platform::json::try_loads(text)) {
    (void)duration::is_duration_string(*value);
    try {
      (void)duration::parse_duration(*value);
    } catch (const duration::BadParameter&) {
    }
  }
  return 0;
}
