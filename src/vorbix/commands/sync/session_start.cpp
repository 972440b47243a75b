// Session start: the catch-up walk handed to a detached child, and the
// offline summary printed as one line of hook JSON.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "vorbix/agents/registry.hpp"
#include "vorbix/commands/sync.hpp"
#include "vorbix/commands/sync/steps.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/services/sync_service.hpp"

namespace vorbix::commands::sync::detail {

namespace {

// The commit HEAD names, read from the repository's own files where that is
// what git itself would answer: a .git directory, no environment that moves
// the repository or its refs, and HEAD either a sha or a loose branch ref
// holding one. None in every other case (packed or other ref stores,
// worktrees, symbolic chains), so that the caller asks git.
std::optional<std::string> head_commit_from_files(const Path& repo_root) {
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_NAMESPACE"})
    if (platform::process::getenv(name)) return std::nullopt;
  namespace svc = services::sync_service;
  const Path git_dir = repo_root / ".git";
  std::error_code ec;
  if (!std::filesystem::is_directory(git_dir, ec)) return std::nullopt;
  auto first_line = [](const Path& file) -> std::optional<std::string> {
    try {
      std::string text = platform::fs::read_bytes(file);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      return text;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  const std::optional<std::string> head = first_line(git_dir / "HEAD");
  if (!head) return std::nullopt;
  if (svc::detail::_is_valid_commit_hash(*head)) return head;
  constexpr std::string_view kBranchRef = "ref: refs/heads/";
  if (head->rfind(kBranchRef, 0) != 0) return std::nullopt;
  const std::string ref = head->substr(5);
  if (ref.find("..") != std::string::npos || ref.find('\\') != std::string::npos || ref.back() == '/')
    return std::nullopt;
  const std::optional<std::string> commit = first_line(git_dir / ref);
  if (!commit || !svc::detail::_is_valid_commit_hash(*commit)) return std::nullopt;
  return commit;
}

}  // namespace

void _spawn_catch_up(const Path& repo_root) {
  // The walk stops at the first recorded commit: with HEAD recorded it has
  // nothing to do, and the session start spares the child process.
  if (const auto head = head_commit_from_files(repo_root);
      head && services::sync_service::detail::_already_recorded(repo_root, *head))
    return;
  // The running installation itself: the first vorbix on PATH may be an
  // older build without --catch-up.
  platform::process::spawn_detached({platform::process::self_executable().string(), "sync", "--catch-up"}, repo_root);
}

void _print_session_summary(const Path& repo_root, const Json& project_id) {
  std::optional<std::string> agent_name;
  try {
    if (const auto adapter = agents::registry::detect_active_agent()) agent_name = adapter->name();
  } catch (const std::exception&) {
  }
  const std::string summary =
      services::sync_service::generate_session_summary(paths::platform_dir(repo_root), project_id, agent_name);
  const Json payload = _session_start_payload(summary);
  if (payload.is_null()) return;
  // One line: ", " and ": " separators, everything outside ASCII escaped.
  const std::string line = platform::json::dumps(payload) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vorbix::commands::sync::detail
