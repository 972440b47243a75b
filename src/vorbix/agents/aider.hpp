#pragma once
// The Aider adapter: Aider keeps no session store that vorbix reads, so the
// adapter only tells whether Aider is at work in the current directory.
#include <optional>

#include "vorbix/agents/base.hpp"

namespace vorbix::agents::aider {

using base::Path;

inline constexpr const char* HISTORY_FILE = ".aider.chat.history.md";

class AiderAdapter : public base::AgentAdapter {
 public:
  AiderAdapter();

  // AIDER_MODEL, else AIDER_ANALYTICS_LOG, else a history file here or in
  // an ancestor. Never throws.
  bool detect() const override;
  // The nearest history file from the current directory up to the root;
  // only tests that files exist. May throw.
  static std::optional<Path> _find_history();
  // Aider has no session id.
  std::optional<std::string> get_session_id(const Path& repo_root) const override { return std::nullopt; }
};

}  // namespace vorbix::agents::aider
