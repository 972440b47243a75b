// The human view of `vorbix log`: header block, commit groups with their
// compact counts and detail layers, and the count footer.
#include <algorithm>
#include <charconv>

#include "vorbix/commands/log_cmd/timeline.hpp"
#include "vorbix/platform/terminal.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"

namespace vorbix::commands::log_cmd {

namespace {

namespace json = platform::json;
namespace text = platform::text;

// Stands in for each unset value in the timeline: source, short sha and date.
constexpr std::string_view kDash = "—";

// The title of a project id in system mode; null when absent. A later entry
// of the same id has replaced an earlier one.
const Json* title_of(const ProjectMap& project_map, const Json& project_id) {
  const Json* found = nullptr;
  for (const auto& [id, title] : project_map)
    if (id == project_id) found = &title;
  return found;
}

// An unset source becomes a dash and two known values get longer labels. Only the last branch
// prints text from the response, so only that one has to be escaped.
std::string source_label(const Json& source) {
  if (!is_set(source)) return std::string(kDash);
  const std::string value = text_of(source);
  if (value == "attestation") return "agent commit attestation";
  if (value == "pr") return "pr review";
  return shown(value);
}

// The fallback is a static object because the function returns a reference, and a local one would
// be gone by the time the caller read it. For the same reason the argument must outlive the
// result.
const Json& map_or_empty(const Json& value) {
  static const Json empty = Json::object();
  return value.is_object() ? value : empty;
}

struct Group {
  const Json* first_change = nullptr;
  std::vector<const Json*> changes;
};

// Rows belong together when all three fields are equal. Outside system mode project_id is left
// null in each key, so it never splits a group there.
struct GroupKey {
  Json commit_sha, project_id;
  std::string date;
  bool operator==(const GroupKey&) const = default;
};

// Consecutive rows of one (commit, project, date) form a group; the
// timeline never re-sorts.
std::vector<Group> group_changes(const std::vector<const Json*>& changes, bool hide_rules, bool system_mode) {
  // Only the preceding key is compared, so rows of commits A, A, B, A give three groups, with A
  // appearing twice.
  std::vector<Group> groups;
  GroupKey current;
  for (const Json* change : changes) {
    const Json& ptype = json::member(*change, "primitive_type");
    const std::string type_text = is_set(ptype) ? text_of(ptype) : std::string();
    const bool hidden = std::find(_HIDDEN_IN_COMPACT.begin(), _HIDDEN_IN_COMPACT.end(), type_text) !=
                        _HIDDEN_IN_COMPACT.end();
    // Hidden rows are dropped before their key is compared. One lying between two rows of the same
    // commit therefore does not split them, and a commit with nothing but hidden rows gets no
    // group.
    if (hide_rules && hidden) continue;
    GroupKey key{json::member(*change, "commit_sha"), system_mode ? json::member(*change, "project_id") : Json(),
                 _fmt_date(json::member(*change, "created_at"))};
    // The empty test comes first so that the first visible row opens a group and back() is never
    // called on an empty vector.
    if (groups.empty() || !(key == current)) {
      groups.push_back({change, {change}});
      current = std::move(key);
    } else {
      groups.back().changes.push_back(change);
    }
  }
  return groups;
}

// The stand-in change of a run whose commit has no change rows.
Json synthetic_change(const Json& run, bool show_attestations) {
  // Carries the members that the commit header reads for sha, date and source. Those the run lacks
  // come through as null, which the header prints as a dash.
  Json change = Json::object();
  change["commit_sha"] = json::member(run, "commit_sha");
  change["created_at"] = json::member(run, "created_at");
  change["source"] = json::member(run, "source");
  change["attestation"] = show_attestations ? json::member(run, "attestation") : Json();
  return change;
}

// "    [bold]2[/bold] elements  [bold]1[/bold] connection    [dim]findings:[/dim] —"
std::string compact_line(const std::vector<const Json*>& changes, const Json* run, bool show_findings) {
  std::vector<std::pair<std::string, long long>> counts;  // in order of first appearance
  for (const Json* change : changes) {
    const Json& ptype = json::member(*change, "primitive_type");
    // Rows without a type are still counted, under "unknown", so the cells add up to the size of
    // the group.
    const std::string type_text = is_set(ptype) ? text_of(ptype) : "unknown";
    auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == type_text; });
    if (it == counts.end()) {
      counts.emplace_back(type_text, 1);
    } else {
      ++it->second;
    }
  }
  // The largest count comes first, and the stable sort keeps equal counts in order of appearance.
  // Rows of element, connection, rule, connection give 2 connections, then 1 element, then 1 rule.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> cells;
  for (const auto& [type, count] : counts)
    cells.push_back("[bold]" + std::to_string(count) + "[/bold] " + shown(_plural(type, count)));
  // Without the findings layer a null run is passed on purpose: the counter then prints its dash
  // even if the run has findings.
  return "    " + text::join(cells, "  ") + "    [dim]findings:[/dim] " +
         _format_findings_counter(show_findings ? run : nullptr);
}

