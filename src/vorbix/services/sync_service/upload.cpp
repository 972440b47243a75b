// Upload of the pending attestation log lines: each line joined with its
// archived record and ledger segment, sent in batches bounded by count and
// bytes, and marked synced under the log's lock once the service took it.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "vorbix/agents/registry.hpp"
#include "vorbix/agents/session_resolution.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/services/sync_service/attribution.hpp"
#include "vorbix/records/log_index.hpp"
#include "vorbix/services/sync_service/upload.hpp"
#include "vorbix/services/sync_service/upload_internal.hpp"
#include "vorbix/utils/filelock.hpp"
#include "vorbix/records.hpp"

namespace vorbix::services::sync_service {

namespace {

using internal::logger;
namespace fs = platform::fs;
namespace text = platform::text;

// The client's upload, named apart from this module's own.
constexpr auto _upload_attestations_http = protocol::http_client::upload_attestations;

std::string commit_of(const Json& line) {
  auto it = line.find("commit");
  return it != line.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first document of an archived record in JSON form (written as JSON
// and read back, so a timestamp becomes its text form); throws when it
// cannot be read, is not UTF-8, is not YAML, has no JSON form or holds no
// record at all (an empty file, as a power loss leaves one, or no map):
// sending that would deliver the commit as attested by nothing.
Json archived_record(const Path& file) {
  const std::string content = records::read_record_file(file);
  if (!text::is_valid_utf8(content)) throw UnicodeDecodeError("'utf-8' codec can't decode the file");
  std::vector<Json> documents = platform::yaml::load_all(content, {.timestamps = true});
  if (documents.empty() || !documents.front().is_object() || documents.front().empty())
    throw ValueError("it holds no record");
  return platform::json::loads(platform::json::dumps(documents.front()));
}

// A ledger segment beside its record is read as data, and no larger.
constexpr std::size_t kMostSegmentBytes = 64 << 20;

// The segment's records in file order, or none when any part is unusable.
std::optional<Json> ledger_segment(const Path& file) {
  try {
    const std::string content = fs::read_data(file, kMostSegmentBytes);
    if (!text::is_valid_utf8(content)) return std::nullopt;
    Json records = Json::array();
    for (const std::string& line : text::splitlines(content)) {
      if (text::strip(line).empty()) continue;
      auto value = platform::json::try_loads(line);
      if (!value) return std::nullopt;
      records.push_back(std::move(*value));
    }
    return records;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The upload item of one pending line, or none when its archived record
// cannot be used (warned about; the line stays pending). An unusable record
// of a commit of this repository is rebuilt from git, unattested, and that
// record goes out instead.
std::optional<Json> build_item(const Json& line, const Path& repo_root, const Path& attestations_dir) {
  Json item = line;
  item.erase(records::AGENT_CALL_START_KEY);
  const std::string commit = commit_of(line);
  if (!line.contains("attestation") && !line.contains("raw_attestation")) {
    const Path record = records::archived_record_path(attestations_dir, commit);
    if (shared_services::shared::is_tracked_record(record)) {
      // The team's file, not this clone's record of the commit.
      logger().warning("Not sent: git tracks {}, so it is no record of this clone's", record.string());
      return std::nullopt;
    }
    if (fs::exists_no_follow(record)) {
      try {
        item["attestation"] = archived_record(record);
      } catch (const std::exception& e) {
        logger().warning("Corrupt attestation file {}: {}", record.string(), e.what());
        if (attestations_dir != paths::attestations_dir(repo_root) ||
            !detail::_rebuild_unusable_record(repo_root, commit))
          return std::nullopt;
        auto rebuilt = records::logged_line(paths::log_jsonl(repo_root), commit);
        if (!rebuilt) return std::nullopt;
        try {
          item = std::move(*rebuilt);
          item["attestation"] = archived_record(record);
        } catch (const std::exception&) {
          return std::nullopt;
        }
      }
    }
  }
  if (!line.contains("ledger")) {
    const Path segment = attestations_dir / (commit + ".ledger.jsonl");
    if (fs::exists_no_follow(segment) && !shared_services::shared::is_tracked_record(segment)) {
      if (auto records = ledger_segment(segment)) item["ledger"] = std::move(*records);
    }
  }
  return item;
}

// The agent session id for X-Agent-Session-Id, decided once per run: the
// session a commit of this run was attributed to, else the one this
// process's agent or AGENT_SESSION_ID names, else that agent's newest.
std::optional<std::string> upload_session_id(const Path& repo_root) {
  if (auto id = detail::_run_session_id(repo_root)) return id;
  std::optional<std::string> id;
  try {
    const auto adapter = agents::registry::detect_process_agent();
    id = agents::session_resolution::named_session_id(adapter.get(), std::nullopt);
    if (!id && adapter) id = adapter->get_session_id(repo_root);
  } catch (const std::exception&) {
    logger().debug("Agent detection for session header failed");
  }
  if (id && id->empty()) id.reset();
  return id;
}

// What the service reports as stored for a batch it accepted; a reply
// without a usable `inserted` counts the batch.
std::int64_t inserted_count(const Json& reply, std::size_t batch_size) {
  if (reply.is_object()) {
    auto it = reply.find("inserted");
    if (it != reply.end() && it->is_number_integer()) return it->get<std::int64_t>();
  }
  return static_cast<std::int64_t>(batch_size);
}

std::size_t item_size(const Json& item) {
  try {
    return platform::json::dumps(item).size();
  } catch (const std::exception&) {
    return 0;
  }
}

// The commit's own record moved to the front, when it is pending.
void own_record_first(std::vector<Json>& items, const std::optional<std::string>& commit) {
  if (!commit) return;
  const auto own = std::find_if(items.begin(), items.end(), [&](const Json& item) { return commit_of(item) == *commit; });
  if (own != items.end()) std::rotate(items.begin(), own, own + 1);
}

// How long a run waits for another's request in flight before sending.
constexpr double UPLOAD_LOCK_WAIT = 1.0;

UploadResult upload_unguarded(const std::string& api_key, const std::string& api_url, const Path& repo_root,
                              const Path& attestations_dir, const Json& project_id, const UploadProgress& progress,
                              const UploadScope& scope) {
  UploadResult result;
  // Nothing leaves a repository that is not set up on this machine.
  if (!shared_services::shared::set_up_here(repo_root) ||
      (!shared_services::shared::local_config_exists(repo_root) && !std::filesystem::is_regular_file(paths::legacy_dir(repo_root)))) {
    result.already_synced = true;
    return result;
  }
  // A configuration that exists but cannot be read is reported: taking it
  // for "not set up" would stop every upload without a word.
  Json config;
  try {
    config = shared_services::shared::load_local_config_checked(repo_root);
  } catch (const std::exception& e) {
    result.ok = false;
    result.error = e.what();
    return result;
  }
  if (config.empty()) {
    result.already_synced = true;
    return result;
  }
  if (!records::is_set(&project_id)) {
    result.ok = false;
    result.error = "no project id to address the upload to";
    return result;
  }
  const Path log_path = paths::log_jsonl(repo_root);
  if (!fs::exists_no_follow(log_path)) {
    result.already_synced = true;
    return result;
  }
  // A log git tracks came with the clone: none of it is this clone's, and
  // asking said so.
  if (shared_services::shared::tracks_log(log_path)) {
    result.already_synced = true;
    return result;
  }
  if (api_key.empty()) {
    result.ok = false;
    result.error = "No API key configured";
    return result;
  }

  // Another run (a commit's hook, the refresh child, a sync) may be sending
  // the same lines: each request goes out under the upload lock, the first
  // from the log read under it and each later one less what another run
  // delivered meanwhile, so that no record goes out twice. The lock is held
  // for one request, so a commit's own record waits at most for one batch
  // of a backlog; a lock not had in time sends anyway (a record sent twice,
  // never one held back).
  const Path upload_lock = log_path.parent_path() / (log_path.filename().string() + ".upload");
  std::optional<utils::filelock::Locked> sending(std::in_place, upload_lock, UPLOAD_LOCK_WAIT);
  const records::AttestationLog log = records::read_log(log_path);
  std::int64_t skipped = log.unaddressable;
  std::vector<Json> items;
  items.reserve(log.pending.size());
  for (const Json& line : log.pending) {
    if (auto item = build_item(line, repo_root, attestations_dir)) {
      items.push_back(std::move(*item));
    } else {
      ++skipped;
    }
  }
  result.skipped_invalid = skipped;
  if (items.empty()) {
    result.already_synced = true;
    return result;
  }

  protocol::http_client::Headers headers;
  if (auto id = upload_session_id(repo_root)) headers.emplace_back("X-Agent-Session-Id", *id);

  // A commit's own record never waits behind a backlog.
  own_record_first(items, scope.first_commit);
  std::vector<std::vector<Json>> batches = detail::_chunk_attestations(std::move(items));
  if (scope.most_requests && batches.size() > *scope.most_requests) {
    for (std::size_t i = *scope.most_requests; i < batches.size(); ++i) result.left_pending += batches[i].size();
    batches.resize(*scope.most_requests);
  }
  std::size_t total = 0;
  for (const auto& batch : batches) total += batch.size();
  std::size_t delivered = 0;
  if (progress) progress(delivered, total);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    std::vector<Json> batch = std::move(batches[i]);
    if (i > 0) {
      sending.emplace(upload_lock, UPLOAD_LOCK_WAIT);
      if (sending->acquired()) {
        std::set<std::string, std::less<>> still;
        for (const Json& line : records::read_log(log_path).pending) still.insert(commit_of(line));
        std::erase_if(batch, [&](const Json& item) { return !still.contains(commit_of(item)); });
        if (batch.empty()) continue;
      }
    }
    Json reply;
    try {
      reply = _upload_attestations_http(api_key, api_url, project_id, Json(batch), headers);
    } catch (const std::exception& e) {
      result.ok = false;
      result.error = e.what();
      return result;
    }
    bool marked = false;
    try {
      marked = detail::_mark_synced(log_path, batch);
    } catch (const std::exception& e) {
      // The service has the batch; it stays pending here and goes out again.
      result.ok = false;
      result.error = detail::_short_exc(e);
      return result;
    }
    if (!marked) {
      // Counting it would report as uploaded what the next run sends again;
      // later batches would meet the same busy log, so the run stops here.
      result.ok = false;
      result.error = "the attestation log is busy: " + std::to_string(batch.size()) +
                     " delivered records stay pending and go out again on the next sync";
      return result;
    }
    sending.reset();
    result.uploaded += inserted_count(reply, batch.size());
    delivered += batch.size();
    if (progress) progress(delivered, total);
  }
  return result;
}

}  // namespace

UploadResult upload_attestations(const std::string& api_key, const std::string& api_url, const Path& repo_root,
                                 const Path& attestations_dir, const Json& project_id,
                                 const UploadProgress& progress, const UploadScope& scope) {
  try {
    return upload_unguarded(api_key, api_url, repo_root, attestations_dir, project_id, progress, scope);
  } catch (const std::exception& e) {
    UploadResult result;
    result.ok = false;
    result.error = detail::_short_exc(e);
    return result;
  }
}

namespace detail {

std::vector<std::vector<Json>> _chunk_attestations(std::vector<Json> entries, std::size_t max_count,
                                                   std::size_t max_bytes) {
  std::vector<std::vector<Json>> batches;
  std::vector<Json> current;
  std::size_t current_bytes = 0;
  for (Json& item : entries) {
    const std::size_t size = item_size(item);
    if (!current.empty() && (current.size() >= max_count || current_bytes + size > max_bytes)) {
      batches.push_back(std::move(current));
      current.clear();
      current_bytes = 0;
    }
    current.push_back(std::move(item));
    current_bytes += size;
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

bool _mark_synced(const Path& vorbixlog_path, const std::vector<Json>& batch) {
  std::set<std::string, std::less<>> commits;
  for (const Json& item : batch) {
    if (std::string commit = commit_of(item); !commit.empty()) commits.insert(std::move(commit));
  }
  if (commits.empty()) return true;

  utils::filelock::Locked lock(vorbixlog_path);
  if (!lock.acquired()) {
    // Rewriting without the lock could drop a line appended meanwhile.
    logger().debug("Attestation log is busy; the delivered batch stays pending and is sent again");
    return false;
  }
  records::log_index::mark_delivered(vorbixlog_path, commits);
  return true;
}

}  // namespace detail

}  // namespace vorbix::services::sync_service
