// The catch-up walk: at a session start, the newest commits that no trigger
// recorded are recorded, attributed only where exactly one local session made
// or mentions them; and the walk rule the post-commit run shares.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_set>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorbix/agents/registry.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/services/sync_service/attribution.hpp"
#include "vorbix/services/sync_service/commit_road.hpp"
#include "vorbix/services/sync_service/upload.hpp"
#include "vorbix/records.hpp"

namespace vorbix::services::sync_service {

namespace fs = vorbix::platform::fs;
namespace registry = vorbix::agents::registry;
using utils::filelock::Locked;

namespace {

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.services.sync_service"); }

// A number written as text (git's %ct); none when the whole text is not one.
std::optional<double> parse_number(const std::string& text) {
  const std::string t = platform::text::strip(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The oldest committer time among the commits named one a line; none when
// none of them exists any more.
std::optional<double> oldest_commit_time(const Path& repo_root, const std::string& shas) {
  platform::git::RunOptions options;
  options.stdin_data = shas;
  const auto r = platform::git::run_git({"log", "--ignore-missing", "--no-walk=unsorted", "--stdin", "--format=%ct"},
                                        repo_root, options);
  if (!r.ok()) return std::nullopt;
  std::optional<double> oldest;
  for (const std::string& line : platform::text::splitlines(r.out)) {
    if (const auto t = parse_number(line); t && (!oldest || *t < *oldest)) oldest = t;
  }
  return oldest;
}

std::optional<double> mtime_seconds(const Path& file) {
  auto t = platform::fs::mtime(file);
  if (!t) return std::nullopt;
  return std::trunc(*t);
}

}  // namespace

namespace detail {

Path _catch_up_lock_path(const Path& repo_root) {
  const Path log = paths::log_jsonl(repo_root);
  return log.parent_path() / (log.filename().string() + ".catch-up");
}

bool _nothing_recorded_yet(const Path& repo_root) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(paths::log_jsonl(repo_root), ec);
  if (!ec && size > 0) return false;
  std::filesystem::directory_iterator it(paths::attestations_dir(repo_root), ec);
  if (ec) return true;
  for (const auto& entry : it) {
    if (entry.path().extension() == ".yaml") return false;
  }
  return true;
}

std::optional<double> _installed_at(const Path& repo_root) {
  try {
    const Json config = shared_services::shared::load_local_config(repo_root);
    auto it = config.find("installed_at");
    if (it == config.end() || !it->is_string()) return std::nullopt;
    const std::string text = platform::text::replace_all(it->get_ref<const std::string&>(), "Z", "+00:00");
    const auto when = platform::time::parse_iso(text);
    if (!when) return std::nullopt;
    return std::trunc(std::chrono::duration<double>(when->time_since_epoch()).count());
  } catch (const std::exception& e) {
    logger().debug("installed_at could not be read: {}", e.what());
    return std::nullopt;
  }
}

std::optional<double> _config_anchor(const Path& repo_root) {
  if (auto installed = _installed_at(repo_root)) return installed;
  const Path legacy = paths::legacy_dir(repo_root);
  for (const Path& candidate : {paths::config_yaml(repo_root), legacy / "config.yaml", legacy / "config.json"}) {
    if (auto t = mtime_seconds(candidate)) return t;
  }
  return std::nullopt;
}

WalkFloor _walk_floor(const Path& repo_root) {
  WalkFloor floor;
  if (std::optional<std::string> head = shared_services::shared::recorded_setup_head(repo_root)) {
    // A set-up HEAD that history rewriting took away bounds nothing; the
    // set-up moment then does.
    if (head->empty() || !_git({"rev-parse", "--verify", "-q", *head + "^{commit}"}, repo_root).empty()) {
      floor.setup_head = std::move(*head);
      return floor;
    }
  }
  std::optional<double> moment = _installed_at(repo_root);
  if (!moment) moment = shared_services::shared::recorded_setup_time(repo_root);
  if (moment) {
    floor.time = *moment - FLOOR_CLOCK_TOLERANCE;
  } else if (_nothing_recorded_yet(repo_root)) {
    // The configuration file's own time is no clock reading of a set-up:
    // a day before it would take in the history the repository came with.
    floor.time = _config_anchor(repo_root);
  }
  return floor;
}

// Which commits a walk records. Several triggers record commits and race each
// other: the post-commit runs of commits made together, agent hooks, the
// session-start walks. Any of them may have recorded a newer commit before an
// older one was recorded, so a recorded commit ends nothing: every unrecorded
// commit above the floor is taken, `limit` per run, newest first, however
// deep it lies. The floor is the set-up HEAD, whose ancestors are history
// from before set-up, whatever their dates; a repository set up by an earlier
// version knows only the set-up moment, and commits older than it (less a
// day for the clocks) are history there. With no floor at all only the
// `limit` newest commits are looked at.
//
// Above the floor, only what was made here: a teammate's commits that came
// with a pull, an imported history, the rewrite of old history all reach
// HEAD without being this clone's, and recording them here would upload them
// under this clone, before (or instead of) their maker's own record. git's
// reflogs name every commit made here; where a reflog exists from HEAD's
// birth, a commit it does not name arrived from elsewhere.
UnrecordedCommits _unrecorded_commits(const Path& repo_root, const std::string& tip, int limit, bool first_parent) {
  UnrecordedCommits found;
  if (limit <= 0) return found;
  const WalkFloor floor = _walk_floor(repo_root);
  const Path log_file = paths::log_jsonl(repo_root);
  const auto layout = shared_services::shared::repo_layout(repo_root);
  const platform::git::LocalCommits here =
      layout ? platform::git::commits_made_here(*layout) : platform::git::LocalCommits{};
  std::optional<double> since = floor.time;
  if (here.head_logged && here.complete) {
    // Every commit this clone can record is in its reflogs: with none of
    // them waiting there is nothing to list, and otherwise the listing ends
    // below the oldest that waits, however long the history under it.
    const std::vector<std::string> made(here.made.begin(), here.made.end());
    const auto recorded = records::logged_among(log_file, made);
    std::string waiting;
    for (const auto& sha : made)
      if (!recorded.count(sha)) waiting += sha + "\n";
    if (waiting.empty()) return found;
    const std::optional<double> oldest = oldest_commit_time(repo_root, waiting);
    if (!oldest) return found;
    since = std::max(since.value_or(*oldest), *oldest);
  }
  std::vector<std::string> args{"log", "--format=%H %ct"};
  if (!floor.known()) args.push_back("-n" + std::to_string(limit));
  // Traversal ends where every commit left is older than the moment, so an
  // old repository's whole history is not listed on each run.
  if (since) args.push_back("--max-age=" + std::to_string(static_cast<long long>(std::floor(*since))));
  if (first_parent) args.emplace_back("--first-parent");
  args.push_back(tip);
  if (floor.setup_head && !floor.setup_head->empty()) {
    args.emplace_back("--not");
    args.push_back(*floor.setup_head);
  }
  args.emplace_back("--");
  const std::string log = _git(args, repo_root);
  if (log.empty()) return found;
  const std::vector<std::string> lines = platform::text::splitlines(log);
  // The log is asked of the listed commits alone, from its end back.
  std::vector<std::string> listed;
  listed.reserve(lines.size());
  for (const std::string& line : lines) listed.push_back(line.substr(0, line.find(' ')));
  const std::unordered_set<std::string> recorded = records::logged_among(log_file, listed);
  // Where the reflogs say nothing of a commit, the set-up moment bounds it.
  std::optional<double> moment;
  bool moment_read = false;
  std::vector<std::pair<std::string, std::optional<double>>> taken;
  std::vector<std::string> unvouched;
  for (const std::string& line : lines) {
    const std::size_t space = line.find(' ');
    const std::string sha = line.substr(0, space);
    const std::string time_text = space == std::string::npos ? "" : line.substr(space + 1);
    if (sha.empty() || recorded.count(sha) > 0) continue;
    const auto time = parse_number(time_text);
    // A time equal to the floor is recorded, and one that does not parse too.
    if (floor.time && time && *time < *floor.time) continue;
    if (!here.made.count(sha)) {
      if (here.head_logged && (here.complete || (time && *time >= static_cast<double>(here.oldest)))) {
        ++found.arrived;
        continue;
      }
      if (!moment_read) {
        moment = _installed_at(repo_root);
        if (!moment) moment = shared_services::shared::recorded_setup_time(repo_root);
        moment_read = true;
      }
      if (!moment || (time && *time < *moment - FLOOR_CLOCK_TOLERANCE)) {
        ++found.before_setup;
        continue;
      }
      unvouched.push_back(sha);
    }
    taken.emplace_back(sha, time);
  }
  // A remote-tracking ref or FETCH_HEAD (a pull by URL) reaching one says it arrived.
  const std::unordered_set<std::string> remote = _reached_from_elsewhere(repo_root, unvouched);
  // The log's side filter said "no line" of each commit taken; where the log
  // can say otherwise, it is asked, so that a filter gone wrong never
  // records a commit twice.
  std::vector<records::MadeCommit> asked;
  for (const auto& [sha, time] : taken)
    if (!remote.count(sha)) asked.emplace_back(sha, time);
  const std::unordered_set<std::string> logged = records::confirmed_logged_among(log_file, asked);
  if (!logged.empty()) logger().debug("the log's commit filter missed {} logged commit(s)", logged.size());
  for (const auto& [sha, time] : taken) {
    if (remote.count(sha)) {
      ++found.on_remote;
      continue;
    }
    if (logged.count(sha)) continue;
    if (found.shas.size() == static_cast<std::size_t>(limit)) {
      found.more = true;
      break;
    }
    found.shas.push_back(sha);
    if (time) found.commit_times[sha] = *time;
  }
  if (const int skipped = found.arrived + found.before_setup + found.on_remote; skipped > 0) {
    const std::string note = fmt::format(
        "walk passed over {} commit(s) not made in this clone: {} arrived from elsewhere (fetch, pull, reset, "
        "checkout, rewrite), {} from before set-up, {} on a remote-tracking ref",
        skipped, found.arrived, found.before_setup, found.on_remote);
    logger().debug("{}", note);
    _note_in_sync_debug_log(repo_root, "catch-up", note);
  }
  return found;
}

std::vector<BackfillResult> _walk_and_record(const Path& repo_root, int limit, bool* more) {
  std::vector<BackfillResult> results;
  try {
    const auto adapters = registry::iter_adapters();
    if (!shared_services::shared::local_config_exists(repo_root)) return results;
    // A torn line's commit counts as unrecorded only once the line is gone.
    records::set_aside_torn_tail(paths::log_jsonl(repo_root));
    UnrecordedCommits unrecorded = _unrecorded_commits(repo_root, "HEAD", limit, /*first_parent=*/false);
    if (more) *more = unrecorded.more;
    // HEAD whose change a pending attestation names is between `git commit`
    // and its own post-commit run: that run records it, attested.
    if (!unrecorded.shas.empty() && records::pending_attestation_present(repo_root)) {
      const std::optional<std::string> head = _head_sha(repo_root);
      if (head && unrecorded.shas.front() == *head &&
          holds_attested_change(repo_root, *head, _pending_diff_hash(repo_root))) {
        unrecorded.shas.erase(unrecorded.shas.begin());
        unrecorded.commit_times.erase(*head);
        if (more) *more = true;
      }
    }
    // Commits a call still running made are its own capture's.
    if (const std::unordered_set<std::string> open = commits_of_open_calls(repo_root); !open.empty()) {
      const auto before = unrecorded.shas.size();
      std::erase_if(unrecorded.shas, [&open](const std::string& sha) { return open.count(sha) > 0; });
      if (more && unrecorded.shas.size() != before) *more = true;
    }
    const std::vector<std::string>& pending = unrecorded.shas;
    if (pending.empty()) return results;

    const std::optional<double> since = parse_number(_git({"log", "-1", "--format=%ct", pending.back()}, repo_root));
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> matches;
    for (const auto& adapter : adapters) {
      if (!adapter) continue;
      try {
        for (const auto& [sha, sessions] : adapter->sessions_mentioning(repo_root, pending, since)) {
          for (const auto& session : sessions) matches[sha].emplace_back(adapter->name(), session);
        }
      } catch (const std::exception& e) {
        logger().debug("{} session scan failed (best-effort): {}", adapter->name(), e.what());
      }
    }

    // The `git commit` calls made in this repository: oldest commit first,
    // each call produces at most one of them.
    std::vector<std::pair<double, std::string>> timed;
    for (const auto& [sha, time] : unrecorded.commit_times) timed.emplace_back(time, sha);
    std::sort(timed.begin(), timed.end());
    std::map<std::string, std::pair<std::string, std::string>> produced;
    std::map<std::string, double> producing_call;
    if (!timed.empty()) {
      const auto calls =
          agents::producer::calls_in_repository(repo_root, timed.front().first - agents::base::PRODUCER_WINDOW_SECONDS);
      std::vector<agents::producer::AgentCall> spent;
      for (const auto& [time, sha] : timed) {
        const agents::producer::Verdict verdict = _producer_of_commit(repo_root, sha, time, calls, spent);
        if (verdict.producer) {
          produced[sha] = {verdict.producer->adapter->name(), verdict.producer->call.session_id};
          producing_call[sha] = verdict.producer->call.start;
          spent.push_back(*verdict.producer);
        } else if (verdict.contested) {
          produced[sha] = {};
        }
      }
    }

    // Every answer is gathered above without the log's lock; each record
    // takes it only for its own line, so no other writer waits out its time.
    for (const std::string& sha : pending) {
      CaptureOptions options;
      auto hits = matches.find(sha);
      // The call that made the commit names its session; else exactly one
      // session that names the commit does. Two are a guess, and the agent
      // running this walk is ambient to every commit.
      if (const auto made = produced.find(sha); made != produced.end()) {
        if (!made->second.first.empty()) {
          options.agent = made->second.first;
          options.session_id = made->second.second;
          options.agent_call_start = producing_call[sha];
        }
      } else if (hits != matches.end() && hits->second.size() == 1) {
        options.agent = hits->second.front().first;
        options.session_id = hits->second.front().second;
      }
      options.source = "catch_up";
      options.consume_pending = false;
      options.attribute_ambient = false;
      results.push_back(capture_commit(repo_root, sha, options));
    }
  } catch (const std::exception& e) {
    logger().debug("catch-up walk failed (best-effort): {}", e.what());
  }
  return results;
}

}  // namespace detail

Path caught_up_path(const Path& repo_root) { return paths::platform_dir(repo_root) / "catch-up-head"; }

bool caught_up_at_head(const Path& repo_root) {
  const std::optional<std::string> head = records::head_from_files(repo_root).commit;
  if (!head) return false;
  const std::optional<std::string> mark = fs::read_text_lossy(caught_up_path(repo_root));
  return mark && platform::text::strip(*mark) == *head;
}

std::vector<BackfillResult> catch_up_commits(const Path& repo_root, int limit, double lock_timeout) {
  try {
    // The session-start row fires in every repository an agent opens: one
    // that was never set up gets nothing, not even a lock sidecar.
    if (!shared_services::shared::local_config_exists(repo_root)) return {};
    // Walks serialise on a lock of their own, never on the log's: a walk
    // that waits in vain leaves the backlog to the one that holds it.
    Locked walk(detail::_catch_up_lock_path(repo_root), lock_timeout);
    if (!walk.acquired()) return {};
    const std::optional<std::string> head = records::head_from_files(repo_root).commit;
    bool more = false;
    std::vector<BackfillResult> results = detail::_walk_and_record(repo_root, limit, &more);
    complete_reduced_lines(repo_root);
    // A walk that recorded all it found below this HEAD spares the next
    // session starts at the same HEAD their own child; one that stopped at
    // its cap leaves the mark unwritten, so the next goes on below.
    const bool all_recorded = std::all_of(results.begin(), results.end(), [](const BackfillResult& r) {
      return settled(r);
    });
    if (more) {
      try {
        fs::remove_no_follow(caught_up_path(repo_root));
      } catch (const std::exception& e) {
        logger().debug("catch-up mark not removed: {}", e.what());
      }
    } else if (head && all_recorded) {
      try {
        fs::write_atomic(caught_up_path(repo_root), *head + "\n");
      } catch (const std::exception& e) {
        logger().debug("catch-up mark not written: {}", e.what());
      }
    }
    return results;
  } catch (const std::exception& e) {
    logger().debug("catch_up_commits failed (best-effort): {}", e.what());
    return {};
  }
}

}  // namespace vorbix::services::sync_service