void print_surfaces(const PrintLine& print, const std::vector<const Json*>& projects) {
  // Projects are collected before anything is printed, so that the closing empty line appears only
  // when at least one project has a surface.
  std::vector<const Json*> with_surface;
  for (const Json* project : projects)
    if (json::member(*project, "surface_area").is_object()) with_surface.push_back(project);
  if (with_surface.empty()) return;
  for (const Json* project : with_surface) {
    const std::string title = project->contains("title") ? shown(json::member(*project, "title"))
                                                         : "#" + shown(json::member(*project, "project_id"));
    std::vector<std::string> names;
    const Json& surface = json::member(*project, "surface_area");
    for (const auto& [key, value] : surface.items()) {
      // At most three keys are named and the rest are counted: a surface of five keys prints three
      // names and "(+2 more)". An empty map still gets its line, with "no surface recorded".
      if (names.size() == 3) break;
      names.push_back(shown(key));
    }
    std::string summary = text::join(names, "  ");
    if (surface.size() > 3) summary += "  [dim](+" + std::to_string(surface.size() - 3) + " more)[/dim]";
    print("  [bold]" + title + "[/bold]  " + (summary.empty() ? "[dim]no surface recorded[/dim]" : summary));
  }
  print("");
}

}  // namespace

bool is_set(const Json& value) noexcept { return platform::value_text::truthy(value); }

std::string text_of(const Json& value) { return platform::value_text::str(value); }

std::string shown(std::string_view outside_text) { return platform::terminal::escape(outside_text); }

// A null value comes out as the word "None", which is why callers that want a dash or nothing test
// is_set first.
std::string shown(const Json& value) { return shown(text_of(value)); }

// std::from_chars takes a minus but neither blanks nor a plus, so both are removed beforehand. "
// +12 " becomes "12" and reads as 12. "12a" stops before the end and a number of twenty digits
// reports a range error, so both give nullopt.
std::optional<long long> decimal_integer(std::string_view text_value) {
  std::string digits = text::strip(text_value);
  if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
  const char* first = digits.data();
  const char* last = first + digits.size();
  long long value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last || digits.empty() || digits[0] == '+') return std::nullopt;
  return value;
}

// The pointers refer to elements inside value, which must stay alive and unmodified while they are
// used.
std::vector<const Json*> maps_in(const Json& value) {
  std::vector<const Json*> out;
  if (!value.is_array()) return out;
  for (const Json& item : value)
    if (item.is_object()) out.push_back(&item);
  return out;
}

