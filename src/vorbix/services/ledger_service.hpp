#pragma once
// The change ledger: one hash-chained JSON Lines file of milestones per change
// slug, the crediting rules, the derived attestation `process` section, and
// the session pointers that tell which change a session is working on.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/records/attestation.hpp"

namespace vorbix::services::ledger_service {

namespace stdfs = std::filesystem;

// A record or milestone refused at write time (bad slug, unknown provenance
// or kind, bad ref, non-monotonic review round); what() is the one-line text
// callers show.
class LedgerValidationError : public vorbix::ValueError {
 public:
  explicit LedgerValidationError(const std::string& message) : ValueError(message, "LedgerValidationError") {}
};

// The change-spec slug pattern of the shared services; a slug is valid when
// the whole text matches.
inline constexpr std::string_view SLUG_RE = records::CHANGE_SPEC_SLUG_RE;

// Sorted, so that messages can list them as they stand.
inline constexpr std::array<std::string_view, 3> PROVENANCE_LEVELS{"harness", "platform", "self"};
inline constexpr std::string_view DEFAULT_PROVENANCE = "self";
inline constexpr std::array<std::string_view, 13> MILESTONE_KINDS{
    "bypassed-control", "dod-checked",     "gate-yield", "human-approved", "released",
    "review-clean",     "review-round",    "rules-evaluated", "scope-changed", "sealed",
    "spec-approved",    "tests-run",       "wave-verified"};
// A pointer older than this (by modification time) is expired.
inline constexpr int POINTER_TTL_SECONDS = 21600;

// ---- records and hash chain ----------------------------------------------

// Every record of the slug's ledger, oldest first. An invalid slug or a
// missing file gives an empty list; unparseable and non-object lines are
// skipped. Takes no lock. Throws UnicodeDecodeError for a file that is not
// UTF-8.
std::vector<Json> read(const stdfs::path& repo_root, std::string_view slug);

struct ChainVerdict {
  bool ok = true;
  std::optional<std::int64_t> first_bad_seq{};  // set when !ok
};
// Walks the chain: seq 1, 2, ..., prev_hash "genesis" then the previous
// hash, each hash recomputed. Reports the first record that breaks it.
ChainVerdict verify_chain(const std::vector<Json>& records);

// The last record of the slug's ledger, read from the end of the file; none
// for an invalid slug, a missing file or a ledger without records. Takes no
// lock.
std::optional<Json> last_record(const stdfs::path& repo_root, std::string_view slug);

// Asked under the ledger's lock with the last record (none when there is
// none): true leaves the ledger as it is.
using SkipIf = std::function<bool(const std::optional<Json>& last)>;

struct AppendOptions {
  std::optional<std::string> agent{};       // empty or absent: the detected agent
  std::optional<std::string> session_id{};  // stored as passed
  std::string provenance = std::string(DEFAULT_PROVENANCE);
  SkipIf skip_if{};
};
// Validates, chains and appends one record under the ledger's lock (fail-open
// after 5 s) and returns it as written; a null Json when `skip_if` held. The
// caller must not hold that lock. Reads only the end of the file. Throws
// LedgerValidationError for a bad slug or provenance (nothing written).
Json append(const stdfs::path& repo_root, std::string_view slug, std::string_view event, const Json& data,
            const AppendOptions& options = {});

// ---- milestones ----------------------------------------------------------

struct MarkOptions {
  std::optional<std::string> ref{};  // relative to the repository root, or absolute inside it
  std::optional<std::int64_t> round{};
  const Json* evidence = nullptr;  // a map; null or empty stores none
  std::optional<std::string> agent{};
  std::optional<std::string> session_id{};
  std::string provenance = std::string(DEFAULT_PROVENANCE);
  SkipIf skip_if{};
};
// The only writer of milestones: validates kind, ref and review round, then
// appends. Returns the record as written, or a null Json when `skip_if` held.
// Throws LedgerValidationError.
Json mark_milestone(const stdfs::path& repo_root, std::string_view slug, std::string_view kind,
                    const MarkOptions& options = {});

// The flat milestones of ledger records, in record order: the data members,
// then evidence (always a map), ts, seq, session_id, provenance. Records with
// odd contents are dropped with a debug line, never an error.
std::vector<Json> milestones(const std::vector<Json>& records);

// The `evidence` member when it is a map, else a new empty map. Never throws.
Json evidence_of(const Json& milestone) noexcept;

// ---- crediting -----------------------------------------------------------

// Whether a milestone counts as process evidence; any value is accepted.
bool is_credited(const Json& milestone) noexcept;
// Why a milestone does not count, as a lower-case clause; "" when it does.
std::string why_uncredited(const Json& milestone);
// The milestones of `kind` in `ms` that are not credited, in order.
std::vector<Json> uncredited(const std::vector<Json>& ms, std::string_view kind);
// The kinds of the credited milestones in `ms`.
std::set<std::string> credited_kinds(const std::vector<Json>& ms);
// Whether the slug's live ledger holds a "sealed" milestone.
bool is_sealed(const stdfs::path& repo_root, std::string_view slug);

// ---- process section -----------------------------------------------------

// The changes in flight: change-spec directories and ledger files whose slug
// is valid and not sealed; sorted, each once. Writes nothing.
std::vector<std::string> in_flight_slugs(const stdfs::path& repo_root);
// The attestation's `process` section derived from the slug's ledger; nullopt
// when the ledger has no records. Reads only, takes no lock.
std::optional<Json> derive_process_section(const stdfs::path& repo_root, std::string_view slug);

// ---- session pointers and slug resolution --------------------------------

struct SessionIdentity {
  std::string provider;  // canonical agent name
  std::string session_id;
  bool operator==(const SessionIdentity&) const = default;
};
struct SessionArgs {
  std::optional<std::string> agent{};
  std::optional<std::string> session_id{};
};
// The caller's (provider, session id) from the arguments and the harness
// environment (VORBIX_AGENT, VORBIX_LOOP_SESSION_ID, VORBIX_SESSION_ID, the
// agent's own session variable); nullopt when either is unknown.
std::optional<SessionIdentity> session_identity(const SessionArgs& args = {});

// The pointer key of the identity the arguments resolve to; "default" when
// there is none.
std::string resolve_pointer_key(const std::optional<std::string>& session_id, const std::optional<std::string>& agent);

// Removes every pointer bound to the slug, live or expired; skips unreadable
// pointer files.
void clear_pointers_for_slug(const stdfs::path& repo_root, std::string_view slug);

struct SlugArgs {
  std::optional<std::string> explicit_slug{};  // returned unchanged when non-empty
  std::optional<std::string> session_id{};
  std::optional<std::string> agent{};
  bool allow_mint = true;
};
// The active change for an interactive invocation: explicit slug, the
// session's pointer, the "default" pointer, the only change in flight, else
// (allow_mint) a fresh ad hoc slug whose pointer is written.
std::optional<std::string> resolve_slug(const stdfs::path& repo_root, const SlugArgs& args = {});

struct SessionSlugArgs {
  std::optional<std::string> explicit_slug{};
  std::optional<std::string> session_id{};
  std::optional<std::string> agent{};
};
// The exact session binding: explicit slug, else the live pointer of the
// session identity. Never falls back, mints or writes.
std::optional<std::string> resolve_session_slug(const stdfs::path& repo_root, const SessionSlugArgs& args = {});

// Binds the session identity to a freshly minted ad hoc slug (replacing any
// live pointer) and returns it; nullopt without an identity.
std::optional<std::string> bind_session_slug(const stdfs::path& repo_root, const SessionArgs& args = {});

// Internals that tests reach.
namespace detail {
std::string _utc_now();
// Lowercase hex SHA-256 of the record's canonical form (sorted keys, compact,
// ASCII-escaped, without `hash`).
std::string _record_hash(const Json& record);
// The active agent's name; nullopt when none or on any failure.
std::optional<std::string> _detect_agent() noexcept;
std::string _file_sha256(const stdfs::path& path);
// The evidence's `exit`; null when missing or null.
Json _exit_reported(const Json& milestone) noexcept;
// False only when the milestone positively reports a failing exit.
bool _exit_says_passed(const Json& milestone) noexcept;
// The live pointer of the key; nullopt when missing, expired (then deleted),
// unreadable or without a slug.
std::optional<Json> _read_pointer(const stdfs::path& repo_root, const std::string& key);
void _write_pointer(const stdfs::path& repo_root, const std::string& key, const std::string& slug,
                    const std::optional<std::string>& session_id);
// Today's lowest ad hoc slug that is neither in flight, nor on disk, nor
// handed out earlier today; reserves it (one caller wins it) before returning.
std::string _mint_adhoc_slug(const stdfs::path& repo_root);
}  // namespace detail

}  // namespace vorbix::services::ledger_service
