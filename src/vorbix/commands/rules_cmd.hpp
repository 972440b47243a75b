#pragma once
// `vorbix rules`: the project's and the user's rules at the terminal, and the
// offline check of the constraints against the staged changes.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorbix/commands/_display.hpp"
#include "vorbix/commands/_json_contract.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::commands::rules_cmd {

inline constexpr std::size_t _REMINDER_LIMIT = 8;

// --- Rule sections and the public rule record ------------------------------------

// The public record of one raw rule map (camelCase keys or their snake_case
// twins); keys it does not name are carried after its fields.
_json_contract::RuleItem _public_rule(const Json& raw, const std::string& default_scope, const Json& default_scope_id);

// Section key -> entry key -> entry map, for the terminal views.
Json _rules_sections(const std::vector<_json_contract::RuleItem>& items);

// The records of a sectioned rules document, sections in display order.
std::vector<_json_contract::RuleItem> _flatten_rule_sections(const Json& data, const std::string& default_scope,
                                                             const Json& default_scope_id);

// The personal rules merged with the repository's cached rules, offline, and
// the local configuration; the document is null when nothing was found and the
// repository is not linked. Ends the command (status 1) for a missing or
// unreadable cache of a linked repository. `quiet` drops the guidance lines.
std::pair<Json, Json> _legacy_auto_rules(bool quiet = false);

// --- rules show / rules add ----------------------------------------------------------

struct ShowOptions {
  std::optional<std::string> rule_id;
  std::optional<std::string> category;
  std::string scope = "auto";
  std::optional<long long> team_id;
  std::optional<long long> system_id;
  bool local = false;
  std::optional<std::string> status;
  bool as_json = false;
};
void show(const ShowOptions& options);

struct AddOptions {
  std::string rule_type = "check";
  std::string name;
  std::string description;
  std::optional<std::string> rationale;
  std::string status = "active";
  std::optional<std::string> command_pattern;
  std::string enforcement;  // empty: not given
  std::vector<std::string> applies_at;
  bool force = false;
  bool local = false;
  std::string scope = "auto";
  std::optional<long long> team_id;
  std::optional<long long> system_id;
  bool as_json = false;
};
void add(const AddOptions& options);

// `rules check`: ends the command with status 1 when no rules can be found,
// the staged diff cannot be read or an error-severity constraint fails.
void check();

// The `guardrails` then `constraints` entries of a rules document, slug to
// entry; a slug in both keeps its first place and the `constraints` entry.
Json constraint_set(const Json& data);

// Evaluates `guardrails` against what is staged and prints one line per
// result and a summary; 1 when an evaluated error-severity constraint failed.
int _evaluate_constraints(const std::filesystem::path& repo_root, const Json& guardrails);

// The reminder of the rules that need judgment; nothing for none.
void _print_attestation_reminder(const std::vector<_display::SemanticRule>& semantic_rules);

// --- Hook-time rule context ----------------------------------------------------

struct ContextOptions {
  std::optional<std::string> phase;
  std::string event = "SessionStart";
  std::optional<std::string> agent = std::string("claude-code");
  bool user_level = false;
  // Also the git gates' answers (pre_commit, pre_push), in this one process:
  // for an agent whose hook file cannot filter rows by command.
  bool with_gates = false;
};
// `rules context`: at most one JSON line on standard output, always status 0.
void context(const ContextOptions& options);
// The payload `rules context` prints, or null for nothing; throws on any
// failure (the command then prints nothing).
Json _context_payload(const ContextOptions& options);
// One hook answer saying what each of `answers` says (nulls pass): their
// added contexts in order, and the first permission decision.
Json _merge_hook_answers(const std::vector<Json>& answers);

inline constexpr std::size_t _PHASE_CONTEXT_MAX_CHARS = 9000;
extern const char* const _SESSION_START_CONTEXT_INTRO;

// The built-in enforcement rules, slug to {"description", "enforcement",
// "command_pattern"}, in matching order.
const Json& _DEFAULT_ENFORCEMENT_RULES();

// {"name", "rule_type", "description", "applies_at"} of every active rule,
// sections in display order, a (type, slug) pair once.
Json _flatten_cached_rules(const Json& data);

// The text injected for a phase, at most 9000 characters before the line
// that says more rules were left out.
std::string _render_phase_context(const Json& rules_for_phase, bool session_start = false);

// The built-in rules as the cache's `process` section overrides, retires or
// extends them.
Json _effective_enforcement_rules(const Json& cache);

// The first rule whose pattern is found in `command` (a pattern that does not
// compile or exhausts the engine's limits is passed over); nullopt for none.
std::optional<std::pair<std::string, Json>> _matched_enforcement_rule(const std::string& command,
                                                                     const Json& enforcement_rules);

// The PreToolUse payload for an "ask" or "deny" decision; agents whose hook
// cannot ask ("codex-cli", "devin") get an "ask" as advisory context.
Json _render_enforcement_decision(const std::string& decision, const std::string& reason, const std::string& agent);

// The decision payload for `command`, or null when nothing is enforced
// (`harness.enforcement: false` in the local configuration turns it off).
Json _enforcement_payload(const std::string& command, const Json& cache, const Json& local_config,
                          const std::string& agent);

}  // namespace vorbix::commands::rules_cmd
