// The marked pre-commit and post-commit blocks in the repository's git hooks:
// where git runs hooks, and the edits that add, refresh and remove a block
// while the rest of each hook stays its owner's.
#include <sys/stat.h>

#include <array>
#include <map>
#include <mutex>
#include <cerrno>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "vorbix/hooks/installer.hpp"
#include "vorbix/hooks/installer/internal.hpp"
#include "vorbix/hooks/scripts.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"

namespace vorbix::hooks::installer {

namespace fs = vorbix::platform::fs;
namespace text = vorbix::platform::text;
namespace stdfs = std::filesystem;
using detail::Location;

namespace {

constexpr auto kExecutable = stdfs::perms(0755);

bool is_husky_block_dir(const Path& dir) { return detail::is_husky_shim_dir(dir / "_"); }

// A hook's text with CR LF and lone CR read as LF. Throws OSError, also for
// bytes that are not UTF-8 (such a hook is left as it is).
std::string read_hook_text(const Path& path) {
  const std::string bytes = fs::read_bytes(path);
  if (!text::is_valid_utf8(bytes)) throw OSError(path.string() + " is not UTF-8 text");
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r') {
      out += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      out += bytes[i];
    }
  }
  return out;
}

std::vector<std::string> split_lines(const std::string& s) { return text::split(s, "\n"); }
std::string join_lines(const std::vector<std::string>& lines) { return text::join(lines, "\n"); }

bool is_marker_line(const std::string& line, std::string_view marker) { return text::strip(line) == marker; }

// The lines without the tool's blocks (each marker line and the line after it).
std::vector<std::string> without_blocks(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  bool skip_next = false;
  for (const auto& l : lines) {
    if (skip_next) {
      skip_next = false;
    } else if (is_marker_line(l, VORBIX_MARKER) || is_marker_line(l, VORBIX_POST_COMMIT_MARKER)) {
      skip_next = true;
    } else {
      kept.push_back(l);
    }
  }
  return kept;
}

bool has_content(const std::vector<std::string>& lines);

bool is_own_hook(const std::string& text) { return _is_own_hook(text); }

// Replaces the hook's text (a link's target, so the link stays) through a
// temp file beside it, only when the bytes differ: a concurrent commit never
// runs half a hook, and a steady-state heal writes nothing. A hook that is
// the tool's alone (`own`) ends up 0755, unless it is a tracked husky file;
// any other keeps the mode its owner gave it: one made non-executable on
// purpose stays off, and doctor names it.
void put_hook(const Path& hook, const std::string& content, bool own) {
  // A repository's link that leads out of it is never written through; the
  // links under .git/ are the user's own, as no clone carries them.
  const auto root = fs::containing_root(hook);
  const Path below = root ? hook.lexically_relative(*root) : Path();
  const bool in_git_dir = !below.empty() && *below.begin() == ".git";
  const std::optional<Path> linked = in_git_dir ? fs::resolve(hook) : fs::write_target(hook);
  if (!linked) return;
  const Path target = *linked;
  const bool keep_mode = !own || is_husky_block_dir(target.parent_path());
  std::error_code ec;
  bool same = false;
  if (stdfs::is_regular_file(target, ec)) {
    try {
      same = fs::read_bytes(target) == content;
    } catch (const OSError&) {
    }
  }
  if (!same) {
    fs::WriteOptions options;
    options.mode = kExecutable;
    options.force_mode = !keep_mode;
    options.make_parents = false;
    fs::write_atomic(target, content, options);
    if (auto* run = detail::current_run()) run->written.push_back(target);
  }
  // A chmod to the same mode still moves the file's change time, which
  // would make every session start look like a change.
  struct stat st {};
  if (!keep_mode && (::stat(target.c_str(), &st) != 0 || (st.st_mode & 07777) != 0755)) make_executable(target);
}

