#pragma once
// `vorbix sync`: the post-commit archive and upload, the session-start
// summary, the catch-up and record-commit backstops, change-spec deltas and
// the seeding of workspaces that have no project.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::shared_services::session_context {
struct SessionContext;
}

namespace vorbix::commands::sync {

using Path = std::filesystem::path;

// The command's option values, as the parser leaves them.
struct SyncOptions {
  bool session_start = false;
  bool catch_up_only = false;
  bool context_refresh_only = false;  // the detached child of a hook run
  std::optional<std::string> record_commit_reason{};  // "unattested" or "skipped"
  std::optional<long long> team_id{};
  bool hook_mode = false;
  std::optional<std::string> target_dir{};
  std::vector<std::string> agents_opt{};
  bool transport_loading = false;  // the caller already loads the transport for the hook's upload
};

// The command: the run sequence, under the hook network budget in hook mode.
// Ends with CommandExit{1} when the key is missing or the upload failed.
void sync(const SyncOptions& options);

// The run sequence: picks the mode (session start inside a repository,
// catch-up, record-commit, else the regular run) and runs it.
void _sync_body(const SyncOptions& options);

// Internals the tests reach.
namespace detail {

// Starts `<own executable> sync --catch-up` detached in `repo_root` and
// returns at once; a child that cannot be started is ignored.
void _spawn_catch_up(const Path& repo_root);
// The same child for a fold of the delivery marks that is due, unless one
// runs: a commit never waits for a rewrite of the whole log.
void _spawn_fold(const Path& repo_root);

// Writes the session summary as one line of hook JSON on standard output.
void _print_session_summary(const Path& repo_root, const Json& project_id);

// The directory seeded without --dir: the session's repository root, else
// the current directory.
Path _seed_target(const shared_services::session_context::SessionContext& session);
// Seeds instruction blocks and skills for the explicit, configured and
// detected agents of `target_dir`, and reports what it did.
void _seed_local(const Path& target_dir, const std::vector<std::string>& explicit_agents);

// The stats of the last `days` days, printed after a real upload; nothing at
// all when they cannot be fetched.
void _print_spend_summary(const std::string& api_key, const std::string& api_url, const Json& project_id,
                          int days = 30);

// Whether `content` is the untouched scaffold of a delta file named `stem`.
bool _is_stub(const std::string& stem, const std::string& content);
// Sends the edited delta files of the named change specs, one request each,
// and prints one summary line per change spec. Never raises for a request.
void _upload_pending_deltas(const std::string& api_key, const std::string& api_url, const Path& repo_root,
                            const Json& project_id, const std::vector<std::string>& change_spec_slugs);

// Moves the change specs the service reports as merged (archived, none
// active) to .vorbix/changes/.archived/<slug>/.
void _cleanup_archived_locals(const std::string& api_key, const std::string& api_url, const Path& repo_root,
                              const Json& project_id);
// Moves one change-spec directory into .archived/, replacing an earlier
// copy only once the move has succeeded; one success line or one warning.
void _archive_locally(const Path& feature_dir);

// The directory move `_archive_locally` uses; tests put a failing one in its
// place. An empty function restores the real move.
using MoveFn = std::function<void(const Path& from, const Path& to)>;
void set_move_for_tests(MoveFn move);

}  // namespace detail

}  // namespace vorbix::commands::sync
