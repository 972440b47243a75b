#pragma once
// The Devin adapter: Devin's SQLite session store (sessions.db), read only,
// gives a commit's telemetry, the local session facts and the sessions behind
// commits; it also declares Devin's hook rows and writes its skills.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorbix/agents/base.hpp"
#include "vorbix/agents/commit_calls.hpp"
#include "vorbix/agents/session_facts.hpp"
#include "vorbix/platform/sqlite.hpp"

namespace vorbix::agents::devin {

using base::Path;

// The variable through which Devin tells the processes it runs where its
// store is.
inline constexpr std::string_view _SESSION_DB_ENV = "CHISEL_SESSION_DB";
// A session id: 1 to 128 ASCII letters, digits, "_" or "-", starting with a
// letter or digit.
inline constexpr std::string_view _SESSION_ID_RE = "^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$";
// The longest Devin waits on a lock the agent holds before a statement fails.
inline constexpr int _BUSY_TIMEOUT_MS = 2000;

// Devin's shell tools.
inline const tool_histogram::ToolNames _DEVIN_SHELL_TOOLS{"exec", "shell_command"};
// Devin's wording of a finished command in a tool result; group 1 is the code.
inline constexpr std::string_view _EXIT_CODE_RE = R"(Exit code:\s*(\d+))";
// Which Devin tools fill which role, for the trace and the steps.
extern const session_facts::ToolVocabulary DEVIN_VOCAB;

// Keys in order of first insertion; storing under a held key replaces the
// value in place.
template <typename V>
class InsertionOrderedMap {
 public:
  void put(const std::string& key, V value) {
    auto [it, fresh] = index_.try_emplace(key, entries_.size());
    if (fresh) {
      entries_.emplace_back(key, std::move(value));
    } else {
      entries_[it->second].second = std::move(value);
    }
  }
  const std::vector<std::pair<std::string, V>>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, V>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// What one pass over a session's rows yields: the uploaded side (request
// metrics, model, histogram) and the local-only side (trace, written files,
// milestone commands). One per walk, owned by its caller.
struct _DevinSessionWalk {
  InsertionOrderedMap<Json> request_metrics;  // request id -> metrics object
  std::optional<std::string> model;
  tool_histogram::ToolHistogram histogram;
  session_facts::TraceAgg trace_agg;
  bool saw_tool_event = false;
  session_facts::JsonList written;  // {"path", "change"}, at most MAX_WRITTEN_FILES paths
  session_facts::MilestoneTracker milestones{_EXIT_CODE_RE};

  // {"input", "output", "cache_read", "cache_creation", "input_uncached"}
  // summed over the requests; none without request metrics.
  std::optional<Json> token_summary() const;
  // The whole prompt of the request seen last, uncached and cached parts
  // together; none without request metrics.
  std::optional<std::int64_t> last_request_prompt_total() const;
};

// Reads Devin's store and never writes it: every call opens its own
// read-only connection and closes it before returning. Keeps nothing between
// calls.
class DevinAdapter : public base::AgentAdapter, public base::CallSource {
 public:
  DevinAdapter();

  bool npx_covers_skills(const Path& repo_root) const override;
  // Into .agents/skills, shared with other agents; never throws.
  void write_skills(const Path& repo_root, const std::vector<Json>& skills) const override;
  std::optional<Json> get_session_start_config() const override;
  // The six phase rows, new maps on every call.
  std::vector<Json> get_hook_configs() const override;
  // {"kind": "permission", "text"} for a PermissionRequest payload.
  std::optional<Json> map_attention_event(const Json& payload) const override;
  // CHISEL_SESSION_DB holds something other than blanks.
  bool detect() const override;

  // The repository's most recently active session; never throws.
  std::optional<std::string> get_session_id(const Path& repo_root) const override;
  // The repository's sessions, most recently active first; never throws.
  std::vector<std::string> list_session_ids(const Path& repo_root) const override;
  // Over the repository's own sessions; `since` is not used. Never throws.
  base::ShaSessions sessions_mentioning(const Path& repo_root, const std::vector<std::string>& shas,
                                        std::optional<double> since = std::nullopt,
                                        const std::optional<std::map<std::string, double>>& commit_times =
                                            std::nullopt) const override;
  // The messages running `git commit` of the repository's own sessions, at
  // their time, with no end (the store keeps none); never throws.
  std::vector<base::CommitCall> commit_calls(const Path& repo_root, double since) const override;
  // Never throws.
  std::optional<base::AgentTelemetry> get_telemetry_for_session(
      const Path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const override;
  // Never throws.
  std::shared_ptr<session_facts::SessionFacts> get_session_facts(
      const Path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const override;
  // "store-missing", "session-missing" or "parse-error", from a fresh look at
  // the store; may throw.
  std::optional<std::string> session_facts_failure_reason(const Path& repo_root,
                                                          const std::optional<std::string>& session_id) const override;

  // The steps behind the members above, public so that tests reach them.
  // They throw what the members above catch.

  // CHISEL_SESSION_DB when set, else $XDG_DATA_HOME/devin/cli when that is
  // an absolute path, else the platform's default place; none on
  // Windows without APPDATA. The file need not exist.
  static std::optional<Path> _session_db_path();
  // A read-only connection waiting at most _BUSY_TIMEOUT_MS for a lock; none
  // when `db_path` is no regular file or cannot be opened.
  static std::optional<platform::sqlite::Database> _connect(const Path& db_path);
  // The root as given and, when it differs, its resolved form.
  static std::vector<std::string> _repo_keys(const Path& repo_root);
  std::vector<std::string> _query_repo_sessions(const Path& repo_root) const;
  // An explicit id only when it is one of the repository's sessions; without
  // one the newest.
  std::optional<std::string> _resolve_session(const Path& repo_root,
                                              const std::optional<std::string>& session_id) const;

  // One pass over the session's rows; none when the store is missing,
  // cannot be opened or fails a query.
  std::optional<_DevinSessionWalk> _walk_session(
      const std::string& session_id, const std::optional<tool_histogram::MemoryKeys>& memory_keys = std::nullopt) const;
  // Feeds one deduplicated tool call into the histogram, the trace, the
  // written files and the milestones.
  static void _observe_tool_call(_DevinSessionWalk& state, const Json& call);

  std::optional<base::AgentTelemetry> _extract_telemetry(const Path& repo_root,
                                                         const std::optional<std::string>& session_id) const;
  std::shared_ptr<session_facts::SessionFacts> _build_session_facts(const Path& repo_root,
                                                                    const std::optional<std::string>& session_id) const;
};

}  // namespace vorbix::agents::devin
