#pragma once
// The personal context tree in the user's home (~/.vorbix/user/): rules,
// memories, skills and docs that apply in any folder, without an account.
// Every path of the tree is composed here, resolved afresh on each call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::config::personal_context {

using Path = std::filesystem::path;

// A value that breaks a key or slug rule, an unknown rule type or memory
// category, a rules document that cannot be changed, or a collision without
// force. The message is shown to the user as it stands.
class PersonalContextError : public ValueError {
 public:
  explicit PersonalContextError(const std::string& message) : ValueError(message, "PersonalContextError") {}
};

// ---- the tree ------------------------------------------------------------
// Accessors compose paths only: they create nothing and cache nothing; the
// first one may move the older layout into place.

Path user_dir();
Path rules_file();
Path memory_dir();
Path skills_dir();
Path docs_dir();
Path meta_file();

// Each returns the value unchanged or throws PersonalContextError.
std::string validate_memory_key(std::string_view key);
std::string validate_skill_slug(std::string_view slug);
std::string validate_doc_slug(std::string_view slug);

// A skill slug (1-40 of a-z 0-9 -, "skill" when nothing is left) and a rule
// slug (never cut, "rule" when nothing is left) from a display name.
std::string slugify_skill_name(std::string_view name);
std::string slugify_rule_name(std::string_view name);

// {"mode", "imported_at", ...}: the meta file, or mode "local" and a null
// imported_at when it is missing, unreadable or holds no map. Never throws
// for the file's content.
Json read_meta();
// Writes imported_at and mode, sorted, owner-only and atomically.
void write_meta(const std::string& mode, const std::optional<std::string>& imported_at = std::nullopt);

// ---- rules ---------------------------------------------------------------

// The sectioned rules document; an empty map when the file is missing,
// unreadable, not UTF-8, not YAML or not a map.
Json load_personal_rules();
// One flat map per entry of every map-valued section, in document order.
Json personal_rules_as_list();

struct AddRuleArgs {
  std::string rule_type;
  std::string name;
  std::string description;
  std::optional<std::string> rationale;
  std::string status = "active";
  bool force = false;
  std::optional<std::string> command_pattern;
  std::optional<std::string> enforcement;
  std::optional<std::vector<std::string>> applies_at;
};
// Adds one rule (or replaces it whole with force) and returns its slug.
// Refusals throw PersonalContextError and leave the file untouched.
std::string add_personal_rule(const AddRuleArgs& args);

// ---- memories ------------------------------------------------------------

// The rows of memory/ (or memory/.archive/): contextType, content,
// metadata, scope "personal", status. Creates nothing.
Json load_personal_memories(bool archived = false);

struct SaveMemoryArgs {
  std::string name;
  std::string content;
  std::string source_tool;  // established by the caller, never user input
  std::string category = "project";
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> key;
  std::string source_agent;  // established by the caller, never user input
};
// Writes memory/<key>.md (replacing an active one) and returns the key.
std::string save_personal_memory(const SaveMemoryArgs& args);
// Moves memory/<key>.md into memory/.archive/ (true) or back (false); never
// replaces a file.
void set_personal_memory_archived(const std::string& key, bool archived);

// ---- skills, docs and counts ---------------------------------------------

Json load_personal_skills();

struct SaveSkillArgs {
  std::string name;
  std::string content;
  std::optional<std::string> slug;
  std::optional<std::string> description;
  bool force = false;
};
// Writes skills/<slug>/SKILL.md and returns the slug.
std::string save_personal_skill(const SaveSkillArgs& args);

Json load_personal_docs();

// What the tree holds: every rule over all map-valued sections, the active
// memories and the skills; read afresh on each call.
struct PersonalCounts {
  long long rules = 0;
  long long memories = 0;
  long long skills = 0;
};
PersonalCounts personal_counts();
bool is_empty();

// UTC, microseconds (left out when zero), "+00:00".
std::string _now_iso();

namespace detail {

// Writes the whole text owner-only (0600 from creation) under an exclusive
// temp name, then renames it over `path`; creates missing directories. A
// failure leaves no temp file and the target as it was.
void _atomic_write(const Path& path, std::string_view text);

Path _memory_path(const std::string& key);
Path _archived_memory_path(const std::string& key);

// (metadata map, body) of a front matter document.
std::pair<Json, std::string> _parse_frontmatter(std::string_view content);
std::string _emit_frontmatter(const Json& metadata, std::string_view content);

// The file as text with LF line ends; none when unreadable or not UTF-8.
std::optional<std::string> read_tree_text(const Path& file);

}  // namespace detail

}  // namespace vorbix::config::personal_context
