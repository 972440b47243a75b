// The two roads of a regular sync: the linked road from archive to context
// refresh, and the report of the unlinked road.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "vorbix/commands/spec_cmd.hpp"
#include "vorbix/commands/spend_cmd.hpp"
#include "vorbix/commands/sync.hpp"
#include "vorbix/commands/sync/steps.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/records.hpp"
#include "vorbix/records/commit.hpp"

namespace vorbix::commands::sync::detail {

namespace out = vorbix::display::output;
namespace shared = vorbix::shared_services::shared;
namespace svc = vorbix::services::sync_service;
namespace text = vorbix::platform::text;
using platform::json::member;
using platform::value_text::truthy;

namespace {

void print_archive(const svc::AttestationResult& att) {
  if (!att.found) return;
  if (att.error) {
    out::warning("Could not archive attestation: " + out::escape(*att.error));
    out::console().print("  [dim]File kept for retry — run [bold]vorbix sync[/bold] again[/dim]");
  } else if (att.waiting) {
    out::info(std::string(svc::ATTESTATION_WAITING));
  } else if (att.matched_commit) {
    out::success("Matched to commit [bold]" + out::escape(att.matched_commit->substr(0, 12)) + "[/bold]");
  } else {
    out::warning("Could not match to a recent commit — associating with HEAD");
  }
}

void print_upload(const svc::UploadResult& upload) {
  if (upload.ok) {
    out::success(upload.already_synced ? std::string("All uploaded")
                                       : "Uploaded " + std::to_string(upload.uploaded) + " attestation(s)");
  } else {
    out::warning("Upload failed: " + out::escape(upload.error.value_or("")) + " — saved locally");
  }
  if (upload.skipped_invalid > 0)
    out::warning("Skipped " + std::to_string(upload.skipped_invalid) + " attestation(s) with invalid commit hashes");
  if (upload.left_pending > 0)
    out::info(std::to_string(upload.left_pending) + " older record(s) go out after this commit, or with the next sync");
}

// On a terminal, an upload of more than one batch counts its records on
// one line that the result replaces; elsewhere it says nothing.
svc::UploadProgress upload_count() {
  if (::isatty(1) == 0) return {};
  return [](std::size_t delivered, std::size_t total) {
    if (total <= svc::ATTESTATION_BATCH_SIZE) return;
    const std::string line = "  uploading " + std::to_string(delivered) + "/" + std::to_string(total) + " records";
    // The count only grows, so each line covers the last; plain text for
    // every terminal, a dumb one included.
    std::fputs(("\r" + line).c_str(), stdout);
    std::fflush(stdout);
  };
}

// The count's line goes before the result, whether the upload ended or stopped.
void clear_upload_count() {
  if (::isatty(1) == 0) return;
  std::fputs(("\r" + std::string(48, ' ') + "\r").c_str(), stdout);
}

void print_refresh(const svc::RefreshResult& refresh) {
  if (refresh.ok) {
    out::success("Context refreshed");
    return;
  }
  // The error's own sentence says what is wrong and what to do; a stage
  // name alone sends the user to a debug log first.
  out::warning("Could not refresh context: " +
               out::escape(refresh.reason.value_or(refresh.stage.value_or("unknown failure"))));
  if (refresh.log_path) {
    out::console().print("  [dim]details: " + out::escape(refresh.log_path->string()) + "[/dim]");
  } else if (refresh.error) {
    out::console().print("  [dim]details: VORBIX_DEBUG=1 vorbix sync[/dim]");
  }
}

void print_refresh_start(RefreshStart start) {
  switch (start) {
    case RefreshStart::started: return out::success("Context refresh started");
    case RefreshStart::running: return out::info("Context refresh already running");
    case RefreshStart::recent: return out::info("Context refreshed moments ago");
    case RefreshStart::failed: return out::warning("Could not start the context refresh");
  }
}

std::string without_final_stops(std::string reason) {
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  return reason;
}

}  // namespace

void _linked_road(const Path& repo_root, const Json& cfg, const std::optional<svc::AttestationResult>& linking_archive,
                  bool hook_mode) {
  // The archive always comes before the first request.
  const svc::AttestationResult att = linking_archive ? *linking_archive : svc::record_pending_commit(repo_root);
  out::command_header("sync");
  const Json project_id = member(cfg, "project_id");
  const svc::SyncApiContext context = svc::sync_api_context(repo_root);
  // A URL the key may not go to stops the run as no key does, with its own
  // reason alone: the key itself is there.
  if (context.refusal) {
    out::error(out::escape(*context.refusal));
    throw CommandExit{1};
  }
  if (context.api_key.empty()) {
    out::error(svc::API_KEY_NOT_CONFIGURED);
    // The key on standard input, never as an argument the process list shows.
    out::console().print(
        "  [dim]printf '%s' \"$KEY\" | vorbix setup auth -  or  vorbix auth login  or  set VORBIX_API_KEY[/dim]");
    throw CommandExit{1};
  }
  const std::string& api_key = context.api_key;
  const std::string& api_url = context.api_url;

  out::console().print("  [dim]attestations[/dim]");
  print_archive(att);
  // A commit's road sends its own record first, in one request: a backlog
  // (the records of a large rewrite kept offline) goes to the refresh child
  // or the next sync, never between a commit and its hook's end.
  svc::UploadScope scope;
  if (hook_mode) {
    scope.first_commit = records::head_from_files(repo_root).commit;
    if (!scope.first_commit) {
      const std::string head = svc::_git_rev_parse({"--verify", "HEAD^{commit}"}, repo_root);
      if (records::is_valid_commit_hash(head)) scope.first_commit = head;
    }
    scope.most_requests = 1;
  }
  const svc::UploadResult upload = svc::upload_attestations(api_key, api_url, repo_root,
                                                            paths::attestations_dir(repo_root), project_id,
                                                            upload_count(), scope);
  clear_upload_count();
  // The delivery marks folded into the log once they add up: by this run,
  // or, inside a commit, by a detached child.
  try {
    if (hook_mode)
      _spawn_fold(repo_root);
    else
      records::log_index::fold_if_due(paths::log_jsonl(repo_root));
  } catch (const std::exception&) {
  }
  print_upload(upload);
  out::console().print();
  if (upload.ok && !upload.already_synced && upload.uploaded > 0 && !hook_mode)
    _print_spend_summary(api_key, api_url, project_id);

  spec_cmd::auto_migrate_specs_to_deltas(repo_root);
  shared::cleanup_legacy_repo_residue(repo_root);
  if (att.matched_commit && !att.change_spec_slugs.empty())
    _upload_pending_deltas(api_key, api_url, repo_root, project_id, att.change_spec_slugs);
  _cleanup_archived_locals(api_key, api_url, repo_root, project_id);

  out::console().print("  [dim]context[/dim]");
  // A commit waits for its record's upload only; the refresh of a hook run
  // goes on in a child with its own budget.
  if (hook_mode)
    print_refresh_start(_start_context_refresh(repo_root));
  else
    print_refresh(svc::refresh_context_cache_detailed(api_key, api_url, repo_root, project_id, true));
  out::console().print();
  if (!upload.ok) throw CommandExit{1};
}

void _report_unlinked(const std::optional<Path>& repo_root, const Json& cfg,
                      const std::optional<svc::ProjectResolution>& resolution) {
  if (!repo_root) return;
  for (const char* key : {"local_arch_path", "local_rules_path", "local_docs_path"}) {
    if (!truthy(member(cfg, key))) continue;
    out::warning("Local docs paths in .vorbix config are no longer read.");
    out::console().print(
        "  [dim]Sign in ([bold]vorbix auth login[/bold]) and sync again to get rules and architecture from vorbix "
        "instead.[/dim]");
    break;
  }
  const records::AttestationLog log = records::read_log(paths::log_jsonl(*repo_root));
  const std::size_t waiting = log.size();
  const std::string noun = log.unattested == 0 ? "attestation" : "commit record";
  const Json declared = _declared_project(*repo_root);
  if (truthy(declared) && waiting > 0) {
    out::warning(std::to_string(waiting) + " " + noun + "(s) recorded locally and not uploaded — cannot reach project " +
                 out::escape(platform::value_text::str(declared)) + " from this checkout.");
    out::console().print(
        "  [dim]They are kept in .vorbix/.platform/log.jsonl. Run [bold]vorbix auth login[/bold], then [bold]vorbix "
        "sync[/bold] again to restore the link.[/dim]");
    return;
  }
  if (!truthy(declared) && resolution && !resolution->ok()) {
    const std::string held =
        waiting > 0 ? std::to_string(waiting) + " " + noun + "(s) recorded locally and not uploaded — " : "";
    out::warning(held + "could not resolve a project: " +
                 out::escape(without_final_stops(resolution->reason.value_or(""))) + ".");
    const std::string kept = waiting > 0 ? "They are kept in .vorbix/.platform/log.jsonl. " : "";
    out::console().print("  [dim]" + kept + svc::remedy(resolution->code) + "[/dim]");
  }
}

void _print_spend_summary(const std::string& api_key, const std::string& api_url, const Json& project_id, int days) {
  Json stats;
  try {
    stats = protocol::http_client::fetch_attestation_stats(api_key, api_url, project_id, days);
  } catch (const std::exception&) {
    return;
  }
  for (const std::string& line : spend_cmd::render_spend_summary(stats)) out::console().print(line);
  out::console().print("  [dim]vorbix spend show --json for the full payload[/dim]");
  out::console().print();
}

}  // namespace vorbix::commands::sync::detail
