#pragma once
// `vorbix session`: the agent sessions seen from outside the agent: the
// changes in flight, one session's facts (for a person, and the contract the
// desktop app polls), the native session ids of a workspace, and the status
// line an agent records at the end of a turn.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/agents/session_resolution.hpp"
#include "vorbix/commands/_json_contract.hpp"

namespace vorbix::agents::base {
class AgentAdapter;
}

namespace vorbix::commands::session_cmd {

inline constexpr std::array<std::string_view, 3> _VALID_STATUSES{"done", "needs-human", "needs-another-agent"};
inline constexpr std::size_t _NOTE_MAX_LEN = 500;

// The in-flight changes with their ledger heads: a table, or the contract.
void list_(bool as_json);
// {"version":1,"session_ids":[...],"sessions":[...]} of one agent for one
// workspace; empty lists on any failure.
void ids(const std::string& agent_name, const std::string& cwd);
// One session's context result (version 2), one compact line; never fails.
void context(const std::string& agent_name, const std::string& session_id, const std::optional<std::string>& cwd);
// Appends {"ts","status"[,"note"]} to the session's status file. Exits 1
// for a status outside _VALID_STATUSES, writing nothing.
void status_cmd(const std::string& status_value, const std::optional<std::string>& note);
// This session's view: the human one, or the contract line.
void show(bool as_json);

// The note without control characters, cut to _NOTE_MAX_LEN characters.
std::optional<std::string> _sanitize_note(const std::optional<std::string>& note);
// Trimmed, every character but ASCII letters, digits, ".", "_", "-" as "-",
// dashes trimmed; none when nothing is left.
std::optional<std::string> _sanitize_filename_part(const std::optional<std::string>& raw);
// The first 12 hex digits of the SHA-256 of the resolved current directory.
std::string _cwd_hash();
// The status file for this process: bound to VORBIX_AGENT and
// VORBIX_SESSION_ID, else the unbound file of the agent and the folder.
std::filesystem::path _status_file_path();

// The view of the caller's session, available or not.
_json_contract::SessionShowData _gather_session_view(const agents::base::AgentAdapter* adapter,
                                                     const std::filesystem::path& workspace,
                                                     const agents::session_resolution::ResolvedSession& resolved);
// The process state of the change bound to exactly this session; null when
// none is bound or it fails.
Json _process_summary(const std::filesystem::path& workspace, const std::optional<std::string>& agent,
                      const std::optional<std::string>& session_id);
// {"sha","slug","summary","timestamp"} of every archived record of the
// session, newest first; empty on failure.
std::vector<Json> _shipped_commits(const std::filesystem::path& workspace, const std::optional<std::string>& session_id);
// The staged impact with each affected element's files sorted; null when
// nothing is staged or it fails.
Json _staged_impact(const std::filesystem::path& workspace);
// The same ordering for an impact already derived.
Json _sorted_impact(Json impact);

}  // namespace vorbix::commands::session_cmd
