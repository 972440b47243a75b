#pragma once
// What the parts of the Devin adapter share: its logger and the test of a
// session id's shape.
#include <string_view>

#include "vorbix/agents/devin.hpp"
#include "vorbix/platform/log.hpp"

namespace vorbix::agents::devin::internal {

const platform::log::Logger& logger();

// True when `text` has the shape of a Devin session id (_SESSION_ID_RE).
bool is_session_id(std::string_view text);

// True when `p` names a regular file, links followed; a path that cannot be
// examined counts as missing.
bool names_regular_file(const Path& p);

}  // namespace vorbix::agents::devin::internal
