// `vorbix attest add`: the hook branch, attaching the pending attestation to
// a recorded commit, and the backfill of a past agent session's commit.
#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/attest.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/records/attestation.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/services/sync_service.hpp"

namespace vorbix::commands::attest {

namespace out = vorbix::display::output;
namespace svc = vorbix::services::sync_service;

void add(const AddOptions& o) {
  if (o.from_hook) {
    _add_from_hook(o.agent);
    return;
  }
  if (o.agent) throw UsageError("--agent is only for hook rows (with --from-hook)");
  const Path repo_root = shared_services::shared::get_repo_root();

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
