#pragma once
// What the parts of the Gemini CLI adapter share.
#include "vorbix/agents/gemini_cli.hpp"
#include "vorbix/platform/log.hpp"

namespace vorbix::agents::gemini_cli::internal {

const platform::log::Logger& logger();

}  // namespace vorbix::agents::gemini_cli::internal
