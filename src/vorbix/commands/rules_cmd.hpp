#pragma once
// `vorbix rules`: the project's and the user's rules at the terminal, and the
// offline check of the constraints against the staged changes.
#include <cstddef>
#include <filesystem>
#include <vector>

#include "vorbix/commands/_display.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::commands::rules_cmd {

inline constexpr std::size_t _REMINDER_LIMIT = 8;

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

}  // namespace vorbix::commands::rules_cmd
