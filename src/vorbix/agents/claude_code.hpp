#pragma once
// The Claude Code adapter: its transcripts under <config>/projects give a
// commit's telemetry, the local session facts and the sessions behind
// commits; it also declares Claude Code's hook rows and writes its skills.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vorbix/agents/base.hpp"
#include "vorbix/agents/commit_calls.hpp"
#include "vorbix/agents/session_facts.hpp"
#include "vorbix/agents/tool_histogram.hpp"

namespace vorbix::agents::claude_code {

using base::Path;

// The CLI call of the commit-capture row.
extern const std::string_view _COMMIT_CAPTURE_CLI;
// The commit-capture row's command: on POSIX systems an `sh` filter that
// starts the CLI only for payloads naming a git commit and always exits 0.
extern const std::string_view COMMIT_CAPTURE_COMMAND;

// Lines of a transcript searched for its recorded cwd.
inline constexpr std::size_t _CWD_SCAN_LINES = 50;
// Newest transcripts verified when no session id is given.
inline constexpr std::size_t _MAX_SESSIONS_VERIFIED = 25;
// Most transcripts the commit scan reads.
inline constexpr std::size_t _MAX_SESSIONS_SCANNED = 500;
// The largest transcript that is walked.
inline constexpr std::uintmax_t _MAX_SESSION_BYTES = 50u * 1024 * 1024;
// A model name that never becomes the session's model.
inline constexpr std::string_view _SYNTHETIC_MODEL = "<synthetic>";

// The token counts of one usage object, each read as safe_int.
struct _Usage {
  std::int64_t input_tokens = 0;
  std::int64_t cache_creation_input_tokens = 0;
  std::int64_t cache_read_input_tokens = 0;
  std::int64_t output_tokens = 0;
};

// Token sums over API responses, and how many responses they are.
struct _TokenTotals {
  std::int64_t input_uncached = 0;
  std::int64_t cache_creation = 0;
  std::int64_t cache_read = 0;
  std::int64_t output = 0;
  std::int64_t api_calls = 0;

  void add(const _Usage& usage);
  void add(const _TokenTotals& other);
  // {"input", "output", "cache_read", "cache_creation", "input_uncached"},
  // where input counts uncached, cache-creation and cache-read tokens.
  Json token_record() const;
};

// What one pass over one transcript gathered. `trace_agg`, `written` and
// `commands_by_id` hold paths and command text and stay on this machine;
// the uploaded view reads only the token figures, the model and the
// histogram.
struct _ClaudeSessionWalk {
  _ClaudeSessionWalk() = default;
  _ClaudeSessionWalk(const _ClaudeSessionWalk&) = default;
  _ClaudeSessionWalk(_ClaudeSessionWalk&&) noexcept = default;
  _ClaudeSessionWalk& operator=(const _ClaudeSessionWalk&) = default;
  _ClaudeSessionWalk& operator=(_ClaudeSessionWalk&&) noexcept = default;
  // Hands the storage of `responses` and `response_ids` to the thread's
  // next walk (see walk.cpp).
  ~_ClaudeSessionWalk();

  // One API response, written by Claude Code as one line per content block
  // that all carry its message id, request id and usage.
  struct Response {
    std::uint32_t id_offset = 0, id_size = 0;  // the message id, in `response_ids`
    _Usage usage;                              // of the line with the most output tokens
  };
  std::string_view message_id(const Response& response) const {
    return std::string_view(response_ids).substr(response.id_offset, response.id_size);
  }

  // Every response once, plus every usage line without a message id.
  _TokenTotals totals;
  tool_histogram::ToolHistogram histogram;
  session_facts::TraceAgg trace_agg;
  session_facts::JsonList written;  // {"path", "change"}, first write of each path, at most 200
  // Bash calls by tool-call id, in first-seen order: {"command", "failed"}.
  std::vector<std::pair<std::string, Json>> commands_by_id;
  std::optional<_Usage> latest_usage;  // of the last assistant line with a usage object
  std::optional<std::string> latest_model;
  std::optional<std::int64_t> first_stable_tokens;
  std::int64_t valid_entries = 0;
  std::int64_t invalid_entries = 0;
  std::vector<Response> responses;  // in first-seen order
  std::string response_ids;         // their message ids, end to end
  _TokenTotals unkeyed;             // usage lines without a message id

  // The totals of the responses whose message id is not in `seen`, with the
  // unkeyed lines; adds this walk's message ids to `seen`.
  _TokenTotals totals_unseen(std::unordered_set<std::string>& seen) const;

