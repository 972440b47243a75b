/*
 * Folds loosely written phase names to canonical tokens, then uses the tokens to recognise gate
 * phases and to select rules. Lookups compare exact text, so a phase name goes through fold_phase
 * first. A command is tested against the subcommands of the one gate its phase folds to, and a
 * phase that is no gate matches nothing.
 */
#include "vorbix/utils/phases.hpp"

#include <nlohmann/json.hpp>

#include "vorbix/agents/commit_command.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::utils::phases {

namespace regex = platform::regex;

namespace {

const GatePattern* gate_of(std::string_view folded) {
  for (const GatePattern& gate : GATE_COMMAND_PATTERNS) {
    if (gate.phase == folded) return &gate;
  }
  return nullptr;
}

}  // namespace

std::string fold_phase(std::string_view raw) {
  static const auto& separators = regex::cached(R"([\s-]+)");
  static const auto& edge_underscores = regex::cached(R"(^_+|_+$)");
  std::string folded = platform::text::lower(platform::text::strip(raw));
  folded = separators.replace_all(folded, "_");
  // Runs after the separators are replaced so that those at the edges go too: "--Push--" becomes
  // "_push_", then "push", which the aliases turn into "pre_push".
  folded = edge_underscores.replace_all(folded, "");
  for (const auto& [alias, token] : PHASE_ALIASES) {
    if (folded == alias) return std::string(token);
  }
  return folded;
}

bool is_gate_phase(std::string_view phase) { return !phase.empty() && gate_of(fold_phase(phase)) != nullptr; }

bool command_matches_gate(std::string_view command, std::string_view phase) {
  const GatePattern* gate = gate_of(fold_phase(phase));
  if (gate == nullptr) return false;
  for (std::string_view sub : gate->subcommands) {
    if (sub.empty()) continue;
    // A commit is what the gate itself reads as one (`git -C x commit`
    // counts, `echo "git commit"` does not); the substring spares that
    // reading for the commands that cannot run it.
    if (sub == "commit") {
      if (command.find("commit") != std::string_view::npos &&
          !agents::commit_command::git_commits(command, "/").empty())
        return true;
      continue;
    }
    // The subcommand enters the pattern unescaped, so table entries must hold no regex
    // metacharacters. The lookahead keeps `git pushed` from counting as `git push`.
    const auto& pattern = regex::cached(R"(\bgit\s+)" + std::string(sub) + R"((?=\s|$|;|&|\|))");
    if (pattern.search(command)) return true;
  }
  return false;
}

Json filter_by_phase(const Json& rules, std::string_view phase) {
  if (!rules.is_array()) throw TypeError("rules must be a list, got " + std::string(rules.type_name()));
  if (phase.empty()) return rules;
  const std::string folded = fold_phase(phase);
  Json kept = Json::array();
  for (const Json& rule : rules) {
    if (!rule.is_object()) continue;
    const auto applies = rule.find("applies_at");
    const bool unrestricted = applies == rule.end() || !applies->is_array() || applies->empty();
    bool applies_here = unrestricted;
    // Testing applies_here first keeps `applies` from being dereferenced when the rule has no such
    // key.
    for (std::size_t i = 0; !applies_here && i < applies->size(); ++i) {
      const Json& token = (*applies)[i];
      // Rule tokens are compared as written: "pre_commit" matches the phase "commit", which folds
      // to it, but "Pre-Commit" does not.
      applies_here = token.is_string() && token.get_ref<const std::string&>() == folded;
    }
    if (applies_here) kept.push_back(rule);
  }
  return kept;
}

}  // namespace vorbix::utils::phases
