// The `sync` command object and its run sequence: mode selection, then the
// linked road (archive, upload, change specs, refresh) or the unlinked road
// (report, then seeding).
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/_hook_workspace.hpp"
#include "vorbix/commands/spec_cmd.hpp"
#include "vorbix/commands/sync.hpp"
#include "vorbix/commands/sync/steps.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/http.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/shared_services/session_context.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/services/sync_service.hpp"
#include "vorbix/records.hpp"

namespace vorbix::commands::sync {

namespace out = vorbix::display::output;
namespace shared = vorbix::shared_services::shared;
namespace svc = vorbix::services::sync_service;
namespace session_context = vorbix::shared_services::session_context;
using platform::value_text::truthy;

namespace {

// The post-commit run's status when it could not record its commit (1 says
// that the upload failed): the hook script then says so and fails.
constexpr int kNotRecorded = 3;
// Its status when it recorded its commit unattested although an attestation
// was pending (it was written for another change): no line after the commit
// may say that the attestation was saved.
constexpr int kRecordedUnattested = 4;

[[noreturn]] void not_recorded(const std::string& why) {
  out::error("This commit was not recorded: " + why);
  throw CommandExit{kNotRecorded};
}

// Hook-facing modes: whatever fails inside, nothing reaches the caller.
template <class Fn>
void hook_safe(Fn&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception&) {
  } catch (const CommandExit&) {
  }
}

void session_start_mode(const Path& root, const Json& cfg) {
  // The agent reads stdout: a closed pipe must not kill the run, and no
  // upkeep step may print there.
  std::signal(SIGPIPE, SIG_IGN);
  {
    out::ConsoleScope to_stderr{out::Console(stderr)};
    // Heal and catch-up belong to repositories set up on this machine.
    if (shared::set_up_here(root)) {
      hook_safe([&] { detail::_heal_session_hooks(root, cfg); });
      hook_safe([&] { detail::_spawn_catch_up(root); });
    }
  }
  hook_safe([&] { detail::_print_session_summary(root, platform::json::member(cfg, "project_id")); });
}

// A post-commit run: the pending attestation archived first, then HEAD and
// the commits below it that no run recorded.
// Returns why HEAD has no record, or nothing when it has one.
std::optional<std::string> record_after_archive(const Path& root, std::optional<svc::AttestationResult>& archive,
                                                bool& unattested) {
  if (!archive) archive = svc::record_pending_commit(root);
  svc::PostCommitOptions options;
  options.consume_pending = false;
  const auto head = svc::record_post_commit(root, options);
  if (svc::settled(head)) {
    const auto line = records::logged_line(paths::log_jsonl(root), head.commit);
    unattested = archive->found && line && line->contains("event");
    return std::nullopt;
  }
  return head.reason.empty() ? std::string("the record could not be written") : head.reason;
}

std::string head_commit(const Path& root) {
  const std::string head = svc::_git_rev_parse({"--verify", "HEAD^{commit}"}, root);
  return records::is_valid_commit_hash(head) ? head : std::string();
}

// Records HEAD offline, unless the skip marker and the pending attestation
// say that the commit is attested: it then takes the hook road, with the
// console on stderr. Ends with CommandExit{1}, the reason on stderr, when no
// record of HEAD could be written, so that the hook script writes its own.
void record_commit_mode(const Path& root, const SyncOptions& o) {
  records::prefetch_head(root, /*with_patch=*/false);
  svc::CommitRoad road = *o.record_commit_reason == "skipped" ? svc::CommitRoad::skipped : svc::CommitRoad::unattested;
  svc::BackfillResult head{"HEAD", false, "not recorded"};
  hook_safe([&] {
    if (auto settled = svc::settle_skip_marker(root)) road = *settled;
    if (road == svc::CommitRoad::attested) {
      out::ConsoleScope to_stderr{out::Console(stderr)};
      SyncOptions hook = o;
      hook.record_commit_reason.reset();
      hook.hook_mode = true;
      namespace http = vorbix::protocol::http_client;
      http::network_budget budget(http::HOOK_NETWORK_BUDGET);
      hook_safe([&] { _sync_body(hook); });
      const std::string sha = head_commit(root);
      if (!sha.empty() && svc::_already_recorded(root, sha)) {
        head = svc::BackfillResult{sha, true};
        return;
      }
    }
    svc::PostCommitOptions options;
    options.event = std::string(road == svc::CommitRoad::skipped ? records::EVENT_SKIPPED : records::EVENT_UNATTESTED);
    // A waived commit is not the one a pending attestation was written for.
    options.consume_pending = road != svc::CommitRoad::skipped;
    head = svc::record_post_commit(root, options);
  });
  if (svc::settled(head)) return;
  std::string commit = head.commit;
  if (!records::is_valid_commit_hash(commit)) hook_safe([&] { commit = head_commit(root); });
  out::error("Could not record commit " + out::escape(commit.empty() ? "HEAD" : commit.substr(0, 12)) + ": " +
             out::escape(head.reason));
  throw CommandExit{1};
}

std::string project_name(const svc::ProjectResolution& resolution) {
  if (resolution.title && !resolution.title->empty()) return out::escape(*resolution.title);
  return "project " + (resolution.project_id ? std::to_string(*resolution.project_id) : std::string("None"));
}

}  // namespace

