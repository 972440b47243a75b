#pragma once
// The platform skills: the package installed by the pinned skills tool once
// per repository, and the one skill set every agent of the repository receives.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::agents::base {
class AgentAdapter;
}

namespace vorbix::services::sync_service {

using Path = std::filesystem::path;

inline constexpr std::string_view SKILLS_PACKAGE = "vorbix/engineering";
// The skills tool runs pinned, never as whatever is newest on the registry.
inline constexpr std::string_view SKILLS_TOOL_VERSION = "1.7.4";
// Seconds the install may take before its whole process group is killed.
inline constexpr double SKILLS_INSTALL_TIMEOUT = 120.0;
// Bytes kept of each of its output streams (the output is never shown).
inline constexpr std::size_t SKILLS_INSTALL_MAX_OUTPUT = 64 * 1024;

// The directory under ~/.vorbix where each install runs in a fresh folder.
inline constexpr std::string_view SKILLS_INSTALL_DIR = "platform-skills";

// What one install may bring into the repository, a folder meant to be
// committed: room for each skill's text and a few references, no more.
inline constexpr std::size_t SKILLS_COPY_MAX_FILES_PER_SKILL = 200;
inline constexpr std::size_t SKILLS_COPY_MAX_FILES = 1000;
inline constexpr std::uintmax_t SKILLS_COPY_MAX_FILE_BYTES = 1u << 20;
inline constexpr std::uintmax_t SKILLS_COPY_MAX_BYTES = 16u << 20;
inline constexpr int SKILLS_COPY_MAX_DEPTH = 8;
inline constexpr std::size_t SKILLS_COPY_MAX_NAME_BYTES = 255;

// The install folder's package-lock.json: the skills tool and every package
// it needs, at exact versions with their integrity hashes.
extern const std::string_view SKILLS_TOOL_LOCK;
// The commit of SKILLS_PACKAGE's source the tool fetches, named by the build
// (40 hex digits): git names a commit by its content, so the install gets
// that revision's tree or fails. Empty when the build names none.
extern const std::string_view SKILLS_SOURCE_REVISION;

// What one install is pinned to: the tool's lock and the source's revision.
struct SkillsPins {
  std::string_view lock = SKILLS_TOOL_LOCK;
  std::string_view revision = SKILLS_SOURCE_REVISION;
};

// The install folder's package.json: the tool as its one dependency.
std::string skills_tool_manifest();
// `npm ci` from the lock with every lifecycle script off.
std::vector<std::string> skills_tool_install_command();
// The installed tool, run from the install folder `dir`: add SKILLS_PACKAGE
// at `revision`.
std::vector<std::string> skills_install_command(const Path& dir, std::string_view revision = SKILLS_SOURCE_REVISION);

// Why this machine cannot install the pinned skills, or nothing when it
// can: the skip variable, a revision named, npm and node on PATH, node's
// version against the tool's own minimum in the lock. `met_by_user` tells a
// need the user can meet ("needs Node 22.20.0 or newer ...") from a choice
// made already (the variable, a build that names no revision); `old_node`
// a Node that is there but too old for the tool. Runs `node --version`.
struct UnmetNeed {
  std::string text;
  bool met_by_user = true;
  bool old_node = false;
};
std::optional<UnmetNeed> platform_skills_unmet_need(const SkillsPins& pins = {});

// Installs the skills tool from SKILLS_TOOL_LOCK alone and runs it, in a
// fresh directory under ~/.vorbix/platform-skills (never in the repository,
// whose npm configuration and packages stay out of reach), with stdin on
// the null device and the output discarded; a lock npm cannot satisfy (a
// version or a hash the registry does not serve), a Node older than the
// tool needs and a source without SKILLS_SOURCE_REVISION (or a tool that
// says it installed another) each skip the step with one line. It then
// copies the skill directories and the lock file it wrote into the
// repository within the SKILLS_COPY_ bounds: plain files with plain names,
// each of one link, written with this tool's own modes; one warning line
// says what was left out and why. True only when both steps finished within
// `timeout` with status 0 and the copy was made. False without starting
// anything when VORBIX_SKIP_PLATFORM_SKILLS is non-empty or npm is not on
// PATH. Never throws for the children's failures.
bool install_platform_skills(const Path& repo_root, double timeout = SKILLS_INSTALL_TIMEOUT);

// Installs the package only when the lock file vouches for none of its
// skills yet. Workspace-touching callers only: it can take `timeout`.
void ensure_platform_skills(const Path& repo_root, double timeout = SKILLS_INSTALL_TIMEOUT);

namespace detail {

// install_platform_skills with `pins` in place of the shipped ones.
bool _install_platform_skills(const Path& repo_root, const SkillsPins& pins, double timeout);

// The minimum Node version ("22.20.0") of a ">=a.b.c" engines range, or
// nothing for any other form; and whether `version` ("v22.20.0") meets it.
std::optional<std::string> _node_minimum(std::string_view range);
bool _node_meets(std::string_view version, std::string_view minimum);

using AdapterList = std::vector<std::shared_ptr<const agents::base::AgentAdapter>>;

// Gives each adapter the project's custom skills, plus the platform set (the
// installed package's, else the service's "platform" entries, minus the
// slugs a custom skill takes) when the package does not already fill that
// agent's own directory; then Cursor and Windsurf get custom plus platform.
// A failing adapter write is logged and passed over.
void _distribute_skills(const Path& repo_root, const std::vector<Json>& skills_list, const AdapterList& adapters);

}  // namespace detail

}  // namespace vorbix::services::sync_service
