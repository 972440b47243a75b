#pragma once
// Pieces the log's files share; not part of the module's interface.
#include <string_view>

#include "vorbix/platform/log.hpp"

namespace vorbix::records::internal {

inline const platform::log::Logger& logger() {
  return platform::log::get("vorbix_divedovor.services.sync_service");
}

inline std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace vorbix::records::internal
