// A hook payload as an agent hands it over: read as JSON, then every
// adapter's attention mapping never throws on it.
#include "fuzz_support.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/platform/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto adapters = vorbix::agents::registry::iter_adapters();
  const auto payload = vorbix::platform::json::try_loads(vorbix::fuzz::as_text(data, size));
  if (!payload) return 0;
  for (const auto& adapter : adapters) {
    try {
      (void)adapter->map_attention_event(*payload);
    } catch (...) {
      vorbix::fuzz::require(false, "the attention mapping of a payload never throws");
    }
  }
  return 0;
}
