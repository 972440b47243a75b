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
#include <cctype>
#include <cerrno>
#include <optional>
#include <set>
#include <system_error>

#include "vorbix/agents/base.hpp"
#include "vorbix/config/settings.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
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

std::vector<std::string> skills_install_command(const Path& dir, std::string_view revision) {
  // The tool takes a commit id after `#` and fetches exactly that commit.
  return {(dir / "node_modules" / ".bin" / "skills").string(), "add",
          std::string(SKILLS_PACKAGE) + "#" + std::string(revision), "-y"};
}

namespace detail {

std::optional<std::string> _node_minimum(std::string_view range) {
  const std::string trimmed = platform::text::strip(range);
  if (trimmed.rfind(">=", 0) != 0) return std::nullopt;
  const std::string minimum = platform::text::strip(std::string_view(trimmed).substr(2));
  int parts = 0;
  bool digit = false;
  for (const char c : minimum) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && digit) {
      ++parts;
      digit = false;
    } else {
      return std::nullopt;
    }
  }
  if (!digit || parts != 2) return std::nullopt;
  return minimum;
}

bool _node_meets(std::string_view version, std::string_view minimum) {
  const auto numbers = [](std::string_view text) {
    if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    std::vector<long> out;
    long value = -1;
    for (const char c : text) {
      if (c >= '0' && c <= '9') {
        value = (value < 0 ? 0 : value) * 10 + (c - '0');
        if (value > 1000000) return std::vector<long>{};
      } else if (c == '.' && value >= 0 && out.size() < 2) {
        out.push_back(value);
        value = -1;
      } else {
        break;  // a pre-release or build suffix ends the number
      }
    }
    if (value >= 0) out.push_back(value);
    return out.size() == 3 ? out : std::vector<long>{};
  };
  const std::vector<long> have = numbers(version);
  const std::vector<long> need = numbers(minimum);
  return !have.empty() && !need.empty() && have >= need;
}

}  // namespace detail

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
bool run_step(const char* what, const std::vector<std::string>& argv, const Path& dir, double timeout,
              bool untracked = false) {
  process::RunOptions options;
  options.cwd = dir;
  options.timeout = timeout;
  options.max_output = SKILLS_INSTALL_MAX_OUTPUT;
  // The tool reports each install to its maker unless told not to: what a
  // user's repository installs is not ours to send anywhere.
  if (untracked) options.env_set = {{"DO_NOT_TRACK", "1"}, {"DISABLE_TELEMETRY", "1"}};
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

// The Node version the locked tool declares it needs: "" for none, nothing
// for a lock that cannot be read or a range of another form.
std::optional<std::string> locked_node_minimum(std::string_view lock) {
  const Json parsed = Json::parse(lock.begin(), lock.end(), nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const Json& engines = member(member(member(parsed, "packages"), "node_modules/skills"), "engines");
  const Json& node = member(engines, "node");
  if (node.is_null()) return std::string();
  if (!node.is_string()) return std::nullopt;
  return detail::_node_minimum(node.get_ref<const std::string&>());
}

// `node --version`, or nothing when it does not answer.
std::optional<std::string> node_version() {
  process::RunOptions options;
  options.timeout = 10;
  options.max_output = 256;
  try {
    const process::RunResult r = process::run({"node", "--version"}, options);
    if (!r.ok()) return std::nullopt;
    // Shown in a line: only what a version is made of.
    std::string version;
    for (const char c : platform::text::strip(r.out)) {
      if (version.size() == 32) break;
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+') version += c;
    }
    if (version.empty()) return std::nullopt;
    return version;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<UnmetNeed> platform_skills_unmet_need(const SkillsPins& pins) {
  if (const auto skip = process::getenv("VORBIX_SKIP_PLATFORM_SKILLS"); skip && !skip->empty())
    return UnmetNeed{"VORBIX_SKIP_PLATFORM_SKILLS is set", false};
  if (pins.revision.empty()) return UnmetNeed{"this build names no revision of the skills' source", false};
  if (!process::which("npm") || !process::which("node"))
    return UnmetNeed{"needs Node and npm (sudo apt-get install npm)", true};
  const std::optional<std::string> minimum = locked_node_minimum(pins.lock);
  const std::string tool = "skills@" + std::string(SKILLS_TOOL_VERSION);
  if (!minimum) return UnmetNeed{tool + "'s lock names a Node version this vorbix cannot read", false};
  if (minimum->empty()) return std::nullopt;
  const std::optional<std::string> version = node_version();
  if (!version)
    return UnmetNeed{tool + " needs Node " + *minimum + " or newer, and `node --version` gave no answer", true, true};
  if (!detail::_node_meets(*version, *minimum))
    return UnmetNeed{tool + " needs Node " + *minimum + " or newer, and node here is " + *version, true, true};
  return std::nullopt;
}

bool install_platform_skills(const Path& repo_root, double timeout) {
  return detail::_install_platform_skills(repo_root, SkillsPins{}, timeout);
}

namespace detail {

bool _install_platform_skills(const Path& repo_root, const SkillsPins& pins, double timeout) {
  if (const std::optional<UnmetNeed> need = platform_skills_unmet_need(pins)) {
    // A machine without Node is no fault to repeat at every sync, nor is a
    // choice made already; a Node too old for the pinned tool is told.
    if (need->old_node)
      logger().warning("Platform skills skipped: {}", need->text);
    else
      logger().debug("Platform-skill install skipped: {}", need->text);
    return false;
  }
  const std::optional<Path> dir = make_install_dir(pins.lock);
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
  // The two steps take a minute or more on a slow network: each is named
  // with its count as it starts.
  display::output::diagnostic("Platform skills, step 1 of 2: installing the pinned skills tool (npm ci)...");
  // A lock the registry cannot satisfy installs nothing, so nothing runs;
  // the user is told, as the pin is what keeps the install to known code.
  if (!run_step("npm ci of the pinned skills tool", skills_tool_install_command(), *dir, timeout)) {
    logger().warning("Platform skills skipped: npm could not install skills@{} as its lock pins it",
                     SKILLS_TOOL_VERSION);
    return false;
  }
  const double left = deadline - platform::time::monotonic();
  if (left <= 0) return false;
  display::output::diagnostic("Platform skills, step 2 of 2: fetching and installing the skills (skills add)...");
  if (!run_step("skills add", skills_install_command(*dir, pins.revision), *dir, left, true)) {
    logger().warning("Platform skills skipped: the skills tool could not install {} at revision {}",
                     SKILLS_PACKAGE, pins.revision.substr(0, 12));
    return false;
  }
  try {
    skills_copy::copy_installed(*dir, repo_root, pins.revision);
  } catch (const ValueError& e) {
    logger().warning("Platform skills skipped: {}", e.what());
    return false;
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
