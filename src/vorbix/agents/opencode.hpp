#pragma once
// The OpenCode adapter: OpenCode's SQLite stores, the user-wide current
// store and a repository's legacy .opencode store, give the session id, the
// session list, commit telemetry and session facts; it also writes skills.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorbix/agents/base.hpp"
#include "vorbix/agents/commit_calls.hpp"

namespace vorbix::platform::sqlite {
class Database;
}

namespace vorbix::agents::opencode {

using base::Path;

// Opens every store read-only and never writes one; keeps nothing between
// calls. Constructing it reads nothing.
class OpenCodeAdapter : public base::AgentAdapter, public base::CallSource {
 public:
  OpenCodeAdapter();

  // ./.opencode.json is a file or ./.opencode a directory. Never throws.
  bool detect() const override;
  // The repository's newest session; never throws.
  std::optional<std::string> get_session_id(const Path& repo_root) const override;
  // The current store when present (its answer stands), else the legacy one.
  static std::optional<std::string> _read_session_id(const Path& repo_root);
  // The database OpenCode writes (OPENCODE_DB, else opencode.db in
  // $XDG_DATA_HOME/opencode or ~/.local/share/opencode) when it is a
  // regular file.
  static std::optional<Path> _current_db();
  // Whether `table` (session, message or part only) has every column.
  static bool _has_columns(const platform::sqlite::Database& conn, const std::string& table,
                           const std::set<std::string>& required) noexcept;

  // A repository's sessions are those that ran at its root or in a
  // directory below it that is no checkout of its own.
  // Facts of one session of this repository; none without an id.
  std::shared_ptr<base::SessionFacts> get_session_facts(
      const Path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const override;
  std::optional<std::string> session_facts_failure_reason(const Path& repo_root,
                                                          const std::optional<std::string>& session_id) const override;

  std::vector<std::string> list_session_ids(const Path& repo_root) const override;
  // {"id", "title", "updated_at"}, newest first.
  std::vector<Json> list_sessions(const Path& repo_root) const override;
  // The session's tokens (reasoning counted as output), model, responses and
  // tool histogram from the current store; the legacy store's token totals
  // where the current one holds no usage of the session. Never throws.
  std::optional<base::AgentTelemetry> get_telemetry_for_session(
      const Path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const override;
  static std::optional<base::AgentTelemetry> _extract_opencode_telemetry(const Path& repo_root,
                                                                         const std::optional<std::string>& session_id);
  static std::optional<base::AgentTelemetry> _query_token_usage(const platform::sqlite::Database& conn,
                                                                const std::optional<std::string>& session_id);
  // .opencode/opencode.db, else the first *.db, then *.sqlite, there.
  static std::optional<Path> _find_db_for_repo(const Path& repo_root);

  // sha -> ids of the current store's sessions that name the sha; sessions
  // and parts older than `since` are not read. Never throws.
  base::ShaSessions sessions_mentioning(const Path& repo_root, const std::vector<std::string>& shas,
                                        std::optional<double> since = std::nullopt,
                                        const std::optional<std::map<std::string, double>>& commit_times =
                                            std::nullopt) const override;
  // The bash calls running `git commit` of the current store's sessions, in
  // the session's directory, with the state's start and end; never throws.
  std::vector<base::CommitCall> commit_calls(const Path& repo_root, double since) const override;
  // The `git commit` bash call a part's data holds (its state's start time,
  // else the part's own time, and the state's end, all in milliseconds), in
  // the directory its commit is made from the call's workdir, else
  // `session_directory`; without session. None for any other part.
  static std::optional<base::CommitCall> _commit_call(const std::string& data,
                                                      std::optional<std::int64_t> part_created_ms,
                                                      const std::string& session_directory = {});

  // Only into an existing .opencode; never throws.
  void write_skills(const Path& repo_root, const std::vector<Json>& skills) const override;
  static void _write_skills_impl(const Path& repo_root, const std::vector<Json>& skills);
};

// OpenCode keeps the input net of cache reads and writes: the stored input is
// the uncached part, and the total adds both cache counts back.
Json token_record(std::int64_t stored_input, std::int64_t output, std::int64_t cache_read, std::int64_t cache_write);

}  // namespace vorbix::agents::opencode