void _sync_body(const SyncOptions& o) {
  const std::optional<Path> repo_root = shared::find_repo_root();
  const bool in_repo = repo_root.has_value();
  if (o.hook_mode && !in_repo) not_recorded("no git work tree found here");
  if (o.session_start && in_repo) return session_start_mode(*repo_root, shared::load_local_config(*repo_root));
  // A repository not set up on this machine gets no record, upload, link or
  // refresh, whatever its files say; a hook run stays quiet there.
  if (in_repo && !shared::set_up_here(*repo_root)) {
    if (o.hook_mode) not_recorded(std::string(shared::NOT_SET_UP_HERE));
    if (o.catch_up_only || o.record_commit_reason) return;
    out::warning(std::string(shared::NOT_SET_UP_HERE) + ".");
    return;
  }
  // The commit-capture modes run inside `git commit` and need no settings.
  if (o.catch_up_only) {
    if (in_repo) {
      // A fold first: a commit that found one due started this child for it.
      hook_safe([&] { records::log_index::fold_if_due(paths::log_jsonl(*repo_root)); });
      hook_safe([&] { svc::catch_up_commits(*repo_root); });
    }
    return;
  }
  if (o.context_refresh_only) {
    if (in_repo) detail::_run_context_refresh(*repo_root);
    return;
  }
  if (o.record_commit_reason) {
    if (in_repo) record_commit_mode(*repo_root, o);
    return;
  }
  // A post-commit run reads HEAD first thing, with the patch a pending
  // attestation is matched on; git answers while the settings load.
  if (in_repo && o.hook_mode)
    records::prefetch_head(*repo_root, platform::fs::exists_no_follow(paths::commit_attestation(*repo_root)));
  Json cfg = in_repo ? shared::load_local_config(*repo_root) : Json::object();

  const session_context::SessionContext session = session_context::resolve_session();
  // The transport loads (some thirty libraries) while the commit is being
  // recorded, instead of before the upload's first request.
  std::optional<std::jthread> transport;
  if (o.hook_mode && !o.transport_loading && session.in_repo() && session.api_key && !session.api_key->empty() &&
      truthy(platform::json::member(cfg, "project_id")))
    transport = platform::http::warm_up_beside(session.api_url);
  std::optional<svc::AttestationResult> linking_archive;
  std::optional<svc::ProjectResolution> resolution;
  if (session.in_repo() && !session.linked()) {
    const Json team_id = o.team_id ? Json(*o.team_id) : Json(nullptr);
    auto [archived, resolved] =
        svc::resolve_if_unlinked(*session.repo_root, session.api_key.value_or(""), session.api_url, team_id);
    linking_archive = std::move(archived);
    resolution = std::move(resolved);
  }
  bool unattested = false;
  if (in_repo && o.hook_mode) {
    std::optional<std::string> missing = std::string("recording stopped unexpectedly");
    hook_safe([&] { missing = record_after_archive(*repo_root, linking_archive, unattested); });
    if (missing) not_recorded(out::escape(*missing));
  } else if (in_repo) {
    // The script's reduced lines become full records before anything is sent.
    svc::complete_reduced_lines(*repo_root);
  }
  if (resolution && resolution->ok()) {
    cfg = shared::load_local_config(*session.repo_root);
    const std::string name = project_name(*resolution);
    if (resolution->created)
      out::success("Created [bold]" + name + "[/bold] for this repository.");
    else
      out::success("Linked to [bold]" + name + "[/bold].");
  }

  if (!truthy(platform::json::member(cfg, "project_id"))) {
    detail::_report_unlinked(repo_root, cfg, resolution);
    if (unattested) throw CommandExit{kRecordedUnattested};
    if (o.hook_mode) return;
    const Path target =
        (o.target_dir && !o.target_dir->empty()) ? Path(*o.target_dir) : detail::_seed_target(session);
    detail::_seed_local(target, o.agents_opt);
    return;
  }
  if (!unattested) return detail::_linked_road(*repo_root, cfg, linking_archive, o.hook_mode);
  // The upload's own line tells whether it went; the status tells the record.
  try {
    detail::_linked_road(*repo_root, cfg, linking_archive, o.hook_mode);
  } catch (const CommandExit&) {
  }
  throw CommandExit{kRecordedUnattested};
}

