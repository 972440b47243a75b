#pragma once
// The Cursor adapter: Cursor's chats store under ~/.cursor/chats names the
// session a repository's agent runs in, and that session's store.db gives
// the tool histogram of a commit and the local trace.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/agents/base.hpp"
#include "vorbix/agents/session_facts.hpp"

namespace vorbix::agents::cursor {

using base::Path;

// The most rows of a store.db that one walk reads.
inline constexpr std::size_t _MAX_BLOB_ROWS = 20000;
// The session-start row's command: the payload is read once and handed to
// both halves.
inline constexpr std::string_view _SESSION_START_COMMAND =
    "p=$(cat); printf '%s' \"$p\" | vorbix sync --session-start >/dev/null 2>&1; "
    "printf '%s' \"$p\" | vorbix rules context --phase session_start --agent cursor";

// What one pass over a session's store.db yields: only which tools were
// called, never what was said or passed to them.
struct _CursorSessionWalk {
  tool_histogram::ToolHistogram histogram;
  session_facts::TraceAgg trace_agg;
  std::int64_t tool_call_count = 0;
};

// Reads Cursor's chats store and never writes it; keeps nothing between
// calls.
class CursorAdapter : public base::AgentAdapter {
 public:
  CursorAdapter();

  // CURSOR_AGENT is set and not empty.
  bool detect() const override;
  // The newest session started in the repository root or above it; never
  // throws.
  std::optional<std::string> get_session_id(const Path& repo_root) const override;
  // Never throws.
  std::optional<base::AgentTelemetry> get_telemetry_for_session(
      const Path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const override;
  // Never throws.
  std::shared_ptr<session_facts::SessionFacts> get_session_facts(
      const Path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const override;
  // "store-missing", "session-missing" or "parse-error"; may throw.
  std::optional<std::string> session_facts_failure_reason(const Path& repo_root,
                                                          const std::optional<std::string>& session_id) const override;
  // The one session-start row.
  std::vector<Json> get_hook_configs() const override;

  // The steps behind the members above, public so that tests reach them.
  // They throw what the members above catch.

  // The session's store.db (the newest session of the repository when
  // `session_id` is none); an explicit id must be a UUID.
  std::optional<Path> _resolve_store_db(const Path& repo_root, const std::optional<std::string>& session_id) const;
  std::optional<base::AgentTelemetry> _extract_session_telemetry(const Path& repo_root,
                                                                 const std::optional<std::string>& session_id) const;
  // One read-only pass over the blobs; none on an SQLite error. Throws when
  // the file cannot be opened.
  static std::optional<_CursorSessionWalk> _walk_session(const Path& db_path);
  std::shared_ptr<session_facts::SessionFacts> _build_session_facts(const Path& repo_root,
                                                                    const std::optional<std::string>& session_id) const;
};

// The folders a Cursor hook runs for, in Cursor's order: the payload's
// `workspace_roots` (Cursor runs user-level hooks from ~/.cursor, not the
// project), then CURSOR_PROJECT_DIR. Empty unless the payload is Cursor's
// (it carries `workspace_roots` or `cursor_version`) or `known_cursor`, so
// that another agent's hook never lands in a project Cursor has open.
std::vector<Path> hook_workspaces(const Json& payload, bool known_cursor = false);

}  // namespace vorbix::agents::cursor
