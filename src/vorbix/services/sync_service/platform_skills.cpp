// The platform skills package: installed by the pinned skills tool about
// once per repository (the package's lock file says whether it is there),
// in a directory of vorbix's own and copied in from there, and bridged to
// the agents it does not fill itself.
#include "vorbix/services/sync_service/platform_skills.hpp"
#include "vorbix/services/sync_service/install_deferral.hpp"
#include "vorbix/services/sync_service/skills_copy.hpp"

#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <system_error>

#include "vorbix/agents/base.hpp"
#include "vorbix/config/settings.hpp"
#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/services/sync_service/upload_internal.hpp"

namespace vorbix::services::sync_service {

namespace {

using internal::logger;
using internal::member;
namespace guidance = hooks::agent_guidance;
namespace process = platform::process;
namespace fs = platform::fs;
namespace stdfs = std::filesystem;

std::atomic<bool> install_deferred{false};

}  // namespace

PlatformSkillsDeferred::PlatformSkillsDeferred() : previous_(install_deferred.exchange(true)) {}
PlatformSkillsDeferred::~PlatformSkillsDeferred() { install_deferred.store(previous_); }

std::string skills_tool_manifest() {
  return "{\"name\": \"vorbix-platform-skills\", \"private\": true, \"dependencies\": {\"skills\": \"" +
         std::string(SKILLS_TOOL_VERSION) + "\"}}\n";
}

std::vector<std::string> skills_tool_install_command() {
  // A tarball whose hash is not the lock's is no network fault to retry for minutes;
  // the next sync tries again.
  return {"npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--no-update-notifier", "--fetch-retries=0"};
}

std::vector<std::string> skills_install_command(const Path& dir) {
  return {(dir / "node_modules" / ".bin" / "skills").string(), "add", std::string(SKILLS_PACKAGE), "-y"};
}

namespace {

// A directory of this user's own under ~/.vorbix for one install, holding a
// package.json and lock of its own so that npm takes it as the project: npm
// reads no configuration and prefers no package of the repository's, whose
// node_modules/.bin and .npmrc a clone may carry.
std::optional<Path> make_install_dir(std::string_view lock) {
  const Path parent = config::settings::get_config_dir() / SKILLS_INSTALL_DIR;
  try {
    fs::make_dirs(parent, stdfs::perms(0700));
    std::string templ = (parent / "install-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      const std::error_code ec(errno, std::generic_category());
      throw OSError("cannot create a directory in " + parent.string() + ": " + ec.message());
    }
    const Path dir(templ);
    fs::write_atomic(dir / "package.json", skills_tool_manifest());
    fs::write_atomic(dir / "package-lock.json", lock);
    return dir;
  } catch (const std::exception& e) {
    logger().debug("Platform-skill install skipped: {}", e.what());
    return std::nullopt;
  }
}

// One step of the install, killed with its process group at the deadline;
// false, with its one line, when it did not end with status 0.
bool run_step(const char* what, const std::vector<std::string>& argv, const Path& dir, double timeout) {
  process::RunOptions options;
  options.cwd = dir;
  options.timeout = timeout;
  options.max_output = SKILLS_INSTALL_MAX_OUTPUT;
  process::RunResult result;
  try {
    result = process::run(argv, options);
  } catch (const std::exception& e) {
    logger().debug("Platform-skill install failed ({}): {}", what, e.what());
    return false;
  }
  if (!result.started) {
    logger().debug("Platform-skill install failed to start ({})", what);
    return false;
  }
  if (result.timed_out) {
    logger().debug("Platform-skill install timed out; process group killed ({})", what);
    return false;
  }
  if (result.exit_code != 0) {
    logger().debug("Platform-skill install exited {} ({})", result.exit_code, what);
    return false;
  }
  return true;
}

}  // namespace

bool install_platform_skills(const Path& repo_root, double timeout) {
  return detail::_install_platform_skills(repo_root, SKILLS_TOOL_LOCK, timeout);
}

namespace detail {

bool _install_platform_skills(const Path& repo_root, std::string_view lock, double timeout) {
  if (const auto skip = process::getenv("VORBIX_SKIP_PLATFORM_SKILLS"); skip && !skip->empty()) {
    logger().debug("VORBIX_SKIP_PLATFORM_SKILLS set \u2014 skipping the platform-skill install");
    return false;
  }
  if (!process::which("npm")) {
    logger().debug("npm not found \u2014 skipping platform-skill install");
    return false;
  }
  const std::optional<Path> dir = make_install_dir(lock);
  if (!dir) return false;
  struct Cleanup {
    Path dir;
    ~Cleanup() {
      try {
        fs::remove_no_follow(dir);
      } catch (...) {
      }
    }
  } cleanup{*dir};
  const double deadline = platform::time::monotonic() + timeout;
  // A lock the registry cannot satisfy installs nothing, so nothing runs;
  // the user is told, as the pin is what keeps the install to known code.
  if (!run_step("npm ci of the pinned skills tool", skills_tool_install_command(), *dir, timeout)) {
    logger().warning("Platform skills skipped: npm could not install skills@{} as its lock pins it",
                     SKILLS_TOOL_VERSION);
    return false;
  }
  const double left = deadline - platform::time::monotonic();
  if (left <= 0 || !run_step("skills add", skills_install_command(*dir), *dir, left)) return false;
  try {
    skills_copy::copy_installed(*dir, repo_root);
  } catch (const std::exception& e) {
    logger().debug("Platform-skill install not copied into the repository: {}", e.what());
    return false;
  }
  return true;
}

}  // namespace detail

void ensure_platform_skills(const Path& repo_root, double timeout) {
  if (!guidance::installed_platform_slugs(repo_root).empty()) return;
  if (install_deferred.load()) {
    logger().debug("Platform-skill install left to the next vorbix sync");
    return;
  }
  install_platform_skills(repo_root, timeout);
}

namespace detail {

void _distribute_skills(const Path& repo_root, const std::vector<Json>& skills_list, const AdapterList& adapters) {
  const std::vector<Json> npx_platform_skills = guidance::read_platform_skills_from_npx(repo_root);
  const bool npx_present = !npx_platform_skills.empty();

  std::vector<Json> platform_skills;
  std::vector<Json> custom_skills;
  for (const Json& skill : skills_list) {
    const Json& source = member(skill, "source");
    (source.is_string() && source.get_ref<const std::string&>() == "platform" ? platform_skills : custom_skills)
        .push_back(skill);
  }
  std::set<std::string> custom_slugs;
  for (const Json& skill : custom_skills) {
    if (auto slug = guidance::_slug_or_none(skill); slug && !slug->empty()) custom_slugs.insert(std::move(*slug));
  }
  // A custom skill wins over a platform skill of the same slug.
  std::vector<Json> bridged_platform;
  for (const Json& skill : npx_present ? npx_platform_skills : platform_skills) {
    const auto slug = guidance::_slug_or_none(skill);
    if (!slug || custom_slugs.count(*slug) == 0) bridged_platform.push_back(skill);
  }
  std::vector<Json> with_platform = custom_skills;
  with_platform.insert(with_platform.end(), bridged_platform.begin(), bridged_platform.end());

  for (const auto& adapter : adapters) {
    if (!adapter) continue;
    const bool covered = adapter->npx_covers_skills(repo_root);
    try {
      adapter->write_skills(repo_root, covered ? custom_skills : with_platform);
    } catch (const std::exception&) {
      logger().debug("Skill distribution skipped for {}", adapter->name());
    }
  }
  try {
    guidance::write_cursor_skills(repo_root, with_platform);
    guidance::write_windsurf_skills(repo_root, with_platform);
  } catch (const std::exception&) {
    logger().debug("Cursor/Windsurf skill distribution skipped (best-effort)");
  }
}

}  // namespace detail

}  // namespace vorbix::services::sync_service
