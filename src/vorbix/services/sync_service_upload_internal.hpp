#pragma once
// Pieces the upload, refresh, caches and summary files share; not part of the
// module's interface.
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/log.hpp"

namespace vorbix::services::sync_service::internal {

inline const platform::log::Logger& logger() {
  return platform::log::get("vorbix_divedovor.services.sync_service");
}

// map[name], or a null value when `map` is not a map or lacks the name.
inline const Json& member(const Json& map, const char* name) {
  static const Json none;
  if (!map.is_object()) return none;
  auto it = map.find(name);
  return it != map.end() ? *it : none;
}

}  // namespace vorbix::services::sync_service::internal
