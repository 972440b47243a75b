#pragma once
// Guidance for coding agents: the managed instruction block, agent detection,
// workspace seeding, and the native skill files of agents/skill_files under
// the names callers use here.
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorbix/agents/catalogue.hpp"
#include "vorbix/agents/skill_files.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::hooks::agent_guidance {

using Path = std::filesystem::path;

// The skill-file names guidance callers have always reached here.
using agents::skill_files::UnsafeSlugError;

// --- The managed block ---------------------------------------------------------

// Agent name -> instruction file under the workspace root, in the order
// every walk over agents uses (the catalogue's rows that have one). Four
// agents share AGENTS.md.
inline constexpr auto AGENT_FILE_MAP = agents::catalogue::instruction_files();

// The AGENT_FILE_MAP key for a name a user or the registry gives
// ("codex-cli" is codex); none for a name outside the table.
std::optional<std::string> resolve_file_map_agent(std::string_view raw);

// The block body (no tags, no final newline): the project line when
// `project_id` is set (characters other than letters, digits, ".", "_", "-"
// removed), and for agents other than claude-code and opencode the skills
// section. Throws UnsafeSlugError for a skill with an unsafe slug.
std::string generate_agent_guidance(std::string_view agent, const std::optional<std::string>& project_id,
                                    const std::vector<Json>& skills = {});
std::string generate_skills_section(const std::vector<Json>& skills);
// Memories are never inlined into the block, so nothing here calls it.
std::string generate_memories_section(const std::vector<Json>& memories);

// Creates or updates the block in the agent's instruction file and returns
// the file: the first block is replaced (a block is a start tag followed by
// an end tag with no start tag between), an untagged legacy section is
// upgraded, otherwise the block is appended; Cursor's rule file is the tool's
// whole. The file is replaced atomically (a link's target, its mode and its
// CR LF line ends kept) and only when its text changes. Throws ValueError
// for an agent outside the table, and what reading or writing throws.
Path write_agent_guidance(const Path& repo_root, std::string_view agent, const std::optional<std::string>& project_id,
                          const std::vector<Json>& skills = {});

// The project id the agent's instruction file declares inside its block (or
// anywhere in a file with the legacy heading); none when missing, unreadable
// or not a plain id ([A-Za-z0-9._-]+, not dots alone). Never throws.
std::optional<std::string> declared_project_id(const Path& target_dir, std::string_view agent);
// The first declared id in table order; never throws.
std::optional<std::string> workspace_declared_project(const Path& target_dir);
bool workspace_is_project_linked(const Path& target_dir, std::string_view agent);

// The agents whose instruction file exists under `repo_root` (a file or a
// directory), in table order; AGENTS.md counts for all four that share it.
std::vector<std::string> detect_agents(const Path& repo_root);
// The agents this machine shows: the one this process runs under, and those
// that left their traces in `home` (else the user's home); each once, sorted.
std::vector<std::string> detect_agents_global(const std::optional<Path>& home = std::nullopt);

// --- Skill files ------------------------------------------------------------------

using agents::skill_files::_build_skill_file;
using agents::skill_files::_extract_slug;
using agents::skill_files::_slug_or_none;
using agents::skill_files::_validate_slug;
using agents::skill_files::_write_skill_files_to_dir;
using agents::skill_files::SKILL_FILE_MAX_CHARS;
using agents::skill_files::write_agents_skills;
using agents::skill_files::write_cursor_skills;
using agents::skill_files::write_windsurf_skills;

// --- Workspace seeding --------------------------------------------------------------

// Makes a folder (a repository or not) ready for `agents` (names outside the
// agent table are passed over): the managed block, whose project line is the
// one the agent's file already declares, else the local configuration's, and
// the skills in each agent's native places. Returns the agents seeded, in
// order; an agent whose block could not be written is left out. `memories`
// are accepted and written nowhere.
std::vector<std::string> seed_local_workspace(const Path& target_dir, const std::vector<std::string>& agents,
                                              const std::vector<Json>& skills = {},
                                              const std::vector<Json>& memories = {});
// seed_local_workspace with the personal skills followed by the platform
// skills npx installed there (a personal slug wins), and the personal
// memories. Throws what the personal-context readers throw.
std::vector<std::string> seed_agents(const Path& target_dir, const std::vector<std::string>& agents);

using agents::skill_files::installed_platform_slugs;
using agents::skill_files::npx_covers_agents_skills;
using agents::skill_files::read_platform_skills_from_npx;

namespace detail {

std::string _sanitize_project_id(std::string_view project_id);
// The template with the project line, or without it for an empty id.
std::string _render_block(std::string_view project_id);
std::string _wrap_in_tags(std::string_view content);
// The local configuration's project_id as text; none when unset or the
// configuration cannot be read. Never throws.
std::optional<std::string> _config_project_id(const Path& target_dir) noexcept;
// write_agent_guidance with the project the agent's file already declares
// (declared_project_id), else `fallback()`, reading the file once.
Path _write_agent_guidance_keeping_declared(const Path& repo_root, std::string_view agent,
                                            const std::function<std::optional<std::string>()>& fallback,
                                            const std::vector<Json>& skills);

using agents::skill_files::detail::_npx_skill_dirs;
using agents::skill_files::detail::_parse_frontmatter;

}  // namespace detail

}  // namespace vorbix::hooks::agent_guidance