// The script a "bash <script>" command runs, for the guard of a shared
// hooks directory; empty for any other command.
std::string script_of(std::string_view command) {
  const auto words = text::split_whitespace(command);
  return words.size() == 2 && words[0] == "bash" ? words[1] : std::string();
}

// The work tree's script runs only while its bytes hash to what this build
// writes, which the line carries: a checkout, pull or rebase that changes
// the script changes what the hash test sees, never what runs. Otherwise the
// tool runs its own copy of the script (and says why), or, without the tool,
// the gate's line says what was not run. Where the tool is there, the line
// hands the hash to the tool, which tests the bytes it reads once: it
// answers the gate's questions in the same process and becomes the script's
// bash, and runs the post-commit script's steps itself, so that the commit
// starts neither a hash program nor a second tool.
std::string checked_run(const std::string& script, const std::string& text, bool exit_guard) {
  const std::string guard = exit_guard ? " || exit $?" : "";
  // Each hook's line carries the hash of the same few texts.
  static std::mutex mutex;
  static std::map<std::string, std::string> hashes;
  std::string hash;
  {
    std::lock_guard lock(mutex);
    auto known = hashes.find(text);
    if (known == hashes.end()) known = hashes.emplace(text, platform::crypto::sha256_hex(text)).first;
    hash = known->second;
  }
  // The script is read once, and the bytes hashed are the bytes bash runs:
  // a file swapped between the hash and a second read never runs. The "."
  // keeps the script's last newlines from the command substitution.
  const std::string read_once = "VORBIX_SCRIPT=$(cat " + script + " 2>/dev/null; echo .) && " +
                                "VORBIX_SCRIPT=${VORBIX_SCRIPT%.} && ";
  const std::string hash_test = read_once +
                                "[ \"$(printf %s \"$VORBIX_SCRIPT\" | { sha256sum || shasum -a 256; } 2>/dev/null)\" = \"" +
                                hash + "  -\" ]; then bash -c \"$VORBIX_SCRIPT\" " + script + guard + ";";
  // A tool too old to know the hash, or anything else that answers to the
  // name, fails otherwise than with the refusal status, and the line's own
  // test decides as before: an older binary never refuses a commit.
  const std::string tool_first = "if command -v vorbix >/dev/null 2>&1 && " +
                                 std::string(hooks::scripts::kWrittenHashVariable) + "=" + hash +
                                 " vorbix _hook-runtime run " + script + "; then :; elif [ $? = " +
                                 std::to_string(hooks::scripts::kRefusedStatus) + " ]; then exit 1; elif " + hash_test;
  if (!exit_guard) return tool_first + " fi";
  return tool_first + " elif [ -f " + script +
         " ]; then echo \"vorbix: " + script +
         " differs from the script vorbix wrote and vorbix is not on PATH, so nothing was run; run vorbix "
         "setup hooks\" >&2; else echo \"vorbix: this work tree has no " +
         script + "; run vorbix setup hooks here\" >&2; fi";
}

// The hooks directory of a repository serves all of its work trees, while
// the scripts exist only where setup ran: a work tree without them runs the
// tool's copy, or, without the tool either, is told once per commit how to
// mend it. A directory serving other repositories (a global core.hooksPath)
// runs the line only in a repository set up on this machine.
std::string command_line(std::string_view command, bool exit_guard, bool shared, const char* git_hook = nullptr) {
  std::string line(command);
  if (exit_guard && line.find("exit") == std::string::npos) line += " || exit $?";
  const std::string script = script_of(command);
  if (script.empty()) return line;
  // A command the tool does not write itself runs as it was given.
  const std::optional<std::string> text =
      command == PRE_COMMIT_COMMAND || command == POST_COMMIT_COMMAND ? scripts::script_text(script) : std::nullopt;
  if (!text) return line;
  std::string run = checked_run(script, *text, exit_guard);
  // A hook git runs after a commit other than post-commit says which it is,
  // to the tool and to the script alike.
  if (git_hook != nullptr)
    run = "export " + std::string(scripts::kGitHookVariable) + "=" + git_hook + "; " + run;
  // git names the common directory relative to the top of the work tree,
  // where hooks run, or absolutely; it is asked only where the script exists.
  if (shared)
    return "if [ -f " + script + " ] && [ -f \"$(git rev-parse --git-common-dir 2>/dev/null)/" +
           std::string(shared_services::shared::SETUP_RECORD_NAME) + "\" ]; then " + run + "; fi";
  return run;
}

