// The catch-up walk: at a session start, the commits no trigger saw since the
// last recorded one are recorded, attributed only where exactly one local
// session made or mentions them.
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "vorbix/agents/registry.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/services/sync_service/records.hpp"

namespace vorbix::services::sync_service {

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

std::optional<double> mtime_seconds(const Path& file) {
  auto t = platform::fs::mtime(file);
  if (!t) return std::nullopt;
  return std::trunc(*t);
}

}  // namespace

namespace detail {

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
    const Json config = shared::load_local_config(repo_root);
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

std::vector<BackfillResult> _walk_and_record(const Path& repo_root, int limit, const Locked& hold) {
  std::vector<BackfillResult> results;
  try {
    const auto adapters = registry::iter_adapters();
    if (!shared::local_config_exists(repo_root)) return results;
    const std::optional<double> anchor =
        _nothing_recorded_yet(repo_root) ? _config_anchor(repo_root) : std::nullopt;

    std::vector<std::string> pending;
    std::map<std::string, double> commit_times;
    const std::string log = _git({"log", "--format=%H %ct", "-n" + std::to_string(limit)}, repo_root);
    for (const std::string& line : platform::text::splitlines(log)) {
      const std::size_t space = line.find(' ');
      const std::string sha = line.substr(0, space);
      const std::string time_text = space == std::string::npos ? "" : line.substr(space + 1);
      if (sha.empty()) continue;
      if (_already_recorded(repo_root, sha)) break;
      const auto time = parse_number(time_text);
      // First run only: history from before setup is not the agents' work.
      if (anchor && time && *time < *anchor) continue;
      pending.push_back(sha);
      if (time) commit_times[sha] = *time;
    }
    if (pending.empty()) return results;

    const std::optional<double> since = parse_number(_git({"log", "-1", "--format=%ct", pending.back()}, repo_root));
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> matches;
    for (const auto& adapter : adapters) {
      if (!adapter) continue;
      try {
        for (const auto& [sha, sessions] : adapter->sessions_mentioning(repo_root, pending, since, commit_times)) {
          for (const auto& session : sessions) matches[sha].emplace_back(adapter->name(), session);
        }
      } catch (const std::exception& e) {
        logger().debug("{} session scan failed (best-effort): {}", adapter->name(), e.what());
      }
    }

    for (const std::string& sha : pending) {
      CaptureOptions options;
      auto hits = matches.find(sha);
      // Exactly one session anywhere is that commit's session; two are a
      // guess, and the agent running this walk is ambient to every commit.
      if (hits != matches.end() && hits->second.size() == 1) {
        options.agent = hits->second.front().first;
        options.session_id = hits->second.front().second;
      }
      options.source = "catch_up";
      options.consume_pending = false;
      options.attribute_ambient = false;
      options.log_hold = &hold;
      results.push_back(capture_commit(repo_root, sha, options));
    }
  } catch (const std::exception& e) {
    logger().debug("catch-up walk failed (best-effort): {}", e.what());
  }
  return results;
}

}  // namespace detail

std::vector<BackfillResult> catch_up_commits(const Path& repo_root, int limit, double lock_timeout) {
  try {
    // The session-start row fires in every repository an agent opens: one
    // that was never set up gets nothing, not even a lock sidecar.
    if (!shared::local_config_exists(repo_root)) return {};
    Locked hold(paths::log_jsonl(repo_root), lock_timeout);
    // Unlike a single line, a walk never goes on unlocked: the holder
    // records the backlog.
    if (!hold.acquired()) return {};
    return detail::_walk_and_record(repo_root, limit, hold);
  } catch (const std::exception& e) {
    logger().debug("catch_up_commits failed (best-effort): {}", e.what());
    return {};
  }
}

}  // namespace vorbix::services::sync_service
