// Session start: the catch-up walk handed to a detached child, and the
// offline summary printed as one line of hook JSON.
#include <cstdio>

#include "vorbix/agents/registry.hpp"
#include "vorbix/commands/sync.hpp"
#include "vorbix/commands/sync/steps.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/records/log_index.hpp"
#include "vorbix/services/sync_service.hpp"

namespace vorbix::commands::sync::detail {

namespace {

void spawn_child(const Path& repo_root) {
  // The running installation itself: the first vorbix on PATH may be an
  // older build without --catch-up.
  platform::process::spawn_detached({platform::process::self_executable().string(), "sync", "--catch-up"}, repo_root);
}

}  // namespace

void _spawn_catch_up(const Path& repo_root) {
  // Started even when HEAD is recorded, since commits below it may not be
  // (those that landed together with it, a merged branch's), unless a walk
  // already went through everything below this very HEAD and no fold waits.
  if (services::sync_service::caught_up_at_head(repo_root) &&
      !records::log_index::fold_due(paths::log_jsonl(repo_root)))
    return;
  spawn_child(repo_root);
}

void _spawn_fold(const Path& repo_root) {
  const Path log = paths::log_jsonl(repo_root);
  if (!records::log_index::fold_due(log) || records::log_index::fold_running(log)) return;
  spawn_child(repo_root);
}

void _print_session_summary(const Path& repo_root, const Json& project_id) {
  std::optional<std::string> agent_name;
  try {
    // Only the agent whose process this is: a settings file left in the
    // tree says nothing about who runs now.
    if (const auto adapter = agents::registry::detect_process_agent()) agent_name = adapter->name();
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
