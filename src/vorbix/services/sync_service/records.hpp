#pragma once
// The offline half of the commit road: the attestation log, the archived
// per-commit records, commit capture from every trigger, backfill and the
// catch-up walk. One sha gets one archived record and one log line.
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

// The records below hold values by value, so the full JSON type is needed
// (every includer works with those values anyway).
#include <nlohmann/json.hpp>

#include "vorbix/agents/base.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/utils/filelock.hpp"

namespace vorbix::services::sync_service {

using Path = std::filesystem::path;

// The reason a commit carried no attestation (the word the post-commit
// script passes) and the `event` its log line gets; the only two events.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> RECORD_REASON_EVENTS{{
    {"skipped", "attestation_skipped"},
    {"unattested", "commit_unattested"},
}};
inline constexpr std::string_view EVENT_SKIPPED = "attestation_skipped";
inline constexpr std::string_view EVENT_UNATTESTED = "commit_unattested";

// A full commit sha: 40 lowercase hex digits (SHA-1) or 64 (SHA-256).
inline constexpr std::string_view _GIT_HASH_RE = "^[0-9a-f]{40}([0-9a-f]{24})?$";
// The change-spec slug pattern of the shared services, under the name the
// sync command binds.
inline constexpr std::string_view _CHANGE_SPEC_SLUG_RE = shared::CHANGE_SPEC_SLUG_RE;

// Git's object id of the empty tree in a SHA-1 repository; a SHA-256
// repository's own empty tree is asked of git.
inline constexpr std::string_view _GIT_EMPTY_TREE_SHA = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// How many of the newest commits the diff-hash match examines.
inline constexpr int DIFF_MATCH_WINDOW = 20;
// Most commits one catch-up or post-commit walk examines, and how long a
// catch-up waits for another one to finish.
inline constexpr int CATCH_UP_LIMIT = 50;
inline constexpr double CATCH_UP_LOCK_TIMEOUT = 30.0;

// The log as read once. Every object line counts once among attested,
// skipped and unattested, and once among uploaded, unaddressable and
// pending; corrupt lines count only in `corrupt`. Passed and kept as const.
struct AttestationLog {
  std::vector<Json> pending;  // undelivered lines with a valid sha, in file order
  int uploaded = 0;           // lines marked delivered (`synced` or legacy `uploaded`)
  int skipped = 0;            // event "attestation_skipped"
  int unaddressable = 0;      // undelivered lines whose `commit` is no valid sha
  int corrupt = 0;            // non-blank lines that are not a JSON object
  int attested = 0;           // object lines with any other event, or none
  int unattested = 0;         // event "commit_unattested"

  // The number of lines waiting to be sent.
  std::size_t size() const { return pending.size(); }
};

// What processing the pending attestation did.
struct AttestationResult {
  bool found = false;                           // a pending attestation file existed
  std::optional<std::string> matched_commit{};  // the diff-hash match, else the caller's override
  std::optional<std::string> error{};           // why processing stopped; the pending file stays
  std::vector<std::string> change_spec_slugs{};
  // The attestation stays pending: its commit does not exist yet (its
  // change is still staged, or no commit without a record has it).
  bool waiting = false;
};

// The one line a sync shows for an attestation that waits for its commit.
inline constexpr std::string_view ATTESTATION_WAITING =
    "An attestation is waiting for its commit; it stays pending until its change is committed";

// What a commit-record operation did.
struct BackfillResult {
  std::string commit;   // the full sha once resolved, else the caller's text
  bool written = false;  // this call wrote or rewrote the commit's record
  std::string reason{};  // why nothing was written; "" when written
  bool tokens = false;   // the telemetry written carries token counts
  bool attested = false;  // the record came from the pending attestation
  bool enriched = false;  // an existing record was enriched, not written new
  // A pending attestation was there but names another change: the commit is
  // recorded unattested and the attestation stays pending.
  bool mismatched = false;
  // The commit's first parent when the capture read it along ("" for a root
  // commit); none when it did not.
  std::optional<std::string> first_parent{};
};

// ---- the log ---------------------------------------------------------------

// Reads the log once and classifies every line. No lock, no network; a
// missing or unreadable file gives an empty snapshot.
AttestationLog read_attestation_log(const Path& log_path);

// ---- pending attestation ---------------------------------------------------

