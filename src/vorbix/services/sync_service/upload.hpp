#pragma once
// The network half of the commit road: pending records uploaded in batches
// and marked synced, the project resolved for an unlinked repository, the
// context cache refreshed in one staged pipeline, and the session summary.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorbix/platform/json.hpp"
#include "vorbix/services/sync_service/commit_road.hpp"

namespace vorbix::services::sync_service {

using Path = std::filesystem::path;

// ---- attestation upload ----------------------------------------------------

// The most upload items in one request, and the most bytes of item text.
inline constexpr std::size_t ATTESTATION_BATCH_SIZE = 100;
inline constexpr std::size_t ATTESTATION_BATCH_BYTES = 6291456;

// Result of uploading attestations.
struct UploadResult {
  bool ok = true;                     // false: not attempted (no project id or key) or a batch failed
  std::int64_t uploaded = 0;          // records the service reports as stored
  std::int64_t skipped_invalid = 0;   // undelivered lines passed over (no valid sha, unusable record)
  bool already_synced = false;        // there was nothing to send
  std::optional<std::string> error{};  // why the upload failed, when ok is false
  std::size_t left_pending = 0;       // records a bounded run left for a later one
};

// What one run sends: every pending record, or on a commit's road the
// commit's own record first, in the first request, and no more requests
// than `most_requests` (the rest stay pending for a later run).
struct UploadScope {
  std::optional<std::string> first_commit{};
  std::optional<std::size_t> most_requests{};
};

// How many records of how many are delivered, told before the first batch
// and after each delivered one.
using UploadProgress = std::function<void(std::size_t delivered, std::size_t total)>;

// Sends every pending log line with its archived record and ledger segment
// from `attestations_dir`, in batches, and marks each delivered batch synced
// under the log's lock. A batch that fails stops the run; earlier batches
// stay marked. Ordinary errors never escape (the user's interrupt does).
UploadResult upload_attestations(const std::string& api_key, const std::string& api_url, const Path& repo_root,
                                 const Path& attestations_dir, const Json& project_id,
                                 const UploadProgress& progress = {}, const UploadScope& scope = {});

// ---- project resolution ----------------------------------------------------

inline constexpr std::string_view NOT_SIGNED_IN = "not_signed_in";
inline constexpr std::string_view NO_ORIGIN = "no_origin";
// The repository is not set up on this machine (no record of its setup).
inline constexpr std::string_view NOT_SET_UP = "not_set_up";
inline constexpr std::string_view CONFIG_UNWRITABLE = "config_unwritable";

// The outcome of asking the service which project this repository belongs
// to. Passed and kept as const.
struct ProjectResolution {
  std::optional<std::int64_t> project_id{};
  std::optional<std::string> title{};
  bool created = false;                // the service created the project for this request
  std::optional<std::string> reason{};  // why resolution failed, in words for the user
  std::optional<std::string> code{};    // the failure code

  bool ok() const noexcept { return project_id.has_value(); }
};

// What the user is told to do next for a failure code (`_REMEDY_UNREACHABLE`
// for an absent, empty or unknown code). Pure.
inline constexpr std::string_view _REMEDY_UNREACHABLE =
    "They will upload on the next `vorbix sync` that can reach a project.";
std::string remedy(const std::optional<std::string>& code);

// Finds or creates the project of the repository by its origin remote and
// saves its id (with the team id used) in the local configuration. A team id
// of null is read from the configuration. Never raises.
ProjectResolution resolve_project_id(const Path& repo_root, const std::string& api_key, const std::string& api_url,
                                     const Json& team_id = nullptr);

// Archives the pending attestation first, then resolves the project when the
// local configuration names none; the resolution is none when it does.
std::pair<AttestationResult, std::optional<ProjectResolution>> resolve_if_unlinked(const Path& repo_root,
                                                                                 const std::string& api_key,
                                                                                 const std::string& api_url,
                                                                                 const Json& team_id = nullptr);

// ---- context refresh -------------------------------------------------------

// The detailed result of one refresh attempt.
struct RefreshResult {
  bool ok = false;
  std::optional<std::string> stage{};     // where the refresh stopped; none on success
  std::optional<std::string> error{};     // the error's type name
  std::optional<std::string> reason{};    // the error's own sentence, on one line, controls removed
  std::optional<Path> log_path{};         // the debug log, when it was written for this failure

