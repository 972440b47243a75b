// The per-commit layers of the timeline: change lines with their labels,
// the findings counter, the findings block and the attestation line.
#include <algorithm>
#include <climits>
#include <map>

#include "vorbix/commands/log_cmd/timeline.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/terminal.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::commands::log_cmd {

namespace {

namespace json = platform::json;
namespace text = platform::text;

// Draws the lines that belong under one commit of the timeline, reading loosely shaped service
// JSON and sending finished markup to the PrintLine callback. Change lines pass through label
// extraction, which copes with names that are themselves JSON text, while findings are grouped by
// category and sorted by severity before each is printed. The counter is the exception: it returns
// a string for the caller to place. Missing or oddly typed fields lead to a fallback text, a zero
// or an omitted line.
struct Glyph {
  std::string_view change_type, glyph, color;
};

// Keys must be lower case, because glyph_of lowers the incoming type before comparing. A type not
// listed gets a white "*".
constexpr std::array<Glyph, 9> _CHANGE_GLYPHS = {{
    {"created", "+", "green"},
    {"added", "+", "green"},
    {"modified", "~", "yellow"},
    {"updated", "~", "yellow"},
    {"deleted", "-", "red"},
    {"removed", "-", "red"},
    {"attested", "·", "blue"},
    {"implemented", "✓", "green"},
    {"deprecated", "⊘", "red"},
}};

// Serves text that looks like JSON but does not parse. The capture ends at the first double quote,
// so an escaped quote inside a name cuts it short there.
constexpr std::string_view _JSON_NAME_RE = R"re("name"\s*:\s*"([^"]*)")re";
constexpr std::string_view _JSON_DESC_RE = R"re("description"\s*:\s*"([^"]*)")re";

constexpr std::string_view kDash = "—";
// Must stay above each rank in _SEVERITY_RANK (0 to 2), so that unknown severities sort last.
constexpr int kUnrankedSeverity = 99;

Glyph glyph_of(const std::string& change_type) {
  const std::string key = text::lower(change_type);
  for (const Glyph& g : _CHANGE_GLYPHS)
    if (g.change_type == key) return g;
  return {"", "*", "white"};
}

// The text padded with blanks to `width` characters as the terminal shows
// it, then escaped, so that markup escapes do not eat into the column.
std::string padded(const std::string& value, std::size_t width) {
  // Control characters go first because they take no column; counting them would leave the padding
  // short. A three-character label at width 45 gets 42 blanks, and one longer than the width is
  // kept whole.
  std::string visible = platform::terminal::strip_controls(value);
  const std::size_t length = text::length(visible);
  if (length < width) visible.append(width - length, ' ');
  return shown(visible);
}

// (label, description) from a map: its name, else its primitive_id, else
// `whole` (the map's or the JSON text's own text).
std::pair<std::string, std::string> label_of_object(const Json& object, const std::string& whole) {
  const Json& name = json::member(object, "name");
  const Json& id = json::member(object, "primitive_id");
  const Json& description = json::member(object, "description");
  std::string label = is_set(name) ? text_of(name) : is_set(id) ? text_of(id) : whole;
  return {std::move(label), is_set(description) ? text_of(description) : std::string()};
}

// A count of the summary as an integer: numbers as they are (fractions cut,
// saturated to the range of long long), decimal text read, anything else 0.
long long count_of(const Json& value) {
  // Must precede the integer test, which also accepts unsigned numbers; read as signed, a value
  // above LLONG_MAX would turn negative.
  if (value.is_number_unsigned()) {
    const auto n = value.get<unsigned long long>();
    return n > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(n);
  }
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN is the one value unequal to itself. It has to be caught here, because both range checks
    // below are false for it and the cast would be undefined.
    if (!(d == d)) return 0;
    // LLONG_MAX has no exact double and rounds up to 2^63, hence ">=": a double equal to that
    // bound is already out of range for the cast.
    if (d >= static_cast<double>(LLONG_MAX)) return LLONG_MAX;
    if (d <= static_cast<double>(LLONG_MIN)) return LLONG_MIN;
    return static_cast<long long>(d);
  }
  return value.is_string() ? decimal_integer(value.get_ref<const std::string&>()).value_or(0) : 0;
}

long long add_saturated(long long a, long long b) {
  long long sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // end was passed.
  return b > 0 ? LLONG_MAX : LLONG_MIN;
}

int rank_of_finding(const Json& finding) {
  const Json& severity = json::member(finding, "severity");
  // A finding without a severity counts as info, the same default that _print_finding_line
  // displays, so it sorts with the other info findings.
  const std::string exact = is_set(severity) ? text_of(severity) : "info";
  return severity_rank(exact).value_or(kUnrankedSeverity);
}

std::string category_of(const Json& finding) {
  const Json& category = json::member(finding, "category");
  return is_set(category) ? text_of(category) : "unknown";
}

bool is_canonical_category(const std::string& category) {
  return std::find(_FINDING_CATEGORIES.begin(), _FINDING_CATEGORIES.end(), category) != _FINDING_CATEGORIES.end();
}

std::string field_or_dash(const Json& map, std::string_view key) {
  const Json& value = json::member(map, key);
  return is_set(value) ? shown(value) : std::string(kDash);
}

}  // namespace

void _print_change_line(const PrintLine& print, const Json& change) {
  const Json& change_type = json::member(change, "change_type");
  const std::string type_text = is_set(change_type) ? text_of(change_type) : std::string();
  const Glyph glyph = glyph_of(type_text);
  const auto [label, description] = _extract_label(change);
  const Json& ptype = json::member(change, "primitive_type");
  // The backslash makes the opening bracket literal; otherwise the console would take the type,
  // such as [rule], for a markup tag.
  const std::string tag = is_set(ptype) ? "[dim]\\[" + shown(ptype) + "][/dim] " : std::string();
  const std::string desc_suffix = description.empty() ? std::string() : "  [dim]" + shown(description) + "[/dim]";
  const std::string color(glyph.color);
  print("  [" + color + "]" + std::string(glyph.glyph) + "[/" + color + "] " + tag + padded(label, 45) + " [dim]" +
        shown(type_text) + "[/dim]" + desc_suffix);
}

// Keeps the values that are maps or text starting with "{", longest first, since the longer one is
// less likely to have been cut off. The sort is stable, so at equal length the id stays ahead of
// the name.
std::vector<Json> _json_candidates(const Json& raw_id, const Json& name) {
  std::vector<std::pair<std::size_t, Json>> kept;
  for (const Json* value : {&raw_id, &name}) {
    const bool json_text = value->is_string() && text::starts_with(value->get_ref<const std::string&>(), "{");
    if (value->is_object() || json_text) kept.emplace_back(text::length(text_of(*value)), *value);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> out;
  for (auto& [length, value] : kept) out.push_back(std::move(value));
  return out;
}

// Tries the JSON-like candidates first, then a plain name, then the id as text, and "<unknown>"
// last. Each candidate is read as a map, then parsed, then searched by pattern; one that yields
// nothing passes the turn to the next.
std::pair<std::string, std::string> _extract_label(const Json& change) {
  const Json& raw = json::member(change, "primitive_id");
  const Json& named = json::member(change, "primitive_name");
  const Json raw_id = is_set(raw) ? raw : Json("");
  const Json name = is_set(named) ? named : Json("");

  for (const Json& candidate : _json_candidates(raw_id, name)) {
    if (candidate.is_object()) return label_of_object(candidate, text_of(candidate));
    const std::string& candidate_text = candidate.get_ref<const std::string&>();
    if (auto parsed = json::try_loads(candidate_text); parsed && parsed->is_object())
      return label_of_object(*parsed, candidate_text);
    static const auto& name_re = platform::regex::cached(_JSON_NAME_RE);
    static const auto& desc_re = platform::regex::cached(_JSON_DESC_RE);
    // Rescues truncated JSON: {"name": "Login", "descr fails to parse, yet the pattern still finds
    // Login, with an empty description. Without a name match the description alone is not used.
    if (auto name_match = name_re.search(candidate_text)) {
      auto desc_match = desc_re.search(candidate_text);
      return {name_match->str(1), desc_match ? desc_match->str(1) : std::string()};
    }
  }
  if (name.is_string()) {
    const std::string& plain = name.get_ref<const std::string&>();
    // A name that still starts with "{" was already tried above without success, and "unknown"
    // says less than the id, so both fall through to the id.
    if (!plain.empty() && !text::starts_with(plain, "{") && plain != "unknown") return {plain, ""};
  }
  const std::string id_text = text_of(raw_id);
  return {id_text.empty() ? "<unknown>" : id_text, ""};
}

// Sums errors and warnings over all categories; info is not counted. Categories with 2 and 1
// errors and a single warning give "3E 1W", a zero cell is left out, and a dash stands for no run
// or nothing to count.
std::string _format_findings_counter(const Json* run) {
  if (run == nullptr || !run->is_object() || run->empty()) return std::string(kDash);
  const Json& summary = json::member(*run, "findings_summary");
  long long errors = 0, warnings = 0;
  if (summary.is_object()) {
    for (const auto& [category, counts] : summary.items()) {
      if (!counts.is_object()) continue;
      // The saturating sum keeps huge counts from the service from overflowing, which would be
      // undefined for signed integers.
      errors = add_saturated(errors, count_of(json::member(counts, "error")));
      warnings = add_saturated(warnings, count_of(json::member(counts, "warning")));
    }
  }
  if (errors == 0 && warnings == 0) return std::string(kDash);
  std::vector<std::string> cells;
  if (errors != 0) cells.push_back("[red]" + std::to_string(errors) + "E[/red]");
  if (warnings != 0) cells.push_back("[yellow]" + std::to_string(warnings) + "W[/yellow]");
  return text::join(cells, " ");
}

// Prints known categories in the order of _FINDING_CATEGORIES, then the others in the map's key
// order. The groups hold pointers into the run, so the run must stay unchanged while this
// executes.
void _print_findings_block(const PrintLine& print, const Json& run) {
  const std::vector<const Json*> findings = maps_in(json::member(run, "findings"));
  if (findings.empty()) return;

  std::map<std::string, std::vector<const Json*>> by_category;  // other categories sort by code point
  for (const Json* finding : findings) by_category[category_of(*finding)].push_back(finding);
  std::vector<std::string> sections;
  for (std::string_view canonical : _FINDING_CATEGORIES)
    if (by_category.count(std::string(canonical))) sections.emplace_back(canonical);
  for (const auto& [category, members] : by_category)
    if (!is_canonical_category(category)) sections.push_back(category);

  for (const std::string& category : sections) {
    std::vector<const Json*>& members = by_category[category];
    // Stability keeps the service's order among findings of equal severity.
    std::stable_sort(members.begin(), members.end(),
                     [](const Json* a, const Json* b) { return rank_of_finding(*a) < rank_of_finding(*b); });
    print("    [bold]" + shown(category) + "[/bold]");
    for (const Json* finding : members) _print_finding_line(print, *finding);
  }
  if (is_set(json::member(run, "findings_truncated")))
    print("    [dim](finding list truncated by server — re-query with tighter filters to see more)[/dim]");
}

void _print_finding_line(const PrintLine& print, const Json& finding) {
  const Json& raw_severity = json::member(finding, "severity");
  // Lowered so that "ERROR" gets the same color and glyph as "error". A severity outside the three
  // known ones keeps the white dot set below.
  const std::string severity = text::lower(is_set(raw_severity) ? text_of(raw_severity) : "info");
  std::string color = "white", glyph = "·";
  if (severity == "error") color = "red", glyph = "✗";
  if (severity == "warning") color = "yellow", glyph = "!";
  if (severity == "info") color = "blue";

  const Json& title = json::member(finding, "title");
  const Json& rule_name = json::member(finding, "rule_name");
  const std::string shown_title =
      is_set(title) ? shown(title) : is_set(rule_name) ? shown(rule_name) : std::string("(untitled finding)");

  std::string location;
  const Json& evidence = json::member(finding, "evidence");
  if (evidence.is_object()) {
    const Json& file = json::member(evidence, "file");
    // The "file" key wins over "path"; a line number is added only when there is a path, as in
    // "src/a.cpp:12".
    const Json& file_path = is_set(file) ? file : json::member(evidence, "path");
    const Json& line = json::member(evidence, "line");
    if (is_set(file_path)) location = text_of(file_path) + (is_set(line) ? ":" + text_of(line) : std::string());
  }

  std::string first = "      [" + color + "]" + glyph + "[/" + color + "] " + shown_title;
  // The location was assembled from raw text, so it is escaped here once as a whole, whereas the
  // title was already escaped when chosen.
  if (!location.empty()) first += "  [dim]" + shown(location) + "[/dim]";
  print(first);
  const Json& suggestion = json::member(finding, "suggestion");
  if (is_set(suggestion)) print("        [dim]→ " + shown(suggestion) + "[/dim]");
}

void _print_attestation_block(const PrintLine& print, const Json& run) {
  const Json& attestation = json::member(run, "attestation");
  // Runs without an attestation map print nothing, while a map with gaps still prints its line,
  // with a dash for each missing field.
  if (!is_set(attestation) || !attestation.is_object()) return;
  print("    [dim]attestation:[/dim] [cyan]" + field_or_dash(attestation, "git_author_email") + "[/cyan] · " +
        field_or_dash(attestation, "agent") + " (" + field_or_dash(attestation, "agent_provider") + "/" +
        field_or_dash(attestation, "agent_model") + ")");
}

}  // namespace vorbix::commands::log_cmd
