// `vorbix rules show`: the rules that apply here, offline from the cache
// merged with the personal rules, or read from one chosen scope.
#include <array>
#include <string_view>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/rules_cmd.hpp"
#include "vorbix/config/personal_context.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/protocol/http_client.hpp"
#include "vorbix/services/context_scope.hpp"

namespace vorbix::commands::rules_cmd {

namespace contract = _json_contract;
namespace output = display::output;
using platform::json::member;
using platform::value_text::str;
using platform::value_text::truthy;

namespace {

// One word the user may type and the section keys it stands for. The first key is also the one
// _show_category draws the merged entries under.
struct CategorySections {
  std::string_view name;
  std::array<std::string_view, 2> sections;  // an empty second: one section
};

// Singular and plural forms are rows of their own, so lookup is a plain comparison. Names must
// stay in lower case, since the typed word is lowered first. The array size must follow the number
// of rows.
constexpr std::array<CategorySections, 13> kCategories = {{
    {"principle", {"principles", ""}},
    {"principles", {"principles", ""}},
    {"process", {"process", ""}},
    {"adr", {"adrs", ""}},
    {"adrs", {"adrs", ""}},
    {"check", {"checks", "invariants"}},
    {"checks", {"checks", "invariants"}},
    {"invariant", {"checks", "invariants"}},
    {"invariants", {"checks", "invariants"}},
    {"constraint", {"constraints", "guardrails"}},
    {"constraints", {"constraints", "guardrails"}},
    {"guardrail", {"constraints", "guardrails"}},
    {"guardrails", {"constraints", "guardrails"}},
}};

// The views draw maps only: an entry written by hand as a bare value is shown
// as the rule's description.
Json as_entry(const Json& entry) { return entry.is_object() ? entry : Json{{"description", str(entry)}}; }

// Copies the document with each entry of a map section made a map. Sections of another kind pass
// unchanged to the formatter.
Json displayable(const Json& data) {
  Json out = Json::object();
  for (const auto& [key, section] : data.items()) {
    if (!section.is_object()) {
      out[key] = section;
      continue;
    }
    Json entries = Json::object();
    for (const auto& [slug, entry] : section.items()) entries[slug] = as_entry(entry);
    out[key] = std::move(entries);
  }
  return out;
}

void project_rules_view(const Json& document) {
  output::section_display("Project Rules", _display::_format_declarative_rules(displayable(document)));
}

// Takes the id as the key of an entry and shows the first section in display order that has it.
// When none does, the command ends with exit code 1.
void _show_single_rule(const Json& data, const std::string& rule_id) {
  for (const auto& [key, rule_type] : _display::RULE_SECTION_ORDER) {
    const Json& entries = member(data, key);
    if (!entries.is_object() || !entries.contains(rule_id)) continue;
    output::section_display("Rule: " + rule_id, _display::_render_rule_detail(rule_type, rule_id, as_entry(entries[rule_id])));
    return;
  }
  // The id is user text, and messages here use square-bracket markup, so it is escaped to be
  // printed as typed.
  output::error("Rule not found: " + output::escape(platform::value_text::repr(Json(rule_id))));
  output::info("Run [bold]vorbix rules show[/bold] to list available rules.");
  throw CommandExit{1};
}

// Resolves the word to one or two sections, joins their entries and draws them as one. An unknown
// word is an error, while a known one without rules is only a note.
void _show_category(const Json& data, const std::string& category) {
  const std::string lowered = platform::text::lower(category);
  const CategorySections* found = nullptr;
  for (const auto& entry : kCategories)
    if (entry.name == lowered) found = &entry;
  if (found == nullptr) {
    output::error("Unknown category: " + output::escape(category));
    output::info("Available categories: principle, process, adr, check, constraint");
    throw CommandExit{1};
  }
  // The second section is laid over the first: a slug found in both `checks` and `invariants`
  // shows the entry from `invariants`.
  Json merged = Json::object();
  for (std::string_view section : found->sections) {
    if (section.empty()) continue;
    const Json& entries = member(data, section);
    if (!entries.is_object()) continue;
    for (const auto& [slug, entry] : entries.items()) merged[slug] = as_entry(entry);
  }
  const std::string rendered =
      _display::_format_declarative_rules(Json{{std::string(found->sections[0]), std::move(merged)}});
  // Emptiness is told by the formatter's exact text, so a change to that wording has to be made
  // here as well.
  if (platform::text::strip(rendered) == "No rules defined.") {
    output::info("No " + output::escape(category) + " rules defined.");
    return;
  }
  output::section_display("Rules: " + category, rendered);
}

}  // namespace

// Both paths end with the same pair: `rules`, a flat list used for filtering, JSON and the empty
// test, and `document`, the sectioned form the text views draw.
void show(const ShowOptions& o) {
  const std::string rule_id = o.rule_id.value_or("");
  const std::string category = o.category.value_or("");
  const std::string status = o.status.value_or("");
  // Checked first, so a wrong combination fails before any cache or service is read.
  if (!rule_id.empty() && !category.empty()) throw UsageError("Cannot combine a rule id with --category.");

  const bool offline = o.scope == "auto" && !o.local;
  std::vector<contract::RuleItem> rules;
  Json document;
  Json project_id;
  if (offline) {
    // JSON mode asks for quiet, so the notes about missing rules or a missing project don't mix
    // with the JSON.
    auto [data, config] = _legacy_auto_rules(o.as_json);
    if (data.is_null()) {
      // JSON callers still get a well-formed answer with default content instead of no output. In
      // text mode the reason has already been printed.
      if (o.as_json) contract::emit(contract::RulesData{});
      return;
    }
    document = std::move(data);
    project_id = member(config, "project_id");
    // Entries without a source of their own count as `project` in a linked repository and as
    // `personal` elsewhere.
    rules = _flatten_rule_sections(document, truthy(project_id) ? "project" : "personal", project_id);
    // For a linked project the JSON leaves personal rules out. The text views draw `document`,
    // where they remain merged in.
    if (o.as_json && truthy(project_id))
      std::erase_if(rules, [](const contract::RuleItem& r) { return r.owning_scope == "personal"; });
  } else {
    const auto target = services::context_scope::resolve_context_target(o.scope, o.local, o.team_id, o.system_id);
    Json raw_rules;
    if (target.scope == "personal") {
      // Personal rules come from the local file, so no request is made and the category and status
      // tests further down do all the filtering.
      raw_rules = config::personal_context::personal_rules_as_list();
    } else {
      protocol::http_client::RuleFilter filter;
      filter.rule_type = category;
      filter.status = status;
      const Json answer = protocol::http_client::fetch_scoped_rules(target.scope, target.scope_id,
                                                                    target.api_key.value_or(""), target.api_url, filter);
      raw_rules = member(answer, "rules");
    }
    // An answer without a list gives no rules, and items that are not maps are passed over.
    if (raw_rules.is_array())
      for (const Json& raw : raw_rules)
        if (raw.is_object()) rules.push_back(_public_rule(raw, target.scope, target.scope_id));
    // Rebuilt from the records so the views below need to know only one shape.
    document = _rules_sections(rules);
  }

  std::erase_if(rules, [&](const contract::RuleItem& r) {
    if (!status.empty() && r.status != status) return true;
    if (!category.empty() && !offline && r.rule_type != category) return true;
    // The id may be given in full or as the slug alone: `project:adr:no-orm` and `no-orm` both
    // keep that rule. Metadata can be dereferenced because every record here came through
    // _public_rule, which sets it.
    if (!rule_id.empty() && r.id != rule_id && member(*r.metadata, "slug") != rule_id) return true;
    return false;
  });
  if (o.as_json) {
    contract::RulesData data;
    data.rules = std::move(rules);
    contract::emit(data);
    return;
  }
  // Comes before the empty test, so an unknown id ends as "Rule not found" with exit code 1 and
  // not as the milder "No rules found."
  if (!rule_id.empty()) return _show_single_rule(document, rule_id);
  if (rules.empty()) {
    // A linked project gets its usual view even when the list is empty, and the formatter words
    // the empty case.
    if (offline && truthy(project_id)) {
      project_rules_view(document);
    } else {
      output::info("No rules found.");
    }
    return;
  }
  if (!category.empty()) return _show_category(document, category);
  project_rules_view(document);
}

}  // namespace vorbix::commands::rules_cmd
