// The archived record of a commit and its log line, written by one writer;
// the sealed change ledger moved beside the record; git with a time limit.
#include <nlohmann/json.hpp>

#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/ledger_service.hpp"
#include "vorbix/services/sync_service/records.hpp"

namespace vorbix::services::sync_service {

namespace fs = vorbix::platform::fs;
namespace ledger = vorbix::services::ledger_service;
using utils::filelock::Locked;

namespace {

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.services.sync_service"); }

// The members of a record that its log line carries when they are set.
constexpr std::array<const char*, 5> kOptionalLineMembers = {"agent_provider", "agent_id", "agent_session_id",
                                                             "developer", "telemetry"};

Json member_or_empty_text(const Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? Json("") : *it;
}

Json build_log_line(const Json& parsed, const std::string& commit, const std::string& branch,
                    const std::optional<std::string>& event, std::optional<double> call_start) {
  Json line = Json::object();
  line["commit"] = commit;
  line["branch"] = branch;
  line["timestamp"] = member_or_empty_text(parsed, "timestamp");
  // A record with no agent logs "unknown", as an unattested one does.
  const Json agent = member_or_empty_text(parsed, "agent");
  line["agent"] = agent.is_string() && agent.get_ref<const std::string&>().empty() ? Json("unknown") : agent;
  line["summary"] = member_or_empty_text(parsed, "summary");
  line["synced"] = false;
  if (event && !event->empty()) line["event"] = *event;
  for (const char* key : kOptionalLineMembers) {
    if (detail::is_set(parsed, key)) line[key] = parsed.at(key);
  }
  if (call_start && line.contains("agent_session_id")) line[detail::_AGENT_CALL_START_KEY] = *call_start;
  return line;
}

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
    auto slugs = shared::extract_change_spec_slugs(parsed);
    if (!slugs.empty()) slug = slugs.front();
  }
  if (slug && !shared::is_change_spec_slug(*slug)) {
    logger().debug("Ledger segment archival skipped: '{}' is not a change slug", *slug);
    return std::nullopt;
  }
  return slug;
}

// Archived records: one YAML document, key order kept, non-ASCII text as
// escapes inside double quotes.
std::string archived_record_text(const Json& parsed) {
  platform::yaml::EmitOptions options;
  options.allow_unicode = false;
  return platform::yaml::dump(parsed, options);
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

Json _parse_attestation_yaml(std::string_view content) {
  const std::string text = shared::strip_yaml_delimiters(content);
  Json value = platform::yaml::load(text, {.timestamps = true});
  if (!is_set(&value)) return Json::object();
  return value;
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
  } else if (auto head = options.repo_root ? _head_from_files(*options.repo_root).commit : std::nullopt) {
    commit = *head;
  } else {
    commit = _git_rev_parse({"HEAD"}, options.repo_root);
  }
  // The sha names the record file: only a sha (or git's "unknown") may.
  if (commit != "unknown" && !_is_valid_commit_hash(commit)) {
    throw ValueError("cannot file a record under '" + commit + "': not a full commit sha");
  }
  // Asked before the lock is taken, to keep the hold short; a line already
  // held for the sha overrides it below.
  std::string branch_now;
  if (options.branch && !options.branch->empty()) {
    branch_now = *options.branch;
  } else if (options.current_branch) {
    branch_now = *options.current_branch;
  } else if (auto branch = options.repo_root ? _head_from_files(*options.repo_root).branch : std::nullopt) {
    branch_now = *branch;
  } else {
    branch_now = _git_rev_parse({"--abbrev-ref", "HEAD"}, options.repo_root);
  }

  fs::make_dirs(attestations_dir);
  const Path record_file = attestations_dir / (commit + ".yaml");
  const bool record_existed = fs::exists_no_follow(record_file);
  fs::WriteOptions write;
  write.mode = std::filesystem::perms(0644);
  fs::write_atomic(record_file, archived_record_text(parsed), write);

  if (options.repo_root && options.archive_ledger) {
    _archive_ledger_segment(*options.repo_root, attestations_dir, parsed, commit);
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
        commit == "unknown" ? std::nullopt : _logged_entry(vorbixlog_path, commit, hold);
    std::string branch = branch_now;
    if (!(options.branch && !options.branch->empty()) && existing && existing->contains("branch") &&
        is_set(*existing, "branch") && existing->at("branch").is_string()) {
      // The branch a line already holds is the one the commit was made on.
      branch = existing->at("branch").get<std::string>();
    }
    std::optional<double> call_start = options.agent_call_start;
    if (!call_start && existing && existing->contains(detail::_AGENT_CALL_START_KEY) &&
        existing->value("agent_session_id", Json()) == parsed.value("agent_session_id", Json())) {
      // A rewrite of the line keeps the call its commit spent.
      const Json& kept = existing->at(detail::_AGENT_CALL_START_KEY);
      if (kept.is_number()) call_start = kept.get<double>();
    }
    const Json line = build_log_line(parsed, commit, branch, options.event, call_start);
    if (!(existing && _replace_log_entry(vorbixlog_path, line, hold))) {
      _append_log_entry(vorbixlog_path, line, hold);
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