// The lines with the line after each marker line replaced by `line`.
std::vector<std::string> refreshed(const std::vector<std::string>& lines, std::string_view marker,
                                   const std::string& line) {
  std::vector<std::string> out;
  bool skip_next = false;
  for (const auto& l : lines) {
    if (is_marker_line(l, marker)) {
      out.emplace_back(marker);
      out.push_back(line);
      skip_next = true;
    } else if (skip_next) {
      skip_next = false;
    } else {
      out.push_back(l);
    }
  }
  return out;
}

// The pre-commit block goes right after the leading comments (shebang
// included) and blank lines, so it runs before the owner's code.
std::string with_block_inserted(const std::string& existing, std::string_view marker, const std::string& line) {
  auto lines = split_lines(existing);
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!text::starts_with(lines[i], "#") && !text::strip(lines[i]).empty()) break;
    at = i + 1;
  }
  const std::vector<std::string> block = {"", std::string(marker), line, ""};
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
  return join_lines(lines);
}

std::string with_block_appended(const std::string& existing, std::string_view marker, const std::string& line) {
  return text::rstrip(existing) + "\n\n" + std::string(marker) + "\n" + line + "\n";
}

struct BlockKind {
  const char* hook;        // file name in the block directory, and its name in messages
  std::string_view marker;
  bool exit_guard;         // the gate: a failing check refuses the commit
  bool insert_at_top;      // the gate: before the owner's code
  const char* git_hook;    // told to the line's tool and script, or null
};

// A gate's block runs before the owner's code and refuses the commit when
// it fails; a recording block runs after it. git's other roads to a commit
// carry the gate's and the capture's own lines, and the recording hooks tell
// the line's tool and script which one ran (post-commit is their default).
constexpr BlockKind block_of(const GitHook& hook) {
  const bool gate = hook.marker == VORBIX_MARKER;
  const bool default_hook = hook.name == "pre-commit" || hook.name == "post-commit";
  return {hook.name.data(), hook.marker, gate, gate, gate || default_hook ? nullptr : hook.name.data()};
}
template <std::size_t... I>
constexpr std::array<BlockKind, sizeof...(I)> blocks_of(std::index_sequence<I...>) {
  return {{block_of(GIT_HOOKS[I])...}};
}
constexpr std::array<BlockKind, GIT_HOOKS.size()> kBlocks = blocks_of(std::make_index_sequence<GIT_HOOKS.size()>{});
// A block's file name is its hook's name as a C string: every row names a
// literal (a table declared longer than its rows has empty ones).
static_assert([] {
  for (const GitHook& hook : GIT_HOOKS)
    if (hook.name.empty() || hook.name.data()[hook.name.size()] != '\0') return false;
  return true;
}(), "every row of GIT_HOOKS names its hook");
static_assert(GIT_HOOKS[0].name == "pre-commit" && GIT_HOOKS[1].name == "post-commit",
              "the table starts with the gate's and the capture's own hooks");
constexpr const BlockKind& kPreCommit = kBlocks[0];
constexpr const BlockKind& kPostCommit = kBlocks[1];
constexpr std::span<const BlockKind> kHistoryBlocks = std::span<const BlockKind>(kBlocks).subspan(2);

HookInstallResult result(InstallStatus status, std::string message, std::optional<Path> hook = std::nullopt) {
  return HookInstallResult{status, std::move(message), std::move(hook)};
}

