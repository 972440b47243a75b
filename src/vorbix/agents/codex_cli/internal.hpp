#pragma once
// What the parts of the Codex CLI adapter share: its logger and the line
// tests that pick the rollout lines worth a parse.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/platform/log.hpp"

namespace vorbix::agents::codex_cli::internal {

const platform::log::Logger& logger();

// A rollout's walk from the one read that also gives its commit calls: a
// record asks for both, in either order, and the file is read for the first
// ask only. The half not asked for yet is kept for the other while the file
// is unchanged since it was stamped (before it was read); a walk the call
// scan kept is taken here. None when the file cannot be read.
std::unique_ptr<_CodexSessionWalk> walk_once(const Path& path);

inline bool contains(std::string_view text, std::string_view needle) {
  return ::memmem(text.data(), text.size(), needle.data(), needle.size()) != nullptr;
}

// A code-mode cell's first `git commit`: the shell line the cell hands to a
// tool that runs it, and where that commit is made. A cell is JavaScript,
// not a shell line: only the text and argv literals its tool calls pass as
// `cmd`/`command` (with the `workdir` beside them, else `cwd`) are read, as
// the shell-aware reading reads a direct call's command. A command the cell
// computes at run time is not seen. Never throws.
struct CellCommit {
  std::string line;
  std::string directory;
};
std::optional<CellCommit> cell_commit(std::string_view code, const std::string& cwd) noexcept;

}  // namespace vorbix::agents::codex_cli::internal
