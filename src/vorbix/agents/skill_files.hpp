#pragma once
// Native skill files: the text of one skill in each agent's format, the
// writers adapters call for their skills directories, and the platform
// skills the npx skills package installed. Slugs pass the safe-slug check
// before they become part of any path.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::agents::skill_files {

using Path = std::filesystem::path;

// A slug that is not safe as a file-name component. Callers skip the item
// that carries it instead of abandoning the whole sync.
class UnsafeSlugError : public ValueError {
 public:
  explicit UnsafeSlugError(const std::string& message) : ValueError(message, "UnsafeSlugError") {}
};

// The largest skill file text written, in characters.
inline constexpr std::size_t SKILL_FILE_MAX_CHARS = 100000;

// `slug` unchanged when it is safe text; otherwise throws UnsafeSlugError
// whose message begins with `source`.
std::string _validate_slug(const Json& slug, std::string_view source = "skill");

// The slug of a skill record: the rest of a "skill:" contextType as it
// stands, else `slug`, else metadata `name`, else "unknown", lower-cased with
// blanks as "-". Throws UnsafeSlugError when it is not safe, also for a field
// of an unexpected type.
std::string _extract_slug(const Json& skill);
// _extract_slug, or none where it raises UnsafeSlugError.
std::optional<std::string> _slug_or_none(const Json& skill);

// The text of one skill file in format "skill_md" (frontmatter with
// provenance and content hash), "cursor_mdc", "windsurf" or any other
// (name and description only). Throws UnsafeSlugError where the slug is
// needed and unsafe.
std::string _build_skill_file(const Json& skill, std::string_view fmt = "skill_md");

struct SkillDirOptions {
  bool use_subdirs = true;                  // vorbix-<slug>/SKILL.<ext>, else vorbix-<slug>.<ext>
  std::string file_ext = "md";              // without the dot
  std::size_t max_size = SKILL_FILE_MAX_CHARS;  // larger texts are skipped
  bool prune = true;                        // remove stale vorbix- entries once npx landed
};

// Writes one skill file per record into the existing `target_dir`, each
// atomically and only when its text differs; a record with an unsafe slug
// is skipped with a warning, a link standing at a skill's path is removed
// (never its target). Once installed_platform_slugs() of the repository two
// levels up is non-empty, stale vorbix- entries that are not links are
// removed without following links. Throws TypeError for a record that is not
// a map and on file-system failures.
void _write_skill_files_to_dir(const Path& target_dir, const std::vector<Json>& skills,
                               std::string_view fmt = "skill_md", const SkillDirOptions& options = {});

// Writes the skills into <repo_root>/.agents/skills/vorbix-<slug>/SKILL.md
// (created when missing) and never removes anything there: the npx skills
// package owns that directory. Unchanged files are left alone. Throws on
// file-system failures.
void write_agents_skills(const Path& repo_root, const std::vector<Json>& skills);

// Cursor's and Windsurf's skills: only where the repository already has
// .cursor/ (.windsurf/), the old flat vorbix-<slug>.mdc (.md) files in its
// rules/ are removed and the skills written to its skills/ directory, pruned
// once the platform package landed. Throw on file-system failures.
void write_cursor_skills(const Path& repo_root, const std::vector<Json>& skills);
void write_windsurf_skills(const Path& repo_root, const std::vector<Json>& skills);

// The slugs of the platform skill directories that the npx skills package
// installed and its lock file vouches for; empty until it ran. Never throws.
std::set<std::string> installed_platform_slugs(const Path& repo_root) noexcept;

// The platform skills as skill records ({"contextType": "skill:<slug>",
// "content", "source": "platform", "metadata": {name, description,
// category}}), from the directories the lock file names; a SKILL.md that is
// missing, unreadable, not UTF-8, blank or over 100000 characters is left
// out. Empty until npx ran.
std::vector<Json> read_platform_skills_from_npx(const Path& repo_root);

// True when the npx skills package installed at least one platform skill
// into <repo_root>/.agents/skills. Only reads; never throws.
bool npx_covers_agents_skills(const Path& repo_root) noexcept;

namespace detail {

// Lowercase ASCII letters, digits and "-", starting with a letter or digit,
// at most 64 characters; matched against the whole text.
inline constexpr std::string_view _SAFE_SLUG_RE = "[a-z0-9][a-z0-9-]{0,63}";

// (frontmatter map, body) of a text that opens with "---"; an empty map and
// the whole text when it has no readable frontmatter map.
std::pair<Json, std::string> _parse_frontmatter(const std::string& content);

// The first 12 hex digits of the SHA-256 of the text.
std::string _skill_content_hash(std::string_view content);

// Removes the regular vorbix-*.<file_ext> files (never links) of an older
// flat layout from `legacy_dir`; a file that cannot be removed stays.
void _cleanup_legacy_vorbix_skill_files(const Path& legacy_dir, std::string_view file_ext);

// The text keys of the "skills" map of <repo_root>/skills-lock.json; empty
// for a missing or malformed file. Never throws.
std::set<std::string> _npx_lock_keys(const Path& repo_root) noexcept;

// (slug, path) of every .agents/skills/vorbix-* entry that is a real
// directory (not a link) named in the lock file, sorted by path. Never
// throws.
std::vector<std::pair<std::string, Path>> _npx_skill_dirs(const Path& repo_root) noexcept;

}  // namespace detail

}  // namespace vorbix::agents::skill_files