void sync(const SyncOptions& options) {
  namespace http = vorbix::protocol::http_client;
  std::optional<http::network_budget> budget;
  if (options.hook_mode) budget.emplace(http::HOOK_NETWORK_BUDGET);
  if (options.session_start && !shared::find_repo_root()) {
    // An agent that runs the hook outside the project names it in the payload.
    if (_hook_workspace::enter_hook_workspace(shared::read_hook_payload())) return _sync_body(options);
    // No agent may read human text as context: outside a repository the
    // regular run's lines go to stderr, and the hook still ends with 0.
    out::ConsoleScope to_stderr{out::Console(stderr)};
    hook_safe([&] { _sync_body(options); });
    return;
  }
  _sync_body(options);
}

}  // namespace vorbix::commands::sync

namespace vorbix::cli {

namespace {

constexpr const char* kSyncHelp =
    "Upload pending attestations to vorbix cloud.\n\n"
    "Examples:\n"
    "    vorbix sync                  # Upload pending attestations\n"
    "    vorbix sync --session-start  # Print cached session context (offline, no network)\n"
    "    vorbix sync --record-commit unattested  # Record a commit that carried no attestation (offline)\n"
    "    vorbix sync --dir . --agent claude-code  # Seed a local workspace (no account)";

}  // namespace

void attach_sync(CLI::App& root) {
  namespace sync = vorbix::commands::sync;
  struct Values {
    sync::SyncOptions options;
    std::string record_commit;
    long long team_id = 0;
    std::string target_dir;
    CLI::Option* record_given = nullptr;
    CLI::Option* team_given = nullptr;
    CLI::Option* dir_given = nullptr;
  };
  auto v = std::make_shared<Values>();
  CLI::App* command = add_command(root, "sync", kSyncHelp, [v] {
    sync::SyncOptions options = v->options;
    if (v->record_given->count() > 0) options.record_commit_reason = v->record_commit;
    if (v->team_given->count() > 0) options.team_id = v->team_id;
    if (v->dir_given->count() > 0) options.target_dir = v->target_dir;
    sync::sync(options);
  });
  sync::SyncOptions& o = v->options;
  command->add_flag("--session-start", o.session_start,
                    "Print a structured session summary from cache, offline (used by agent session-start hooks).");
  hide(command->add_flag("--catch-up", o.catch_up_only,
                         "Internal: run only the commit catch-up walk. Spawned detached by --session-start."));
  hide(command->add_flag("--context-refresh", o.context_refresh_only,
                         "Internal: run only the context refresh, under a network budget of its own. Spawned "
                         "detached by --hook."));
  v->record_given = add_choice(*command, "--record-commit", v->record_commit, {"unattested", "skipped"},
                               "Record the HEAD commit and its agent session locally (offline, no network). Used by "
                               "the post-commit hook. 'skipped' means the human waived the gate; 'unattested' means "
                               "the gate never ran.");
  v->team_given = command->add_option("--team-id", v->team_id,
                                      "Which team owns this repo's project. Only needed when you belong to several "
                                      "shared teams; saved after the first successful sync.");
  command->add_flag("--hook", o.hook_mode,
                    "Running inside a git hook: cap network time and never touch the working tree. Set by the "
                    "post-commit hook; not meant to be typed.");
  v->dir_given =
      command->add_option("--dir", v->target_dir, "Workspace directory to seed (defaults to the current directory).");
  command->add_option("--agent", o.agents_opt, "Agent(s) to seed instruction files for even if absent (repeatable).")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace vorbix::cli
