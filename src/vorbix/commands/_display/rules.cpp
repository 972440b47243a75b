// The rules of the cache as text: the overview of every section, one rule
// in full, and the active rules that need judgment.
#include <algorithm>
#include <set>

#include "vorbix/commands/_display/lines.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"

namespace vorbix::commands::_display {

namespace text = platform::text;
using namespace detail;

namespace detail {

namespace {

std::string head(std::string_view slug) { return "  [bold]" + shown_text(slug) + "[/bold]"; }

}  // namespace

// The fallbacks "active" and "" apply only when the key is missing; a key that holds null is shown
// as the text of null.
void _render_principle(Lines& lines, std::string_view slug, const Json& p) {
  lines.push_back(head(slug) + " (" + shown_or(p, "status", "active") + ") — " +
                  shown_or(p, "description", ""));
  const Json& scope = get(p, "scope");
  if (present(scope)) lines.push_back("    scope: " + joined(scope));
}

void _render_adr(Lines& lines, std::string_view slug, const Json& adr) {
  lines.push_back(head(slug) + " (" + shown_or(adr, "status", "accepted") + ") — " +
                  shown_or(adr, "title", ""));
  const Json& decision = get(adr, "decision");
  // The text is cut to 120 before it is escaped, so escape characters neither use up the limit nor
  // get split by the cut.
  if (present(decision))
    lines.push_back("    decision: " + shown_text(text::prefix(platform::value_text::str(decision), 120)));
}

void _render_check(Lines& lines, std::string_view slug, const Json& inv) {
  lines.push_back(head(slug) + " — " + shown_or(inv, "description", ""));
}

// The marker appears when "inherited" holds a truthy value, not merely when the key exists.
void _render_constraint(Lines& lines, std::string_view slug, const Json& g) {
  const std::string inherited = present(get(g, "inherited")) ? " [dim](inherited)[/dim]" : "";
  lines.push_back(head(slug) + " (" + shown_or(g, "status", "active") + ")" + inherited + " — " +
                  shown_or(g, "description", ""));
}

}  // namespace detail

namespace {

using Renderer = void (*)(Lines&, std::string_view, const Json&);

// Ties a section key of the cache to the heading it is shown under and the function that writes
// one of its rules.
struct SectionRenderer {
  std::string_view key;
  std::string_view label;
  Renderer renderer;
};

// Keys that share a label are merged into one list by _format_declarative_rules, which compares
// labels and not keys. Two rows meant to merge therefore need the same label text, as "checks" and
// "invariants" have.
constexpr std::array<SectionRenderer, 7> _SECTION_RENDERER{{
    {"principles", "Principles", &_render_principle},
    {"process", "Process", &_render_principle},
    {"adrs", "ADRs", &_render_adr},
    {"checks", "Checks", &_render_check},
    {"invariants", "Checks", &_render_check},
    {"constraints", "Constraints", &_render_constraint},
    {"guardrails", "Constraints", &_render_constraint},
}};

// The key must have a row in the table, because the search result is dereferenced without a check.
// A key added to RULE_SECTION_ORDER needs a row here too.
const SectionRenderer& renderer_of(std::string_view key) {
  return *std::find_if(_SECTION_RENDERER.begin(), _SECTION_RENDERER.end(),
                       [&](const SectionRenderer& r) { return r.key == key; });
}

// Compares exactly, so the caller lower-cases the status first.
bool is_inactive(std::string_view lowered_status) {
  return std::find(_INACTIVE_RULE_STATUSES.begin(), _INACTIVE_RULE_STATUSES.end(), lowered_status) !=
         _INACTIVE_RULE_STATUSES.end();
}

// A rule detail label: "applies_at" gives "Applies At", "step2go" "Step2Go".
std::string field_label(std::string_view name) { return shown_text(text::title(text::replace_all(name, "_", " "))); }

}  // namespace

// Walks RULE_SECTION_ORDER, gathers each run of neighbouring sections with one label, and writes a
// counted heading followed by the rules. Each written section ends with an empty line, so the text
// then ends with a line break.
std::string _format_declarative_rules(const Json& data) {
  Lines lines;
  bool shown_any = false;
  // Sections shown under one heading (checks and invariants, constraints and
  // guardrails) are one list there: a rule both hold is shown once.
  for (std::size_t i = 0; i < RULE_SECTION_ORDER.size(); ++i) {
    const SectionRenderer& r = renderer_of(RULE_SECTION_ORDER[i].key);
    // The previous section had the same label, so the inner loop has already taken this one in.
    // This works only while sections of one label stand next to each other in RULE_SECTION_ORDER.
    if (i > 0 && renderer_of(RULE_SECTION_ORDER[i - 1].key).label == r.label) continue;
    // The pointers refer into `data`, which outlives the list, so no entry is copied.
    std::vector<std::pair<std::string, const Json*>> entries;
    std::set<std::string> seen;
    for (std::size_t j = i; j < RULE_SECTION_ORDER.size() && renderer_of(RULE_SECTION_ORDER[j].key).label == r.label;
         ++j) {
      const Json& section = get(data, RULE_SECTION_ORDER[j].key);
      if (!present(section) || !section.is_object()) continue;
      // The first section in order wins: with slug "a" in both merged sections, the earlier entry
      // is written and the heading counts it once.
      for (const auto& [slug, entry] : section.items())
        if (seen.insert(slug).second) entries.emplace_back(slug, &entry);
    }
    if (entries.empty()) continue;
    lines.push_back("[bold]" + std::string(r.label) + "[/bold] (" + std::to_string(entries.size()) + ")");
    for (const auto& [slug, entry] : entries) r.renderer(lines, slug, *entry);
    lines.emplace_back();
    shown_any = true;
  }
  if (!shown_any) lines.emplace_back("No rules defined.");
  return text::join(lines, "\n");
}

// The first line holds the title, or the slug when there is no title, with the type and status in
// brackets. The other fields follow in the order the entry holds them, laid out by the shape of
// their value.
std::string _render_rule_detail(std::string_view rule_type, std::string_view slug, const Json& entry) {
  const Json& title = get(entry, "title");
  const Json& status = get(entry, "status");
  std::vector<std::string> meta{shown_text(rule_type)};
  if (present(status)) meta.push_back(shown(status));
  Lines lines{"[bold]" + (present(title) ? shown(title) : shown_text(slug)) + "[/bold]  [dim](" +
                  text::join(meta, ", ") + ")[/dim]",
              ""};
  if (entry.is_object()) {
    for (const auto& [key, value] : entry.items()) {
      if (key == "title" || key == "status") continue;
      // Only null and the empty string are left out here; false and 0 are real values and are
      // shown.
      if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
      const std::string heading = "[bold]" + field_label(key) + ":[/bold]";
      if (value.is_array()) {
        if (value.empty()) continue;
        lines.push_back(heading);
        for (const auto& item : value) lines.push_back("  • " + shown(item));
      } else if (value.is_object()) {
        if (value.empty()) continue;
        lines.push_back(heading);
        // Only one level is opened: a map or list inside this map is written on one line as its
        // text.
        for (const auto& [k, v] : value.items()) lines.push_back("  " + shown_text(k) + ": " + shown(v));
      } else if (value.is_string() && value.get_ref<const std::string&>().find('\n') != std::string::npos) {
        // Text with line breaks goes below its heading, so that each of its lines gets the same
        // indent.
        lines.push_back(heading);
        for (const std::string& line : text::splitlines(value.get_ref<const std::string&>()))
          lines.push_back("  " + shown_text(line));
      } else {
        lines.push_back(heading + " " + shown(value));
      }
    }
  }
  // Removes the empty line after the header when no field follows it.
  return text::rstrip(text::join(lines, "\n"));
}

// Collects one record per slug across the semantic sections. Slug and label are left unescaped, so
// a caller that prints them as markup has to escape them.
std::vector<SemanticRule> collect_semantic_rules(const Json& data) {
  std::vector<SemanticRule> rules;
  std::set<std::string> seen;
  // Stands in for a value that is not a map, so such a rule counts as active and gets an empty
  // label.
  static const Json no_entry = Json::object();
  for (const RuleSection& pair : SEMANTIC_RULE_SECTIONS) {
    const Json& section = get(data, pair.key);
    if (!section.is_object()) continue;
    for (const auto& [slug, value] : section.items()) {
      if (seen.count(slug)) continue;
      const Json& entry = value.is_object() ? value : no_entry;
      const std::string status =
          entry.contains("status") ? text::lower(platform::value_text::str(entry.at("status"))) : "active";
      // The slug is not yet marked as seen, so an inactive rule does not hide an active one of the
      // same slug in a later section.
      if (is_inactive(status)) continue;
      std::string label;
      // The first truthy field gives the label: with an empty description and the title "T", the
      // label is "T".
      for (const char* key : {"description", "title", "name"}) {
        if (present(get(entry, key))) {
          label = platform::value_text::str(get(entry, key));
          break;
        }
      }
      rules.push_back({slug, std::string(pair.rule_type), label});
      seen.insert(slug);
    }
  }
  return rules;
}

}  // namespace vorbix::commands::_display
