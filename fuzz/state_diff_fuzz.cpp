// State documents from two commits (the input cut at its first NUL, each
// half read as YAML or JSON): the diff never throws, and a document differs
// in nothing from itself.
#include "fuzz_support.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/utils/state_diff.hpp"

namespace {

vorbix::Json document(std::string_view text) {
  if (auto value = vorbix::platform::json::try_loads(text)) return *value;
  try {
    return vorbix::platform::yaml::load(text);
  } catch (const vorbix::ValueError&) {
    return nullptr;
  }
}

// NaN equals nothing, as in Python, so a document holding one differs from itself.
bool holds_nan(const vorbix::Json& value) {
  try {
    return vorbix::platform::json::dumps(value).find("NaN") != std::string::npos;
  } catch (const vorbix::ValueError&) {
    return true;  // too deep to write; not worth comparing
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = vorbix::fuzz::as_text(data, size);
  const auto cut = text.find('\0');
  const vorbix::Json old_state = document(text.substr(0, cut));
  const vorbix::Json new_state = cut == std::string_view::npos ? vorbix::Json() : document(text.substr(cut + 1));
  namespace diff = vorbix::utils::state_diff;
  if (!holds_nan(old_state))
    vorbix::fuzz::require(diff::compute_state_diff(old_state, old_state).empty(), "no change from a document to itself");
  const vorbix::Json changes = diff::compute_state_diff(old_state, new_state);
  vorbix::fuzz::require(changes.is_object(), "the diff is a map");
  return 0;
}
