// What `rules context` answers an agent's hook: the rules of the current
// phase as text, and the decision on a shell command an enforceable rule
// matches. Pure functions over the cached rules document.
#include <set>

#include "vorbix/agents/catalogue.hpp"
#include "vorbix/commands/rules_cmd.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"

namespace vorbix::commands::rules_cmd {

namespace regex = platform::regex;
namespace text = platform::text;
using platform::value_text::str;
using platform::value_text::truthy;

// Opens the session-start text in _render_phase_context. It is returned even when no rule applies,
// and its length counts toward the size cap there.
const char* const _SESSION_START_CONTEXT_INTRO =
    "vorbix is the shared memory and rules for every coding agent on this team.\n"
    "Read `vorbix memory show` before you rediscover something; save what you learn\n"
    "with `vorbix memory add`. `vorbix rules show` lists what applies here.";

namespace {

constexpr const char* kHeading = "vorbix — rules that apply at this point:";
// Added once when the cap stops the list. Its own length is not counted, so the finished text may
// run past the cap by this line.
constexpr const char* kOmitted = "… more rules omitted — run `vorbix rules show`.";
// Put before the reason when the agent has no way to ask the user, so the text reads as advice and
// not as a question.
constexpr const char* kAdvisory = "Vorbix advisory (this agent's PreToolUse cannot request confirmation): ";

const Json& member(const Json& map, const char* key) { return platform::json::member(map, key); }

// A rule without a status is active. A status is compared in lower case, so its spelling in the
// cache may use capitals.
bool is_inactive(const Json& rule) {
  const Json& status = member(rule, "status");
  // A null may mean a missing key or a key written as null. Only the missing key is settled here;
  // a written null goes on and is compared by its text.
  if (status.is_null() && !(rule.is_object() && rule.contains("status"))) return false;  // absent: active
  const std::string lowered = text::lower(str(status));
  for (std::string_view inactive : _display::_INACTIVE_RULE_STATUSES)
    if (lowered == inactive) return true;
  return false;
}

// Built-in rules and rules from the cache both get this shape, so the matcher and the payload code
// can read the same three keys from either.
Json enforcement_rule(const Json& description, const Json& enforcement, const Json& pattern) {
  Json rule = Json::object();
  rule["description"] = description;
  rule["enforcement"] = enforcement;
  rule["command_pattern"] = pattern;
  return rule;
}

}  // namespace

// Built once on first use and then shared read-only. The keys are slugs: a `process` entry of the
// same slug in the cache changes or removes the built-in rule, so renaming a key detaches such
// entries.
const Json& _DEFAULT_ENFORCEMENT_RULES() {
  static const Json rules = [] {
    // `[^;|&]*` keeps a match inside one shell command, so `git status; tool --no-verify` does not
    // match. In the cluster, `git commit -nm x` matches, but `-mn` does not, since there the n is
    // the message given to -m.
    Json table = Json::object();
    // For `commit`, -n is --no-verify, alone or in a cluster of flags that
    // take no value (-nm, -an); for `push` it is a dry run.
    table["no-verify"] = enforcement_rule(
        "`--no-verify` skips the attestation/rules gate — confirm this is intentional before bypassing it.", "ask",
        R"(\bgit\b[^;|&]*\s--no-verify\b|\bgit\s+commit\b[^;|&]*\s-[aeipoqsvz]*n[a-zA-Z]*(?=\s|$))");
    // SKIP_TESTS= needs only a value after it, while SKIP= also needs a git commit or push later
    // on: `SKIP=lint git push` matches and `SKIP=lint make` does not. The leading group stops a
    // longer name such as MY_SKIP_TESTS=1 from matching.
    table["skip-tests"] = enforcement_rule(
        "Skipping tests (SKIP_TESTS/SKIP=) bypasses verification — confirm this is intentional before committing "
        "without a full test run.",
        "ask", R"((?:^|[;&|]\s*|\s)(?:SKIP_TESTS=\S|SKIP=\S+.*\bgit\s+(?:commit|push)\b))");
    return table;
  }();
  return rules;
}

// Walks the sections in display order rather than document order and returns one flat list of
// active rules. Sections that are not maps, or are not in that order table, add nothing.
Json _flatten_cached_rules(const Json& data) {
  Json out = Json::array();
  std::set<std::pair<std::string, std::string>> seen;
  static const Json empty = Json::object();
  for (const auto& [key, rule_type] : _display::RULE_SECTION_ORDER) {
    const Json& section = member(data, std::string(key).c_str());
    if (!section.is_object()) continue;
    for (const auto& [slug, value] : section.items()) {
      // The first entry for a type and slug wins. The pair is noted before the status test, so an
      // inactive entry also hides an active one with the same type and slug in a later section.
      if (!seen.emplace(std::string(rule_type), slug).second) continue;
      // A bare value counts as an empty map: the rule stays active, takes its slug as name and has
      // an empty description.
      const Json& rule = value.is_object() ? value : empty;
      if (is_inactive(rule)) continue;
      Json record = Json::object();
      record["name"] = truthy(member(rule, "title")) ? member(rule, "title") : Json(slug);
      record["rule_type"] = rule_type;
      record["description"] = truthy(member(rule, "description")) ? member(rule, "description") : Json("");
      record["applies_at"] = truthy(member(rule, "applies_at")) ? member(rule, "applies_at") : Json::array();
      out.push_back(std::move(record));
    }
  }
  return out;
}

// Joins the rules into one text, with the intro or the heading in front. A rule of type `adr`
// named `No ORM` becomes a block headed `[ADR] No ORM` with its description on the next line.
std::string _render_phase_context(const Json& rules_for_phase, bool session_start) {
  std::string out = session_start ? _SESSION_START_CONTEXT_INTRO : kHeading;
  if (session_start && !rules_for_phase.empty()) out += "\n\nRules that apply now:";
  std::size_t length = text::length(out);
  for (const Json& rule : rules_for_phase) {
    if (!rule.is_object()) throw TypeError("a phase rule must be a map");
    const Json& type = member(rule, "rule_type");
    const std::string entry = "\n\n[" + (truthy(type) ? text::upper(str(type)) : std::string("RULE")) + "] " +
                              (truthy(member(rule, "name")) ? str(member(rule, "name")) : std::string()) + "\n" +
                              (truthy(member(rule, "description")) ? str(member(rule, "description")) : std::string());
    const std::size_t entry_length = text::length(entry);
    // Entries are added whole or not at all. With 50 characters left, an entry of 50 still fits
    // and one of 51 ends the list, even if a shorter one follows.
    if (length + entry_length > _PHASE_CONTEXT_MAX_CHARS) {
      out += std::string("\n\n") + kOmitted;
      break;
    }
    out += entry;
    length += entry_length;
  }
  return out;
}

// Starts from a copy of the built-in rules and lays the cached `process` section over it, so the
// shared table is never changed.
Json _effective_enforcement_rules(const Json& cache) {
  Json rules = _DEFAULT_ENFORCEMENT_RULES();
  const Json& process = member(cache, "process");
  if (!process.is_object()) return rules;
  for (const auto& [slug, entry] : process.items()) {
    if (!entry.is_object()) continue;
    if (is_inactive(entry)) {
      // An inactive entry switches off the built-in rule with its slug. For any other slug there
      // is nothing to erase.
      rules.erase(slug);
      continue;
    }
    const Json& enforcement = member(entry, "enforcement");
    const Json& pattern = member(entry, "command_pattern");
    const Json& description = member(entry, "description");
    // Only truthy fields replace the built-in ones. An entry `no-verify` holding just
    // `enforcement: block` keeps the built-in pattern and description, and an empty pattern cannot
    // blank it.
    if (rules.contains(slug)) {
      Json& rule = rules[slug];
      if (truthy(enforcement)) rule["enforcement"] = enforcement;
      if (truthy(pattern)) rule["command_pattern"] = pattern;
      if (truthy(description)) rule["description"] = description;
    } else if (truthy(enforcement) && truthy(pattern)) {
      // A new slug must bring both an enforcement word and a pattern. Without both, there is
      // nothing to match or no decision to give, and the entry is left out.
      rules[slug] = enforcement_rule(truthy(description) ? description : Json(""), enforcement, pattern);
    }
  }
  return rules;
}

// Returns the slug with a copy of the first rule whose pattern is found anywhere in the command;
// later rules are not tried.
std::optional<std::pair<std::string, Json>> _matched_enforcement_rule(const std::string& command,
                                                                     const Json& enforcement_rules) {
  for (const auto& [slug, rule] : enforcement_rules.items()) {
    const Json& pattern = member(rule, "command_pattern");
    if (!truthy(pattern)) continue;
    // Thrown before the try block, so a pattern of the wrong type reaches the caller, while a text
    // that is not a valid pattern is merely skipped.
    if (!pattern.is_string()) throw TypeError("a command pattern must be a text");
    try {
      // A pattern that hits the engine's limits counts as no match here, so
      // the hook never stalls the agent; the next rule is tried.
      if (regex::cached(pattern.get_ref<const std::string&>()).search(command)) return std::make_pair(slug, rule);
    } catch (const ValueError&) {
      continue;  // not a valid pattern
    }
  }
  return std::nullopt;
}

Json _render_enforcement_decision(const std::string& decision, const std::string& reason, const std::string& agent) {
  Json output = Json::object();
  output["hookEventName"] = "PreToolUse";
  // An agent missing from the catalogue has no row and is treated as able to ask, so it gets the
  // ordinary permission decision.
  const auto* row = agents::catalogue::by_name(agent);
  const bool cannot_ask = row && !row->hook_can_ask;
  // Only `ask` is turned into added context. A `deny` needs no answer from the user and goes out
  // as a decision for every agent.
  if (cannot_ask && decision == "ask") {
    output["additionalContext"] = kAdvisory + reason;
  } else {
    output["permissionDecision"] = decision;
    output["permissionDecisionReason"] = reason;
  }
  Json payload = Json::object();
  payload["hookSpecificOutput"] = std::move(output);
  return payload;
}

// A null result means the hook has nothing to say. That covers enforcement being switched off, no
// matching rule, and a rule whose word is neither ask nor block.
Json _enforcement_payload(const std::string& command, const Json& cache, const Json& local_config,
                          const std::string& agent) {
  const Json& harness = member(local_config, "harness");
  if (!harness.is_null() && !harness.is_object()) throw TypeError("harness must be a map");
  // Only the boolean false switches enforcement off. A missing key, or the text "false", leaves it
  // on.
  if (member(harness, "enforcement") == false) return nullptr;
  const auto matched = _matched_enforcement_rule(command, _effective_enforcement_rules(cache));
  if (!matched) return nullptr;
  const Json& word = member(matched->second, "enforcement");
  const std::string enforcement = truthy(word) ? text::lower(str(word)) : "ask";
  // Words such as `inject` are valid for a rule but carry no permission decision, so no payload is
  // made for them.
  if (enforcement != "ask" && enforcement != "block") return nullptr;
  const Json& description = member(matched->second, "description");
  const std::string reason =
      "vorbix rule [" + matched->first + "]: " + (description.is_null() ? std::string() : str(description));
  // The rule's word `block` becomes the hook's word `deny`; `ask` is the same in both.
  return _render_enforcement_decision(enforcement == "block" ? "deny" : "ask", reason, agent);
}

}  // namespace vorbix::commands::rules_cmd
