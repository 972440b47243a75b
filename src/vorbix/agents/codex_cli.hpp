#pragma once
// The Codex CLI adapter: the rollout files under $CODEX_HOME/sessions give a
// commit's telemetry, the local session facts and the sessions behind
// commits; it also declares Codex's hook rows and writes its skills.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorbix/agents/base.hpp"
#include "vorbix/agents/commit_calls.hpp"

namespace vorbix::agents::tool_histogram {
class ToolHistogram;
}

namespace vorbix::agents::codex_cli {

using base::Path;

// Newest rollouts whose recorded cwd is read when looking for a repository's
// session; also how many rollouts the commit scan reads.
inline constexpr std::size_t _MAX_SCAN_FILES = 300;
// Of a longer rollout only its first line and its newest this many bytes
// are walked and searched for the commit's call, so that a commit never pays
// for reading a day-long session's whole history: its token totals, being
// cumulative, are still the last token report's, found from the window
// back; the rest of its telemetry is then marked partial.
inline constexpr std::uintmax_t _ROLLOUT_WINDOW_BYTES = 16u * 1024 * 1024;
// Tool calls whose proposed patch changes wait for their output at once.
inline constexpr std::size_t _MAX_PENDING_CALLS = 200;
// A custom apply_patch output that reports success.
inline constexpr std::string_view _CUSTOM_TOOL_SUCCESS_RE = R"(^Exit code:\s*0(?:\r?\n|$))";
// Codex's wording of a finished shell command; group 1 is the exit code.
inline constexpr std::string_view _EXIT_CODE_RE = R"(Process exited with code (\d+))";
// A file header of a raw patch, matched line by line.
inline constexpr std::string_view _APPLY_PATCH_FILE_RE = R"(^\*\*\* (Add|Update|Delete) File: (.+)$)";

// Which of vorbix's hook rows (the repository's and the user's) Codex has
// been told to run.
struct CodexHookTrust {
  // The user trusted the project, without which Codex loads none of its hooks.
  bool project_trusted = false;
  // The events of the installed rows Codex will not run yet, in row order.
  std::vector<std::string> untrusted;
};

// What one pass over a rollout gathered (codex_cli/walk.hpp).
struct _CodexSessionWalk;

// Reads Codex CLI's rollouts and never writes them; keeps between calls
// only the walks its call scan made, each for one walk of the same
// unchanged file. Constructing it reads nothing.
class CodexCliAdapter : public base::AgentAdapter, public base::CallSource {
 public:
  CodexCliAdapter();

  // Delegated to the shared .agents/skills writers; write_skills never throws.
  bool npx_covers_skills(const Path& repo_root) const override;
  void write_skills(const Path& repo_root, const std::vector<Json>& skills) const override;
  static void _write_skills_impl(const Path& repo_root, const std::vector<Json>& skills);
  // ~/.codex/config.toml, then CODEX_CLI_SESSION, ./.codex or any rollout
  // under ~/.codex/sessions. Never throws.
  bool detect() const override;
  std::optional<Json> get_session_start_config() const override;
  // The four phase rows, new maps on every call.
  std::vector<Json> get_hook_configs() const override;

  // The id of the repository's newest rollout; never throws.
  std::optional<std::string> get_session_id(const Path& repo_root) const override;
  // The first rollout whose name ends in "-<id>.jsonl"; none for an id that
  // is not a UUID.
  static std::optional<Path> _find_session_file_by_id(std::string_view session_id);
  // Over the 300 newest rollouts of the machine; never throws.
  base::ShaSessions sessions_mentioning(const Path& repo_root, const std::vector<std::string>& shas,
                                        std::optional<double> since = std::nullopt,
                                        const std::optional<std::map<std::string, double>>& commit_times =
                                            std::nullopt) const override;
  // The function calls running `git commit` in the 300 newest rollouts, each
  // ended by the output naming its call id; never throws.
  std::vector<base::CommitCall> commit_calls(const Path& repo_root, double since) const override;

  // $CODEX_HOME/sessions, else ~/.codex/sessions; an empty CODEX_HOME counts
  // as unset. Computed on every call, never tested.
  static Path _sessions_dir();
  // Rollouts matching `pattern` at any depth, in walk order; links that lead
  // out of the sessions directory are passed over.
  static std::vector<Path> _iter_rollouts(std::string_view pattern = "rollout-*.jsonl");
  static std::vector<Path> _rollouts_newest_first();
  // The newest of the 300 newest rollouts whose recorded cwd equals `cwd`.
  static std::optional<Path> _find_most_recent_session_file(const std::string& cwd);
  // The cwd of the first JSON object, when that is a session_meta entry.
  static std::optional<std::string> _rollout_cwd(const Path& path);
  static std::optional<Path> _resolve_session_file(const Path& repo_root, const std::optional<std::string>& session_id);
  // The first non-empty session_meta id; none when unreadable.
  static std::optional<std::string> _extract_session_id_from_file(const Path& path);

  // Never throws.
  std::optional<base::AgentTelemetry> get_telemetry_for_session(
      const Path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const override;
  static std::optional<base::AgentTelemetry> _extract_codex_telemetry(const Path& repo_root,
                                                                      const std::optional<std::string>& session_id);

  // The shell command of a custom tool call payload, or none.
  static std::optional<std::string> _custom_tool_command(const Json& payload);
  // Stores `value` under `call_id`, evicting the oldest entry of a full map.
  static void _remember_pending(Json& state_map, const std::string& call_id, Json value);
  // Merges written-file entries into the walk's written files.
  static void _record_written_changes(_CodexSessionWalk& state, const Json& changes);
  // The {"path", "change"} entries that a raw patch text proposes.
  static Json _raw_patch_changes(const Json& patch_input);
  // The entries that a successful patch_apply_end payload reports.
  static Json _structured_patch_changes(const Json& payload);
  // One streaming pass over a rollout, or over its window
  // (_ROLLOUT_WINDOW_BYTES); none when it cannot be read. A walk the call
  // scan of this process made of the file as it still is is taken instead.
  static std::unique_ptr<_CodexSessionWalk> _walk_session(const Path& path);

  // Never throws.
  std::shared_ptr<base::SessionFacts> get_session_facts(
      const Path& repo_root, const std::optional<std::string>& session_id = std::nullopt) const override;
  // "store-missing", "session-missing" or "parse-error"; may throw.
  std::optional<std::string> session_facts_failure_reason(const Path& repo_root,
                                                          const std::optional<std::string>& session_id) const override;
  static std::shared_ptr<base::SessionFacts> _build_session_facts(const Path& repo_root,
                                                                  std::optional<std::string> session_id);

  // For each (event, command) row installed in <repo_root>/.codex/hooks.json,
  // whether the trust that Codex records in $CODEX_HOME/config.toml (its
  // /hooks review) covers the row as it stands. Reads only; never throws.
  // `user_rows` are the rows of the user's own hooks file `user_file`
  // ($CODEX_HOME/hooks.json), which Codex runs without the project's trust.
  static CodexHookTrust hook_trust(const Path& repo_root,
                                   const std::vector<std::pair<std::string, std::string>>& rows,
                                   const std::vector<std::pair<std::string, std::string>>& user_rows = {},
                                   const std::optional<Path>& user_file = std::nullopt);

  // Feeds one function call into the histogram.
  static void _observe_codex_tool_call(tool_histogram::ToolHistogram& histogram, std::string_view tool_name,
                                       const Json& raw_arguments);
};

}  // namespace vorbix::agents::codex_cli
