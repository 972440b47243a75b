#pragma once
// The pending attestation's fields as the gate and `vorbix attest` judge
// them, and the slugs and hash it names.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::records {

// The allowed top-level keys of `changes`, task types and provenance types.
extern const std::vector<std::string> V2_PRIMITIVES;
extern const std::vector<std::string> VALID_TASK_TYPES;
extern const std::vector<std::string> VALID_PROVENANCE_TYPES;

// Change-spec slug pattern (lowercase letters, digits, "-" and "_", starting
// with a letter or digit); callers match it against the whole text.
inline constexpr std::string_view CHANGE_SPEC_SLUG_RE = "[a-z0-9][a-z0-9_-]*";
bool is_change_spec_slug(std::string_view text);

struct FieldReport {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};
// The staged-diff hash of an empty staged diff, and the refusal it gets
// wherever a hash is attested: nothing staged is no change to attest.
inline constexpr std::string_view EMPTY_DIFF_HASH = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view NOTHING_STAGED = "Nothing is staged: stage your change, then attest.";
// What the gate says as it lets through a commit with nothing new staged on
// a recorded HEAD (a reword): that record already speaks for the change.
inline constexpr std::string_view HEAD_CHANGE_RECORDED =
    "Nothing new is staged: HEAD's change is recorded already, so there is nothing to attest.";

// The placeholders the tool prints in the command lines it hands an agent
// to fill in; a value still holding one states nothing.
inline constexpr std::string_view MODEL_PLACEHOLDER = "<model>";
inline constexpr std::string_view SUMMARY_PLACEHOLDER = "<what changed and why>";
inline constexpr std::string_view HASH_PLACEHOLDER = "<hash>";
inline constexpr std::array<std::string_view, 3> PRINTED_PLACEHOLDERS{MODEL_PLACEHOLDER, SUMMARY_PLACEHOLDER,
                                                                      HASH_PLACEHOLDER};

// The values the example attestation (`vorbix attest --example`) only
// shows: left unchanged they describe the example, not the change.
namespace example_values {
inline constexpr std::string_view PROVENANCE_REF = "docs/specs/rate-limiting.md";
inline constexpr std::string_view CHANGE_SPEC = "add-rate-limiting";
inline constexpr std::array<std::string_view, 4> RULE_IDS{"separation-of-concerns", "no-source-code-in-db",
                                                          "example-remediated-rule", "example-needs-review-rule"};
inline constexpr std::string_view SUMMARY =
    "Token-bucket rate limiting on auth endpoints protects against credential-stuffing attacks; chose "
    "gateway-level enforcement over per-service to avoid duplicating config and to enable a single rate-limit "
    "dashboard. No impact on user experience for legitimate users.";
}  // namespace example_values

// One-line messages about a parsed pending attestation; callers refuse on
// errors and print warnings. Values that are no statement (a printed
// placeholder, the example's own values, a task type outside the six) are
// errors naming their field. With `repo_root`, an example rule id or change
// spec that the project itself has (its cached rules, its change specs)
// stands. Never throws for any input.
FieldReport validate_attestation_fields(const Json& attestation,
                                        const std::optional<std::filesystem::path>& repo_root = std::nullopt);

// What an attestation may say about the making of its commit, and a record
// takes from the sources instead: the developer from git, the session and
// its telemetry from the agent's own store.
inline constexpr std::array<std::string_view, 3> CLAIMED_FACTS{"developer", "agent_session_id", "telemetry"};
// Removes those members; the names of the ones that were set, in the order
// above.
std::vector<std::string> drop_claimed_facts(Json& attestation);
// The one warning a capture prints when it dropped `names` (none given:
// "").
std::string ignored_claims_warning(const std::vector<std::string>& names);
// The members an attestation states, as `vorbix attest` writes them (and
// the older spelling of the hash); `changes` holds only V2_PRIMITIVES.
inline constexpr std::array<std::string_view, 12> STATEMENT_MEMBERS{
    "staged_diff_hash", "diff_hash", "timestamp", "agent_model", "agent", "agent_provider",
    "agent_id",         "provenance", "task_type", "rules",       "changes", "summary"};
// Keeps the statement, and only the statement: drops the claimed facts
// (their names returned, for ignored_claims_warning) and every other member
// whatever its spelling (a look-alike key, a merge key, `branch`,
// `rewritten_from`, `process`: vorbix derives what the record says of
// them), with one debug line naming those. Never throws.
std::vector<std::string> keep_statement_only(Json& attestation) noexcept;
// Whether a pending attestation waits in the work tree `repo_root`: the
// file is there and git's index does not hold exactly its bytes. One that
// git tracks unchanged came with a commit (a teammate's), and attests no
// change of this user's; one written over it does. Asks git once per work
// file and process; never throws (when git cannot tell, the file counts).
bool pending_attestation_present(const std::filesystem::path& repo_root);
// Takes the pending attestation away once its commit's record holds it:
// the file goes, or, where git tracks it (the user wrote over a tracked
// file), gets git's bytes back, so that no tracked file is changed or
// deleted. Throws OSError when neither can be done.
void retire_pending_attestation(const std::filesystem::path& repo_root);

// A pending attestation whose commit could not be recorded (a full disk)
// waits under that commit's name beside the pending file, renamed there (a
// rename needs no data blocks), until a capture or sync files it.
std::filesystem::path kept_attestation_path(const std::filesystem::path& repo_root, std::string_view sha);
// The commits that have one waiting, oldest file first. Never throws.
std::vector<std::string> commits_with_kept_attestations(const std::filesystem::path& repo_root) noexcept;

// What the gate says of a tracked one, and how to untrack it.
inline constexpr std::string_view TRACKED_ATTESTATION_LINE =
    "[vorbix] .vorbix/.commit-attestation.yaml is tracked by git (it came with a commit), so it counts as no "
    "pending attestation; untrack it: git rm --cached .vorbix/.commit-attestation.yaml";

// The text without its leading and trailing "---" lines, its CRLF line
// ends made LF, ready for YAML.
std::string strip_yaml_delimiters(std::string_view text);

// Slugs listed in provenance.vorbix_change_specs that match
// CHANGE_SPEC_SLUG_RE as a whole, in order, without repeats.
std::vector<std::string> extract_change_spec_slugs(const Json& attestation);

}  // namespace vorbix::records
