#pragma once
// The one-time move of the older personal tree ~/.vorbix/context/ into
// ~/.vorbix/user/: backup first, moves by rename, a content check before the
// swap, salvage of a stopped run, and the drain of what older clients write.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbix::config::personal_tree_migration {

using Path = std::filesystem::path;

inline constexpr std::string_view LEGACY_DIRNAME = "context";
inline constexpr std::string_view USER_DIRNAME = "user";
inline constexpr std::string_view STAGING_DIRNAME = "user.migrating";
inline constexpr std::string_view LOCK_DIRNAME = "user.migrating.lock";
// The day and text of the last warning about two legacy files that would
// take one place (shown once a day).
inline constexpr std::string_view NOTICE_FILENAME = "user.migrating.notice";

// The directory that holds the personal context for this call: the personal
// tree (migrating or draining the legacy tree on the way), or the legacy
// tree when that could not complete. Problems become one warning on stderr;
// only a failure to find the configuration directory is thrown.
Path resolve_user_dir();

namespace detail {

// One file of the legacy tree: its path, its path relative to the root and
// whether it is dead cache that is trashed instead of migrated.
struct WalkItem {
  Path path;
  Path rel;
  bool is_residue = false;
};

// Relative path text -> SHA-256 hex of the file's bytes.
using Manifest = std::map<std::string, std::string>;

bool _is_residue(std::string_view name);
Path _legacy_dir();
Path _user_dir_path();
std::string _timestamp();  // UTC "%Y%m%d-%H%M%S"
std::string _date_str();   // UTC "%Y%m%d"
std::string _sha256_file(const Path& path);
Path _remap_first_segment(const Path& rel);
Manifest _manifest(const Path& root, bool remap, bool exclude_residue);
// Every file under `legacy` (links to files included), in sorted path
// order; the listing is complete before it is returned. Nothing here calls
// it: the migration and the drain walk the one listing they already took.
std::vector<WalkItem> _iter_moveable(const Path& legacy);
// A full copy of the legacy tree under .backup/; none when it is no
// directory. Links to directories are copied as links, never entered.
std::optional<Path> _backup(const Path& legacy);
void _trash_residue(const Path& path, const Path& rel);

Path _resolve_user_dir();
Path _migrate(const Path& legacy, const Path& user);
Path _migrate_locked(const Path& legacy, const Path& user);
void _salvage_staging(const Path& staging, const Path& legacy);
// Nothing here calls it: the migration prunes from the listing it took.
void _remove_empty_dirs(const Path& root);
void _drain_legacy(const Path& legacy, const Path& user);

// Called between the moves into the staging directory and the content
// check (tests change a staged file or end the process there).
void set_after_moves_hook(std::function<void(const Path& staging)> hook);
// Lets this process try a migration again after a failed one (tests).
void reset_for_tests();

}  // namespace detail

}  // namespace vorbix::config::personal_tree_migration
