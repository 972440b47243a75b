#pragma once
// Change specs on disk and the service's domain specs: `spec new` scaffolds
// a change spec, the upgrade of the older specs/ folder to deltas/, and
// `spec show` (with its hidden alias `spec list`) reads the domain specs.
#include <filesystem>
#include <optional>
#include <string>

namespace vorbix::commands::spec_cmd {

// How many change specs one upgrade pass found in each state.
struct MigrationCounts {
  int upgraded = 0;          // specs/ renamed to deltas/ by this pass
  int skipped_already = 0;   // deltas/ only
  int skipped_conflict = 0;  // both folders, or the rename was refused
};

// Renames specs/ to deltas/ in every change spec under .vorbix/changes/ that
// has no deltas/ yet (dot-named entries skipped, names in ascending order),
// printing one line per rename and a warning per conflict or refused rename.
// Offline; a failure to list the changes directory reaches the caller.
MigrationCounts auto_migrate_specs_to_deltas(const std::filesystem::path& repo_root);

// `spec new`: the change spec .vorbix/changes/<slug>/ from the templates.
// Throws a usage error for a bad slug; ends by CommandExit(1) when the
// change spec exists.
void new_spec(const std::string& feature_slug);

// The list of cached architecture elements for design.md ("- **slug**
// (type): description" under a heading), or "" when the state cache is
// missing, unreadable or of another shape. Never throws.
std::string _get_affected_elements(const std::filesystem::path& repo_root) noexcept;

// `spec show [DOMAIN] [--json]`: the index without a domain, else one
// domain. The human forms ask the service; the JSON forms read the cache
// (hydrating once on a miss) and always print one line.
void show(const std::optional<std::string>& domain, bool as_json);

}  // namespace vorbix::commands::spec_cmd
