// The post-commit run's context refresh, handed to a detached child: the
// commit waits for its upload only, and the refresh gets a budget of its own
// instead of what the upload left.
#include <unistd.h>

#include <ctime>

#include "vorbix/commands/sync.hpp"
#include "vorbix/commands/sync/steps.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/services/sync_service.hpp"

namespace vorbix::commands::sync::detail {

namespace {

namespace fs = platform::fs;
namespace svc = services::sync_service;

// Commits in a row share one refresh: one that ended this recently still
// holds what the service answers.
constexpr double kRecentSeconds = 5.0;

bool ended_recently(const Path& lock) {
  const auto ended = fs::mtime(lock);
  return ended && static_cast<double>(std::time(nullptr)) - *ended < kRecentSeconds;
}

// What the commit's own upload left pending (the records of a large
// rewrite kept offline), sent after the refresh in batches on one kept
// connection, under a budget of its own.
void upload_backlog(const Path& repo_root, const svc::SyncApiContext& context, const Json& project_id) {
  namespace http = protocol::http_client;
  http::network_budget budget(http::REFRESH_NETWORK_BUDGET);
  const svc::UploadResult upload = svc::upload_attestations(context.api_key, context.api_url, repo_root,
                                                            paths::attestations_dir(repo_root), project_id);
  if (!upload.ok) {
    svc::detail::_note_in_sync_debug_log(repo_root, "upload",
                                         "The records left pending were not all sent: " + upload.error.value_or(""));
  }
}

}  // namespace

RefreshStart _start_context_refresh(const Path& repo_root) {
  const Path lock = paths::context_refresh_lock(repo_root);
  const bool refreshed_before = fs::exists_no_follow(lock);
  bool held = false;
  // Taken here, before the child exists, and handed to it: two commits in a
  // row can never both find the repository without a refresh.
  const int fd = fs::try_lock(lock, held);
  if (fd < 0) return held ? RefreshStart::running : RefreshStart::failed;
  RefreshStart outcome = RefreshStart::recent;
  if (!refreshed_before || !ended_recently(lock)) {
    // The running installation itself, as for the catch-up child.
    const bool started = platform::process::spawn_detached(
        {platform::process::self_executable().string(), "sync", "--context-refresh"}, repo_root, {}, fd);
    outcome = started ? RefreshStart::started : RefreshStart::failed;
    if (!started) {
      svc::detail::_note_in_sync_debug_log(repo_root, "context_refresh",
                                           "The context refresh did not start: the child could not be spawned");
    }
  }
  ::close(fd);
  return outcome;
}

// A refresh that does not finish says why in the sync debug log (the
// child's streams go nowhere).
void _run_context_refresh(const Path& repo_root) noexcept {
  auto why_not = [&](const std::string& reason) {
    svc::detail::_note_in_sync_debug_log(repo_root, "context_refresh", "The context refresh did not finish: " + reason);
  };
  try {
    const Json cfg = shared_services::shared::load_local_config(repo_root);
    const Json& project_id = platform::json::member(cfg, "project_id");
    const svc::SyncApiContext context = svc::sync_api_context(repo_root);
    if (!platform::value_text::truthy(project_id)) {
      why_not("no project is linked");
    } else if (context.refusal) {
      why_not(*context.refusal);
    } else if (context.api_key.empty()) {
      why_not("no API key");
    } else {
      namespace http = protocol::http_client;
      // Its own budget: what the commit's upload left is no limit of a
      // child that no commit waits for.
      http::network_budget budget(http::REFRESH_NETWORK_BUDGET);
      const svc::RefreshResult result = svc::refresh_context_cache_detailed(
          context.api_key, context.api_url, repo_root, project_id, /*mutate_workspace=*/false);
      if (!result.ok && !result.log_path) {
        why_not("stopped at " + result.stage.value_or("?") + ": " + result.error.value_or("") +
                (result.reason ? " (" + *result.reason + ")" : ""));
      }
      upload_backlog(repo_root, context, project_id);
    }
  } catch (const std::exception& e) {
    why_not(svc::detail::_short_exc(e));
  } catch (const CommandExit&) {
    why_not("the command ended it");
  }
  fs::touch(paths::context_refresh_lock(repo_root));
}

}  // namespace vorbix::commands::sync::detail