  explicit operator bool() const noexcept { return ok; }
};

// Brings the local context cache up to date with the service: the project
// context first, then every other fetch at once (on six worker threads and
// the calling thread), then every change on disk on the calling thread. With `mutate_workspace` false nothing
// outside .vorbix/ is touched. Ordinary errors never escape: the result
// names the stage and the error's type.
RefreshResult refresh_context_cache_detailed(const std::string& api_key, const std::string& api_url,
                                             const Path& repo_root, const Json& project_id,
                                             bool mutate_workspace = true);
// The same, reduced to success or failure.
bool refresh_context_cache(const std::string& api_key, const std::string& api_url, const Path& repo_root,
                           const Json& project_id, bool mutate_workspace = true);

// ---- debug log -------------------------------------------------------------

// Whether VORBIX_DEBUG is on ("1", "true", "yes", "on" in any case, blanks
// around allowed); read on every call.
bool vorbix_debug_enabled();

// ---- session start summary -------------------------------------------------

// The age in seconds past which a cache file counts as stale.
inline constexpr double _STALE_THRESHOLD_SECONDS = 86400;

// The offline summary an agent receives at session start: what the cache
// under `cache_dir` (the platform directory) holds, whether it is fresh, and
// how many records wait for upload. Lines joined by "\n", no final newline.
// Local files only; never raises for a missing or unreadable file.
std::string generate_session_summary(const Path& cache_dir, const Json& project_id = nullptr,
                                     const std::optional<std::string>& agent_name = std::nullopt);

// Internals the tests reach.
namespace detail {

// ---- upload
// Splits items into batches of at most `max_count` items whose JSON sizes add
// up to at most `max_bytes`; an item larger on its own goes alone. Pure.
std::vector<std::vector<Json>> _chunk_attestations(std::vector<Json> entries,
                                                   std::size_t max_count = ATTESTATION_BATCH_SIZE,
                                                   std::size_t max_bytes = ATTESTATION_BATCH_BYTES);
// Marks the lines of the batch's commits synced, rewriting the log
// atomically, but only while it holds the log's lock: without the lock the
// batch stays pending, goes out again next run, and false is returned. True
// when marked (or when no item names a commit). Throws when the rewrite fails.
bool _mark_synced(const Path& vorbixlog_path, const std::vector<Json>& batch);

// ---- debug log
// The exception's type name, never its message.
std::string _short_exc(const std::exception& exc);
// Appends a timestamped report of `exc` to .vorbix/.platform/logs/sync.log
// (created 0600); the path when written, none otherwise. Never raises.
std::optional<Path> _write_sync_debug_log(const Path& repo_root, std::string_view stage,
                                          const std::exception& exc) noexcept;
// Appends one timestamped line to the same log when VORBIX_DEBUG is on: for
// the detached walks, whose streams go nowhere. Never raises.
void _note_in_sync_debug_log(const Path& repo_root, std::string_view stage, std::string_view line) noexcept;

// ---- refresh
// Runs one fetch whose failure is not fatal: its value, or null (logged at
// debug level) when it throws.
Json _nf(std::string_view label, const std::function<Json()>& fn);
// Remove what the service no longer serves; a symlink is removed itself,
// never what it points to.
void _prune_spec_dirs(const Path& repo_root, const std::vector<std::string>& server_domains);
void _prune_canonical_docs_dir(const Path& repo_root, const std::vector<std::string>& server_names);

// ---- side caches of the refresh
// Merges constraint and guardrail rules into the rules file's `constraints`
// section. Throws for data or a file it cannot merge.
void _merge_guardrails(const Path& repo_root, const Json& guardrails);
// Writes one skill file per skill into the skills cache and removes stale
// ones; returns the skills list. Never raises.
std::vector<Json> _cache_skills(const Path& repo_root, const Json& skills_data);
// Replaces the system and project custom docs directories. Never raises.
void _cache_custom_docs(const Path& repo_root, const Json& custom_docs);
// Fetches the memories and caches a non-empty list. Never raises.
void _cache_memories(const Path& repo_root, const Json& project_id, const std::string& api_key,
                     const std::string& api_url);
// The memories, or null when they cannot be fetched. Never raises.
Json _fetch_memories(const Json& project_id, const std::string& api_key, const std::string& api_url);
// Caches a fetched list unless it is empty or null. Never raises.
void _cache_fetched_memories(const Path& repo_root, const Json& memories);

}  // namespace detail

}  // namespace vorbix::services::sync_service
