#pragma once
// Change specs on disk: the upgrade of the older specs/ folder of a change
// to deltas/. The `spec` commands hang here too.
#include <filesystem>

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

}  // namespace vorbix::commands::spec_cmd
