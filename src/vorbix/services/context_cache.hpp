#pragma once
// The repository's offline copy of what the service holds for its project:
// the one writer, the readers, hydrate-on-miss for a single item, and the
// staleness test. Files change only when their content does.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/time.hpp"

namespace vorbix::services::context_cache {

using Path = std::filesystem::path;

// --- Writer ------------------------------------------------------------------

// What one write carries besides the project context; every member may be
// null. Domain specs and canonical docs are separate namespaces and are never
// merged into one map.
struct CacheUpdate {
  Json system_context;     // {"systems": [...]}
  Json declarative_state;  // artifact name -> YAML text (null: not modified)
  Json specs;              // domain -> markdown
  Json canonical_docs;     // doc name -> markdown
  Json etags;              // artifact key -> validator, merged into cache.etags
  Json fetch_statuses;     // artifact key -> HTTP status, merged into cache.fetch_status
  // A full refresh moves cache.last_synced; a single-item hydrate does not,
  // so fetching one item never makes the whole cache count as fresh.
  bool mark_synced = true;
};

// Writes the cache files from what was fetched, then stamps the `cache`
// block of the local configuration. architecture.txt is written only when
// `context` carries "architecture". Every file is replaced atomically and
// only when its text differs; nothing is ever deleted. A refused item
// prints a warning; any other failure throws, before the block is stamped.
void write_cache_files(const Path& repo_root, const Json& context, const CacheUpdate& update = {});

// The most skills, docs or spec domains one sync writes from one answer:
// each becomes files in the work tree, some in folders that get committed.
inline constexpr std::size_t MAX_ENTRIES_PER_ANSWER = 200;
// The first MAX_ENTRIES_PER_ANSWER entries of `list`, in the service's order
// (anything but a longer list comes back as it is); a cut is told in one
// warning line that names `what` and how many were left out.
Json first_entries(const Json& list, std::string_view what);

// True exactly when the file was written: it is left alone when its text
// (CR LF and CR read as LF) already equals `content`. Replaces atomically;
// the directory must exist.
bool _write_if_changed(const Path& path, std::string_view content);

// Brings the map's index (vorbixmap.index) in line with the map in
// `platform_dir` when it is missing or was built from another map; for
// writers of the map other than write_cache_files, which keeps it itself.
// Never throws; a map that is missing or does not parse is left alone.
void _refresh_map_index(const Path& platform_dir) noexcept;

// The readable architecture summary (inline markup) of a context's
// `architecture` entry: an element list, or a map of elements, connections
// and decisions. Pure.
std::string _format_architecture_rich(const Json& architecture);
inline std::string _format_architecture_txt(const Json& architecture) { return _format_architecture_rich(architecture); }

// A cache.last_synced text as a time ("Z" read as "+00:00"); nullopt when
// it carries no offset or does not parse. Pure.
std::optional<platform::time::TimePoint> _parse_sync_time(std::string_view stamp);

// true when cache.last_synced is older than cache.stale_after_hours (24 by
// default), nullopt when no sync time is recorded; an unreadable time or
// threshold counts as stale. Reads nothing but `config`.
std::optional<bool> _is_cache_stale(const Json& config);

// --- Readers (local only: no network, no lock, no write) ---------------------

struct StateCategory {
  Json data;                   // the category's value, or null
  bool cache_present = false;  // false only when the state file is missing
};
StateCategory read_state_category(const Path& repo_root, std::string_view category);

// The cached diagram map, or null when missing, unreadable or not a map.
Json read_diagram(const Path& repo_root);

// [{"domain", "updated_at"}] for every specs subdirectory holding spec.md,
// sorted by domain (plain code-point order).
Json list_cached_specs(const Path& repo_root);

struct CachedText {
  std::string content;
  std::string updated_at;  // file time, UTC "%Y-%m-%dT%H:%M:%SZ"
};
// nullopt for a miss, an unreadable file, or a name that is not a change-spec
// slug (refused before any path is built).
std::optional<CachedText> read_cached_spec(const Path& repo_root, std::string_view domain);
std::optional<CachedText> read_cached_canonical_doc(const Path& repo_root, std::string_view name);

// --- Hydrate on miss ---------------------------------------------------------

// How long a failed or empty attempt holds back the next one for its target.
inline constexpr int HYDRATE_ATTEMPT_TTL_SECONDS = 60;

// Fetches the one declarative artifact and writes it; true only when that
// artifact arrived. False without a key, a linked project, or within the
// hold-back of a failed attempt (unless `force`).
bool hydrate_declarative_cache(const Path& repo_root, std::string_view artifact, bool force = false);
// Fetches the specs batch and writes its usable domain specs; true when
// `domain` is among them (any spec for an empty domain).
bool hydrate_specs_cache(const Path& repo_root, std::string_view domain = {}, bool force = false);
// The same for the batch's canonical docs and the doc `name`.
bool hydrate_canonical_docs_cache(const Path& repo_root, std::string_view name = {}, bool force = false);
// Removes every hold-back (after a successful refresh). Never throws.
void clear_all_hydrate_attempts(const Path& repo_root) noexcept;

}  // namespace vorbix::services::context_cache
