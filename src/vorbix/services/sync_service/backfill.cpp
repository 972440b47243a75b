// Later upgrades of a recorded commit (its attestation attached, a session's
// telemetry added) and the backfilled record of a commit no trigger saw.
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "vorbix/agents/registry.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/records/log_index.hpp"
#include "vorbix/services/sync_service/commit_road.hpp"
#include "vorbix/services/sync_service/upload_internal.hpp"
#include "vorbix/shared_services/shared/diff_hash.hpp"
#include "vorbix/records.hpp"

namespace vorbix::services::sync_service {

namespace fs = vorbix::platform::fs;
namespace registry = vorbix::agents::registry;

namespace {

// A record member that is still blank: absent, null, "" or "unknown".
bool blank_member(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  return it->is_string() && (it->get_ref<const std::string&>().empty() || it->get_ref<const std::string&>() == "unknown");
}

std::optional<std::string> text_member(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The record a reduced line stands for, built now and written over the line
// in place, through the one decision. The script wrote the line at the
// commit, inside git's own hook (so the commit was made here), and its
// branch and event hold; who made the commit is no longer around to ask, so
// the record names the commit's own author, as a catch-up does.
bool complete_line(const Path& repo_root, const Json& line) {
  const std::string sha = line.at("commit").get<std::string>();
  const std::optional<std::string> full = detail::_resolve_full_sha(repo_root, sha);
  if (full != sha) return false;  // not a commit of this repository
  const std::optional<std::string> event = text_member(line, "event");
  const Path record_file = records::archived_record_path(paths::attestations_dir(repo_root), sha);
  CaptureOptions evidence;
  evidence.source = "post_commit";
  evidence.consume_pending = false;
  evidence.attribute_ambient = false;
  evidence.archive_ledger = false;
  if (!fs::exists_no_follow(record_file)) {
    // An attested line without its copy: the pending attestation was kept,
    // and archiving it rewrites this line.
    if (!event) return false;
    evidence.event = *event;
    return detail::_record_decision(repo_root, sha, detail::_commit_facts(repo_root, sha), evidence,
                                    /*replacing=*/true)
        .written;
  }
  // The script's verbatim copy of the pending attestation.
  const std::string text = records::read_record_file(record_file);
  if (!platform::text::is_valid_utf8(text)) return false;
  const Json record = records::parse_record(text);
  if (!record.is_object()) return false;
  // An empty copy (a power loss) attests nothing: git tells the rest.
  if (record.empty()) return detail::_rebuild_unusable_record(repo_root, sha);
  // The copy is the commit's attestation, matched to it at the commit: it
  // waits under the commit's name as one a full disk kept, and is filed as
  // every attestation is (its statement alone, the process section derived
  // from the change's ledger, the developer from git).
  if (fs::exists_no_follow(records::kept_attestation_path(repo_root, sha))) return false;
  fs::rename_noreplace(record_file, records::kept_attestation_path(repo_root, sha));
  return capture_commit(repo_root, sha, evidence).written;
}

}  // namespace

int complete_reduced_lines(const Path& repo_root) {
  int completed = 0;
  try {
    // Cheap test first: every post-commit run asks, and the side state
    // counts the script's lines.
    const Path log = paths::log_jsonl(repo_root);
    if (records::log_index::has_reduced_lines(log) == false) return 0;
    try {
      completed += records::merge_reduced_duplicates(log);
    } catch (const std::exception& e) {
      internal::logger().debug("Reduced log lines not merged (best-effort): {}", e.what());
    }
    // Delivered or not: one sent reduced is sent again complete.
    std::vector<Json> reduced;
    std::unordered_set<std::string> seen;
    try {
      records::for_each_log_line(log, [&](std::string_view raw) {
        std::optional<records::LogLine> line = records::decode_line(raw);
        if (!line) return;
        const std::optional<std::string> commit = text_member(line->value, "commit");
        if (!commit || !records::is_valid_commit_hash(*commit)) return;
        // Only the first line of a sha is ever rewritten; a reduced line
        // behind a full one stays as it is.
        if (!seen.insert(*commit).second) return;
        if (line->shape == records::LineShape::reduced) reduced.push_back(std::move(line->value));
      });
    } catch (const std::exception&) {
      return completed;
    }
    for (const Json& line : reduced) {
      try {
        if (complete_line(repo_root, line)) ++completed;
      } catch (const std::exception& e) {
        internal::logger().debug("Reduced log line not completed (best-effort): {}", e.what());
      }
    }
  } catch (const std::exception& e) {
    internal::logger().debug("complete_reduced_lines failed (best-effort): {}", e.what());
  }
  return completed;
}

namespace detail {

std::optional<EnrichableRecord> _enrichable_record(const Path& repo_root, const std::string& commit) {
  Json record;
  try {
    const std::string text =
        records::read_record_file(records::archived_record_path(paths::attestations_dir(repo_root), commit));
    if (!platform::text::is_valid_utf8(text)) return std::nullopt;
    const auto documents = platform::yaml::load_all(text, {.timestamps = true});
    if (documents.empty()) return std::nullopt;
    record = documents.front();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!record.is_object() || records::is_set(record, "telemetry")) return std::nullopt;
  auto logged = records::logged_line(paths::log_jsonl(repo_root), commit);
  if (!logged) return std::nullopt;
  return EnrichableRecord{std::move(record), std::move(*logged)};
}

BackfillResult _attach_session_telemetry(const Path& repo_root, const std::string& commit, Json record,
                                         const Json& logged, const SessionTelemetryArgs& args) {
  Json telemetry = args.telemetry;
  if (telemetry.is_object() && !telemetry.contains("session_id")) telemetry["session_id"] = args.session_id;
  record["telemetry"] = telemetry;

  // Fill what the record left blank; change nothing it answered.
  const Json model = telemetry.is_object() && telemetry.contains("model") ? telemetry["model"] : Json(nullptr);
  const std::pair<const char*, Json> fills[] = {
      {"agent", Json(args.agent_name)},
      {"agent_provider", args.agent_provider ? Json(*args.agent_provider) : Json(nullptr)},
      {"agent_model", model},
      {"agent_session_id", Json(args.session_id)},
  };
  for (const auto& [key, value] : fills) {
    if (records::is_set(&value) && blank_member(record, key)) record[key] = value;
  }
  if (args.task_type && !args.task_type->empty() && !records::is_set(record, "task_type")) {
    record["task_type"] = *args.task_type;
    record["task_type_source"] = "declared";
  }

  LogAttestationOptions options;
  options.commit_override = commit;
  options.repo_root = repo_root;
  options.archive_ledger = false;
  options.branch = text_member(logged, "branch");
  options.event = text_member(logged, "event");
  options.replace_existing = true;
  _log_attestation(paths::log_jsonl(repo_root), paths::attestations_dir(repo_root), record, options);

  BackfillResult result{commit, true};
  result.enriched = true;
  result.tokens = records::is_set(telemetry, "tokens");
  return result;
}

}  // namespace detail

BackfillResult attach_pending_attestation(const Path& repo_root, const std::string& commit) {
  const auto full = detail::_resolve_full_sha(repo_root, commit);
  if (!full) return BackfillResult{commit, false, "no such commit in this repo"};
  if (!records::pending_attestation_present(repo_root)) {
    return BackfillResult{*full, false, "no pending attestation file"};
  }
  // An attestation belongs to the commit that holds the change it was
  // written for, and a commit already attested keeps its own.
  const std::string attested = detail::_pending_diff_hash(repo_root);
  if (attested.empty() || !holds_attested_change(repo_root, *full, attested)) {
    // A merge's change is the one against its first parent, as the match
    // takes it.
    std::optional<std::string> made = detail::_commit_diff_hash(repo_root, *full);
    if (!made) made = shared_services::shared::commit_diff_hash(repo_root, *full + "^1", *full);
    return BackfillResult{*full, false,
                          "the pending attestation is for another change (attested " +
                              (attested.empty() ? std::string("no hash") : attested) + ", the commit's change " + made.value_or("unknown") +
                              "); nothing was recorded"};
  }
  const std::optional<Json> line = records::logged_line(paths::log_jsonl(repo_root), *full);
  if (line && !line->contains("event")) {
    return BackfillResult{*full, false, "already attested; its record stays as it is"};
  }
  // The attestation adds its statement; who made the commit, in which
  // session, and what it was made from stay as its record says.
  CaptureOptions evidence;
  evidence.statement_given = true;
  evidence.check_made_here = true;
  evidence.attribute_ambient = false;
  if (line) {
    evidence.agent = text_member(*line, "agent");
    if (evidence.agent == "unknown") evidence.agent.reset();
    evidence.session_id = text_member(*line, "agent_session_id");
    if (const std::optional<Json> record = detail::_archived_record(repo_root, *full)) {
      const Json from = record->value("rewritten_from", Json());
      if (from.is_string()) evidence.rewritten_from.push_back(from.get<std::string>());
      if (from.is_array())
        for (const Json& sha : from)
          if (sha.is_string()) evidence.rewritten_from.push_back(sha.get<std::string>());
    }
  }
  BackfillResult result =
      detail::_record_decision(repo_root, *full, detail::_commit_facts(repo_root, *full), evidence, line.has_value());
  if (!result.written) return result;
  result.attested = true;
  return result;
}

BackfillResult record_backfill(const Path& repo_root, const std::string& commit, const std::string& session_id,
                               const std::string& task_type) {
  const auto adapters = registry::iter_adapters();
  const auto full = detail::_resolve_full_sha(repo_root, commit);
  if (!full) return BackfillResult{commit, false, "no such commit in this repo"};
  std::optional<detail::EnrichableRecord> existing;
  if (_already_recorded(repo_root, *full)) {
    existing = detail::_enrichable_record(repo_root, *full);
    if (!existing) return BackfillResult{*full, false, "already recorded"};
  }

  registry::AdapterPtr agent;
  std::optional<Json> telemetry;
  for (const auto& adapter : adapters) {
    if (!adapter) continue;
    telemetry = detail::_adapter_telemetry(*adapter, repo_root, session_id, "backfill");
    if (telemetry) {
      agent = adapter;
      break;
    }
  }
  if (!agent) return BackfillResult{*full, false, "no agent transcript found for session " + session_id};
  if (!records::is_set(*telemetry, "model")) {
    return BackfillResult{*full, false, "transcript for session " + session_id + " names no model"};
  }

  const std::optional<std::string> declared = task_type.empty() ? std::nullopt : std::optional<std::string>(task_type);
  if (existing) {
    detail::SessionTelemetryArgs args{agent->name(), agent->provider(), session_id, *telemetry, declared};
    return detail::_attach_session_telemetry(repo_root, *full, std::move(existing->record), existing->logged, args);
  }
  // A new record takes the one decision: made here, a copy keeps its
  // original's record, new work is the session's with its totals.
  CaptureOptions evidence;
  evidence.source = "backfill";
  evidence.agent = agent->name();
  evidence.session_id = session_id;
  evidence.task_type = declared;
  evidence.event.clear();
  evidence.consume_pending = false;
  evidence.attribute_ambient = false;
  evidence.check_made_here = true;
  evidence.archive_ledger = false;
  return detail::_record_decision(repo_root, *full, detail::_commit_facts(repo_root, *full), evidence, false);
}

}  // namespace vorbix::services::sync_service
