#pragma once
// Who made a commit, decided as it lands: the committing process's own word
// first, else the one session on this machine that ran the commit. Files
// that only say an agent is installed or was used here never decide it.
#include <optional>
#include <string>

#include "vorbix/agents/producer.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/services/sync_service/commit_road.hpp"

namespace vorbix::services::sync_service::detail {

// Who made a commit, as an attribution decided it.
struct CommitAgent {
  agents::registry::AdapterPtr adapter;   // null: "unknown"
  std::optional<std::string> session_id;  // only with an adapter
  std::optional<Json> telemetry;          // as _adapter_telemetry builds it
  std::optional<double> call_start;       // the stored call that made the commit, when one did
};

// The stored `git commit` call of `adapter` (of `session_id` when given)
// that made `commit`, by the producer rule; none when no call of it is left.
// Never throws.
std::optional<agents::producer::AgentCall> _producing_call(const agents::registry::AdapterPtr& adapter,
                                                           const Path& repo_root,
                                                           const std::optional<std::string>& commit,
                                                           const std::optional<std::string>& session_id,
                                                           const std::optional<std::string>& author_date) noexcept;

// `telemetry` of a session that a store lookup found rather than the
// committing process named: its session_id_match, where it has one, says so.
std::optional<Json> _heuristic_match(std::optional<Json> telemetry) noexcept;

// A session id given (hook payload, catch-up match): the first adapter whose
// store knows the session, `hinted` asked first; else `hinted` (possibly
// null) without telemetry.
CommitAgent _attribute_session(const Path& repo_root, const std::string& session_id,
                               const agents::registry::AdapterPtr& hinted, const std::string& source);

// The producer of `commit` (made at git's committer time `commit_time`)
// among `calls` (agents::producer::producer_of). A call is passed over when
// `spent_here` holds it, or when this repository's log records another
// commit as that call's: by the call the line keeps, else, for a line of its
// agent and session that keeps none, by that commit's committer time lying
// between the call's start and this commit. Never throws.
agents::producer::Verdict _producer_of_commit(const Path& repo_root, const std::string& commit, double commit_time,
                                              const std::vector<agents::producer::AgentCall>& calls,
                                              const std::vector<agents::producer::AgentCall>& spent_here = {}) noexcept;

// The agent, session and telemetry of `commit` (a full sha, none when not
// known yet) at the moment it lands. The agent is the one `agent` names (the
// hook row's or the attestation's), else the one this process's environment
// names (registry::detect_process_agent). Without either, the commit's own
// evidence decides: the one session whose `git commit` call in this
// repository made it (_producer_of_commit), else, when no call is left, the
// one session whose store names the commit; a commit whose committer or
// author is marked " (aider)" is Aider's, without a session; otherwise no
// agent. The session is the one the process names (the agent's variable,
// `session_id`, AGENT_SESSION_ID), else the agent's own call that made the
// commit, else the agent's newest; the call that made the commit is kept
// with it. A session the process did not name is matched "heuristic". `author_date` (the commit's
// %aI, when the caller has it) stands for the commit's time when it lies
// within the producer window of now, as for a commit just made; otherwise
// git is asked. A session chosen here is remembered for this run's uploads.
// Never throws.
CommitAgent _attribute_at_commit(const Path& repo_root, const std::optional<std::string>& commit,
                                 const std::optional<std::string>& agent,
                                 const std::optional<std::string>& session_id, const std::string& source,
                                 const std::optional<std::string>& author_date = std::nullopt) noexcept;

// The session that a commit-time attribution in this process chose for a
// commit of `repo_root`, for the X-Agent-Session-Id of the run's uploads;
// none when no attribution chose one.
std::optional<std::string> _run_session_id(const Path& repo_root);

}  // namespace vorbix::services::sync_service::detail