// Archives the pending attestation as a commit's record: matched to its
// commit by staged-diff hash among the newest commits (else
// `commit_override`); an attestation whose change is still staged, or that
// no unrecorded commit has, stays pending (`waiting`). Enriched, its change ledger sealed and moved
// beside the record, one log line written, the pending file deleted. With
// `replace_existing` the sha's line is rewritten in place. `agent` and
// `session_id` are what the hook that fired says (its row's agent, its
// payload's session), used when the attestation names none. Offline. Never
// raises for an ordinary failure: it comes back in `error`, and the pending
// file then stays.
AttestationResult process_pending_attestation(const Path& repo_root,
                                              const std::optional<std::string>& commit_override = std::nullopt,
                                              bool replace_existing = false,
                                              const std::optional<std::string>& agent = std::nullopt,
                                              const std::optional<std::string>& session_id = std::nullopt);

// ---- commit capture ------------------------------------------------------

struct CaptureOptions {
  std::optional<std::string> session_id{};
  std::optional<std::string> agent{};  // adapter name hint
  std::string source = "harness";
  std::string event = std::string(EVENT_UNATTESTED);
  bool consume_pending = true;
  bool attribute_ambient = true;
  std::optional<double> agent_call_start{};  // the call that made the commit, when the caller found it
  // A caller's own hold of the log's lock: lines are then written under it
  // instead of taking the lock again.
  const utils::filelock::Locked* log_hold = nullptr;
};

// Records the commit `sha` names (any revision git resolves) once: already
// recorded -> "already recorded"; a pending attestation is archived when
// asked; otherwise a deterministic record attributed from the best evidence.
// Never raises for an ordinary failure (it is the result's reason).
BackfillResult capture_commit(const Path& repo_root, const std::string& sha, const CaptureOptions& options = {});

struct PostCommitOptions {
  std::string event = std::string(EVENT_UNATTESTED);  // for HEAD's record
  bool consume_pending = true;
};

// The post-commit run: HEAD captured (the pending attestation consumed when
// asked), then every unrecorded commit below it on its first-parent line
// within the walk's limit and floor, then the script's reduced lines
// completed. HEAD's capture result; never raises.
BackfillResult record_post_commit(const Path& repo_root, const PostCommitOptions& options = {});

// record_post_commit for the git post-commit hook; HEAD's full sha when it is
// recorded (now or before), else none. Never raises.
std::optional<std::string> record_commit(const Path& repo_root, const std::string& event = std::string(EVENT_UNATTESTED));

// How a post-commit run treats the commit at HEAD.
enum class CommitRoad { attested, skipped, unattested };

// Settles the skip marker for the commit at HEAD and deletes it; none when
// there is no marker. The commit is skipped only when the marker names its
// change (its staged-diff hash, or for a marker holding a time, the first
// commit after it), and never when the pending attestation's hash is the
// commit's. A marker that waives nothing is stale: the commit takes the road
// it would take without one. Never raises.
std::optional<CommitRoad> settle_skip_marker(const Path& repo_root);

// Rewrites in place every log line that the post-commit script wrote in its
// reduced form, for a commit of this repository, into a full record and
// line, unsynced again so that the upload sends the full record. The number
// of lines completed; never raises.
int complete_reduced_lines(const Path& repo_root);

// The task type a commit declares by a conventional subject prefix, else by
// its branch prefix; none otherwise. Pure.
std::optional<std::string> infer_task_type(const std::optional<std::string>& subject,
                                           const std::optional<std::string>& branch);

// ---- catch-up --------------------------------------------------------------

// Records up to `limit` unrecorded commits, newest first, none from before
// set-up, then completes the script's reduced lines; a walk that stops at
// its cap leaves HEAD unmarked, so the next one goes on. Walks of
// several processes take turns; one that cannot have its turn within
// `lock_timeout` records nothing. Each line takes the log's lock only while
// it is written. Does nothing in a repository that was never set up. Never
// raises.
// Where a catch-up that recorded everything it found below HEAD notes that
// HEAD; true when HEAD (read from files) is the one noted, so no commit below
// it waits for a walk.
Path caught_up_path(const Path& repo_root);
bool caught_up_at_head(const Path& repo_root);
std::vector<BackfillResult> catch_up_commits(const Path& repo_root, int limit = CATCH_UP_LIMIT,
                                             double lock_timeout = CATCH_UP_LOCK_TIMEOUT);

// ---- attachment and backfill -----------------------------------------------

// Archives the pending attestation under `commit` (short or full) and
// rewrites that sha's log line in place, back to unsynced.
BackfillResult attach_pending_attestation(const Path& repo_root, const std::string& commit);

