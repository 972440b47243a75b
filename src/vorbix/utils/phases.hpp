#pragma once
// SDLC phase names folded to canonical tokens, the gate phases recognised by
// the git command an agent is about to run, and rule filtering by phase.
#include <array>
#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include "vorbix/platform/json.hpp"

namespace vorbix::utils::phases {

// Folded alias -> canonical token; one lookup, no chaining.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> PHASE_ALIASES = {{
    {"commit", "pre_commit"},
    {"push", "pre_push"},
    {"deploy", "pre_deploy"},
    {"release", "pre_deploy"},
    {"understand", "explore"},
    {"investigate", "explore"},
}};

struct GatePattern {
  std::string_view phase;
  std::array<std::string_view, 2> subcommands;  // empty entries unused
};
// Gate phase -> the git subcommands that deliver it, in matching order.
inline constexpr std::array<GatePattern, 2> GATE_COMMAND_PATTERNS = {{
    {"pre_commit", {"commit", "add"}},
    {"pre_push", {"push", ""}},
}};

// The canonical token of a phase name: trimmed, lower-cased, runs of
// whitespace and "-" as one "_", "_" stripped at the ends, then aliased.
std::string fold_phase(std::string_view raw);
// Any value: a value that is not a string folds to "".
template <std::same_as<Json> J>
std::string fold_phase(const J& raw) {
  return raw.is_string() ? fold_phase(std::string_view(raw.template get_ref<const std::string&>())) : std::string();
}

// True when the phase is non-empty and folds to a gate phase.
bool is_gate_phase(std::string_view phase);
template <std::same_as<Json> J>
bool is_gate_phase(const J& phase) {
  return phase.is_string() && is_gate_phase(std::string_view(phase.template get_ref<const std::string&>()));
}

// True when `command` runs one of the phase's git subcommands: `git commit`
// as the commit gate reads a shell line, the others as "git", whitespace, the
// subcommand, then whitespace, end, ";", "&" or "|".
bool command_matches_gate(std::string_view command, std::string_view phase);
// A command that is not a string never matches.
template <std::same_as<Json> J>
bool command_matches_gate(const J& command, std::string_view phase) {
  return command.is_string() &&
         command_matches_gate(std::string_view(command.template get_ref<const std::string&>()), phase);
}

// The rules (a list) that apply at `phase`, in input order: all of them for an
// empty phase; otherwise the maps whose `applies_at` list is empty, not a
// list, or holds the folded phase. Throws TypeError when rules is no list.
Json filter_by_phase(const Json& rules, std::string_view phase);

}  // namespace vorbix::utils::phases
