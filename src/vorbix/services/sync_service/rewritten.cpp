// Commits git makes again from recorded ones (a rebase's picks, a
// cherry-pick, an amend git reports through post-rewrite): a new commit that
// holds exactly an attested change keeps that attestation, with its own facts
// and its origin, and the session's tokens stay on the first record.
#include <algorithm>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/sync_service/commit_road.hpp"

namespace vorbix::services::sync_service {

namespace fs = vorbix::platform::fs;
namespace text = vorbix::platform::text;

namespace {

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.services.sync_service"); }

// How much of HEAD's log is read back for the commits git made lately.
constexpr std::uintmax_t kReflogWindow = 64 * 1024;

std::optional<std::string> sha_in(std::string_view text_) {
  const std::string word = text::strip(std::string(text_));
  return records::is_valid_commit_hash(word) ? std::optional<std::string>(word) : std::nullopt;
}

// The commit a pick copies, as git names it while the pick's hooks run.
std::optional<std::string> picked_commit(const platform::git::GitDirs& dirs) {
  const auto text_ = fs::read_text_lossy(dirs.git_dir / "CHERRY_PICK_HEAD");
  return text_ ? sha_in(text_->substr(0, text_->find('\n'))) : std::nullopt;
}

// The "(cherry picked from commit <sha>)" line `git cherry-pick -x` adds,
// read from the loose object a fresh commit is.
std::optional<std::string> trailer_origin(const platform::git::GitDirs& dirs, const std::string& sha) {
  const std::optional<std::string> body = platform::git::read_loose_object(dirs, sha, "commit");
  if (!body) return std::nullopt;
  constexpr std::string_view kTrailer = "(cherry picked from commit ";
  const std::size_t at = body->rfind(kTrailer);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + kTrailer.size();
  const std::size_t end = body->find(')', start);
  return end == std::string::npos ? std::nullopt : sha_in(std::string_view(*body).substr(start, end - start));
}

// The archived record of `origin` and the hash of the change it attests;
// none when it cannot be read or names no hash.
std::optional<std::pair<Json, std::string>> record_with_hash(const Path& repo_root, const std::string& origin) {
  std::optional<Json> record = detail::_archived_record(repo_root, origin);
  if (!record) return std::nullopt;
  std::string hash = detail::_attested_diff_hash(*record);
  if (hash.empty()) return std::nullopt;
  return std::make_pair(std::move(*record), std::move(hash));
}

// The attested record of `origin` and the hash of its change; none when its
// line is not attested or its record cannot be read.
std::optional<std::pair<Json, std::string>> attested_record(const Path& repo_root, const std::string& origin) {
  const std::optional<Json> line = records::logged_line(paths::log_jsonl(repo_root), origin);
  if (!line || line->contains("event")) return std::nullopt;
  return record_with_hash(repo_root, origin);
}

// HEAD's recent log, for questions about `sha`: the last few entries where
// they hold its creation (a fresh commit's), else a wider window.
std::vector<platform::git::ReflogEntry> recent_head_log(const platform::git::GitDirs& dirs, const std::string& sha) {
  std::vector<platform::git::ReflogEntry> entries;
  for (const std::uintmax_t window : {std::uintmax_t{4096}, kReflogWindow}) {
    entries.clear();
    bool created = false;
    platform::git::read_reflog_tail(dirs.git_dir / "logs" / "HEAD", window,
                                    [&](const platform::git::ReflogEntry& entry) {
                                      created = created ||
                                                (entry.new_sha == sha && platform::git::creates_commit(entry.message));
                                      entries.push_back(entry);
                                    });
    if (created) break;
  }
  return entries;
}

// Whether git made `full` again from an existing commit (a pick, an amend,
// a rebase step): only such a commit may hold a change an earlier record
// attested.
bool remade(const platform::git::GitDirs& dirs, const std::string& full) {
  bool again = false;
  for (const platform::git::ReflogEntry& entry : recent_head_log(dirs, full))
    if (entry.new_sha == full && platform::git::creates_commit(entry.message))
      again = platform::git::remakes_commit(entry.message);
  return again;
}

// A record of the same change among the newest attested lines, for a
// commit git made again where nothing names its origin (hooks off, git's
// own hook runs before its map): the change's hash is asked of git once.
std::optional<std::pair<std::string, Json>> recent_same_change(const Path& repo_root, const std::string& full,
                                                               const std::vector<std::string>& tried) {
  std::vector<std::string> recent = records::newest_attested(paths::log_jsonl(repo_root), DIFF_MATCH_WINDOW);
  std::erase_if(recent, [&](const std::string& sha) {
    return sha == full || std::find(tried.begin(), tried.end(), sha) != tried.end();
  });
  if (recent.empty()) return std::nullopt;
  const std::optional<std::string> hash = detail::_commit_diff_hash(repo_root, full);
  if (!hash) return std::nullopt;
  for (const std::string& sha : recent) {
    std::optional<std::pair<Json, std::string>> found = record_with_hash(repo_root, sha);
    if (found && found->second == *hash) return std::make_pair(sha, std::move(found->first));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> rebase_branch(const Path& repo_root) {
  const std::optional<platform::git::GitDirs> dirs = platform::git::locate(repo_root);
  if (!dirs) return std::nullopt;
  for (const char* state : {"rebase-merge", "rebase-apply"}) {
    const auto name = fs::read_text_lossy(dirs->git_dir / state / "head-name");
    if (!name) continue;
    const std::string ref = text::strip(*name);
    constexpr std::string_view kHeads = "refs/heads/";
    if (ref.rfind(kHeads, 0) == 0 && ref.size() > kHeads.size()) return ref.substr(kHeads.size());
  }
  return std::nullopt;
}

namespace detail {

std::optional<BackfillResult> _record_rewritten(const Path& repo_root, const std::string& full,
                                                const std::optional<std::string>& origin_hint,
                                                const std::array<std::string, 4>& facts,
                                                const std::optional<std::string>& branch, const Locked* log_hold) {
  try {
    std::vector<std::string> origins;
    if (origin_hint) origins.push_back(*origin_hint);
    const std::optional<platform::git::GitDirs> dirs = platform::git::locate(repo_root);
    if (dirs) {
      if (std::optional<std::string> picked = picked_commit(*dirs)) origins.push_back(*picked);
      if (std::optional<std::string> named = trailer_origin(*dirs, full)) origins.push_back(*named);
    }
    const auto copy_of = [&](const std::string& origin, Json record) {
      const auto& [author_date, author_name, author_email, subject] = facts;
      record["timestamp"] = author_date;
      record["summary"] = subject;
      Json developer = Json::object();
      if (!author_name.empty()) developer["name"] = author_name;
      if (!author_email.empty()) developer["email"] = author_email;
      if (!developer.empty()) record["developer"] = std::move(developer);
      // Counted once: the session's tokens stay with the first record.
      record.erase("telemetry");
      record["rewritten_from"] = origin;
      LogAttestationOptions options;
      options.commit_override = full;
      options.repo_root = repo_root;
      options.archive_ledger = false;
      options.current_branch = branch;
      options.log_hold = log_hold;
      _log_attestation(paths::log_jsonl(repo_root), paths::attestations_dir(repo_root), record, options);
      BackfillResult result{full, true};
      result.attested = true;
      return result;
    };
    for (const std::string& origin : origins) {
      if (origin == full) continue;
      std::optional<std::pair<Json, std::string>> found = attested_record(repo_root, origin);
      if (!found || !_commit_diff_matches(repo_root, full, found->second)) continue;
      return copy_of(origin, std::move(found->first));
    }
    if (dirs && remade(*dirs, full))
      if (std::optional<std::pair<std::string, Json>> same = recent_same_change(repo_root, full, origins))
        return copy_of(same->first, std::move(same->second));
  } catch (const std::exception& e) {
    logger().debug("Rewritten commit {} not matched to its origin: {}", full, e.what());
  }
  return std::nullopt;
}

bool _tokens_counted_before(const Path& repo_root, const std::string& sha, const Json& record) {
  try {
    const Json& session = platform::json::member(record, "agent_session_id");
    if (!session.is_string() || session.get_ref<const std::string&>().empty()) return false;
    const std::optional<platform::git::GitDirs> dirs = platform::git::locate(repo_root);
    if (!dirs) return false;
    std::map<std::string, std::string> replaced;  // an amend's commit -> the commit it replaced
    for (const platform::git::ReflogEntry& entry : recent_head_log(*dirs, sha))
      if (entry.message.rfind("commit (amend): ", 0) == 0) replaced[entry.new_sha] = entry.old_sha;
    // Along the amends back to the first record of the session's change.
    std::string at = sha;
    for (std::size_t step = 0; step <= replaced.size(); ++step) {
      const auto it = replaced.find(at);
      if (it == replaced.end() || it->second == sha) return false;
      at = it->second;
      const std::optional<Json> earlier = detail::_archived_record(repo_root, at);
      if (earlier && platform::json::member(*earlier, "agent_session_id") == session &&
          records::is_set(platform::json::member(*earlier, "telemetry"), "tokens"))
        return true;
    }
  } catch (const std::exception& e) {
    logger().debug("Earlier records of {} not read: {}", sha, e.what());
  }
  return false;
}

}  // namespace detail

std::vector<BackfillResult> record_rewritten(const Path& repo_root, const std::string& rewrite_map) {
  std::vector<BackfillResult> results;
  for (const std::string& line : text::splitlines(rewrite_map)) {
    const std::vector<std::string> ids = text::split_whitespace(line);
    if (ids.size() < 2 || !records::is_valid_commit_hash(ids[0]) || !records::is_valid_commit_hash(ids[1])) continue;
    CaptureOptions options;
    options.source = "post_commit";
    options.consume_pending = false;
    options.rewritten_from = ids[0];
    results.push_back(capture_commit(repo_root, ids[1], options));
  }
  return results;
}

}  // namespace vorbix::services::sync_service
