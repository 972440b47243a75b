#include "vorbix/commands/spec_cmd.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "vorbix/display/output.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/paths.hpp"

namespace vorbix::commands::spec_cmd {

namespace stdfs = std::filesystem;
namespace out = vorbix::display::output;

MigrationCounts auto_migrate_specs_to_deltas(const stdfs::path& repo_root) {
  MigrationCounts counts;
  const stdfs::path changes = paths::changes_dir(repo_root);
  std::error_code ec;
  if (!stdfs::is_directory(changes, ec)) return counts;

  std::vector<stdfs::path> entries;
  for (const auto& entry : stdfs::directory_iterator(changes)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());

  for (const auto& dir : entries) {
    const std::string name = dir.filename().string();
    if (name.empty() || name.front() == '.' || !stdfs::is_directory(dir, ec)) continue;
    const stdfs::path legacy = dir / "specs";
    const stdfs::path target = dir / "deltas";
    if (!platform::fs::exists_no_follow(legacy)) {
      if (platform::fs::exists_no_follow(target)) ++counts.skipped_already;
      continue;
    }
    const std::string shown = out::escape(name);
    if (platform::fs::exists_no_follow(target)) {
      out::warning(shown +
                   ": both specs/ and deltas/ exist — manual merge required (keep the authoritative content in "
                   "deltas/ and remove the legacy specs/ folder)");
      ++counts.skipped_conflict;
      continue;
    }
    stdfs::rename(legacy, target, ec);
    if (ec) {
      out::warning(shown + ": rename failed: " + out::escape(ec.message()));
      ++counts.skipped_conflict;
      continue;
    }
    ++counts.upgraded;
    out::console().print("  [green]auto-migrated[/green] " + shown + "/specs → deltas");
  }
  return counts;
}

}  // namespace vorbix::commands::spec_cmd
