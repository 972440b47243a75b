#pragma once
// Pieces the sync service files share; not part of the module's interface.
#include <string_view>
#include <vector>

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/log.hpp"

namespace vorbix::services::sync_service::internal {

inline const platform::log::Logger& logger() {
  return platform::log::get("vorbix_divedovor.services.sync_service");
}

using platform::json::member;

// The lines of the text split at LF, CR LF and CR, endings dropped; the
// empty piece after a final line end is not a line. Other bytes, even odd
// ones, stay in their line.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace vorbix::services::sync_service::internal
