#pragma once
// Hook installation: the two marked git blocks that run the gate and upload
// scripts, the agents' own hook rows in their configuration files (repository
// and home), the heal that puts both back, and the retired Entire leftovers.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorbix {
using Json = nlohmann::ordered_json;
}

namespace vorbix::agents::base {
class AgentAdapter;
}

namespace vorbix::hooks::installer {

using Path = std::filesystem::path;

inline constexpr std::string_view VORBIX_MARKER = "# vorbix-divedovor-hook";
inline constexpr std::string_view VORBIX_POST_COMMIT_MARKER = "# vorbix-post-commit-hook";
// Every git hook that carries one of the tool's blocks, with the marker of
// the block it carries: pre-commit gates and post-commit records, and git's
// other roads to a commit carry the same blocks (pre-merge-commit gates as
// pre-commit does, the others record as post-commit does). Installing,
// healing, removing and the doctor all walk this one table.
struct GitHook {
  std::string_view name;
  std::string_view marker;
};
inline constexpr std::array<GitHook, 6> GIT_HOOKS{{{"pre-commit", VORBIX_MARKER},
                                                  {"post-commit", VORBIX_POST_COMMIT_MARKER},
                                                  {"pre-merge-commit", VORBIX_MARKER},
                                                  {"post-merge", VORBIX_POST_COMMIT_MARKER},
                                                  {"post-rewrite", VORBIX_POST_COMMIT_MARKER},
                                                  {"post-applypatch", VORBIX_POST_COMMIT_MARKER}}};
// The hooks after pre-commit and post-commit: git's other roads to a commit.
inline constexpr std::span<const GitHook> HISTORY_HOOKS = std::span<const GitHook>(GIT_HOOKS).subspan(2);
inline constexpr std::string_view PRE_COMMIT_COMMAND = "bash scripts/vorbix-attestation-check.sh";
inline constexpr std::string_view POST_COMMIT_COMMAND = "bash scripts/vorbix-post-commit-upload.sh";

enum class InstallStatus { INSTALLED, UPDATED, ADDED_TO_EXISTING, FAILED, SKIPPED };
// "installed", "updated", "added_to_existing", "failed", "skipped".
std::string_view status_value(InstallStatus status) noexcept;

struct HookInstallResult {
  InstallStatus status = InstallStatus::FAILED;
  std::string message;             // one line for the user
  std::optional<Path> hook_path;   // set on INSTALLED, UPDATED, ADDED_TO_EXISTING
};

struct HooksInstallResult {
  HookInstallResult pre_commit;
  HookInstallResult post_commit;
  // Agents whose rows were not written: a file of theirs could not be read.
  std::vector<std::string> skipped_agents;
};

// Sets the mode to exactly 0755 (following a link). Throws OSError.
void make_executable(const Path& path);
// Writes `content` as it is (the generators write LF line ends) through a
// temp file beside `path`, then rename; creates no directory. Throws OSError.
void write_shell_script(const Path& path, std::string_view content);

// The directory git runs hooks from, as git itself answers it for the
// repository (core.hooksPath at any level, linked worktrees, submodules);
// `repo_path`/.git/hooks when git cannot tell. Never throws.
Path _resolve_hooks_dir(const Path& repo_path) noexcept;
// Where the blocks live: the hooks directory, except under husky 9 (a hooks
// directory "_" holding husky's "h"), whose shims run the files one level up,
// while every husky install rewrites "_" itself. Never throws.
Path _block_dir(const Path& repo_path) noexcept;

// Whether a hook's text holds nothing but the tool's blocks (and a shebang,
// blank lines): a hook the tool wrote, the only kind whose mode it sets.
bool _is_own_hook(std::string_view text);

// Whether the pre-commit hook in the block directory mentions the tool
// (the marker or the bare text "vorbix-divedovor"); false on any read error.
bool is_vorbix_installed(const Path& repo_path) noexcept;

// Installs or refreshes the pre-commit block (the command guarded with
// " || exit $?" unless it mentions "exit"). A hooks directory outside the
// repository gets a line that runs only where the script exists; the
// repository's own one, shared by its work trees, runs `vorbix check` (the
// upload command: `vorbix sync`) in a work tree without the script, and
// without the tool prints one line on stderr and lets the commit go ahead. A
// file is replaced atomically and only when its text changes. Never throws.
HookInstallResult install_hook(const Path& repo_path, std::string_view command = "") noexcept;
// The same for the post-commit block, appended at the end; no exit guard.
HookInstallResult install_post_commit_hook(const Path& repo_path, std::string_view command = "") noexcept;

// Whether the block of `marker` lives in the retired Entire CLI's backup
// "<hook>.pre-entire" and the live hook still runs that backup. Never throws.
bool _chained_via_entire_backup(const Path& hook_path, std::string_view marker) noexcept;
// Removes every block of `marker` from one file, deleting a file left with
// nothing but a shebang and blank lines. True when the file was rewritten
// or deleted. Never throws.
bool _remove_marked_block(const Path& hook_path, std::string_view marker) noexcept;
// Strips both blocks from the live hooks and from the backups other tools
// keep of them (".pre-entire", lefthook's ".old", pre-commit's ".legacy"),
// so that no uninstall restores a block. Never throws.
void remove_hooks(const Path& repo_path) noexcept;

// Whether the block of `marker` lives in "<hook>.legacy", where the pre-commit
// framework keeps a hook it replaced and which its own hook runs first.
// Never throws.
bool _chained_via_precommit_legacy(const Path& hook_path, std::string_view marker) noexcept;

// --- Agent configuration files ------------------------------------------------
// Every change to an agent's JSON hook file is one transaction: read under
// the sidecar lock "<file>.lock", changed in memory, written at most once.

struct TransactionOptions {
  // No warning for a file that cannot be used, and a failed write is only
  // debug-logged: for writers that report through their results.
  bool quiet = false;
  // When set, receives why the file cannot be used, instead of a warning:
  // for callers that name the agent they skipped.
  std::string* unusable = nullptr;
};
// `skipped`: a session-start heal had waited out its lock budget, so the
// file was neither read nor written.
enum class TransactionOutcome { unusable, unchanged, written, write_failed, skipped };

// Runs `block` on the parsed document of `path` (an empty map when the file
// is missing), or on null when the file exists but is no JSON object (a
// warning names the file; the file is left byte for byte). After a normal
// return the file is written, atomically and on a link's target, only when
// the document changed; when `block` throws nothing is written and the
// error passes on. Bytes that are not UTF-8 throw UnicodeDecodeError. A
// sidecar lock it creates in a repository is listed in .git/info/exclude.
TransactionOutcome _config_transaction(const Path& path, const std::function<void(Json* document)>& block,
                                       const TransactionOptions& options = {});
// Why an existing agent file cannot be used as its JSON document ("JSONDecodeError:
// ...", "not a JSON object"); none when it is missing or usable. Never throws.
std::optional<std::string> _unusable_reason(const Path& path) noexcept;
// Holds an agent file's sidecar lock (fail-open) for writers that are no
// JSON transaction (Codex's TOML); excludes a sidecar it creates, as above.
class AgentFileLock {
 public:
  explicit AgentFileLock(const Path& path);
  ~AgentFileLock();
  AgentFileLock(const AgentFileLock&) = delete;
  AgentFileLock& operator=(const AgentFileLock&) = delete;
  bool acquired() const;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};
// Makes `data` the file's whole content in one rename, on the target of a
// link; an existing file keeps its mode, a new one gets 0644 less the
// umask. Takes no lock; a failed write is logged and the old file stays.
// Nothing here calls it: the transactions write with the mode they read.
void _atomic_replace(const Path& path, const Json& data) noexcept;
// The one layout of every agent file the tool writes (hook rows and MCP
// entries alike): indent 2, ": ", UTF-8 as it is, one final newline.
std::string _render_config(const Json& data);

// Puts one declared row into a loaded document: the nested shape (Claude
// Code, Codex CLI, Gemini CLI, Devin) or Cursor's flat shape. A row with a
// phase first replaces every row of that phase; one without is skipped when
// its command is already registered under its event. Pure mutation.
void _apply_claude_row(Json& settings, const Json& config);
void _apply_cursor_row(Json& data, const Json& config);
// One row in a transaction of its own: `settings_path`, else the
// repository's .claude/settings.json; .cursor/hooks.json. Nothing here calls
// them: setup and heal put every row of a file in one transaction.
void _install_claude_code_session_start_hook(const Path& repo_path, const Json& config,
                                             const std::optional<Path>& settings_path = std::nullopt);
void _install_cursor_hook(const Path& repo_path, const Json& config);

// Take the tool's rows of `phase` out of a loaded `hooks` map, under every
// event; user rows sharing an entry stay. True when something was removed.
bool _drop_phase_rows_from_json(Json& hooks, std::string_view phase);
bool _drop_phase_rows_from_cursor(Json& hooks, std::string_view phase);
// Remove rows from one file: by `phase` when it is non-empty, else by exact
// `command`. A missing, unreadable or foreign-shaped file is left alone
// without a message; the file is written only when something went.
void _remove_hook_command_from_json(const Path& settings_path, std::string_view command,
                                    std::optional<std::string_view> phase = std::nullopt);
void _remove_cursor_hook_command(const Path& hooks_path, std::string_view command,
                                 std::optional<std::string_view> phase = std::nullopt);

// All rows meant for one file in one transaction: retired rows swept first,
// then each row under its own best_effort guard.
void _apply_rows_to_file(const Path& path, std::string_view htype, const std::vector<Json>& rows,
                         const TransactionOptions& options = {});
// Removes retired rows from every existing agent hook file of the
// repository, configured agent or not. Throws what reading a file throws.
void _sweep_retired_rows(const Path& repo_path);

// --- Agent rows at repository and user level ----------------------------------

using AgentNames = std::optional<std::vector<std::string>>;
using AdapterList = std::vector<std::shared_ptr<const agents::base::AgentAdapter>>;

// The adapters of `agents` (names that resolve; others skipped), or, for
// none or an empty list, the detected agent; null when detection failed,
// and then the caller touches no file.
std::optional<AdapterList> _resolve_hook_adapters(const AgentNames& agents);

// The repository-level rows of the agents (session-start row first, then
// every declared row not marked user-level), one transaction per file; an
// existing agent file without rows still has its retired rows swept, and
// one that cannot be read is then passed over without a warning (it
// belongs to an agent the repository does not use).
void install_session_start_hooks(const Path& repo_path, const AgentNames& agents = std::nullopt);
void _install_session_start_hook(const Path& repo_path, const AgentNames& agents = std::nullopt);
// The agents' user-level rows in their files under the home directory
// (`home`, else where each agent reads: $CLAUDE_CONFIG_DIR, $CODEX_HOME).
void install_user_session_start_hooks(const std::vector<std::string>& agents,
                                      const std::optional<Path>& home = std::nullopt);
// Retired rows swept, then each agent's rows removed from the repository's
// files by phase (legacy commands included). User rows stay.
void remove_session_start_hooks(const Path& repo_path, const AgentNames& agents = std::nullopt);
void remove_user_level_hooks(const std::vector<std::string>& agents, const std::optional<Path>& home = std::nullopt);

// `command` with " --user" appended, unless it holds " --user" anywhere.
std::string user_level_command(std::string_view command);
// A row of phase "session_start", or one whose user_level is boolean true.
bool is_user_level_row(const Json& config);
// The agent's declared rows that also go to its home file; empty when the
// agent has no adapter or its rows cannot be listed.
std::vector<Json> user_level_rows(std::string_view agent);
// Where an agent reads its user-level hooks: under `home` when given, else
// the agent's own home ($CLAUDE_CONFIG_DIR/settings.json and
// $CODEX_HOME/hooks.json when set); Devin's is .config/devin/config.json.
std::optional<Path> user_hook_file_for(const std::optional<Path>& home, std::string_view htype);
// Where the rows of the hook file `config_file` (of type `htype`) go: the
// file itself, but beside a Devin config.json that reads only as JSON with
// comments, the hooks.v1.json Devin also reads, so the user's commented
// file is never rewritten. A file unreadable even so stays the target, to be
// left untouched and named.
Path rows_file_for(const Path& config_file, std::string_view htype);
// Every file the rows of `config_file` may be in: the file, and for Devin the
// hooks.v1.json beside it.
std::vector<Path> row_files_for(const Path& config_file, std::string_view htype);
// Whether `file` is a hook file holding the event map alone (Devin's
// hooks.v1.json) rather than a document with a "hooks" map.
bool is_event_map_file(const Path& file);
// Whether the repository's own hook file for `agent` holds
// "--phase session_start" anywhere. False for a missing or unreadable file.
bool repo_has_session_start_row(const Path& repo_root, std::string_view agent);

// --- Installation and healing --------------------------------------------------

// Both git blocks alone: no agent's rows (a setup that chose no agent).
HooksInstallResult install_git_hooks(const Path& repo_path, std::string_view pre_commit_command,
                                     std::string_view post_commit_command);
// Both git blocks, then the agents' repository-level rows and, for a
// non-empty `agents`, their user-level rows. Agent failures are logged and
// never change the result.
HooksInstallResult install_hooks(const Path& repo_path, std::string_view pre_commit_command = "",
                                 std::string_view post_commit_command = "", const AgentNames& agents = std::nullopt);
// In a repository that ran setup: the agent rows (configured agents, else
// the detected one), the scripts where the work tree lacks both but its
// hooks directory carries a block (a work tree added after setup), and,
// when .git and both scripts exist, the git blocks unless they are chained
// through another tool's backup. Offline; writes nothing that is already in
// place. Failures are debug-logged only.
void heal_hooks(const Path& repo_root, const AgentNames& agents = std::nullopt);
// The session-start upkeep: the Entire leftovers, the retired-row sweep and
// heal_hooks, skipped whole when no file they read changed (size, times,
// inode, mode) since the last complete run recorded its fingerprint in
// .vorbix/.platform/. The agent-file locks of one run share one 5 s wait;
// once it is spent the remaining steps wait for the next session start.
// Never throws, never prints.
void heal_at_session_start(const Path& repo_root, const AgentNames& agents) noexcept;
// Where that fingerprint lives.
Path heal_fingerprint_path(const Path& repo_root);
// In a repository set up here whose wiring another build wrote (its set-up
// record says so): this machine's own part rewritten as `setup hooks` writes
// it, the git blocks (all of git's roads, where the repository has any), the
// configured agents' rows in the home directory and the record, which then
// names this build, with one line saying so. The files the team commits (the
// hook scripts, the agents' files in the work tree) stay as they are: until
// `setup hooks` rewrites them, the new lines run this build's own copy of a
// script that differs, and say so. Never throws.
void carry_forward(const Path& repo_root) noexcept;
// Writes whichever of the two hook scripts is missing under `repo_root`
// (scripts/ created; LF, 0755); an existing one stays as it is. Throws OSError.
void write_missing_scripts(const Path& repo_root);
// Writes both hook scripts unless they already hold this version's text;
// one warning line names each script it replaced. Throws OSError.
void write_hook_scripts(const Path& repo_root);
// Whether both scripts hold exactly what this version writes.
bool scripts_are_current(const Path& repo_root);

// --- Leftovers of the retired Entire CLI ----------------------------------------

// Its rows in .claude/settings.json and .cursor/hooks.json, its lines in the
// git hooks, then ~/.vorbix/bin/entire, in that order, so that no hook is
// left running a program that is gone. Idempotent; never throws. Each
// answers whether it removed anything.
bool cleanup_entire(const Path& repo_root) noexcept;
bool strip_entire_hooks(const Path& repo_root) noexcept;
// Rows whose command starts with "entire hooks "; nested or flat shape.
bool _strip_entire_hooks_from_file(const Path& hooks_path, bool entries_are_wrapped);
bool strip_entire_git_hooks(const Path& repo_root) noexcept;
bool _strip_entire_git_hook_file(const Path& hook_path);
// Whether a shell line runs the Entire executable.
bool _line_invokes_entire(std::string_view line);

}  // namespace vorbix::hooks::installer