HookInstallResult install_block(const Path& repo_path, const Location& loc, std::string_view command,
                                const BlockKind& kind) noexcept {
  try {
    const Path& dir = loc.block_dir;
    std::error_code ec;
    if (!stdfs::is_directory(dir, ec)) {
      if (!fs::exists_no_follow(repo_path / ".git") && !platform::git::repo_layout(repo_path))
        return result(InstallStatus::FAILED, "Not a git repository (no .git directory)");
      try {
        fs::make_dirs(dir);
      } catch (const std::exception& e) {
        return result(InstallStatus::FAILED, std::string("Failed to create hook: ") + e.what());
      }
    }
    if (command.empty()) return result(InstallStatus::SKIPPED, "No hook command specified");

    const std::string line = command_line(command, kind.exit_guard, loc.shared, kind.git_hook);
    const Path hook = dir / kind.hook;
    const std::string where = " (" + dir.string() + ")";
    if (stdfs::exists(hook, ec)) {
      try {
        const std::string existing = read_hook_text(hook);
        const bool own = is_own_hook(existing);
        if (existing.find(kind.marker) != std::string::npos) {
          put_hook(hook, join_lines(refreshed(split_lines(existing), kind.marker, line)), own);
          return result(InstallStatus::UPDATED, std::string("Updated vorbix ") + kind.hook + " hook" + where, hook);
        }
        put_hook(hook,
                 kind.insert_at_top ? with_block_inserted(existing, kind.marker, line)
                                    : with_block_appended(existing, kind.marker, line),
                 own);
        return result(InstallStatus::ADDED_TO_EXISTING,
                      std::string("Added vorbix to existing ") + kind.hook + " hook" + where, hook);
      } catch (const std::exception& e) {
        return result(InstallStatus::FAILED, std::string("Failed to modify hook: ") + e.what());
      }
    }
    try {
      put_hook(hook, "#!/bin/sh\n" + std::string(kind.marker) + "\n" + line + "\n", true);
    } catch (const std::exception& e) {
      return result(InstallStatus::FAILED, std::string("Failed to create hook: ") + e.what());
    }
    return result(InstallStatus::INSTALLED, std::string("Installed git ") + kind.hook + " hook" + where, hook);
  } catch (const std::exception& e) {
    return result(InstallStatus::FAILED, std::string("Failed to modify hook: ") + e.what());
  } catch (...) {
    return result(InstallStatus::FAILED, "Failed to modify hook: unexpected failure");
  }
}

// Content is anything but blank lines and a shebang.
bool has_content(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    const std::string s = text::strip(l);
    if (!s.empty() && !text::starts_with(s, "#!")) return true;
  }
  return false;
}

}  // namespace

std::string_view status_value(InstallStatus status) noexcept {
  switch (status) {
    case InstallStatus::INSTALLED: return "installed";
    case InstallStatus::UPDATED: return "updated";
    case InstallStatus::ADDED_TO_EXISTING: return "added_to_existing";
    case InstallStatus::FAILED: return "failed";
    case InstallStatus::SKIPPED: return "skipped";
  }
  return "failed";
}

void make_executable(const Path& path) {
  if (::chmod(path.c_str(), 0755) != 0) {
    const std::error_code ec(errno, std::generic_category());
    throw OSError("cannot make " + path.string() + " executable: " + ec.message());
  }
}

void write_shell_script(const Path& path, std::string_view content) {
  fs::WriteOptions options;
  options.mode = kExecutable;
  options.make_parents = false;
  fs::write_atomic(path, content, options);
}

bool _is_own_hook(std::string_view text) { return !has_content(without_blocks(split_lines(std::string(text)))); }

Path _resolve_hooks_dir(const Path& repo_path) noexcept { return detail::locate(repo_path).hooks_dir; }

Path _block_dir(const Path& repo_path) noexcept { return detail::locate(repo_path).block_dir; }

