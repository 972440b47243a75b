// The two entry points that put every hook of a set-up repository in place:
// install_hooks for setup, heal_hooks on every agent session start.
#include <algorithm>
#include <optional>
#include <system_error>

#include "vorbix/hooks/installer.hpp"
#include "vorbix/hooks/installer/internal.hpp"
#include "vorbix/hooks/scripts.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"
#include "vorbix/utils/best_effort.hpp"
#include "vorbix/version.hpp"

namespace vorbix::hooks::installer {

namespace fs = vorbix::platform::fs;
namespace stdfs = std::filesystem;
using detail::logger;
using utils::best_effort::best_effort;

namespace {

// The configured agents: the given names, else the local configuration's
// `agents` list, else none (the detected agent).
AgentNames configured_agents(const Path& repo_root, const AgentNames& agents) {
  if (agents && !agents->empty()) return agents;
  const Json config = shared_services::shared::load_local_config(repo_root);
  const Json& listed = platform::json::member(config, "agents");
  if (!listed.is_array() || listed.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& name : listed) {
    if (name.is_string()) names.push_back(name.get<std::string>());
  }
  return names.empty() ? AgentNames() : AgentNames(std::move(names));
}

constexpr const char* kGateScript = "scripts/vorbix-attestation-check.sh";
constexpr const char* kUploadScript = "scripts/vorbix-post-commit-upload.sh";

// The block already runs from a backup that the live hook runs.
bool chained(const Path& hook, std::string_view marker) {
  return _chained_via_entire_backup(hook, marker) || _chained_via_precommit_legacy(hook, marker);
}

bool carries(const Path& hook, std::string_view marker) {
  const auto text = fs::read_text_lossy(hook);
  return text && text->find(marker) != std::string::npos;
}

// Whether the script at `path` holds exactly `text`, what this version writes.
bool holds(const Path& path, const std::string& text) {
  if (fs::is_symlink(path)) return false;
  const auto bytes = fs::read_text_lossy(path);
  return bytes && *bytes == text;
}

// Writes the script unless it already holds this version's text; a script
// that held anything else is named in one line, as git ran it at commits.
void place_script(const Path& repo_root, const char* rel, const std::string& text, bool replace) {
  const Path path = repo_root / rel;
  const bool present = fs::exists_no_follow(path);
  if (present && (!replace || holds(path, text))) return;
  write_shell_script(path, text);
  make_executable(path);
  if (present) logger().warning("Replaced {}: its text differed from what this version of vorbix writes", rel);
}

void make_scripts_dir(const Path& repo_root) {
  platform::fs::make_dirs(repo_root / "scripts");
}

// Whether `path` lies in `dir` (both resolved as far as they exist).
bool within(const Path& path, const Path& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  const Path p = stdfs::weakly_canonical(path, ec);
  const Path d = stdfs::weakly_canonical(dir, ec);
  const Path rel = p.lexically_relative(d);
  return !rel.empty() && *rel.begin() != "..";
}

// The repository's common git directory, where no clone's files are.
Path git_dir_of(const Path& repo_root) {
  const auto layout = platform::git::repo_layout(repo_root);
  return layout ? layout->common_dir : Path();
}

}  // namespace

void write_missing_scripts(const Path& repo_root) {
  make_scripts_dir(repo_root);
  place_script(repo_root, kGateScript, scripts::attestation_pre_commit_script(), false);
  place_script(repo_root, kUploadScript, scripts::post_commit_upload_script(), false);
}

void write_hook_scripts(const Path& repo_root) {
  make_scripts_dir(repo_root);
  place_script(repo_root, kGateScript, scripts::attestation_pre_commit_script(), true);
  place_script(repo_root, kUploadScript, scripts::post_commit_upload_script(), true);
}

bool scripts_are_current(const Path& repo_root) {
  return holds(repo_root / kGateScript, scripts::attestation_pre_commit_script()) &&
         holds(repo_root / kUploadScript, scripts::post_commit_upload_script());
}

HooksInstallResult install_git_hooks(const Path& repo_path, std::string_view pre_commit_command,
                                     std::string_view post_commit_command) {
  HooksInstallResult result;
  // One hooks-directory lookup (a git child) serves both blocks.
  const detail::Location loc = detail::locate(repo_path);
  result.pre_commit = detail::install_hook_at(repo_path, loc, pre_commit_command);
  result.post_commit = detail::install_post_commit_hook_at(repo_path, loc, post_commit_command);
  if (!pre_commit_command.empty() && !post_commit_command.empty())
    detail::install_history_hooks_at(repo_path, loc, pre_commit_command, post_commit_command);
  return result;
}

HooksInstallResult install_hooks(const Path& repo_path, std::string_view pre_commit_command,
                                 std::string_view post_commit_command, const AgentNames& agents) {
  HooksInstallResult result = install_git_hooks(repo_path, pre_commit_command, post_commit_command);
  auto& skipped = result.skipped_agents;
  const auto note = [&](const std::vector<std::string>& names) {
    for (const auto& name : names)
      if (std::find(skipped.begin(), skipped.end(), name) == skipped.end()) skipped.push_back(name);
  };
  best_effort("agent session-start hooks", [&] {
    note(detail::install_repo_rows(repo_path, agents));
    if (agents && !agents->empty()) {
      best_effort("vorbix user-level session-start hooks",
                  [&] { note(detail::install_user_rows(*agents, std::nullopt)); });
    }
  });
  return result;
}

void heal_hooks(const Path& repo_root, const AgentNames& agents) {
  try {
    if (!shared_services::shared::local_config_exists(repo_root)) return;
    const AgentNames configured = configured_agents(repo_root, agents);
    _install_session_start_hook(repo_root, configured);
    if (configured && !configured->empty()) install_user_session_start_hooks(*configured);

    if (!platform::git::repo_layout(repo_root)) return;
    const bool gate = fs::exists_no_follow(repo_root / kGateScript);
    const bool upload = fs::exists_no_follow(repo_root / kUploadScript);
    std::optional<detail::Location> located;
    if (!gate && !upload) {
      // Setup ran with hooks in another work tree of this repository; a
      // repository set up without hooks has no block and stays without.
      located = detail::locate(repo_root);
      if (located->shared || !(carries(located->block_dir / "pre-commit", VORBIX_MARKER) ||
                               carries(located->block_dir / "post-commit", VORBIX_POST_COMMIT_MARKER)))
        return;
      write_missing_scripts(repo_root);
    } else if (!gate || !upload) {
      return;
    }
    // A script with other text (a clone's own, an older version's) waits for
    // `vorbix setup hooks`, and no block is added for it; the blocks already
    // there are refreshed all the same, as their line runs only this
    // version's text.
    const bool current = scripts_are_current(repo_root);
    if (!current) logger().debug("hook scripts differ from what this version writes; blocks only refreshed");
    // One git call serves the checks and both blocks.
    const detail::Location loc = located ? *located : detail::locate(repo_root);
    const Path pre_commit = loc.block_dir / "pre-commit";
    const Path post_commit = loc.block_dir / "post-commit";
    if (!chained(pre_commit, VORBIX_MARKER) && (current || carries(pre_commit, VORBIX_MARKER))) {
      detail::install_hook_at(repo_root, loc, PRE_COMMIT_COMMAND);
    }
    if (!chained(post_commit, VORBIX_POST_COMMIT_MARKER) && (current || carries(post_commit, VORBIX_POST_COMMIT_MARKER))) {
      detail::install_post_commit_hook_at(repo_root, loc, POST_COMMIT_COMMAND);
    }
    detail::install_history_hooks_at(repo_root, loc, PRE_COMMIT_COMMAND, POST_COMMIT_COMMAND,
                                     [&](const Path& hook, std::string_view marker) {
                                       return !chained(hook, marker) && (current || carries(hook, marker));
                                     });
  } catch (const std::exception& e) {
    logger().debug("hook heal skipped (best-effort): {}", e.what());
  }
}

void carry_forward(const Path& repo_root) noexcept {
  namespace shared = shared_services::shared;
  try {
    // No record yet: an earlier version's wiring, which set_up_here records.
    const std::optional<std::string> before = shared::recorded_setup_build(repo_root);
    if (!shared::set_up_here(repo_root)) return;
    if (before && *before == build_id()) return;
    const detail::Location loc = detail::locate(repo_root);
    bool blocks = false;
    for (const GitHook& hook : GIT_HOOKS) blocks = blocks || carries(loc.block_dir / hook.name, hook.marker);
    // Blocks in the work tree (a hook manager's committed folder) are the
    // team's, like the scripts: `setup hooks` rewrites those. A repository
    // set up without git hooks stays without them.
    const bool team_folder = within(loc.block_dir, repo_root) && !within(loc.block_dir, git_dir_of(repo_root));
    const bool wired = blocks && !team_folder;
    if (wired) {
      const Path pre_commit = loc.block_dir / "pre-commit";
      const Path post_commit = loc.block_dir / "post-commit";
      if (!chained(pre_commit, VORBIX_MARKER)) detail::install_hook_at(repo_root, loc, PRE_COMMIT_COMMAND);
      if (!chained(post_commit, VORBIX_POST_COMMIT_MARKER))
        detail::install_post_commit_hook_at(repo_root, loc, POST_COMMIT_COMMAND);
      detail::install_history_hooks_at(repo_root, loc, PRE_COMMIT_COMMAND, POST_COMMIT_COMMAND,
                                       [](const Path& hook, std::string_view marker) { return !chained(hook, marker); });
    }
    const AgentNames configured = configured_agents(repo_root, std::nullopt);
    if (configured && !configured->empty()) {
      best_effort("vorbix user-level session-start hooks", [&] { install_user_session_start_hooks(*configured); });
    }
    shared::record_wiring_build(repo_root);
    const std::string was = before && !before->empty() ? "vorbix " + *before : "an earlier vorbix";
    std::string line = "vorbix: this repository's git hooks and home agent rows were " + was +
                       "'s; they are now vorbix " + build_id() + "'s";
    if (blocks && team_folder)
      line = "vorbix: this repository's home agent rows were " + was + "'s; they are now vorbix " + build_id() +
             "'s (the hooks in " + loc.block_dir.lexically_proximate(repo_root).string() +
             " and the hook scripts are committed: they stay as they are until you run vorbix setup hooks and "
             "commit them)";
    else if (wired && !scripts_are_current(repo_root))
      line += " (the committed hook scripts stay as they are, and vorbix runs its own copy, until you run vorbix "
              "setup hooks and commit them)";
    platform::log::warn_once(line);
  } catch (const std::exception& e) {
    logger().debug("carrying the wiring forward failed (best-effort): {}", e.what());
  } catch (...) {
  }
}

}  // namespace vorbix::hooks::installer
