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

namespace vorbix::services::sync_service::detail {

namespace registry = vorbix::agents::registry;
namespace producer = vorbix::agents::producer;

namespace {

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.services.sync_service"); }

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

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
  if (const std::optional<ShownCommit> shown = _shown_commit(repo_root, commit); shown && shown->commit_time)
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

// The log's records of other commits made by the sessions of `calls`: one
// read, and only lines naming one of those sessions are parsed.
struct LoggedCommit {
  std::string agent;
  std::string session_id;
  double time = 0;
};

std::vector<LoggedCommit> logged_commits_of(const Path& repo_root, const std::string& commit,
                                            const std::vector<producer::AgentCall>& calls) {
  std::vector<LoggedCommit> found;
  std::vector<std::string> sessions;
  for (const auto& c : calls) {
    if (std::find(sessions.begin(), sessions.end(), c.call.session_id) == sessions.end())
      sessions.push_back(c.call.session_id);
  }
  if (sessions.empty()) return found;
  try {
    platform::json_lines::LineReader reader(paths::log_jsonl(repo_root));
    std::string_view line;
    while (reader.next(line)) {
      const bool named = std::any_of(sessions.begin(), sessions.end(), [&](const std::string& id) {
        return ::memmem(line.data(), line.size(), id.data(), id.size()) != nullptr;
      });
      if (!named) continue;
      const auto parsed = platform::json::try_loads(line);
      if (!parsed || !parsed->is_object() || parsed->value("commit", "") == commit) continue;
      const auto time = agents::base::parse_iso_time(platform::json::member(*parsed, "timestamp"));
      const Json& session = platform::json::member(*parsed, "agent_session_id");
      const Json& agent = platform::json::member(*parsed, "agent");
      if (!time || !session.is_string() || !agent.is_string()) continue;
      found.push_back({agent.get<std::string>(), session.get<std::string>(), *time});
    }
  } catch (const OSError&) {
    // No log, or none readable: no commit has spent a call yet.
  }
  return found;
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
  return {found_adapter, found_session, _adapter_telemetry(*found_adapter, repo_root, found_session, source)};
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
    return {adapter, call.session_id, _adapter_telemetry(*adapter, repo_root, call.session_id, source)};
  }
  if (verdict.contested) return {};
  return only_session_naming(repo_root, commit, since, source);
}

// The session of a commit whose agent the process named but whose session
// it did not: that agent's own call that made the commit, when its store
// shows one.
std::optional<std::string> producing_session_of(const registry::AdapterPtr& adapter, const Path& repo_root,
                                                const std::optional<std::string>& commit,
                                                const std::optional<std::string>& author_date) {
  if (!non_empty(commit)) return std::nullopt;
  const auto when = commit_time(repo_root, *commit, author_date);
  if (!when) return std::nullopt;
  const auto calls =
      producer::calls_in_repository(repo_root, *when - agents::base::PRODUCER_WINDOW_SECONDS, {adapter});
  if (calls.empty()) return std::nullopt;
  const producer::Verdict verdict = _producer_of_commit(repo_root, *commit, *when, calls);
  if (!verdict.producer) return std::nullopt;
  return verdict.producer->call.session_id;
}

}  // namespace

producer::Verdict _producer_of_commit(const Path& repo_root, const std::string& commit, double commit_time,
                                     const std::vector<producer::AgentCall>& calls,
                                     const std::vector<producer::AgentCall>& spent_here) noexcept {
  try {
    if (calls.empty()) return {};
    std::optional<std::vector<LoggedCommit>> logged;
    auto spent = [&](const producer::AgentCall& c) {
      for (const auto& used : spent_here) {
        if (used.same_session(c) && used.call.start == c.call.start) return true;
      }
      if (!logged) logged = logged_commits_of(repo_root, commit, calls);
      // A commit of the session made since the call began (git keeps whole
      // seconds), and not after this one, is the call's own.
      return std::any_of(logged->begin(), logged->end(), [&](const LoggedCommit& l) {
        return l.agent == c.adapter->name() && l.session_id == c.call.session_id && l.time > c.call.start - 1.0 &&
               l.time <= commit_time;
      });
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
      if (!who.adapter) who.session_id.reset();
      return remembered(repo_root, std::move(who));
    }
    if (adapter) {
      CommitAgent who{adapter, std::nullopt, std::nullopt};
      try {
        who.session_id = producing_session_of(adapter, repo_root, commit, author_date);
        if (!who.session_id) who.session_id = adapter->get_session_id(repo_root);
      } catch (const std::exception& e) {
        logger().debug("Session id lookup of {} failed: {}", adapter->name(), e.what());
      }
      if (who.session_id && who.session_id->empty()) who.session_id.reset();
      who.telemetry = _adapter_telemetry(*adapter, repo_root, who.session_id, source);
      return remembered(repo_root, std::move(who));
    }
    if (non_empty(commit)) {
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