void _render(const PrintLine& print, const Json& response, const Json& project_id, const Json& project_name,
             const Scope& scope, const ProjectMap* project_map) {
  const std::vector<const Json*> changes = maps_in(json::member(response, "changes"));
  const std::vector<const Json*> runs = maps_in(json::member(response, "runs"));
  const bool truncated = is_set(json::member(response, "truncated"));
  // With neither rows nor runs, the message stands alone, without header or footer.
  if (changes.empty() && runs.empty()) {
    print("[dim]No semantic changes in window. Try `--since 30d`.[/dim]");
    return;
  }
  _print_header(print, response, project_id, project_name, project_map);

  std::vector<std::pair<Json, const Json*>> runs_by_sha;
  for (const Json* run : runs) {
    const Json& sha = json::member(*run, "commit_sha");
    if (is_set(sha)) runs_by_sha.emplace_back(sha, run);
  }
  // The search does not stop at the first match, so the last of several runs with the same sha is
  // used.
  auto run_of = [&](const Json& sha) -> const Json* {
    const Json* found = nullptr;
    for (const auto& [key, run] : runs_by_sha)
      if (key == sha) found = run;
    return found;
  };

  // Asking for any layer also turns off the hiding of rows: with only --findings, the types left
  // out of the compact view are grouped and counted too.
  const bool any_scope = scope.show_findings || scope.show_changes || scope.show_attestations;
  std::vector<Json> synthetic;
  std::vector<Group> groups = group_changes(changes, !any_scope, project_map != nullptr);
  // No groups means either that there were no change rows or that all of them were hidden. If
  // there are runs, each one then gets a block of its own.
  if (groups.empty()) {
    if (runs.empty()) {
      print("[dim]No system state changes in window (only rule checks). Try --findings or --changes to see all.[/dim]");
      return;
    }
    synthetic.reserve(runs.size());
    for (const Json* run : runs) synthetic.push_back(synthetic_change(*run, scope.show_attestations));
    // Pointers are taken only once synthetic is complete, because a growing vector may move its
    // elements. It is declared outside this block so that it outlives the loop below.
    for (const Json& change : synthetic) groups.push_back({&change, {}});
  }

  for (const Group& group : groups) {
    const Json& sha = json::member(*group.first_change, "commit_sha");
    // A change without a sha has no run, so its findings and attestation layers are skipped.
    const Json* run = is_set(sha) ? run_of(sha) : nullptr;
    // Email and agent go into the header only when the attestation layer is off, which keeps them
    // from being printed twice.
    _print_commit_header(print, *group.first_change, run, !scope.show_attestations, project_map);
    if (!group.changes.empty()) print(compact_line(group.changes, run, scope.show_findings));
    if (scope.show_changes)
      for (const Json* change : group.changes) _print_change_line(print, *change);
    if (scope.show_findings && run) _print_findings_block(print, *run);
    if (scope.show_attestations && run) _print_attestation_block(print, *run);
  }
  // Counts the rows before hiding: with five rows of which two are hidden, the footer says 5. It
  // says 0 when only runs were shown.
  _print_footer(print, changes.size(), truncated);
  if (!any_scope) print("[dim]  Use --findings, --changes, --attestations, or --verbose for richer output.[/dim]");
}

void _print_header(const PrintLine& print, const Json& response, const Json& project_id, const Json& project_name,
                   const ProjectMap* project_map) {
  const Json& window = map_or_empty(json::member(response, "window"));
  const Json& since = json::member(window, "since");
  const Json& until = json::member(window, "until");
  print("");
  if (project_map != nullptr) {
    const std::size_t n = project_map->size();
    print("[bold]SYSTEM[/bold]   #" + shown(project_id) + "  [dim](" + std::to_string(n) + " project" +
          (n == 1 ? "" : "s") + ")[/dim]");
    print_surfaces(print, maps_in(json::member(response, "projects")));
  } else {
    const std::string label =
        is_set(project_name) ? shown(project_name) + "  #" + shown(project_id) : "#" + shown(project_id);
    print("[bold]PROJECT[/bold]  " + label);
  }
  // The window line needs both ends; with one of them unset it is left out.
  if (is_set(since) && is_set(until))
    print("[bold]WINDOW[/bold]   " + shown(_fmt_date(since)) + " → " + shown(_fmt_date(until)));
  const std::string filters = _format_filters(map_or_empty(json::member(response, "filters")));
  if (!filters.empty()) print("[bold]FILTERS[/bold]  " + filters);
  print("");
}

