#pragma once
// What the parts of the Codex CLI adapter share: its logger and the line
// tests that pick the rollout lines worth a parse.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/agents/session_pass.hpp"
#include "vorbix/platform/log.hpp"

namespace vorbix::agents::codex_cli::internal {

const platform::log::Logger& logger();

// Keeps the walk that the call scan made of a rollout (stamped before it was
// read) for the record's telemetry, which then reads the file no more.
void keep_walk(const session_pass::FileStamp& stamp, bool held_call, std::unique_ptr<_CodexSessionWalk> walk);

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
