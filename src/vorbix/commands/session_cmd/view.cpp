// The session view: layout only; the session command gathers the record.
#include "vorbix/commands/session_cmd/view.hpp"

#include <algorithm>
#include <array>

#include "vorbix/commands/_json_contract.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"

namespace vorbix::commands::session_cmd {

namespace text = platform::text;
namespace terminal = platform::terminal;
namespace value_text = platform::value_text;
namespace output = display::output;
using output::escape;

namespace {

// The limit for milestones keeps the latest ones, while the limits for files, commits and elements
// keep the first ones in the order given. _render_process and _milestone_lines have to use this
// same value.
constexpr std::size_t _MAX_MILESTONES_SHOWN = 12;
constexpr std::size_t _MAX_EVIDENCE_VALUE = 40;
constexpr std::size_t _MAX_FILES_SHOWN = 5;
constexpr std::size_t _MAX_COMMITS_SHOWN = 8;
constexpr std::size_t _MAX_ELEMENTS_SHOWN = 6;
constexpr std::size_t _MAX_SUMMARY = 72;

// Keyed by the reason codes that _gather_session_view and the adapters put in the view. A code
// that is not listed is shown as it stands.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> _UNAVAILABLE_HINTS{{
    {"no-agent", "No coding agent detected — run this from inside an agent session."},
    {"unsupported", "session transcripts are not parsed for this agent"},
    {"store-missing", "no session store for this workspace"},
    {"session-missing", "no session found for this workspace"},
    {"parse-error", "the session transcript could not be parsed"},
}};

const Json& member(const Json& map, std::string_view key) { return platform::json::member(map, key); }

// The value, or an empty container of the same kind when it is empty or of another kind.
const Json& map_or_empty(const Json& value) {
  // Static, because the function returns a reference and a local would be gone. The caller's value
  // must likewise outlive the reference that is returned.
  static const Json empty = Json::object();
  return value.is_object() ? value : empty;
}
const Json& list_or_empty(const Json& value) {
  static const Json empty = Json::array();
  return value.is_array() ? value : empty;
}

// A count from an outside map: a missing, null or non-numeric value is 0.
std::int64_t count_of(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // Drops the fraction, so 12.9 counts as 12.
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  return 0;
}

// 1234567 gives "1,234,567".
std::string grouped(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  // Works from the right so that the positions still to come stay valid: 1234567 becomes
  // "1234,567" at index 4, then "1,234,567" at index 1, and stops with one digit left.
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return n < 0 ? "-" + digits : digits;
}

// Outside values in their text form, escaped for markup; null gives "None".
std::string shown(const Json& value) { return escape(value_text::str(value)); }
// The placeholder is for a missing key only. A key that is present with null goes through `shown`
// and reads "None".
std::string shown_or(const Json& map, std::string_view key, std::string_view absent) {
  return map.is_object() && map.contains(key) ? shown(map.at(std::string(key))) : escape(absent);
}
std::string shown_optional(const std::optional<std::string>& value) { return value ? escape(*value) : "None"; }

std::string plural(std::size_t count, std::string_view singular) {
  return std::string(singular) + (count == 1 ? "" : "s");
}

// With 3 hidden and the noun "elements" the text reads "… and 3 more elements".
std::string more_line(std::size_t hidden, std::string_view noun = "") {
  return "  [dim]… and " + std::to_string(hidden) + " more" + (noun.empty() ? "" : " " + std::string(noun)) +
         "[/dim]";
}

// Code points [from, to) of an ASCII-or-not text.
std::string slice(const std::string& s, std::size_t from, std::size_t to) {
  // Takes the first `to` characters and drops as many bytes as the first `from` characters fill,
  // so `from` must not exceed `to`. A text shorter than `from` gives an empty result.
  return text::prefix(s, to).substr(text::prefix(s, from).size());
}

}  // namespace