void _print_commit_header(const PrintLine& print, const Json& change, const Json* run,
                          bool include_attestation_in_header, const ProjectMap* project_map) {
  const Json& sha = json::member(change, "commit_sha");
  const std::string short_sha = is_set(sha) ? text::prefix(text_of(sha), 7) : std::string(kDash);
  std::vector<std::string> parts{shown(_fmt_date(json::member(change, "created_at"))), shown(short_sha)};

  if (project_map != nullptr) {
    const Json& project_id = json::member(change, "project_id");
    // A null project id is not looked up. An unknown id or an unset title simply leaves the title
    // out of the line.
    const Json* title = project_id.is_null() ? nullptr : title_of(*project_map, project_id);
    if (title && is_set(*title)) parts.push_back("[bold]" + shown(*title) + "[/bold]");
  }
  parts.push_back(source_label(json::member(change, "source")));

  if (include_attestation_in_header) {
    const Json& own = json::member(change, "attestation");
    // The change's own attestation wins and the run's fills in when that is unset. Without a run,
    // own is used again so that the reference has something to bind to. A value that is not a map
    // then counts as empty and adds neither email nor agent.
    const Json& from_run = run != nullptr ? json::member(*run, "attestation") : own;
    const Json& attestation = map_or_empty(is_set(own) ? own : from_run);
    const Json& email = json::member(attestation, "git_author_email");
    const Json& agent = json::member(attestation, "agent");
    if (is_set(email)) parts.push_back("[cyan]" + shown(email) + "[/cyan]");
    if (is_set(agent)) parts.push_back("[dim](" + shown(agent) + ")[/dim]");
  }
  print(text::join(parts, "  "));
}

void _print_footer(const PrintLine& print, std::size_t shown_count, bool truncated) {
  print("");
  const std::string n = std::to_string(shown_count);
  if (truncated) {
    print("[dim](showing first " + n + " — more results exist; use --limit to see more)[/dim]");
  } else {
    // Without truncation the rows received are all there are, so the same number serves as count
    // and total.
    print("[dim](showing " + n + " of " + n + " changes)[/dim]");
  }
}

// "2024-05-01T23:30:00Z" loses its Z, parses, and yields "2024-05-01". Text that does not parse,
// and values that are not strings, fall back to their first ten characters: the number 12345678901
// gives "1234567890".
std::string _fmt_date(const Json& iso) {
  if (!is_set(iso)) return std::string(kDash);
  const std::string whole = text_of(iso);
  if (iso.is_string()) {
    std::string_view stamp = whole;
    while (!stamp.empty() && stamp.back() == 'Z') stamp.remove_suffix(1);
    // The date as written: no conversion to UTC or local time.
    if (platform::time::parse_iso(stamp) && stamp.size() >= 10) return std::string(stamp.substr(0, 10));
  }
  return text::prefix(whole, 10);
}

std::string _format_filters(const Json& filters) {
  // Lists and single values take the same path; a single value is treated as a list of one.
  auto joined = [](const Json& value) {
    std::vector<std::string> items;
    if (value.is_array()) {
      for (const Json& item : value) items.push_back(shown(item));
    } else {
      items.push_back(shown(value));
    }
    return text::join(items, ",");
  };
  struct Part {
    std::string_view key, prefix;
  };
  // The table fixes the order of the output, whatever the order in the response, and a filter
  // whose key is not listed here is not printed. Types a and b with severity high give "type=a,b ·
  // severity=high".
  static constexpr Part kParts[] = {
      {"primitive_types", "type="}, {"primitive_id", "element="}, {"sources", "source="},
      {"commit_sha", "commit="},    {"categories", "category="},  {"severity", "severity="},
  };
  std::vector<std::string> parts;
  for (const Part& part : kParts) {
    const Json& value = json::member(filters, part.key);
    if (is_set(value)) parts.push_back(std::string(part.prefix) + joined(value));
  }
  return text::join(parts, " · ");
}

}  // namespace vorbix::commands::log_cmd