// One record for a commit a past agent session made: a new one with source
// "backfill", or the existing record enriched with the session's telemetry
// when it has none. Refuses sessions no adapter knows or whose transcript
// names no model.
BackfillResult record_backfill(const Path& repo_root, const std::string& commit, const std::string& session_id,
                               const std::string& task_type);

// ---- git -------------------------------------------------------------------

// One git command (10 s limit, no prompts, no optional locks) in `cwd`, else
// the process's working directory: stdout trimmed when it exits 0, else "".
// Never raises for a failure of git.
std::string _git(const std::vector<std::string>& args, const std::optional<Path>& cwd = std::nullopt);
// `git rev-parse <args>` through _git; "unknown" when that gives "".
std::string _git_rev_parse(const std::vector<std::string>& args, const std::optional<Path>& cwd = std::nullopt);

// Starts reading HEAD (with its patch when `with_patch`) beside the caller's
// own first steps, for the hook modes that read it anyway; the reads of
// commits below wait for it. Never raises.
void prefetch_head(const Path& repo_root, bool with_patch) noexcept;

// Whether the commit (a full sha) is recorded: the log holds a line for it.
// An archived record without its line (a run killed between the two) is
// not: the next capture writes the line from it.
bool _already_recorded(const Path& repo_root, const std::string& full);

// "Recorded" asked of the log, the one truth: whether a line names `sha`,
// and every sha some line names, from one read. No lock; a missing or
// unreadable log records nothing.
bool is_recorded(const Path& repo_root, std::string_view sha);
std::unordered_set<std::string> recorded_shas(const Path& repo_root);

// Sets a torn last line of the log aside (a crash or power loss cut it
// short): moved to `<log>.torn`, named in one warning, so that its commit
// counts as unrecorded and is captured again. Takes the log's lock unless
// `hold` is given; never raises.
void set_aside_torn_tail(const Path& vorbixlog_path, const utils::filelock::Locked* hold = nullptr) noexcept;
Path torn_lines_path(const Path& vorbixlog_path);

// HEAD as the repository's own files tell it, each part only where that is
// exactly what git would answer (a .git directory, no environment moving the
// repository, HEAD a sha or a loose branch ref); none where git must be asked.
struct HeadFromFiles {
  std::optional<std::string> commit;  // the sha HEAD names
  std::optional<std::string> branch;  // what `git rev-parse --abbrev-ref HEAD` prints
};
HeadFromFiles _head_from_files(const Path& repo_root);

// Internals the tests reach.
// A full commit name: 40 hex digits, or 64 in a SHA-256 repository.
bool _is_valid_commit_hash(std::string_view value);