namespace detail {

Table _new_table(std::vector<terminal::Column> columns) {
  Table table;
  table.show_header = true;
  table.header_style = "bold cyan";
  table.padding = 1;
  table.columns = std::move(columns);
  return table;
}

// A zero total gives a dash and avoids the division. Halves round to the even number: 1 of 8 is
// 12.5 and gives "12%", 3 of 8 is 37.5 and gives "38%". The shares in a table therefore need not
// add up to 100.
std::string _share(std::int64_t value, std::int64_t total) {
  if (total == 0) return "—";
  const double quotient = 100.0 * static_cast<double>(value) / static_cast<double>(total);
  return std::to_string(static_cast<std::int64_t>(text::round_half_even(quotient))) + "%";
}

// Keeps the first line of the trimmed text. The ellipsis is added on top of the limit, so a line
// of 80 characters with a limit of 72 comes out as 73. Use it on raw text and escape afterwards,
// or the cut could fall inside an escape.
std::string _clip(std::string_view raw, std::size_t limit) {
  const std::string stripped = text::strip(raw);
  if (stripped.empty()) return "";
  const std::vector<std::string> lines = text::splitlines(stripped);
  const std::string line = lines.empty() ? "" : lines.front();
  if (text::length(line) <= limit) return line;
  return text::prefix(line, limit) + "…";
}

// Goes over the rows twice, because each share needs the total of all rows first. No rows gives no
// table, and _render_context then prints a note instead.
std::optional<Table> _makeup_table(const Json& makeup) {
  const Json& rows = list_or_empty(member(makeup, "rows"));
  if (rows.empty()) return std::nullopt;
  std::int64_t total = 0;
  for (const auto& row : rows) total += count_of(member(row, "tokens"));
  Table table = _new_table({{"Category", "bold"},
                            {"Tokens", "", terminal::Justify::right},
                            {"Share", "", terminal::Justify::right},
                            {"Confidence"}});
  for (const auto& row : rows) {
    const std::string label = shown(row.at("label"));
    const Json& count = member(row, "count");
    const std::int64_t tokens = count_of(member(row, "tokens"));
    const Json& confidence = member(row, "confidence");
    // A row with a count shows it behind the label, as in "Files (12)". A row without one shows
    // the bare label.
    table.rows.push_back({count.is_null() ? label : label + " (" + shown(count) + ")", grouped(tokens),
                          _share(tokens, total), value_text::truthy(confidence) ? shown(confidence) : ""});
  }
  // The closing row carries the sum that the shares above were measured against; its own share is
  // left blank.
  table.rows.push_back({"[dim]static prefix[/dim]", "[bold]" + grouped(total) + "[/bold]", "", ""});
  return table;
}

std::optional<Table> _tools_table(const Json& trace) {
  const Json& entries = list_or_empty(trace);
  if (entries.empty()) return std::nullopt;
  std::int64_t total = 0;
  // Pointers are sorted instead of copies, so `trace` has to stay alive and unchanged while the
  // table is built.
  std::vector<const Json*> ordered;
  for (const auto& entry : entries) {
    total += count_of(member(entry, "count"));
    ordered.push_back(&entry);
  }
  // Most calls first; the stable sort leaves tools with equal counts in the order the trace gives
  // them.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Json* a, const Json* b) {
    return count_of(member(*a, "count")) > count_of(member(*b, "count"));
  });
  Table table = _new_table(
      {{"Tool", "bold"}, {"Calls", "", terminal::Justify::right}, {"Share", "", terminal::Justify::right}});
  for (const Json* entry : ordered) {
    const Json& tool = member(*entry, "tool");
    const std::int64_t count = count_of(member(*entry, "count"));
    table.rows.push_back({value_text::truthy(tool) ? shown(tool) : "?", grouped(count), _share(count, total)});
  }
  return table;
}

// {"cmd": "make", "files": 3} gives "cmd=make · files=3". Each value is clipped before it is
// escaped, and the result is ready for markup, so callers must not escape it again.
std::string _format_evidence(const Json& evidence) {
  if (!evidence.is_object() || evidence.empty()) return "";
  std::vector<std::string> parts;
  for (const auto& [key, value] : evidence.items())
    parts.push_back(escape(key) + "=" + escape(_clip(value_text::str(value), _MAX_EVIDENCE_VALUE)));
  return text::join(parts, " · ");
}

