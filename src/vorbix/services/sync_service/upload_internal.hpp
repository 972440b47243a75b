#pragma once
// Pieces the sync service files share; not part of the module's interface.
#include <string_view>
#include <vector>

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/records/log_line.hpp"

namespace vorbix::services::sync_service::internal {

inline const platform::log::Logger& logger() {
  return platform::log::get("vorbix_divedovor.services.sync_service");
}

using platform::json::member;

using records::split_lines;

}  // namespace vorbix::services::sync_service::internal
