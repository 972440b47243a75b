// Commit-time attribution. A commit is credited to an agent only on evidence
// that belongs to this commit: the committing process's environment, the
// hook that fired, the caller's word, or a session store that shows the
// `git commit` call. A settings file or an old session says an agent is
// installed, not that it made this commit, and is never consulted here.
#include "vorbix/services/sync_service/attribution.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "vorbix/agents/session_resolution.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json_lines.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/records/log_index.hpp"
#include "vorbix/records.hpp"

namespace vorbix::services::sync_service::detail {

namespace registry = vorbix::agents::registry;
namespace producer = vorbix::agents::producer;

namespace {

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.services.sync_service"); }

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// Two stored starts of one call, as the stores and the log round them.
constexpr double kSameCallSeconds = 1e-3;

// Repository path -> the session its commit-time attribution chose.
std::map<std::string, std::string>& run_sessions() {
  static std::map<std::string, std::string> sessions;
  return sessions;
}

CommitAgent remembered(const Path& repo_root, CommitAgent who) {
  if (who.adapter && non_empty(who.session_id)) run_sessions()[repo_root.string()] = *who.session_id;
  return who;
}

// The commit's time. A fresh commit's author date is its commit time, and
// spares a git process inside `git commit`; an older one (an amend, a
// rebase) is not, and git gives the committer time.
std::optional<double> commit_time(const Path& repo_root, const std::string& commit,
                                  const std::optional<std::string>& author_date) {
  if (const std::optional<records::ShownCommit> shown = records::shown_commit(repo_root, commit); shown && shown->commit_time)
    return shown->commit_time;
  if (author_date) {
    const auto authored = agents::base::parse_iso_time(std::string_view(*author_date));
    if (authored && std::fabs(platform::time::now_seconds() - *authored) <= agents::base::PRODUCER_WINDOW_SECONDS) {
      return authored;
    }
  }
  const std::string text = platform::text::strip(_git({"log", "-1", "--format=%ct", commit, "--"}, repo_root));
  if (text.empty() || !platform::text::isdigit_ascii(text)) return std::nullopt;
  try {
    return std::stod(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The log's records of other commits of the agents of `calls`: only lines
// naming one of those sessions, or one of those agents without a session,
// are parsed, and the part the log's index rules out is not read at all.
struct LoggedCommit {
  std::string commit;
  std::string agent;
  std::string session_id;             // "" when the record names none
  std::optional<double> call_start;   // the call that made it, when recorded
};

bool mentions(std::string_view line, std::string_view needle) {
  return ::memmem(line.data(), line.size(), needle.data(), needle.size()) != nullptr;
}

std::vector<LoggedCommit> logged_commits_of(const Path& repo_root, const std::string& commit,
                                            const std::vector<producer::AgentCall>& calls) {
  std::vector<LoggedCommit> found;
  std::vector<std::string> sessions, agents;
  for (const auto& c : calls) {
    if (std::find(sessions.begin(), sessions.end(), c.call.session_id) == sessions.end())
      sessions.push_back(c.call.session_id);
    if (std::find(agents.begin(), agents.end(), c.adapter->name()) == agents.end()) agents.push_back(c.adapter->name());
  }
  if (sessions.empty()) return found;
  auto consider = [&](std::string_view line) {
    const bool named = std::any_of(sessions.begin(), sessions.end(), [&](const std::string& id) { return mentions(line, id); }) ||
                       (!mentions(line, "agent_session_id") &&
                        std::any_of(agents.begin(), agents.end(), [&](const std::string& a) { return mentions(line, a); }));
    if (!named) return;
    const auto parsed = platform::json::try_loads(line);
    if (!parsed || !parsed->is_object()) return;
    const Json& sha = platform::json::member(*parsed, "commit");
    if (!sha.is_string() || sha == commit || !records::is_valid_commit_hash(sha.get<std::string>())) return;
    const Json& session = platform::json::member(*parsed, "agent_session_id");
    const Json& agent = platform::json::member(*parsed, "agent");
    const Json& start = platform::json::member(*parsed, records::AGENT_CALL_START_KEY);
    if (!agent.is_string()) return;
    LoggedCommit logged{sha.get<std::string>(), agent.get<std::string>(),
                        session.is_string() ? session.get<std::string>() : std::string(), std::nullopt};
    if (start.is_number()) logged.call_start = start.get<double>();
    found.push_back(std::move(logged));
  };
  const Path log = paths::log_jsonl(repo_root);
  if (const auto past = records::log_index::lines_past_records_of(log, sessions, agents)) {
    for (const std::string& line : *past) consider(line);
    return found;
  }
  try {
    platform::json_lines::LineReader reader(log);
    std::string_view line;
    while (reader.next(line)) consider(line);
  } catch (const OSError&) {
    // No log, or none readable: no commit has spent a call yet.
  }
  return found;
}

// Git's committer times of `shas` (the newest lines last; only the last
// few are asked), in one git run.
std::map<std::string, double> committer_times(const Path& repo_root, std::vector<std::string> shas) {
  constexpr std::size_t kMostAsked = 64;
  if (shas.size() > kMostAsked) shas.erase(shas.begin(), shas.end() - kMostAsked);
  std::map<std::string, double> times;
  if (shas.empty()) return times;
  std::vector<std::string> args{"log", "--no-walk=unsorted", "--format=%H %ct"};
  args.insert(args.end(), shas.begin(), shas.end());
  args.emplace_back("--");
  for (const std::string& row : platform::text::splitlines(_git(args, repo_root))) {
    const auto space = row.find(' ');
    if (space == std::string::npos) continue;
    const std::string digits = row.substr(space + 1);
    if (digits.empty() || !platform::text::isdigit_ascii(digits)) continue;
    try {
      times[row.substr(0, space)] = std::stod(digits);
    } catch (const std::exception&) {
    }
  }
  return times;
}

// The one session whose store names `commit`, asked of every adapter for
// stores changed since `since`; none when no session or several do.
CommitAgent only_session_naming(const Path& repo_root, const std::string& commit, double since,
                                const std::string& source) {
  const std::vector<std::string> shas{commit};
  registry::AdapterPtr found_adapter;
  std::string found_session;
  std::size_t hits = 0;
  for (const auto& adapter : registry::iter_adapters()) {
    if (!adapter) continue;
    try {
      const auto sessions = adapter->sessions_mentioning(repo_root, shas, since);
      const auto it = sessions.find(commit);
      if (it == sessions.end()) continue;
      for (const std::string& session : it->second) {
        if (++hits > 1) return {};
        found_adapter = adapter;
        found_session = session;
      }
    } catch (const std::exception& e) {
      logger().debug("{} session scan failed (best-effort): {}", adapter->name(), e.what());
    }
  }
  if (hits != 1 || found_session.empty()) return {};
  return {found_adapter, found_session,
          _heuristic_match(_adapter_telemetry(*found_adapter, repo_root, found_session, source))};
}

// The session that made `commit`: the one whose `git commit` call in this
// repository produced it, else, with no call left, the one that names it.
// Stores changed before the commit's time minus the producer window are
// never read.
CommitAgent only_session_of_commit(const Path& repo_root, const std::string& commit, const std::string& source,
                                   const std::optional<std::string>& author_date) {
  const auto when = commit_time(repo_root, commit, author_date);
  if (!when) return {};
  const double since = *when - agents::base::PRODUCER_WINDOW_SECONDS;
  const producer::Verdict verdict =
      _producer_of_commit(repo_root, commit, *when, producer::calls_in_repository(repo_root, since));
  if (verdict.producer) {
    const auto& [adapter, call] = *verdict.producer;
    return {adapter, call.session_id, _heuristic_match(_adapter_telemetry(*adapter, repo_root, call.session_id, source)),
            call.start};
  }
  if (verdict.contested) return {};
  return only_session_naming(repo_root, commit, since, source);
}

// Aider commits with --no-verify and marks the commit itself: its committer
// (and by default its author) name ends in " (aider)".
bool made_by_aider(const Path& repo_root, const std::string& commit) {
  constexpr std::string_view kMarker = " (aider)";
  // What this run was shown of the commit answers without a git process
  // (Aider marks the author as well as the committer unless told not to).
  if (const std::optional<records::ShownCommit> shown = records::shown_commit(repo_root, commit))
    return platform::text::rstrip(shown->facts[1]).ends_with(kMarker);
  const std::string names = _git({"log", "-1", "--format=%cn%n%an", commit, "--"}, repo_root);
  for (const std::string& name : platform::text::splitlines(names)) {
    if (platform::text::rstrip(name).ends_with(kMarker)) return true;
  }
  return false;
}

}  // namespace

std::optional<producer::AgentCall> _producing_call(const registry::AdapterPtr& adapter, const Path& repo_root,
                                                   const std::optional<std::string>& commit,
                                                   const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& author_date) noexcept {
  try {
    if (!adapter || !non_empty(commit)) return std::nullopt;
    const auto when = commit_time(repo_root, *commit, author_date);
    if (!when) return std::nullopt;
    auto calls = producer::calls_in_repository(repo_root, *when - agents::base::PRODUCER_WINDOW_SECONDS, {adapter});
    if (session_id) std::erase_if(calls, [&](const producer::AgentCall& c) { return c.call.session_id != *session_id; });
    if (calls.empty()) return std::nullopt;
    return _producer_of_commit(repo_root, *commit, *when, calls).producer;
  } catch (const std::exception& e) {
    logger().debug("Producing call lookup failed (best-effort): {}", e.what());
    return std::nullopt;
  }
}

std::optional<Json> _heuristic_match(std::optional<Json> telemetry) noexcept {
  if (telemetry && telemetry->is_object() && telemetry->contains("session_id_match"))
    (*telemetry)["session_id_match"] = "heuristic";
  return telemetry;
}

producer::Verdict _producer_of_commit(const Path& repo_root, const std::string& commit, double commit_time,
                                     const std::vector<producer::AgentCall>& calls,
                                     const std::vector<producer::AgentCall>& spent_here) noexcept {
  try {
    if (calls.empty()) return {};
    std::optional<std::vector<LoggedCommit>> logged;
    std::optional<std::map<std::string, double>> times;
    auto spent = [&](const producer::AgentCall& c) {
      for (const auto& used : spent_here) {
        if (used.same_session(c) && std::fabs(used.call.start - c.call.start) < kSameCallSeconds) return true;
      }
      if (!logged) logged = logged_commits_of(repo_root, commit, calls);
      for (const LoggedCommit& l : *logged) {
        if (l.agent != c.adapter->name()) continue;
        if (!l.session_id.empty() && l.session_id != c.call.session_id) continue;
        // A record that keeps its call names it; one of its session that
        // does not is taken as the call's own when git made it while the
        // call ran and not after this commit (git keeps whole seconds).
        if (l.call_start) {
          if (std::fabs(*l.call_start - c.call.start) < kSameCallSeconds) return true;
          continue;
        }
        if (!times) {
          std::vector<std::string> shas;
          for (const LoggedCommit& other : *logged) {
            if (!other.call_start) shas.push_back(other.commit);
          }
          times = committer_times(repo_root, std::move(shas));
        }
        const auto made = times->find(l.commit);
        if (made != times->end() && made->second > c.call.start - 1.0 && made->second <= commit_time) return true;
      }
      return false;
    };
    return producer::producer_of(calls, commit_time, spent);
  } catch (const std::exception& e) {
    logger().debug("Producer scan failed (best-effort): {}", e.what());
    return {};
  }
}

CommitAgent _attribute_session(const Path& repo_root, const std::string& session_id,
                               const registry::AdapterPtr& hinted, const std::string& source) {
  std::vector<registry::AdapterPtr> candidates;
  if (hinted) candidates.push_back(hinted);
  for (const auto& adapter : registry::iter_adapters()) {
    if (adapter && (!hinted || adapter->name() != hinted->name())) candidates.push_back(adapter);
  }
  for (const auto& candidate : candidates) {
    if (auto telemetry = _adapter_telemetry(*candidate, repo_root, session_id, source)) {
      return {candidate, session_id, std::move(telemetry)};
    }
  }
  return {hinted, session_id, std::nullopt};
}

CommitAgent _attribute_at_commit(const Path& repo_root, const std::optional<std::string>& commit,
                                 const std::optional<std::string>& agent,
                                 const std::optional<std::string>& session_id, const std::string& source,
                                 const std::optional<std::string>& author_date) noexcept {
  try {
    registry::AdapterPtr adapter;
    if (non_empty(agent)) adapter = registry::get_adapter_by_name(*agent);
    if (!adapter) adapter = registry::detect_process_agent();
    if (auto named = agents::session_resolution::named_session_id(adapter.get(), session_id)) {
      CommitAgent who = _attribute_session(repo_root, *named, adapter, source);
      if (!who.adapter) {
        who.session_id.reset();
      } else if (auto call = _producing_call(who.adapter, repo_root, commit, *named, author_date)) {
        who.call_start = call->call.start;
      }
      return remembered(repo_root, std::move(who));
    }
    if (adapter) {
      CommitAgent who{adapter, std::nullopt, std::nullopt};
      try {
        if (auto call = _producing_call(adapter, repo_root, commit, std::nullopt, author_date)) {
          who.session_id = call->call.session_id;
          who.call_start = call->call.start;
        } else {
          who.session_id = adapter->get_session_id(repo_root);
        }
      } catch (const std::exception& e) {
        logger().debug("Session id lookup of {} failed: {}", adapter->name(), e.what());
      }
      if (who.session_id && who.session_id->empty()) who.session_id.reset();
      // A session the process did not name was looked up.
      who.telemetry = _heuristic_match(_adapter_telemetry(*adapter, repo_root, who.session_id, source));
      return remembered(repo_root, std::move(who));
    }
    if (non_empty(commit)) {
      if (made_by_aider(repo_root, *commit)) {
        if (auto aider = registry::get_adapter_by_name("aider")) return {aider, std::nullopt, std::nullopt};
      }
      return remembered(repo_root, only_session_of_commit(repo_root, *commit, source, author_date));
    }
  } catch (const std::exception& e) {
    logger().debug("Commit attribution failed (best-effort): {}", e.what());
  }
  return {};
}

std::optional<std::string> _run_session_id(const Path& repo_root) {
  const auto& sessions = run_sessions();
  const auto it = sessions.find(repo_root.string());
  if (it == sessions.end()) return std::nullopt;
  return it->second;
}

}  // namespace vorbix::services::sync_service::detail