namespace detail {

using utils::filelock::Locked;

// Python's truthiness of a loaded value: present and not null, false, 0,
// "" or an empty list or map.
bool is_set(const Json* value) noexcept;
bool is_set(const Json& object, std::string_view key) noexcept;

// The bytes of one log line: ", " and ": " separators, key order kept,
// every character outside ASCII escaped.
std::string _log_line(const Json& entry);
// Appends one line under the log's lock (fail-open after 5 s), or under
// `hold` when the caller already has it; adds a missing final newline first.
void _append_log_entry(const Path& vorbixlog_path, const Json& entry, const Locked* hold = nullptr);
// Rewrites in place the first line for entry's `commit`, atomically; false
// when the log is missing or has no such line (then nothing is touched).
bool _replace_log_entry(const Path& vorbixlog_path, const Json& entry, const Locked* hold = nullptr);
// The first line held for `commit`, decoded; none when there is none.
std::optional<Json> _logged_entry(const Path& vorbixlog_path, std::string_view commit,
                                  const utils::filelock::Locked* hold = nullptr);
bool _commit_already_logged(const Path& vorbixlog_path, std::string_view commit);
// Every commit the log holds a line for, from one read of it.
std::unordered_set<std::string> _logged_commits(const Path& vorbixlog_path);
// Those of `commits` the log holds a line for, read from its end back: a
// walk asks of the newest commits, whose lines are the newest too.
std::unordered_set<std::string> _logged_among(const Path& vorbixlog_path, const std::vector<std::string>& commits);
// The log rewritten from the bytes `write` hands to `put`, in order: a new
// temporary file beside it, created exclusively and owner-only, written in
// chunks, synced and renamed over the log. Throws OSError; on failure the
// temporary file is removed and the log is untouched.
using LogBytes = std::function<void(std::string_view bytes)>;
void _rewrite_log_streamed(const Path& log, const std::function<void(const LogBytes& put)>& write);
// Whether a raw log line is one the post-commit script wrote itself: its
// compact form, which no writer of the tool produces.
bool _is_reduced_line(std::string_view line);
// Drops every reduced line whose sha also has a full line (a tool run killed
// after its append made the script write its own): one sha, one line. The
// number dropped; takes the log's lock unless `hold` is given.
int _merge_reduced_duplicates(const Path& vorbixlog_path, const Locked* hold = nullptr);

// The pending attestation's text as a value (an empty map for "" or an
// unset document); unquoted timestamps keep their kind. Throws ValueError on
// invalid YAML: the agent's text must stay in its file, never be filed as an
// empty record.
Json _parse_attestation_yaml(std::string_view content);

// The log line's member that keeps the start of the stored agent call that
// made the commit (epoch seconds): the call is spent by that commit. Local
// only: never uploaded.
inline constexpr const char* _AGENT_CALL_START_KEY = "agent_call_start";

struct LogAttestationOptions {
  std::optional<std::string> commit_override{};  // unset: HEAD
  std::optional<Path> repo_root{};               // where git runs; ledger archived only with it
  bool archive_ledger = true;
  std::optional<std::string> event{};  // set only for a commit without an attestation
  // Asked by the upgrades of a recorded commit. The sha's existing line is
  // rewritten in place either way; without one a line is appended.
  bool replace_existing = false;
  std::optional<std::string> branch{};  // the existing line's branch, when rewriting it
  // What `git rev-parse --abbrev-ref HEAD` answered the caller just before,
  // so that it is not asked twice; an existing line's branch still wins.
  std::optional<std::string> current_branch{};
  const Locked* log_hold = nullptr;
  std::optional<double> agent_call_start{};  // kept in the line, see _AGENT_CALL_START_KEY
};
// The one writer of a commit's archived record and log line. A sha that
// already has a line gets it rewritten in place (keeping its branch), never a
// second one. A record file this call created is removed again when its line
// cannot be written. File errors propagate.
void _log_attestation(const Path& vorbixlog_path, const Path& attestations_dir, const Json& parsed,
                      const LogAttestationOptions& options = {});
// Seals the change's ledger and moves it beside the record of `commit`;
// clears its lock sidecar and session pointers. Never raises.
void _archive_ledger_segment(const Path& repo_root, const Path& attestations_dir, const Json& parsed,
                             const std::string& commit) noexcept;

// One commit as a single `git show` tells it; kept for the rest of the run,
// so that each step of a capture inside `git commit` asks git nothing more.
struct ShownCommit {
  std::string sha;
  std::string first_parent;  // "" for a root commit
  std::size_t parent_count = 0;
  std::optional<double> commit_time;  // the committer's
  std::array<std::string, 4> facts;   // author date, author name, author e-mail, subject
  bool patch_read = false;
  // The patch hashed as the match below hashes it (a root commit's is its
  // whole tree); none for a merge.
  std::optional<std::string> patch_hash;
};
// `revision` ("HEAD" is looked up by the sha its files name) shown once per
// run, with its patch when `with_patch`; none when git fails or does not
// plainly answer with a commit.
std::optional<ShownCommit> _show_commit(const Path& repo_root, const std::string& revision, bool with_patch);
// What this run was shown of a full sha; none when nothing. Never starts
// git.
std::optional<ShownCommit> _shown_commit(const Path& repo_root, const std::string& sha);

// The newest commit among `max_commits` whose patch hashes to `diff_hash`
// as its staged diff did (shared::commit_diff_matches); none when no commit
// matches or git fails. Merges have no one patch and never match; a root
// commit's patch is its whole tree.
std::optional<std::string> _find_commit_by_diff_hash(const Path& repo_root, const std::string& diff_hash,
                                                     int max_commits = DIFF_MATCH_WINDOW);
// The hash a commit's change had when it was staged, as the match above
// computes it; none for a merge or when git fails.
std::optional<std::string> _commit_diff_hash(const Path& repo_root, const std::string& sha);
// Whether the commit's change hashed to `wanted` when it was staged, also
// when git abbreviates object ids differently now; false for a merge.
bool _commit_diff_matches(const Path& repo_root, const std::string& sha, const std::string& wanted);
// The pending attestation's staged-diff hash; "" when there is no readable
// one.
std::string _pending_diff_hash(const Path& repo_root);
// Fills rules availability, developer, agent, session and telemetry; each
// step fails soft. The agent is the attestation's own, else the one that
// commit-time attribution finds for `commit` (the commit the attestation is
// filed under, when known), with the hook's `agent` and `session_id`.
// Returns the start of the stored call that made `commit`, when one did.
std::optional<double> _enrich_attestation(Json& parsed, const Path& repo_root, const std::optional<std::string>& commit = std::nullopt,
                         const std::optional<std::string>& agent = std::nullopt,
                         const std::optional<std::string>& session_id = std::nullopt);
// The telemetry map of one session as it rides on a record, or none; never
// raises for a failure inside the adapter.
std::optional<Json> _adapter_telemetry(const agents::base::AgentAdapter& adapter, const Path& repo_root,
                                       const std::optional<std::string>& session_id, const std::string& source);

struct CommitRecordArgs {
  std::string source;
  std::string agent_name;
  std::optional<std::string> agent_provider{};
  std::optional<std::string> session_id{};
  std::optional<Json> telemetry{};
  std::optional<std::string> task_type{};
  std::optional<std::string> branch{};  // what --abbrev-ref HEAD answered, when asked
  std::optional<Json> developer{};
  // The commit's author date, author name, author e-mail and subject, when
  // the caller already read them; else they are read here.
  std::optional<std::array<std::string, 4>> facts{};
  bool developer_from_commit = false;
  std::optional<std::string> event{};
  bool archive_ledger = false;
  const Locked* log_hold = nullptr;
  std::optional<double> agent_call_start{};
};
// Writes the record of a commit without an attestation file; `commit` is a
// full sha and the attribution is already decided.
BackfillResult _write_commit_record(const Path& repo_root, const std::string& commit, const CommitRecordArgs& args);
std::optional<std::string> _resolve_full_sha(const Path& repo_root, const std::string& commit);
// Replaces the unusable archived record of `commit` (a full sha of this
// repository) by an unattested one built from git, its line rewritten to
// match and unsynced; the unusable file is kept as `<sha>.yaml.unusable`.
// False when the commit is not this repository's or nothing could be
// written; never raises.
bool _rebuild_unusable_record(const Path& repo_root, const std::string& commit) noexcept;
// HEAD's full sha: from its files where they tell it, else from git.
std::optional<std::string> _head_sha(const Path& repo_root);

// The `limit` newest unrecorded commits reachable from `tip` (first parents
// only when asked) above the floor, newest first; `more` when others wait
// below them.
struct UnrecordedCommits {
  std::vector<std::string> shas;
  std::map<std::string, double> commit_times;  // committer times that parsed
  bool more = false;
};
UnrecordedCommits _unrecorded_commits(const Path& repo_root, const std::string& tip, int limit, bool first_parent);
// Where history from before set-up ends, below which no walk records: the
// set-up HEAD this machine's record keeps ("" when it had no commit), else
// for a repository set up by an earlier version the set-up moment
// (installed_at, the record's time, or on a first run the configuration
// file's time) less the clock tolerance.
struct WalkFloor {
  std::optional<std::string> setup_head;
  std::optional<double> time;
  bool known() const { return setup_head.has_value() || time.has_value(); }
};
inline constexpr double FLOOR_CLOCK_TOLERANCE = 24 * 3600.0;
WalkFloor _walk_floor(const Path& repo_root);
// The sidecar the catch-up walks serialise on (the log's own lock is taken
// line by line).
Path _catch_up_lock_path(const Path& repo_root);
// `more`, when given, tells whether unrecorded commits wait beyond `limit`.
std::vector<BackfillResult> _walk_and_record(const Path& repo_root, int limit, bool* more = nullptr);
bool _nothing_recorded_yet(const Path& repo_root);
std::optional<double> _installed_at(const Path& repo_root);
std::optional<double> _config_anchor(const Path& repo_root);

struct EnrichableRecord {
  Json record;
  Json logged;
};
std::optional<EnrichableRecord> _enrichable_record(const Path& repo_root, const std::string& commit);

struct SessionTelemetryArgs {
  std::string agent_name;
  std::optional<std::string> agent_provider{};
  std::string session_id;
  Json telemetry;
  std::optional<std::string> task_type{};
};
BackfillResult _attach_session_telemetry(const Path& repo_root, const std::string& commit, Json record,
                                         const Json& logged, const SessionTelemetryArgs& args);

}  // namespace detail

}  // namespace vorbix::services::sync_service
