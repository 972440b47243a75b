#pragma once
// The Claude Code adapter: its transcripts under ~/.claude/projects give a
// commit's telemetry, the local session facts and the sessions behind
// commits; it also declares Claude Code's hook rows and writes its skills.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/agents/base.hpp"

namespace vorbix::agents::claude_code {

using base::Path;

// The CLI call of the commit-capture row.
extern const std::string_view _COMMIT_CAPTURE_CLI;
// The commit-capture row's command: on POSIX systems an `sh` filter that
// starts the CLI only for payloads naming a git commit and always exits 0.
extern const std::string_view COMMIT_CAPTURE_COMMAND;

// A session id: 8-4-4-4-12 hex digits, any case, the whole text.
inline constexpr std::string_view _UUID_RE =
    "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";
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

// Reads Claude Code's transcripts and never writes them; keeps nothing
// between calls. Constructing it reads nothing.
class ClaudeCodeAdapter : public base::AgentAdapter {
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
  // "store-missing", "session-missing" or "parse-error", from a fresh look at
  // the store; may throw.
  std::optional<std::string> session_facts_failure_reason(const Path& repo_root,
                                                          const std::optional<std::string>& session_id) const override;

  // The steps behind the members above, public so that tests reach them.
  // They throw what the members above catch.
  static std::string _project_key(std::string_view text);
  static std::vector<Path> _candidate_project_dirs(const Path& repo_root);
  static std::optional<std::string> _session_cwd(const Path& transcript);
  static std::optional<Path> _session_file_by_id(const Path& repo_root, const std::string& session_id);
  static std::vector<Path> _all_session_files(std::optional<double> since);
  static bool _session_belongs(const Path& transcript, const std::string& real_repo, bool exact_dir);
  static bool _crosses_nested_checkout(const std::string& real_cwd, const std::string& real_repo);
};

// The time of a `git commit` tool call on one transcript line, or none.
std::optional<double> _commit_call_time(std::string_view line);
// Whether the file changed last before `since`; true when its status cannot
// be read, false when `since` is none.
bool _older_than(const Path& path, std::optional<double> since);

}  // namespace vorbix::agents::claude_code
