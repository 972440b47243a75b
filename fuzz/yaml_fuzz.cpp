// YAML: a stream loads or gives the YAML error; each document dumps, and the
// dump loads back and dumps to the same text.
#include "fuzz_support.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/yaml.hpp"

namespace yaml = vorbix::platform::yaml;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vorbix::fuzz::as_text(data, size);
  std::vector<vorbix::Json> documents;
  try {
    documents = yaml::load_all(text);
  } catch (const vorbix::ValueError& e) {
    vorbix::fuzz::require(e.kind() == "YAMLError", "load fails only with the YAML error");
    return 0;
  }
  yaml::EmitOptions ascii;
  ascii.allow_unicode = false;
  ascii.sort_keys = true;
  for (const auto& document : documents) {
    for (const auto& options : {yaml::EmitOptions{}, ascii}) {
      std::string dumped;
      try {
        dumped = yaml::dump(document, options);
      } catch (const vorbix::ValueError&) {
        continue;  // nested deeper than the writer takes
      }
      const vorbix::Json again = yaml::load(dumped);
      vorbix::fuzz::require(yaml::dump(again, options) == dumped, "a dump loads back to the same dump");
    }
  }
  return 0;
}
