// `vorbix attest add`: the hook branch, attaching the pending attestation to
// a recorded commit, and the backfill of a past agent session's commit.
#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/attest.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/records.hpp"
#include "vorbix/records/attestation.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/diff_hash.hpp"
#include "vorbix/services/sync_service.hpp"

namespace vorbix::commands::attest {

namespace out = vorbix::display::output;
namespace svc = vorbix::services::sync_service;

namespace {

bool states_something(const AttestOptions& s) {
  return s.model || s.summary || s.provenance || s.rules || s.arch_changes || s.agent_id;
}

// The change the recorded commit holds, hashed as the gate hashes a staged
// change (a merge's against its first parent).
std::optional<std::string> change_hash(const Path& repo_root, const std::string& sha) {
  if (auto hash = svc::detail::_commit_diff_hash(repo_root, sha)) return hash;
  return shared_services::shared::commit_diff_hash(repo_root, sha + "^1", sha);
}

// Attests the recorded commit with the statement its flags make: written as
// the pending attestation for the commit's own change and attached, then
// whatever was pending before (the next commit's) put back as it was.
void attest_commit(const Path& repo_root, const AddOptions& o) {
  std::vector<std::string> missing;
  if (!o.statement.model) missing.emplace_back("--model");
  if (!o.statement.summary) missing.emplace_back("--summary");
  if (!missing.empty()) throw UsageError("Missing required options: " + platform::text::join(missing, ", "));
  const std::optional<std::string> full = svc::detail::_resolve_full_sha(repo_root, *o.commit);
  if (!full) {
    out::error(out::escape(*o.commit + ": no such commit in this repo"));
    throw CommandExit{1};
  }
  const std::optional<std::string> hash = change_hash(repo_root, *full);
  if (!hash) {
    out::error(out::escape(*o.commit + ": its change cannot be read"));
    throw CommandExit{1};
  }
  AttestOptions statement = o.statement;
  statement.staged_diff_hash = *hash;
  statement.task_type = o.task_type;
  const Json attestation = _statement_from_flags(statement, repo_root);

  // What was pending before is moved aside by a rename, never read or
  // copied: a rename needs no data blocks (a full disk cannot lose it), and
  // a link or a giant in its place is moved as it is. A run killed in
  // between leaves it aside under a fixed name, and the next run puts it
  // back first.
  const Path pending = paths::commit_attestation(repo_root);
  const Path aside = Path(pending.string() + ".aside");
  if (platform::fs::exists_no_follow(aside)) {
    if (platform::fs::exists_no_follow(pending)) {
      out::error(out::escape(aside.string() + " holds an attestation an interrupted 'vorbix attest add' set aside; "
                                              "move it back to " + pending.string() + " or remove it, then run this again"));
      throw CommandExit{1};
    }
    std::filesystem::rename(aside, pending);
  }
  const bool was_pending = platform::fs::exists_no_follow(pending);
  if (was_pending && !records::pending_attestation_present(repo_root)) {
    out::error(out::escape(std::string(records::TRACKED_ATTESTATION_LINE)));
    throw CommandExit{1};
  }
  if (was_pending) platform::fs::rename_noreplace(pending, aside);
  svc::BackfillResult r;
  try {
    write_pending_attestation(repo_root, attestation);
    r = svc::attach_pending_attestation(repo_root, *full);
  } catch (...) {
    r = svc::BackfillResult{*full, false, "the attestation could not be attached"};
  }
  if (was_pending) {
    std::filesystem::rename(aside, pending);  // over ours, if the attach left it
  } else if (platform::fs::exists_no_follow(pending)) {
    platform::fs::remove_no_follow(pending);
  }
  if (!r.written) {
    out::error(out::escape(*o.commit + ": " + r.reason));
    throw CommandExit{1};
  }
  out::success("Attested " + out::escape(r.commit.substr(0, 12)));
}

}  // namespace

void add(const AddOptions& o) {
  if (o.from_hook) {
    _add_from_hook(o.agent);
    return;
  }
  if (o.agent) throw UsageError("--agent is only for hook rows (with --from-hook)");
  const Path repo_root = shared_services::shared::get_repo_root();

  if (o.commit && !o.commit->empty() && !o.session_id && states_something(o.statement)) {
    attest_commit(repo_root, o);
    return;
  }

  if (o.commit && !o.commit->empty() && !o.session_id && !o.task_type &&
      records::pending_attestation_present(repo_root)) {
    const svc::BackfillResult r = svc::attach_pending_attestation(repo_root, *o.commit);
    if (!r.written) {
      out::error(out::escape(*o.commit + ": " + r.reason));
      throw CommandExit{1};
    }
    out::success("Attached attestation to " + out::escape(r.commit.substr(0, 12)));
    return;
  }

  std::vector<std::string> missing;
  if (!o.commit) missing.emplace_back("--commit");
  if (!o.session_id) missing.emplace_back("--session");
  if (!o.task_type) missing.emplace_back("--task-type");
  if (!missing.empty()) throw UsageError("Missing required options: " + platform::text::join(missing, ", "));

  const svc::BackfillResult r = svc::record_backfill(repo_root, *o.commit, *o.session_id, *o.task_type);
  const std::string short_sha = out::escape(r.commit.substr(0, 12));
  if (!r.written) {
    if (r.reason == "already recorded") {
      out::info(short_sha + " already recorded");
      return;
    }
    out::error(out::escape(*o.commit + ": " + r.reason));
    throw CommandExit{1};
  }
  if (r.enriched) {
    out::success("Enriched " + short_sha + " with that session's " +
                 (r.tokens ? std::string("telemetry") : std::string("identity (no token counts in that transcript)")));
    return;
  }
  out::success("Recorded " + short_sha + " (" + out::escape(*o.task_type) + ")" +
               (r.tokens ? std::string() : std::string(" — no token counts in that transcript")));
}

}  // namespace vorbix::commands::attest
