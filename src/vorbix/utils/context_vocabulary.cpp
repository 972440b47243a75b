/*
 * Builds a key in two passes: clean the whole name, then shorten it.
 */
#include "vorbix/utils/context_vocabulary.hpp"

#include <algorithm>

#include "vorbix/platform/text.hpp"

namespace vorbix::utils::context_vocabulary {

std::string slugify_memory_key(std::string_view text) {
  namespace text_ = platform::text;
  std::string key = text_::strip_chars(text_::dash_runs(text_::lower(text_::strip(text)), "_-"), "-_");
  if (key.empty()) return "memory";
  // The cut can end on a separator, as with 39 letters plus "-b", so the ends are stripped again.
  key = text_::strip_chars(key.substr(0, std::min<std::size_t>(key.size(), 40)), "-_");
  return key.empty() ? "memory" : key;
}

}  // namespace vorbix::utils::context_vocabulary
