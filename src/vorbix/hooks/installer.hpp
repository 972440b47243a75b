#pragma once
// Hook installation, git side: the two marked blocks that run the gate and
// upload scripts from the repository's git hooks, found, refreshed and taken
// out beside whatever the hooks already hold, and the script file writers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorbix::hooks::installer {

using Path = std::filesystem::path;

inline constexpr std::string_view VORBIX_MARKER = "# vorbix-divedovor-hook";
inline constexpr std::string_view VORBIX_POST_COMMIT_MARKER = "# vorbix-post-commit-hook";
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

// Whether the pre-commit hook in the block directory mentions the tool
// (the marker or the bare text "vorbix-divedovor"); false on any read error.
bool is_vorbix_installed(const Path& repo_path) noexcept;

// Installs or refreshes the pre-commit block (the command guarded with
// " || exit $?" unless it mentions "exit"). A hooks directory outside the
// repository gets a line that runs only where the script exists. A file is
// replaced atomically and only when its text changes. Never throws.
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

}  // namespace vorbix::hooks::installer
