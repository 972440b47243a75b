// The post-commit run: which road the new commit takes (the skip marker
// bound to the change it waived), and the commits that landed beside it.
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/sync_service/commit_road.hpp"
#include "vorbix/records.hpp"

namespace vorbix::services::sync_service {

namespace fs = vorbix::platform::fs;

namespace {

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.services.sync_service"); }

std::optional<double> whole_seconds(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Whether the marker waived the change HEAD committed. A marker names the
// change by its staged-diff hash; one that holds a time instead (no SHA-256
// tool answered the gate), or nothing (an older gate), waived the first
// commit made after the gate ran, whose first parent is older than it.
bool marker_waives(const Path& repo_root, const Path& marker, const std::string& text,
                   const std::optional<std::string>& head, const std::optional<std::string>& head_before) {
  const std::string first = platform::text::strip(text.substr(0, text.find('\n')));
  if (first.size() == 64 && first.find_first_not_of("0123456789abcdef") == std::string::npos)
    return head && holds_attested_change(repo_root, *head, first, head_before);
  std::optional<double> gate = whole_seconds(first);
  if (!gate) {
    const auto mtime = fs::mtime(marker);
    if (!mtime) return false;
    gate = std::trunc(*mtime);
  }
  const std::vector<std::string> times =
      platform::text::splitlines(_git({"log", "-2", "--first-parent", "--format=%ct", "HEAD", "--"}, repo_root));
  if (times.empty()) return false;
  // git takes the commit's time when `git commit` starts, before the gate
  // runs inside it, so the commit may look older than its own gate by as
  // long as the hooks took; the parent, made before the gate, is what binds.
  constexpr double kHookSeconds = 60;
  const auto head_time = whole_seconds(platform::text::strip(times[0]));
  if (!head_time || *head_time + kHookSeconds < *gate) return false;
  if (times.size() < 2) return true;
  const auto parent_time = whole_seconds(platform::text::strip(times[1]));
  return !parent_time || *parent_time <= *gate;
}

}  // namespace

std::optional<CommitRoad> settle_skip_marker(const Path& repo_root, const std::optional<std::string>& head_before) {
  const Path marker = paths::skip_marker(repo_root);
  if (!fs::exists_no_follow(marker)) return std::nullopt;
  const bool pending = records::pending_attestation_present(repo_root);
  CommitRoad road = pending ? CommitRoad::attested : CommitRoad::unattested;
  try {
    std::string text;
    try {
      text = fs::read_bytes(marker);
    } catch (const std::exception&) {
      // Unreadable: it still stands for a waiver, bound by its time.
    }
    const std::string head = _git_rev_parse({"--verify", "HEAD^{commit}"}, repo_root);
    const std::optional<std::string> commit = records::is_valid_commit_hash(head) ? std::optional(head) : std::nullopt;
    // The agent's attestation of exactly this change outweighs any waiver.
    const std::string attested = pending ? detail::_pending_diff_hash(repo_root) : std::string();
    if (!(commit && !attested.empty() && holds_attested_change(repo_root, *commit, attested, head_before)) &&
        marker_waives(repo_root, marker, text, commit, head_before))
      road = CommitRoad::skipped;
  } catch (const std::exception& e) {
    logger().debug("Skip marker could not be settled (best-effort): {}", e.what());
  }
  // Consumed by its commit, or stale: either way it waives nothing more.
  try {
    fs::remove_no_follow(marker);
  } catch (const std::exception& e) {
    logger().debug("Skip marker could not be removed: {}", e.what());
  }
  return road;
}

bool merge_made_here(const Path& repo_root) noexcept {
  try {
    const std::optional<platform::git::GitDirs> dirs = platform::git::locate(repo_root);
    if (!dirs) return false;
    std::string message;
    platform::git::read_reflog_tail(dirs->git_dir / "logs" / "HEAD", 4096,
                                    [&](const platform::git::ReflogEntry& entry) { message = entry.message; });
    // "merge side: Merge made by the 'ort' strategy.", "pull: Merge made by …"
    const std::size_t colon = message.find(": ");
    return colon != std::string::npos && message.compare(colon + 2, 13, "Merge made by") == 0;
  } catch (const std::exception&) {
    return false;
  }
}

BackfillResult record_post_commit(const Path& repo_root, const PostCommitOptions& options) {
  BackfillResult head{"HEAD", false, "not recorded"};
  try {
    // The script's fallback lines first: in a hook mode that runs while git
    // answers for HEAD.
    complete_reduced_lines(repo_root);
    CaptureOptions capture;
    capture.source = "post_commit";
    capture.event = options.event;
    capture.consume_pending = options.consume_pending;
    head = capture_commit(repo_root, "HEAD", capture);
    // Commits made together run their hooks after git let the next one in,
    // so HEAD may already be a later commit than the one this run was
    // started for: that one, and every other unrecorded commit on HEAD's
    // first-parent line, is recorded here (the walk's rule and floor; no
    // floor known, no walk). They were not necessarily made where this runs,
    // so they are attributed like a catch-up's. The walk ends at the last
    // recorded commit: when that is HEAD's own first parent (the common
    // case), or HEAD is a root commit, there is nothing between.
    const bool parent_settled =
        head.first_parent && (head.first_parent->empty() || _already_recorded(repo_root, *head.first_parent));
    if (settled(head) && !parent_settled &&
        shared_services::shared::local_config_exists(repo_root) && detail::_walk_floor(repo_root).known()) {
      const auto below = detail::_unrecorded_commits(repo_root, head.commit, CATCH_UP_LIMIT, /*first_parent=*/true);
      const std::unordered_set<std::string> open = commits_of_open_calls(repo_root);
      for (const std::string& sha : below.shas) {
        if (open.count(sha) > 0) continue;
        // A walk's record: the commit's own capture may still come.
        CaptureOptions earlier;
        earlier.source = "catch_up";
        earlier.consume_pending = false;
        earlier.attribute_ambient = false;
        capture_commit(repo_root, sha, earlier);
      }
    }
  } catch (const std::exception& e) {
    logger().debug("record_post_commit failed (best-effort): {}", e.what());
  }
  return head;
}

}  // namespace vorbix::services::sync_service
