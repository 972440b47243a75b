// The archived record of a commit and its log line written together; the
// sealed change ledger moved beside the record; git with a time limit.
#include <nlohmann/json.hpp>

#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/ledger_service.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/services/sync_service/commit_road.hpp"
#include "vorbix/records.hpp"

namespace vorbix::services::sync_service {

namespace fs = vorbix::platform::fs;
namespace ledger = vorbix::services::ledger_service;
using utils::filelock::Locked;

namespace {

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.services.sync_service"); }

// The slug whose ledger went in with this commit, when it is a valid slug:
// it names files that are moved and deleted.
std::optional<std::string> sealed_change_slug(const Json& parsed) {
  std::optional<std::string> slug;
  auto process = parsed.find("process");
  if (process != parsed.end() && process->is_object()) {
    auto s = process->find("slug");
    if (s != process->end() && s->is_string() && !s->get_ref<const std::string&>().empty()) {
      slug = s->get<std::string>();
    }
  }
  if (!slug) {
    auto slugs = records::extract_change_spec_slugs(parsed);
    if (!slugs.empty()) slug = slugs.front();
  }
  if (slug && !records::is_change_spec_slug(*slug)) {
    logger().debug("Ledger segment archival skipped: '{}' is not a change slug", *slug);
    return std::nullopt;
  }
  return slug;
}

}  // namespace

std::string _git(const std::vector<std::string>& args, const std::optional<Path>& cwd) {
  const auto result = platform::git::run_git(args, cwd.value_or(Path()));
  if (!result.ok()) return "";
  return platform::text::strip(platform::text::decode_lossy(result.out));
}

std::string _git_rev_parse(const std::vector<std::string>& args, const std::optional<Path>& cwd) {
  std::vector<std::string> full{"rev-parse"};
  full.insert(full.end(), args.begin(), args.end());
  std::string out = _git(full, cwd);
  return out.empty() ? "unknown" : out;
}

namespace detail {

std::optional<std::string> _head_sha(const Path& repo_root) {
  if (std::optional<std::string> commit = records::head_from_files(repo_root).commit) return commit;
  return _resolve_full_sha(repo_root, "HEAD");
}

void _archive_ledger_segment(const Path& repo_root, const Path& attestations_dir, const Json& parsed,
                             const std::string& commit) noexcept {
  try {
    const auto slug = sealed_change_slug(parsed);
    if (!slug) return;
    const Path live = paths::ledger_jsonl(repo_root, *slug);
    fs::make_dirs(attestations_dir);
    if (fs::exists_no_follow(live)) {
      try {
        if (!ledger::is_sealed(repo_root, *slug)) {
          const Json evidence = {{"commit", commit}};
          ledger::MarkOptions options;
          options.evidence = &evidence;
          ledger::mark_milestone(repo_root, *slug, "sealed", options);
        }
      } catch (const std::exception&) {
        // The segment moves unsealed rather than staying behind as a live
        // change that was in fact committed.
      }
      std::filesystem::rename(live, paths::archived_ledger(repo_root, commit));
    }
    fs::remove_no_follow(utils::filelock::lock_path(live));
    ledger::clear_pointers_for_slug(repo_root, *slug);
  } catch (const std::exception& e) {
    logger().debug("Ledger segment archival skipped (best-effort): {}", e.what());
  }
}

void _log_attestation(const Path& vorbixlog_path, const Path& attestations_dir, const Json& parsed,
                      const LogAttestationOptions& options) {
  std::string commit;
  if (options.commit_override && !options.commit_override->empty()) {
    commit = *options.commit_override;
  } else if (auto head = options.repo_root ? records::head_from_files(*options.repo_root).commit : std::nullopt) {
    commit = *head;
  } else {
    commit = _git_rev_parse({"HEAD"}, options.repo_root);
  }
  // The sha names the record file: only a sha (or git's "unknown") may.
  if (commit != "unknown" && !records::is_valid_commit_hash(commit)) {
    throw ValueError("cannot file a record under '" + commit + "': not a full commit sha");
  }
  // What git tracks is the team's: no record goes into it.
  if (shared_services::shared::tracks_log(vorbixlog_path))
    throw OSError(std::string(shared_services::shared::TRACKED_LOG_REASON));
  if (const Path file = records::archived_record_path(attestations_dir, commit);
      shared_services::shared::is_tracked_record(file))
    throw OSError("git tracks " + file.filename().string() + " under .vorbix/.platform/attestations/: it is the team's, "
                  "and vorbix writes no record over it");
  // Asked before the lock is taken, to keep the hold short; a line already
  // held for the sha overrides it below.
  std::string branch_now;
  if (options.branch && !options.branch->empty()) {
    branch_now = *options.branch;
  } else if (options.current_branch) {
    branch_now = *options.current_branch;
  } else if (auto branch = options.repo_root ? records::head_from_files(*options.repo_root).branch : std::nullopt) {
    branch_now = *branch;
  } else {
    branch_now = _git_rev_parse({"--abbrev-ref", "HEAD"}, options.repo_root);
  }

  const Json& written = parsed;

  fs::make_dirs(attestations_dir);
  const Path record_file = records::archived_record_path(attestations_dir, commit);
  const bool record_existed = fs::exists_no_follow(record_file);
  fs::WriteOptions write;
  write.mode = std::filesystem::perms(0644);
  // One record per commit ever made: the folder is never listed for the
  // temporaries' sweep on the commit road.
  write.temps_dir = records::archived_record_temps(attestations_dir);
  // A link there is not git's (asked above): the record takes its place.
  write.replace_link = shared_services::shared::untracked_record;
  fs::write_atomic(record_file, records::archived_record_text(written), write);

  if (options.repo_root && options.archive_ledger) {
    _archive_ledger_segment(*options.repo_root, attestations_dir, written, commit);
  }

  try {
    // The existing line is looked up and replaced under one hold, so that two
    // writers of one sha never leave two lines.
    std::optional<Locked> own_lock;
    if (!options.log_hold) own_lock.emplace(vorbixlog_path);
    const Locked* hold = options.log_hold ? options.log_hold : &*own_lock;
    // "unknown" names no commit: each such record keeps a line of its own
    // (only unknown.yaml is overwritten), so it is never looked up.
    const std::optional<Json> existing =
        commit == "unknown" ? std::nullopt : records::logged_line(vorbixlog_path, commit, hold);
    std::string branch = branch_now;
    if (!(options.branch && !options.branch->empty()) && existing && existing->contains("branch") &&
        records::is_set(*existing, "branch") && existing->at("branch").is_string()) {
      // The branch a line already holds is the one the commit was made on.
      branch = existing->at("branch").get<std::string>();
    }
    std::optional<double> call_start = options.agent_call_start;
    if (!call_start && existing && existing->contains(records::AGENT_CALL_START_KEY) &&
        existing->value("agent_session_id", Json()) == written.value("agent_session_id", Json())) {
      // A rewrite of the line keeps the call its commit spent.
      const Json& kept = existing->at(records::AGENT_CALL_START_KEY);
      if (kept.is_number()) call_start = kept.get<double>();
    }
    const Json line = records::full_line(written, commit, branch, options.event, call_start);
    if (!(existing && records::replace_line(vorbixlog_path, line, hold))) {
      records::append_line(vorbixlog_path, line, hold);
    }
  } catch (...) {
    // A record without a line would count as recorded yet never be sent;
    // without the record a later trigger captures the commit again.
    if (!record_existed) fs::remove_no_follow(record_file);
    throw;
  }
}

}  // namespace detail

}  // namespace vorbix::services::sync_service
