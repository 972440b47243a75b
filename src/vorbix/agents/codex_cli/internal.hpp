#pragma once
// What the parts of the Codex CLI adapter share: its logger and the line
// tests that pick the rollout lines worth a parse.
#include <cstring>
#include <string_view>

#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/platform/log.hpp"

namespace vorbix::agents::codex_cli::internal {

const platform::log::Logger& logger();

inline bool contains(std::string_view text, std::string_view needle) {
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace vorbix::agents::codex_cli::internal