bool is_vorbix_installed(const Path& repo_path) noexcept {
  try {
    const std::string content = read_hook_text(_block_dir(repo_path) / "pre-commit");
    return content.find(VORBIX_MARKER) != std::string::npos || content.find("vorbix-divedovor") != std::string::npos;
  } catch (...) {
    return false;
  }
}

HookInstallResult install_hook(const Path& repo_path, std::string_view command) noexcept {
  return install_block(repo_path, detail::locate(repo_path), command, kPreCommit);
}

HookInstallResult install_post_commit_hook(const Path& repo_path, std::string_view command) noexcept {
  return install_block(repo_path, detail::locate(repo_path), command, kPostCommit);
}

HookInstallResult detail::install_hook_at(const Path& repo_path, const Location& loc, std::string_view command) noexcept {
  return install_block(repo_path, loc, command, kPreCommit);
}

HookInstallResult detail::install_post_commit_hook_at(const Path& repo_path, const Location& loc,
                                                      std::string_view command) noexcept {
  return install_block(repo_path, loc, command, kPostCommit);
}

void detail::install_history_hooks_at(const Path& repo_path, const Location& loc, std::string_view pre_commit_command,
                                      std::string_view post_commit_command, const HookFilter& wanted) noexcept {
  for (const BlockKind& kind : kHistoryBlocks) {
    const Path hook = loc.block_dir / kind.hook;
    if (wanted && !wanted(hook, kind.marker)) continue;
    install_block(repo_path, loc, kind.exit_guard ? pre_commit_command : post_commit_command, kind);
  }
}

bool _chained_via_entire_backup(const Path& hook_path, std::string_view marker) noexcept {
  try {
    const Path backup = hook_path.parent_path() / (hook_path.filename().string() + ".pre-entire");
    std::error_code ec;
    if (!stdfs::is_regular_file(backup, ec)) return false;
    if (read_hook_text(backup).find(marker) == std::string::npos) return false;
    return read_hook_text(hook_path).find(backup.filename().string()) != std::string::npos;
  } catch (...) {
    return false;
  }
}

bool _chained_via_precommit_legacy(const Path& hook_path, std::string_view marker) noexcept {
  try {
    const Path legacy = hook_path.parent_path() / (hook_path.filename().string() + ".legacy");
    std::error_code ec;
    if (!stdfs::is_regular_file(legacy, ec)) return false;
    if (read_hook_text(legacy).find(marker) == std::string::npos) return false;
    // The framework's hook runs "<hook>.legacy" before its own hooks.
    return read_hook_text(hook_path).find("File generated by pre-commit") != std::string::npos;
  } catch (...) {
    return false;
  }
}

bool _remove_marked_block(const Path& hook_path, std::string_view marker) noexcept {
  try {
    std::error_code ec;
    if (!stdfs::exists(hook_path, ec)) return false;
    std::string existing;
    try {
      existing = read_hook_text(hook_path);
    } catch (const std::exception&) {
      return false;
    }
    if (existing.find(marker) == std::string::npos) return false;

    std::vector<std::string> kept;
    bool skip_next = false;
    for (const auto& l : split_lines(existing)) {
      if (skip_next) {
        skip_next = false;
      } else if (is_marker_line(l, marker)) {
        skip_next = true;
      } else {
        kept.push_back(l);
      }
    }
    if (!has_content(kept)) {
      try {
        fs::remove_no_follow(hook_path);
      } catch (const std::exception&) {
      }
      return true;
    }
    put_hook(hook_path, join_lines(kept), is_own_hook(existing));
    return true;
  } catch (...) {
    return false;
  }
}

void remove_hooks(const Path& repo_path) noexcept {
  const Path dir = _block_dir(repo_path);
  for (const char* suffix : {"", ".pre-entire", ".old", ".legacy"}) {
    for (const BlockKind& kind : kBlocks) _remove_marked_block(dir / (kind.hook + std::string(suffix)), kind.marker);
  }
}

}  // namespace vorbix::hooks::installer