  // Lookup tables of the walk itself.
  std::unordered_set<std::string> written_paths;
  std::unordered_map<std::string, std::size_t> command_index;
};

// What a walk gathers: everything, or only what one view reads. The
// telemetry walk leaves `trace_agg`, `written` and `commands_by_id` empty
// (and reads no tool results); the facts walk counts in `histogram` only the
// Skill calls, whose product skills are all that the facts take from it.
enum class _WalkView { all, telemetry, facts };

// Claude Code's configuration directories: each comma-separated entry of
// CLAUDE_CONFIG_DIR, trimmed, else ~/.claude. Read afresh on every call.
std::vector<Path> claude_config_dirs();

// Reads Claude Code's transcripts and never writes them; keeps between
// calls only the walks its call scan made, each for one walk of the same
// unchanged file. Constructing it reads nothing.
class ClaudeCodeAdapter : public base::AgentAdapter, public base::CallSource {
 public:
  ClaudeCodeAdapter();

  // CLAUDECODE=1, else CLAUDE_CODE_ENTRYPOINT=cli, else CLAUDE_CODE=1.
  bool detect() const override;
  std::optional<Json> get_session_start_config() const override;
  // The seven rows, new maps on every call.
  std::vector<Json> get_hook_configs() const override;
  // {"kind", "text"} for a Notification payload with a usable message.
  std::optional<Json> map_attention_event(const Json& payload) const override;
  // True when a live `vorbix-*` link in .claude/skills leads into .agents/skills.
  bool npx_covers_skills(const Path& repo_root) const override;

  // The stem of the repository's newest verified transcript; never throws.
  std::optional<std::string> get_session_id(const Path& repo_root) const override;
  // An explicit id (a UUID) names its transcript anywhere on the machine;
  // without one, the newest of the 25 newest candidates whose recorded cwd
  // lies in the repository.
  std::optional<Path> resolve_session_file(const Path& repo_root, const std::optional<std::string>& session_id) const;
  // Over the 500 newest transcripts of the machine; never throws.
  base::ShaSessions sessions_mentioning(const Path& repo_root, const std::vector<std::string>& shas,
                                        std::optional<double> since = std::nullopt,
                                        const std::optional<std::map<std::string, double>>& commit_times =
                                            std::nullopt) const override;
  // The Bash calls running `git commit` in the 500 newest transcripts, each
  // in its line's cwd, ended by the tool result that answers it; never throws.
  std::vector<base::CommitCall> commit_calls(const Path& repo_root, double since) const override;
  // The commit's telemetry: the session's tokens, model and tool use, with
  // its subagents' tokens; never throws.
  std::optional<base::AgentTelemetry> get_telemetry_for_session(
      const Path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const override;
  // The local-only facts of the session; never throws.
  std::shared_ptr<base::SessionFacts> get_session_facts(
      const Path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const override;
  // "store-missing", "session-missing" or "parse-error", from a fresh look at
  // the store; may throw.
  std::optional<std::string> session_facts_failure_reason(const Path& repo_root,
                                                          const std::optional<std::string>& session_id) const override;
  // Writes <repo>/.claude/skills/vorbix-<slug>/SKILL.md per skill; never throws.
  void write_skills(const Path& repo_root, const std::vector<Json>& skills) const override;

  // The steps behind the members above, public so that tests reach them.
  // They throw what the members above catch.
  static std::string _project_key(std::string_view text);
  static std::vector<Path> _candidate_project_dirs(const Path& repo_root);
  static std::optional<std::string> _session_cwd(const Path& transcript);
  static std::optional<Path> _session_file_by_id(const Path& repo_root, const std::string& session_id);
  static std::vector<Path> _all_session_files(std::optional<double> since);
  static bool _session_belongs(const Path& transcript, const std::string& real_repo, bool exact_dir);
  // One pass over a transcript; none when it is missing, unreadable or
  // larger than _MAX_SESSION_BYTES.
  static std::optional<_ClaudeSessionWalk> _walk_session(
      const Path& transcript, const std::optional<tool_histogram::MemoryKeys>& memory_keys = std::nullopt,
      _WalkView view = _WalkView::all);
  std::optional<base::AgentTelemetry> _extract_session_telemetry(const Path& repo_root,
                                                                 const std::optional<std::string>& session_id) const;
  std::shared_ptr<base::SessionFacts> _build_session_facts(const Path& repo_root,
                                                           const std::optional<std::string>& session_id) const;
  void _write_skills_impl(const Path& repo_root, const std::vector<Json>& skills) const;
};

}  // namespace vorbix::agents::claude_code
