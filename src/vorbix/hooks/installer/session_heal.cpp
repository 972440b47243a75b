// The session-start upkeep and the fingerprint that lets a steady-state start
// skip it: the state (size, times, inode, mode) of every file the upkeep reads,
// taken by the last complete run, compared by stat alone before anything is
// locked or parsed.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include "vorbix/agents/hook_phases.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/hooks/installer/internal.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/version.hpp"

extern char** environ;

namespace vorbix::hooks::installer {

namespace fs = vorbix::platform::fs;
namespace phases = vorbix::agents::hook_phases;
namespace stdfs = std::filesystem;
using detail::logger;

namespace {

constexpr std::string_view kHeader = "vorbix heal fingerprint 1 ";
// The git hooks the Entire strip reads, beside the two blocks' files.
constexpr std::array<const char*, 6> kEntireGitHooks = {"pre-commit",  "prepare-commit-msg", "commit-msg",
                                                        "post-commit", "post-rewrite",       "pre-push"};

// One file's state as text; "-" when it cannot be stat'ed (missing).
std::string state_of(const Path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_mode) + " " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
         std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

// What decides the upkeep besides the files: where it runs, for which
// agents, the environment that moves the files it reads (homes, git's
// configuration, the git found on PATH), and the version, whose hook lines
// an upgrade must write in place of the older ones.
std::string context_key(const Path& repo_root, const AgentNames& agents) {
  std::string key = repo_root.string() + "\nversion " + build_id() + "\n";
  if (agents && !agents->empty()) {
    for (const auto& name : *agents) key += "agent " + name + "\n";
  } else {
    // With no list the rows follow the detected agent.
    const auto adapters = _resolve_hook_adapters(std::nullopt);
    if (!adapters) key += "undetectable\n";
    for (const auto& adapter : adapters.value_or(AdapterList{})) key += "detected " + adapter->name() + "\n";
  }
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name.substr(0, 4) == "GIT_" || name == "HOME" || name == "XDG_CONFIG_HOME" || name == "CLAUDE_CONFIG_DIR" ||
        name == "CODEX_HOME" || name == "PATH" || name == "SUDO_UID") {
      env.emplace_back(entry);
    }
  }
  std::sort(env.begin(), env.end());
  for (const auto& entry : env) key += entry + "\n";
  return platform::crypto::sha256_hex(key);
}

// Every file whose change could give the upkeep something to do; none when
// that set cannot be known from files (git must be asked where hooks run).
std::optional<std::vector<Path>> watched_files(const Path& repo_root, const AgentNames& agents) {
  const auto location = detail::locate_from_files(repo_root);
  if (!location) return std::nullopt;
  std::vector<Path> files = location->files;
  files.push_back(platform::process::self_executable());
  files.push_back(paths::config_yaml(repo_root));
  for (const auto& entry : phases::HOOK_TYPE_FILES) {
    if (auto file = phases::hook_file_for(repo_root, entry.type)) {
      for (auto& row_file : row_files_for(*file, entry.type)) files.push_back(std::move(row_file));
    }
  }
  if (agents) {
    for (const auto& name : *agents) {
      for (const auto& row : user_level_rows(name)) {
        const Json& type = platform::json::member(row, "type");
        if (!type.is_string()) continue;
        if (auto file = user_hook_file_for(std::nullopt, type.get<std::string>())) {
          for (auto& row_file : row_files_for(*file, type.get<std::string>())) files.push_back(std::move(row_file));
        }
      }
    }
  }
  files.push_back(fs::home_dir() / ".vorbix" / "bin" / "entire");
  files.push_back(repo_root / "scripts" / "vorbix-attestation-check.sh");
  files.push_back(repo_root / "scripts" / "vorbix-post-commit-upload.sh");
  for (const GitHook& hook : GIT_HOOKS) {
    for (const char* suffix : {"", ".pre-entire", ".legacy"}) {
      files.push_back(location->location.block_dir / (std::string(hook.name) + suffix));
    }
  }
  for (const char* hook : kEntireGitHooks) files.push_back(location->location.hooks_dir / hook);
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  // One path a line: a name with a line break cannot be recorded.
  for (const auto& file : files) {
    if (file.string().find_first_of("\n\r") != std::string::npos) return std::nullopt;
  }
  return files;
}

