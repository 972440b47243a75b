#pragma once
// Who made a commit, decided as it lands: the committing process's own word
// first, else the one session on this machine that ran the commit. Files
// that only say an agent is installed or was used here never decide it.
#include <optional>
#include <string>

#include "vorbix/agents/registry.hpp"
#include "vorbix/services/sync_service/records.hpp"

namespace vorbix::services::sync_service::detail {

// Who made a commit, as an attribution decided it.
struct CommitAgent {
  agents::registry::AdapterPtr adapter;   // null: "unknown"
  std::optional<std::string> session_id;  // only with an adapter
  std::optional<Json> telemetry;          // as _adapter_telemetry builds it
};

// A session id given (hook payload, catch-up match): the first adapter whose
// store knows the session, `hinted` asked first; else `hinted` (possibly
// null) without telemetry.
CommitAgent _attribute_session(const Path& repo_root, const std::string& session_id,
                               const agents::registry::AdapterPtr& hinted, const std::string& source);

// The agent, session and telemetry of `commit` (a full sha, none when not
// known yet) at the moment it lands. The agent is the one `agent` names (the
// hook row's or the attestation's), else the one this process's environment
// names (registry::detect_process_agent). Without either, the commit's own
// evidence decides: exactly one session on this machine whose store, changed
// within PRODUCER_WINDOW_SECONDS before the commit's time, shows it ran `git
// commit` then (or names the commit); none or several give no agent. The
// session is the one the process names (the agent's variable, `session_id`,
// AGENT_SESSION_ID), else the agent's newest. `author_date` (the commit's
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