std::vector<std::string> _milestone_lines(const Json& milestones) {
  const Json& all = list_or_empty(milestones);
  // Skips from the front: of 15 milestones the first 3 are left out and indexes 3 to 14 are shown.
  const std::size_t skip = all.size() > _MAX_MILESTONES_SHOWN ? all.size() - _MAX_MILESTONES_SHOWN : 0;
  std::vector<std::string> lines;
  for (std::size_t i = skip; i < all.size(); ++i) {
    const Json& milestone = all[i];
    const Json& ts_value = member(milestone, "ts");
    const std::string ts = value_text::truthy(ts_value) ? value_text::str(ts_value) : "";
    // Picks month-day and hour:minute by position: "2024-05-01T09:30:12Z" gives "05-01 09:30". A
    // text under 16 characters is too short for that and is shown whole, and an empty one as "?".
    const std::string when =
        text::length(ts) >= 16 ? slice(ts, 5, 10) + " " + slice(ts, 11, 16) : (ts.empty() ? "?" : ts);
    const Json& kind = member(milestone, "kind");
    std::string what = value_text::truthy(kind) ? value_text::str(kind) : "?";
    const std::size_t width = text::length(what);
    // Padded before escaping, so the 14 columns count what is seen and not the escape characters.
    // A longer kind is not cut; it just pushes its evidence to the right.
    if (width < 14) what += std::string(14 - width, ' ');
    std::string line = "  [dim]" + escape(when) + "[/dim]  " + escape(what);
    const std::string evidence = _format_evidence(member(milestone, "evidence"));
    if (!evidence.empty()) line += " [dim]" + evidence + "[/dim]";
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace detail

namespace {

using namespace detail;

void _render_context(const commands::_json_contract::SessionShowData& data, const Json& facts) {
  const Json& window = map_or_empty(member(facts, "context_window"));
  const std::int64_t used = count_of(member(window, "used"));
  const std::int64_t size = count_of(member(window, "window"));
  std::string occupancy = "occupancy unknown";
  // Zero stands for "not known" in both numbers. 50000 of 200000 reads "50,000 / 200,000 used
  // (25%)". Without a window size only the used part is shown, and without a used count the
  // occupancy stays unknown even if the size is there.
  if (used != 0 && size != 0) {
    occupancy = grouped(used) + " / " + grouped(size) + " used (" + _share(used, size) + ")";
  } else if (used != 0) {
    occupancy = grouped(used) + " used";
  }
  output::Console& console = output::console();
  console.print("\n[bold]Context[/bold]  [dim]" + occupancy + "[/dim]");
  // No table means the facts hold no usable breakdown, so the note names the agent instead of
  // leaving the section bare.
  if (auto table = _makeup_table(member(facts, "context_makeup"))) {
    console.print(*table);
  } else {
    console.print("  [dim]no static-prefix anchor for " + shown_optional(data.agent) + " — breakdown unavailable[/dim]");
  }
}

void _render_files(const Json& facts) {
  const Json& written = list_or_empty(member(facts, "written_files"));
  if (written.empty()) return;
  output::Console& console = output::console();
  console.print("\n[bold]Files written[/bold] [dim](via file tools — shell edits are not counted)[/dim]");
  for (std::size_t i = 0; i < written.size() && i < _MAX_FILES_SHOWN; ++i)
    console.print("  [dim]" + shown_or(written[i], "change", "?") + "[/dim]  " + shown_or(written[i], "path", "?"));
  if (written.size() > _MAX_FILES_SHOWN) console.print(more_line(written.size() - _MAX_FILES_SHOWN));
}

// Shows the commits in the order received. _shipped_commits delivers them newest first, so the
// ones cut off by the limit are the oldest.
void _render_shipped(const Json& shipped) {
  const Json& commits = list_or_empty(shipped);
  if (commits.empty()) return;
  output::Console& console = output::console();
  console.print("\n[bold]Shipped[/bold] [dim]" + std::to_string(commits.size()) + " " + plural(commits.size(), "commit") +
                "[/dim]");
  for (std::size_t i = 0; i < commits.size() && i < _MAX_COMMITS_SHOWN; ++i) {
    const Json& commit = commits[i];
    const Json& sha = member(commit, "sha");
    const Json& slug = member(commit, "slug");
    const Json& summary = member(commit, "summary");
    const std::string short_sha = value_text::truthy(sha) ? text::prefix(value_text::str(sha), 7) : "";
    const std::string label = value_text::truthy(slug) ? " [dim]" + shown(slug) + "[/dim]" : "";
    // Clipped as raw text and escaped only when printed. A commit without a summary keeps its
    // line, with an empty text at the end.
    const std::string line = _clip(value_text::truthy(summary) ? value_text::str(summary) : "", _MAX_SUMMARY);
    console.print("  [bold]" + escape(short_sha) + "[/bold]" + label + "  " + escape(line));
  }
  if (commits.size() > _MAX_COMMITS_SHOWN) console.print(more_line(commits.size() - _MAX_COMMITS_SHOWN));
}

void _render_impact(const Json& impact) {
  // _staged_impact gives null when nothing is staged or the lookup failed, and the whole section
  // is then left out, heading included.
  if (!impact.is_object() || impact.empty()) return;
  output::Console& console = output::console();
  const Json& staged = list_or_empty(member(impact, "staged_files"));
  console.print("\n[bold]Staged impact[/bold] [dim]" + std::to_string(staged.size()) + " " +
                plural(staged.size(), "file") + "[/dim]");
  const Json& elements = map_or_empty(member(impact, "affected_elements"));
  std::size_t shown_count = 0;
  for (const auto& [name, files] : elements.items()) {
    // Compares the count of elements already printed and then raises it, so six are printed and
    // the seventh ends the loop. The line after the loop tells how many were held back.
    if (shown_count++ == _MAX_ELEMENTS_SHOWN) break;
    console.print("  [dim]element[/dim] " + escape(name) + " [dim](" + std::to_string(files.size()) + ")[/dim]");
  }
  if (elements.size() > _MAX_ELEMENTS_SHOWN) console.print(more_line(elements.size() - _MAX_ELEMENTS_SHOWN, "elements"));
  const Json& rules = member(impact, "applicable_rules");
  if (value_text::truthy(rules)) console.print("  [dim]rules in play:[/dim] " + std::to_string(rules.size()));
  const Json& unmapped = member(impact, "unmapped_files");
  const Json& has_map = member(impact, "has_map");
  // The hint to sync is for a workspace without a map. Anything but an explicit true, a missing
  // key too, counts as no map; with a map, unmapped files are passed over in silence.
  if (value_text::truthy(unmapped) && !(has_map.is_boolean() && has_map.get<bool>()))
    console.print("  [dim]" + std::to_string(unmapped.size()) +
                  " file(s) not mapped — run `vorbix sync` for a blast radius[/dim]");
}

// Joins two sources: steps from the session's facts and milestones from the ledger. Either one is
// enough for the heading, and steps without a bound change end the section early.
void _render_process(const Json& facts, const Json& process) {
  const Json& steps = list_or_empty(member(facts, "steps"));
  const bool no_process = !process.is_object() || process.empty();
  if (steps.empty() && no_process) return;
  output::Console& console = output::console();
  console.print("\n[bold]Process[/bold]");
  for (const auto& step : steps) console.print("  " + shown_or(step, "text", ""));
  if (no_process) return;
  console.print("  [dim]change:[/dim] " + shown(member(process, "slug")));
  const Json& milestones = list_or_empty(member(process, "milestones"));
  // Counts what _milestone_lines skips, so with 15 milestones this says 3 earlier and 12 lines
  // follow. The two calculations have to stay in step.
  if (milestones.size() > _MAX_MILESTONES_SHOWN)
    console.print("  [dim]… " + std::to_string(milestones.size() - _MAX_MILESTONES_SHOWN) +
                  " earlier — see `vorbix ledger show`[/dim]");
  for (const std::string& line : _milestone_lines(milestones)) console.print(line);
}

// Returns plain text, and an unlisted code comes straight from the adapter, so the caller has to
// escape the result.
std::string unavailable_detail(const std::optional<std::string>& reason) {
  if (!reason || reason->empty()) return "unknown";
  for (const auto& [code, hint] : _UNAVAILABLE_HINTS)
    if (*reason == code) return std::string(hint);
  return *reason;
}

}  // namespace

// Prints either one sentence on why there is no view, or the sections in a fixed order. Each
// section decides for itself whether it has anything to show.
void render_session_view(const commands::_json_contract::SessionShowData& data) {
  output::Console& console = output::console();
  if (!data.available) {
    const std::string prefix =
        data.agent && !data.agent->empty() ? "Session view is not available for " + *data.agent + ": " : "";
    console.print(escape(prefix + unavailable_detail(data.reason)));
    return;
  }
  output::command_header("session show", console);
  // The optional parts are dereferenced from here on, which relies on _gather_session_view having
  // filled them whenever `available` is true. Facts of another kind than a map are read as an
  // empty one.
  const Json& facts = map_or_empty(*data.facts);
  console.print("[bold]" + shown_optional(data.agent) + "[/bold] " + output::GLINT + " " +
                shown_optional(data.session_id) + " [dim](" + shown_optional(data.session_source) + ")[/dim]");
  _render_context(data, facts);
  if (auto tools = _tools_table(member(facts, "trace"))) {
    console.print("\n[bold]Tools[/bold]");
    console.print(*tools);
  }
  _render_files(facts);
  _render_shipped(*data.shipped);
  _render_impact(*data.impact);
  // A null process, from a session without a bound change or a failed lookup, becomes an empty map
  // here, which _render_process takes as no process.
  _render_process(facts, map_or_empty(*data.process));
}

}  // namespace vorbix::commands::session_cmd
