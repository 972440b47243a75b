#pragma once
// `vorbix ledger`: milestone writes to the change ledger of the change in
// progress (by hand, or from an agent's hook, where the harness witnessed
// the event and the command never fails the agent), and the ledger's views.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/platform/json.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::ledger_cmd {

// The evidence keys a bypassed-control milestone must carry.
inline constexpr std::array<std::string_view, 2> _BYPASS_REQUIRED_EVIDENCE{"control", "reason"};
// The kinds the hook mode can record.
inline constexpr std::array<std::string_view, 1> _HOOK_MARKABLE_KINDS{"spec-approved"};
// The plan tools whose approval the hook mode records: each agent's own.
inline constexpr std::array<std::string_view, 2> _PLAN_TOOLS{"ExitPlanMode", "exit_plan_mode"};

// The bypass rule's refusal: a first line naming the missing keys and a
// second line with an example.
class BypassEvidenceError : public CommandError {
 public:
  using CommandError::CommandError;
};

struct MarkOptions {
  std::string kind;
  std::optional<std::string> slug{};
  std::optional<std::string> ref{};
  std::optional<std::int64_t> round{};
  std::vector<std::string> evidence{};  // "key=value" pairs, in the order given
  bool from_hook = false;
  std::optional<std::string> agent{};
  bool as_json = false;
};

// Appends one milestone. In hook mode every failure and every event that
// gives nothing to record ends silently with status 0; by hand the
// command-line errors reach the host and any other failure prints
// "ledger mark failed: ..." and exits 1.
void mark(const MarkOptions& options);

// The derived process section of the resolved change, as one line or as the
// versioned contract. Exits 1 when no change resolves.
void process(const std::optional<std::string>& slug, bool as_json);

// The resolved change's records, one line each or as JSON Lines, the last
// `limit` only, with an optional check of the hash chain. Exits 1 when no
// change resolves, and after the listing when the checked chain is broken.
void show(const std::optional<std::string>& slug, std::optional<std::int64_t> limit, bool verify, bool as_json);

// "key=value" pairs as an evidence map: digits-only values become integers,
// the last pair of a key wins. Throws a usage error for a pair without a key.
Json _parse_evidence(const std::vector<std::string>& pairs);
// Throws BypassEvidenceError when a bypassed-control milestone lacks a
// non-blank control or reason.
void _require_bypass_evidence(std::string_view kind, const Json& evidence);
// {"kind", "evidence"} to record for a hook payload, or none to record
// nothing: a plan tool's approval carries its source and the plan's SHA-256.
std::optional<Json> _enrich_from_hook(std::string_view kind, const Json& payload, const Json& evidence);
// True when `last` (the ledger's last record) is this very milestone: the
// same kind and, for spec-approved, the same non-empty plan_hash.
bool _is_same_milestone(const std::optional<Json>& last, std::string_view kind, const Json& evidence);
// The same for the slug's ledger; reads only its last record.
bool _duplicate_at_head(const std::filesystem::path& repo_root, std::string_view slug, std::string_view kind,
                        const Json& evidence);

}  // namespace vorbix::commands::ledger_cmd