// Whether the recorded fingerprint is for this context and every file in
// it is as it was recorded.
bool unchanged_since_fingerprint(const Path& fingerprint, const std::string& key) {
  std::string bytes;
  try {
    bytes = fs::read_bytes(fingerprint);
  } catch (const std::exception&) {
    return false;
  }
  const auto lines = platform::text::split(bytes, "\n");
  if (lines.size() < 2 || lines.front() != std::string(kHeader) + key || !lines.back().empty()) return false;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const auto tab = lines[i].find('\t');
    if (tab == std::string::npos) return false;
    if (state_of(lines[i].substr(tab + 1)) != lines[i].substr(0, tab)) return false;
  }
  return true;
}

bool same_file(const Path& a, const Path& b) {
  std::error_code ec;
  return a == b || stdfs::weakly_canonical(a, ec) == stdfs::weakly_canonical(b, ec);
}

// The fingerprint of what this run left: a file unchanged across the run is
// recorded as the run read it, one the run rewrote as the run wrote it. A
// file that something else changed meanwhile leaves no fingerprint, so the
// next start looks again.
std::optional<std::string> fingerprint_after(const std::string& key, const std::vector<Path>& files,
                                             const std::vector<std::string>& before,
                                             const detail::HookRoadRun& run) {
  std::string out = std::string(kHeader) + key + "\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string now = state_of(files[i]);
    if (now != before[i]) {
      const bool ours = std::any_of(run.written.begin(), run.written.end(),
                                    [&](const Path& written) { return same_file(written, files[i]); });
      if (!ours) return std::nullopt;
    }
    out += now + "\t" + files[i].string() + "\n";
  }
  return out;
}

void run_upkeep(const Path& repo_root, const AgentNames& agents, const detail::HookRoadRun& run) {
  cleanup_entire(repo_root);
  if (run.locks.spent()) return;
  try {
    _sweep_retired_rows(repo_root);
  } catch (const std::exception& e) {
    logger().debug("retired-row sweep skipped (best-effort): {}", e.what());
  }
  if (run.locks.spent()) return;
  heal_hooks(repo_root, agents);
}

}  // namespace

Path heal_fingerprint_path(const Path& repo_root) { return paths::resolve(repo_root, "heal-fingerprint"); }

void heal_at_session_start(const Path& repo_root, const AgentNames& agents) noexcept {
  try {
    const std::string key = context_key(repo_root, agents);
    const Path fingerprint = heal_fingerprint_path(repo_root);
    if (unchanged_since_fingerprint(fingerprint, key)) return;

    const auto files = watched_files(repo_root, agents);
    std::vector<std::string> before;
    for (const auto& file : files.value_or(std::vector<Path>{})) before.push_back(state_of(file));

    detail::HookRoadRun run;
    run_upkeep(repo_root, agents, run);
    if (run.locks.spent()) {
      logger().debug("Agent configuration locks stayed held for {} s; the rest of the heal waits for the next "
                     "session start",
                     utils::filelock::DEFAULT_TIMEOUT);
      return;
    }
    // Only a set-up repository gets the file, in the directory setup made.
    if (!files || !shared_services::shared::local_config_exists(repo_root)) return;
    const auto content = fingerprint_after(key, *files, before, run);
    if (!content) return;
    fs::WriteOptions options;
    options.mode = stdfs::perms(0644);
    options.make_parents = false;
    fs::write_atomic(fingerprint, *content, options);
  } catch (const std::exception& e) {
    logger().debug("session-start heal incomplete (best-effort): {}", e.what());
  } catch (...) {
  }
}

}  // namespace vorbix::hooks::installer
