// Commit capture: every trigger that sees a commit records it once, from the
// pending attestation when there is one, else from the best evidence of who
// made it.
#include <nlohmann/json.hpp>

#include "vorbix/agents/registry.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/sync_service/attribution.hpp"
#include "vorbix/shared_services/shared/diff_hash.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/services/sync_service/commit_road.hpp"
#include "vorbix/records.hpp"

namespace vorbix::services::sync_service {

namespace fs = vorbix::platform::fs;
namespace registry = vorbix::agents::registry;

namespace {

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.services.sync_service"); }

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Conventional prefix words and the task type each declares.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> _TASK_TYPE_PREFIXES{{
    {"feat", "feature"},
    {"feature", "feature"},
    {"fix", "bug-fix"},
    {"bugfix", "bug-fix"},
    {"hotfix", "bug-fix"},
    {"refactor", "refactor"},
    {"docs", "docs"},
    {"doc", "docs"},
    {"test", "test"},
    {"tests", "test"},
    {"chore", "chore"},
    {"perf", "chore"},
    {"build", "chore"},
    {"ci", "chore"},
}};
// "feat(scope)!: ..." at the start of a subject; "fix/..." at the start of a
// branch name.
constexpr std::string_view _SUBJECT_PREFIX_RE = R"(^\s*([A-Za-z]+)(?:\([^)]*\))?!?:)";
constexpr std::string_view _BRANCH_PREFIX_RE = "^([A-Za-z]+)/";

std::optional<std::string> task_type_of_prefix(const platform::regex::Regex& re, const std::optional<std::string>& text) {
  auto match = re.search(text.value_or(""));
  if (!match) return std::nullopt;
  const std::string word = platform::text::lower(match->str(1));
  for (const auto& [prefix, task_type] : _TASK_TYPE_PREFIXES) {
    if (word == prefix) return std::string(task_type);
  }
  return std::nullopt;
}

// The author date, author name, author e-mail and subject, one a line.
constexpr std::string_view kFactsFormat = "%aI%n%an%n%ae%n%s";

// The four facts from git's answer to kFactsFormat; "" for each missing one.
std::array<std::string, 4> parse_commit_facts(const std::string& out) {
  std::array<std::string, 4> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t end = i + 1 < parts.size() ? out.find('\n', start) : std::string::npos;
    parts[i] = out.substr(std::min(start, out.size()), end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

std::array<std::string, 4> commit_facts(const Path& repo_root, const std::string& commit) {
  return parse_commit_facts(
      _git({"show", "-s", "--encoding=UTF-8", "--format=" + std::string(kFactsFormat), commit}, repo_root));
}

struct ResolvedCommit {
  std::string full;
  std::string first_parent;  // "" for a root commit
  std::array<std::string, 4> facts;
};

// The full sha of `commit` and its facts from one git process (or none: the
// run was shown it before), as the capture of a fresh commit runs inside
// `git commit`. None when that answer is not plainly a commit; the caller
// then asks the way a lone resolve does.
std::optional<ResolvedCommit> resolve_with_facts(const Path& repo_root, const std::string& commit) {
  const std::optional<records::ShownCommit> shown = records::show_commit(repo_root, commit, /*with_patch=*/false);
  if (!shown) return std::nullopt;
  return ResolvedCommit{shown->sha, shown->first_parent, shown->facts};
}

// The record a run left without its line (killed between the two writes);
// none when there is none, or it is unusable (then it is captured anew).
std::optional<Json> orphaned_record(const Path& repo_root, const std::string& full) {
  const Path file = records::archived_record_path(paths::attestations_dir(repo_root), full);
  // One git tracks came with a clone: the team's, no record of this one.
  if (!fs::exists_no_follow(file) || shared_services::shared::is_tracked_record(file)) return std::nullopt;
  try {
    const std::string text = records::read_record_file(file);
    if (!platform::text::is_valid_utf8(text)) return std::nullopt;
    Json record = records::parse_record(text);
    if (!record.is_object() || record.empty()) return std::nullopt;
    return record;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::array<std::string, 4> detail::_commit_facts(const Path& repo_root, const std::string& commit) {
  return commit_facts(repo_root, commit);
}

bool detail::_walk_guess(const Path& repo_root, const std::string& full) {
  const std::optional<Json> line = records::logged_line(paths::log_jsonl(repo_root), full);
  if (!line || line->value("event", "") != records::EVENT_UNATTESTED || line->value("agent", "") != "unknown" ||
      records::is_set(*line, "agent_session_id"))
    return false;
  const std::optional<Json> record = orphaned_record(repo_root, full);
  return record && record->value("source", "") == "catch_up";
}

std::optional<std::string> infer_task_type(const std::optional<std::string>& subject,
                                           const std::optional<std::string>& branch) {
  static const auto& subject_re = platform::regex::cached(_SUBJECT_PREFIX_RE);
  static const auto& branch_re = platform::regex::cached(_BRANCH_PREFIX_RE);
  if (auto t = task_type_of_prefix(subject_re, subject)) return t;
  return task_type_of_prefix(branch_re, branch);
}

bool _already_recorded(const Path& repo_root, const std::string& full) { return records::is_recorded(repo_root, full); }

namespace detail {

std::optional<std::string> _resolve_full_sha(const Path& repo_root, const std::string& commit) {
  // A revision never starts with "-"; such a text would reach git as an
  // option.
  if (commit.empty() || commit.front() == '-') return std::nullopt;
  const std::string full = _git_rev_parse({"--verify", commit + "^{commit}"}, repo_root);
  if (full == "unknown" || !records::is_valid_commit_hash(full)) return std::nullopt;
  return full;
}

bool _rebuild_unusable_record(const Path& repo_root, const std::string& commit) noexcept {
  try {
    if (_resolve_full_sha(repo_root, commit) != commit) return false;
    const Path log = paths::log_jsonl(repo_root);
    const std::optional<Json> line = records::logged_line(log, commit);
    const Path record = records::archived_record_path(paths::attestations_dir(repo_root), commit);
    const Path kept = paths::attestations_dir(repo_root) / (commit + ".yaml.unusable");
    if (fs::exists_no_follow(record)) fs::rename_replace(record, kept);
    CommitRecordArgs args;
    args.source = "catch_up";
    args.agent_name = "unknown";
    if (line && line->contains("branch") && line->at("branch").is_string()) args.branch = line->at("branch").get<std::string>();
    args.event = std::string(records::EVENT_UNATTESTED);
    if (line && line->contains("event") && line->at("event") == std::string(records::EVENT_SKIPPED)) args.event = std::string(records::EVENT_SKIPPED);
    return _write_commit_record(repo_root, commit, args).written;
  } catch (const std::exception& e) {
    logger().debug("Unusable record of {} not rebuilt: {}", commit, e.what());
    return false;
  }
}

BackfillResult _write_commit_record(const Path& repo_root, const std::string& commit, const CommitRecordArgs& args) {
  const Path log = paths::log_jsonl(repo_root);
  const Path archive = paths::attestations_dir(repo_root);
  const auto [author_date, author_name, author_email, subject] =
      args.facts ? *args.facts : commit_facts(repo_root, commit);
  const std::optional<Json> developer = _developer_of(author_name, author_email);

  Json record = Json::object();
  record["source"] = args.source;
  record["timestamp"] = author_date;
  record["agent"] = args.agent_name;
  if (non_empty(args.agent_provider)) record["agent_provider"] = *args.agent_provider;
  if (args.telemetry && records::is_set(*args.telemetry, "model")) record["agent_model"] = args.telemetry->at("model");
  if (non_empty(args.session_id)) record["agent_session_id"] = *args.session_id;
  if (developer && records::is_set(&*developer)) record["developer"] = *developer;
  if (args.source == "backfill") record["provenance"] = {{"type", "ad-hoc"}, {"ref", "backfill"}};
  if (non_empty(args.task_type)) {
    record["task_type"] = *args.task_type;
    record["task_type_source"] = "declared";
  } else if (auto inferred = infer_task_type(subject, args.branch)) {
    record["task_type"] = *inferred;
    record["task_type_source"] = "inferred";
  }
  record["summary"] = subject;
  std::optional<Json> telemetry = args.telemetry;
  if (telemetry) {
    if (non_empty(args.session_id) && telemetry->is_object() && !telemetry->contains("session_id")) {
      (*telemetry)["session_id"] = *args.session_id;
    }
    record["telemetry"] = *telemetry;
  }
  if (!args.rewritten_from.empty())
    record["rewritten_from"] = args.rewritten_from.size() == 1 ? Json(args.rewritten_from.front()) : Json(args.rewritten_from);

  LogAttestationOptions options;
  options.commit_override = commit;
  options.repo_root = repo_root;
  options.archive_ledger = args.archive_ledger;
  options.event = args.event;
  options.current_branch = args.branch;
  options.log_hold = args.log_hold;
  options.agent_call_start = args.agent_call_start;
  options.replace_existing = args.replace_existing;
  _log_attestation(log, archive, record, options);

  BackfillResult result{commit, true};
  result.tokens = telemetry && records::is_set(*telemetry, "tokens");
  return result;
}

}  // namespace detail

BackfillResult capture_commit(const Path& repo_root, const std::string& sha, const CaptureOptions& options) {
  try {
    // Asked of the log while git answers for HEAD (a hook mode starts that
    // early): the sha HEAD's files name is the one git resolves it to.
    std::optional<std::pair<std::string, bool>> recorded_early;
    if (sha == "HEAD") {
      if (std::optional<std::string> head = records::head_from_files(repo_root).commit)
        recorded_early.emplace(*head, _already_recorded(repo_root, *head));
    }
    std::optional<ResolvedCommit> resolved = resolve_with_facts(repo_root, sha);
    const auto full = resolved ? std::optional<std::string>(resolved->full) : detail::_resolve_full_sha(repo_root, sha);
    if (!full) return BackfillResult{sha, false, "no such commit in this repo"};
    const auto with_parent = [&](BackfillResult result) {
      if (resolved) result.first_parent = resolved->first_parent;
      return result;
    };
    bool recorded =
        recorded_early && recorded_early->first == *full ? recorded_early->second : _already_recorded(repo_root, *full);
    // A walk that ran before the commit's own capture guessed; the capture
    // at the commit knows, and replaces the guess once.
    const bool replacing = recorded && options.attribute_ambient && detail::_walk_guess(repo_root, *full);
    // An attestation a full disk kept under this commit is its record.
    if (!options.log_hold && fs::exists_no_follow(records::kept_attestation_path(repo_root, *full))) {
      const AttestationResult filed = file_kept_attestation(repo_root, *full);
      if (!filed.error && _already_recorded(repo_root, *full)) {
        BackfillResult result{*full, true};
        result.attested = true;
        return with_parent(std::move(result));
      }
    }
    if (recorded && !replacing) return with_parent(BackfillResult{*full, false, "already recorded"});

    // The line of a record already archived is written from that record,
    // which keeps what it says of the commit (its attestation above all).
    // A record this tool built without one has a source.
    if (std::optional<Json> orphan = replacing ? std::nullopt : orphaned_record(repo_root, *full)) {
      const bool attested = !orphan->contains("source") || records::is_set(*orphan, "staged_diff_hash") ||
                            records::is_set(*orphan, "diff_hash");
      detail::LogAttestationOptions line;
      line.commit_override = *full;
      line.repo_root = repo_root;
      line.archive_ledger = false;
      if (!attested) line.event = std::string(records::EVENT_UNATTESTED);
      line.log_hold = options.log_hold;
      detail::_log_attestation(paths::log_jsonl(repo_root), paths::attestations_dir(repo_root), *orphan, line);
      BackfillResult result{*full, true};
      result.attested = attested;
      return with_parent(std::move(result));
    }
    const std::array<std::string, 4> facts = resolved ? resolved->facts : commit_facts(repo_root, *full);
    return with_parent(detail::_record_decision(repo_root, *full, facts, options, replacing));
  } catch (const std::exception& e) {
    logger().debug("capture_commit failed for {} (best-effort): {}", sha, e.what());
    return BackfillResult{sha, false, platform::errors::kind_name(e) + ": " + e.what()};
  }
}

std::optional<std::string> record_commit(const Path& repo_root, const std::string& event) {
  try {
    PostCommitOptions options;
    options.event = event;
    const BackfillResult result = record_post_commit(repo_root, options);
    if (result.written || result.reason == "already recorded") return result.commit;
  } catch (const std::exception& e) {
    logger().debug("record_commit failed (best-effort): {}", e.what());
  }
  return std::nullopt;
}

}  // namespace vorbix::services::sync_service
