#pragma once
// The offline half of the commit road: commit capture from every trigger,
// the pending attestation's match, backfill and the catch-up walk, over the
// formats of vorbix/records.hpp. One sha gets one archived record and one
// log line.
#include <array>
#include <chrono>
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
#include "vorbix/records.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/utils/filelock.hpp"

namespace vorbix::services::sync_service {

using Path = std::filesystem::path;

// The change-spec slug pattern of the shared services, under the name the
// sync command binds.
inline constexpr std::string_view _CHANGE_SPEC_SLUG_RE = records::CHANGE_SPEC_SLUG_RE;

// Git's object id of the empty tree in a SHA-1 repository; a SHA-256
// repository's own empty tree is asked of git.
inline constexpr std::string_view _GIT_EMPTY_TREE_SHA = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// How many of the newest commits the diff-hash match examines.
inline constexpr int DIFF_MATCH_WINDOW = 20;
// Most commits one catch-up or post-commit walk examines, and how long a
// catch-up waits for another one to finish.
inline constexpr int CATCH_UP_LIMIT = 50;
inline constexpr double CATCH_UP_LOCK_TIMEOUT = 30.0;

// What processing the pending attestation did.
struct AttestationResult {
  bool found = false;                           // a pending attestation file existed
  std::optional<std::string> matched_commit{};  // the diff-hash match, else the caller's override
  std::optional<std::string> error{};           // why processing stopped; the pending file stays
  std::vector<std::string> change_spec_slugs{};
  // The attestation stays pending: its commit does not exist yet (its
  // change is still staged, or no commit without a record has it).
  bool waiting = false;
  // `matched_commit` holds its change and has no record yet
  // (locate_pending_attestation): nothing was filed.
  bool owner_unrecorded = false;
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

// Why a capture wrote nothing for a squash or fixup step of a rebase in
// progress: the rewrite's own run records the commit it ends with, naming
// every commit it replaced.
inline constexpr std::string_view LEFT_TO_REWRITE = "left to the rewrite's record";
// Whether a capture leaves its commit with a record, now or to come.
inline bool settled(const BackfillResult& result) {
  return result.written || result.reason == "already recorded" || result.reason == LEFT_TO_REWRITE;
}

// ---- pending attestation ---------------------------------------------------

// Archives the pending attestation as a commit's record (one git tracks
// unchanged is a teammate's and counts as none): matched to its
// commit by staged-diff hash among the newest commits (else
// `commit_override`); an attestation whose change is still staged, or that
// no unrecorded commit has, stays pending (`waiting`). Enriched, its change ledger sealed and moved
// beside the record, one log line written, the pending file deleted. With
// `replace_existing` the sha's line is rewritten in place. `agent` and
// `session_id` are what the hook that fired says (its row's agent, its
// payload's session), used when the attestation names none. Offline. Never
// raises for an ordinary failure: it comes back in `error`, and the pending
// file then stays, renamed under its commit when that commit is known and
// has no record (see file_kept_attestation).
// `rewritten_from` names the commits the filed one replaced (an amend's),
// kept in its record when it is filed under `commit_override`.
AttestationResult process_pending_attestation(const Path& repo_root,
                                              const std::optional<std::string>& commit_override = std::nullopt,
                                              bool replace_existing = false,
                                              const std::optional<std::string>& agent = std::nullopt,
                                              const std::optional<std::string>& session_id = std::nullopt,
                                              const std::vector<std::string>& rewritten_from = {});
// Where the pending attestation goes, with nothing written for a commit:
// first every one a full disk kept is filed under its own commit; then,
// for the pending one, what process_pending_attestation would find: none,
// waiting, already filed (then retired), unreadable (`error`), or the
// commit without a record that holds its change (`owner_unrecorded`), which
// only the one decision records.
AttestationResult locate_pending_attestation(const Path& repo_root);
// The roads that file the pending attestation on their own (a sync, the
// session start's link, a post-commit run's archive): the commit it belongs
// to, when that has no record yet, recorded through the one decision (made
// here, a copy or new work, whose); else what locate_pending_attestation
// says. Never raises for an ordinary failure.
AttestationResult record_pending_commit(const Path& repo_root);
// Files the attestation kept under commit `sha` (its record could not be
// written when it was made: a full disk) as that commit's record; first of
// all, process_pending_attestation files every one kept. Found: nothing
// when none waits. Never raises for an ordinary failure.
AttestationResult file_kept_attestation(const Path& repo_root, const std::string& sha);
// The commit the pending attestation belongs to when that commit exists
// and has no record yet (and the attestation is not one of `new_hash`):
// writing over it would lose it. Never throws.
std::optional<std::string> unrecorded_commit_of_pending(const Path& repo_root, const std::string& new_hash) noexcept;
// Renames the pending attestation under commit `sha` to wait for its
// record; why not, when it cannot be. Never throws.
std::optional<std::string> keep_pending_attestation(const Path& repo_root, const std::string& sha) noexcept;

// ---- commit capture ------------------------------------------------------

// Whether the commit `sha` holds the change `diff_hash` names, as the gate
// saw it: with the gate's note of that hash, the commit has the noted tree
// and stands on the noted HEAD (a commit, a merge's conclusion) or on its
// parents (an amend); without one, the commit's patch against `head_before`
// (the HEAD noted before the call that made it) or else its first parent
// hashes to it. Never raises.
bool holds_attested_change(const Path& repo_root, const std::string& sha, const std::string& diff_hash,
                           const std::optional<std::string>& head_before = std::nullopt);


struct CaptureOptions {
  std::optional<std::string> session_id{};
  std::optional<std::string> agent{};  // adapter name hint
  std::string source = "harness";
  std::string event = std::string(records::EVENT_UNATTESTED);
  bool consume_pending = true;
  bool attribute_ambient = true;
  std::optional<double> agent_call_start{};  // the call that made the commit, when the caller found it
  // HEAD as the call that made the commit found it, where a before-call
  // note tells (an agent's shell that runs no git hooks).
  std::optional<std::string> head_before{};
  // The commits git says this one replaced (post-rewrite's map; several for
  // a squash or fixup), oldest first.
  std::vector<std::string> rewritten_from{};
  // The road saw the commit appear during a call rather than git's hook
  // making it (an agent's after-call row): it is recorded only when git made
  // it in this clone, never when the call fetched or pulled it.
  bool check_made_here = false;
  // The pending attestation is a statement given for this very commit
  // (attest add): it is filed under it, in place, and what the commit was
  // made from stays as its record says; no original's record stands in.
  bool statement_given = false;
  // The task type the caller declares (a backfill's).
  std::optional<std::string> task_type{};
  // The live change ledger moves beside the new record; not for a record
  // written after the fact (a backfill, a reduced line completed), whose
  // commit the live ledger is not the change of.
  bool archive_ledger = true;
  // A caller's own hold of the log's lock: lines are then written under it
  // instead of taking the lock again.
  const utils::filelock::Locked* log_hold = nullptr;
};

// Records the commit `sha` names (any revision git resolves) once, through
// the one decision every road takes (detail::_record_decision): already
// recorded -> "already recorded"; not made in this clone -> nothing; a copy
// of a recorded commit keeps its original's record; new work takes the
// pending attestation when it holds the change, its maker and its session's
// running totals. Never raises for an ordinary failure (it is the result's
// reason).
BackfillResult capture_commit(const Path& repo_root, const std::string& sha, const CaptureOptions& options = {});

// Records the new commits of post-rewrite's map ("<old> <new>" lines, as git
// hands them on standard input), each rewritten from its old ones (a squash
// or fixup from several, whose record is then written anew). Never raises.
std::vector<BackfillResult> record_rewritten(const Path& repo_root, const std::string& rewrite_map);

// The branch a rebase in progress rewrites (its HEAD is detached meanwhile);
// none when no rebase runs.
std::optional<std::string> rebase_branch(const Path& repo_root);

// Whether the merge that post-merge follows made HEAD here: HEAD's last
// reflog entry says a merge made it (a fast-forward moves HEAD to commits
// made elsewhere). Never raises.
bool merge_made_here(const Path& repo_root) noexcept;

// What a call's before-row noted where it runs: HEAD ("" for an unborn
// branch) on the first line, then "<sha> <ref>" for each local branch.
// A line "denied" follows when the before-row denied the call.
// A line "owner <pid> <start>" names the agent's process that ran the
// before-row (its start in clock ticks since boot, so a reused pid is not it).
struct CallNote {
  std::string head;
  std::map<std::string, std::string> tips;
  bool denied = false;
  std::optional<std::pair<long long, unsigned long long>> owner;
};
inline constexpr std::string_view CALL_DENIED = "denied";
// How long a call whose after-row never came (a cancelled call) may hold its
// commits back from other captures.
inline constexpr std::chrono::minutes CALL_NOTE_HORIZON{10};
Path call_notes_dir(const Path& repo_root);
CallNote parse_call_note(std::string_view bytes);
// The note's owner line for the process that runs this hook's agent (the
// hook's parent, past the shells that ran the row's line); "" where the
// system does not tell. Never raises.
std::string call_owner_line() noexcept;
// Whether the noted call may still be running: not denied, noted less than
// CALL_NOTE_HORIZON ago, and its agent's process still the one that noted
// it. Never raises.
bool call_still_open(const CallNote& note, std::chrono::nanoseconds age) noexcept;
// A note holds a line per local branch; a larger file is none a call wrote.
inline constexpr std::size_t CALL_NOTE_MOST_BYTES = 8 << 20;
// A call's note read as data (platform/fs); none when it is missing, no
// regular file or larger than CALL_NOTE_MOST_BYTES (a warning names it).
std::optional<std::string> read_call_note(const Path& note) noexcept;
// The commits reachable from HEAD that calls still running made (noted, not
// yet taken by their after-row): their own capture records them. Empty
// when no call is open. Never raises.
std::unordered_set<std::string> commits_of_open_calls(const Path& repo_root) noexcept;

struct PostCommitOptions {
  std::string event = std::string(records::EVENT_UNATTESTED);  // for HEAD's record
  bool consume_pending = true;
};

// The post-commit run: HEAD captured (the pending attestation consumed when
// asked), then every unrecorded commit below it on its first-parent line
// within the walk's limit and floor, then the script's reduced lines
// completed. HEAD's capture result; never raises.
BackfillResult record_post_commit(const Path& repo_root, const PostCommitOptions& options = {});

// record_post_commit for the git post-commit hook; HEAD's full sha when it is
// recorded (now or before), else none. Never raises.
std::optional<std::string> record_commit(const Path& repo_root, const std::string& event = std::string(records::EVENT_UNATTESTED));

// How a post-commit run treats the commit at HEAD.
enum class CommitRoad { attested, skipped, unattested };

// Settles the skip marker for the commit at HEAD and deletes it; none when
// there is no marker. The commit is skipped only when the marker names its
// change (its staged-diff hash, or for a marker holding a time, the first
// commit after it), and never when the pending attestation's hash is the
// commit's. A marker that waives nothing is stale: the commit takes the road
// it would take without one. `head_before`, the HEAD a call noted before
// it ran, is what the change is taken against where the gate left no note
// (the call's own staging, no hooks run). Never raises.
std::optional<CommitRoad> settle_skip_marker(const Path& repo_root,
                                             const std::optional<std::string>& head_before = std::nullopt);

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

// Whether the commit (a full sha) is recorded: the log holds a line for it.
// An archived record without its line (a run killed between the two) is
// not: the next capture writes the line from it.
bool _already_recorded(const Path& repo_root, const std::string& full);

namespace detail {

using utils::filelock::Locked;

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
  std::optional<double> agent_call_start{};  // kept in the line, see records::AGENT_CALL_START_KEY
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

// The newest commit among `max_commits` whose patch hashes to `diff_hash`
// as its staged diff did (shared_services::shared::commit_diff_matches); none when no commit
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
// The gate's note alone of holds_attested_change: no git process where the
// note tells.
bool _holds_noted_change(const Path& repo_root, const std::string& sha, const std::string& diff_hash);
// The pending attestation's staged-diff hash; "" when there is no readable
// one.
std::string _pending_diff_hash(const Path& repo_root);
// The attestation's or record's diff hash as text: staged_diff_hash, else
// the older diff_hash; a number in its decimal form; "" for anything else.
std::string _attested_diff_hash(const Json& parsed);
// The archived record of `sha` as its map; none when it cannot be read as one.
std::optional<Json> _archived_record(const Path& repo_root, const std::string& sha);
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
  // The commit's author date, author name, author e-mail and subject, when
  // the caller already read them; else they are read here.
  std::optional<std::array<std::string, 4>> facts{};
  std::optional<std::string> event{};
  // The commits this one replaced (an amend's, a rebase step's).
  std::vector<std::string> rewritten_from{};
  bool replace_existing = false;
  bool archive_ledger = false;
  const Locked* log_hold = nullptr;
  std::optional<double> agent_call_start{};
};
// The developer of a record: the commit's author as git records it (its
// name and e-mail from the commit's facts), the one shape on every road;
// none when git named neither.
std::optional<Json> _developer_of(const std::string& author_name, const std::string& author_email);
// A commit's author date, author name, author e-mail and subject from one
// git run; "" for each when git fails.
std::array<std::string, 4> _commit_facts(const Path& repo_root, const std::string& commit);
// git's stable patch id of each commit's diff against its first parent (a
// root commit's against the empty tree), in one pass; a merge, or a commit
// git cannot show, has none. Never raises.
std::map<std::string, std::string> _patch_ids(const Path& repo_root, const std::vector<std::string>& shas);
// Whether git made `sha` in this clone: a reflog names its creation (a
// commit, merge, rebase, pick, am or revert); else it arrived when a
// remote-tracking ref or FETCH_HEAD reaches it (a fetch or pull, also by
// URL and where reflogs are off), and any other was made here. Never raises.
bool _made_here(const Path& repo_root, const std::string& sha);
// Those of `shas` that arrived from elsewhere by git's refs: reached from a
// remote-tracking ref or from a commit FETCH_HEAD names.
std::unordered_set<std::string> _reached_from_elsewhere(const Path& repo_root, const std::vector<std::string>& shas);
// The commit an amend that made `full` replaced, as HEAD's recent log
// tells; none for any other commit.
std::optional<std::string> _amended_from(const Path& repo_root, const std::string& full);
// The one decision behind every road's capture, for `full` (resolved, its
// facts read) that has no record yet (or a walk's guess, `replacing`), in
// one order: made here, a copy of a recorded commit (squash, rewrite, pick,
// reword, the same change among the newest records), else new work: its
// statement (the pending attestation that holds its change, else none or
// the waiver), its maker and that session's running totals. Writes the
// record; never raises for an ordinary failure.
BackfillResult _record_decision(const Path& repo_root, const std::string& full, const std::array<std::string, 4>& facts,
                                const CaptureOptions& evidence, bool replacing);
// Whether the line of `full` is a walk's guess without evidence (agent
// unknown, no session, unattested), which the commit's own capture replaces.
bool _walk_guess(const Path& repo_root, const std::string& full);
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

// The `limit` newest unrecorded commits made in this clone and reachable
// from `tip` (first parents only when asked) above the floor, newest first;
// `more` when others wait below them. A commit is this clone's when a
// reflog of this repository names its creation here; where the reflogs say
// nothing of it (switched off, expired) it must be committed since the
// set-up moment less the clock tolerance and on no remote-tracking ref.
// What it passed over, and why, goes to the debug log.
struct UnrecordedCommits {
  std::vector<std::string> shas;
  std::map<std::string, double> commit_times;  // committer times that parsed
  bool more = false;
  int arrived = 0;       // reached the clone by a fetch, pull, reset, checkout or rewrite
  int before_setup = 0;  // the reflog silent, and committed before set-up
  int on_remote = 0;     // the reflog silent, and on a remote-tracking ref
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
