#pragma once
// The registry as a test of agent hook rows needs it: every agent that
// declares rows, with the real adapter where one is built and otherwise a
// stand-in that declares that agent's rows exactly as its adapter does.
#include <string>
#include <vector>

#include "vorbix/agents/registry.hpp"

namespace vorbix::testing {

// For its lifetime the registry holds claude-code, codex-cli, devin,
// gemini-cli, cursor, opencode and aider (the last two without rows);
// restores the built-in list on destruction.
class RowAdapters {
 public:
  RowAdapters();
  ~RowAdapters();
  RowAdapters(const RowAdapters&) = delete;
  RowAdapters& operator=(const RowAdapters&) = delete;
};

// A stand-in adapter of `name` declaring the given rows; `detect` answers
// whether the agent counts as the active one.
agents::registry::AdapterPtr row_adapter(const std::string& name, std::vector<Json> rows,
                                         std::optional<Json> session_start = std::nullopt, bool detect = false);

}  // namespace vorbix::testing
