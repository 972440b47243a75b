// `state lookup` and `state context`: what the map says of one file, for the
// agents' edit hooks; and the map evidence of a state entry.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "vorbix/commands/_display.hpp"
#include "vorbix/commands/map_cmd.hpp"
#include "vorbix/commands/state_cmd.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/terminal.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::state_cmd {

namespace out = display::output;
using platform::value_text::str;

namespace {

// What one file query needs: the loaded caches, the normalised path, and the elements found under
// that path. rel is the lookup key for both file_to_elements and file_to_rules, so it must come
// from _normalize_filepath.
struct FileQuery {
  MapCaches caches;
  std::string rel;
  std::vector<std::string> elements;  // sorted in code-point order
};

// The lookup runs once per agent edit and its process ends right after
// printing: the parsed map is handed to the process's lifetime rather than
// freed node by node (on a large map that costs as much as building it).
template <class T>
const T& kept_for_exit(T&& value) {
  // The vector is itself allocated and not deleted, so no static destructor runs over the kept
  // values at exit.
  static auto* const kept = new std::vector<const T*>();
  // Each value gets its own heap object and the vector holds pointers, so a returned reference
  // stays valid when a later call makes the vector grow.
  kept->push_back(new T(std::move(value)));
  return *kept->back();
}

// Loads the map before touching the path, so a map that cannot be loaded ends the command first.
// `load` chooses whether rules and state are read as well; the elements come from file_to_elements
// in either case.
FileQuery query_file(const std::string& filepath, MapLoad load) {
  const Path repo_root = shared_services::shared::get_repo_root();
  const Path cache_dir = paths::platform_dir(repo_root);
  FileQuery query{load_map_or_exit(cache_dir, load), {}, {}};
  query.rel = map_cmd::_normalize_filepath(filepath, repo_root);
  query.elements = monitor_data::lookup_elements(query.rel, query.caches.file_to_elements);
  std::sort(query.elements.begin(), query.elements.end());
  return query;
}

// The brief answer from the map's index; when the index is missing, built
// from an older map or damaged, from the map itself, and the index is
// rebuilt for the next edit.
std::pair<std::string, std::vector<std::string>> brief_query(const std::string& filepath) {
  const Path repo_root = shared_services::shared::get_repo_root();
  const Path cache_dir = paths::platform_dir(repo_root);
  const Path map_file = cache_dir / "vorbixmap.yaml";
  std::string rel = map_cmd::_normalize_filepath(filepath, repo_root);
  // No value means the index could not answer and the map has to be loaded. An empty vector is a
  // real answer, \"not tracked\", and skips the load.
  std::optional<std::vector<std::string>> elements = monitor_data::lookup_elements_indexed(map_file, rel);
  if (!elements) {
    // Rules and state are left out because this path needs just file_to_elements for the answer
    // and map_data for the new index.
    const MapCaches& caches = kept_for_exit(load_map_or_exit(cache_dir, {.rules = false, .state = false}));
    elements = monitor_data::lookup_elements(rel, caches.file_to_elements);
    try {
      monitor_data::write_map_index(map_file, caches.map_data);
    } catch (const std::exception&) {
      // A read-only cache still answers, from the map.
    }
  }
  // Both sources are sorted here, so the output order does not depend on whether the index or the
  // map answered.
  std::sort(elements->begin(), elements->end());
  return {std::move(rel), std::move(*elements)};
}

// Gives element_line a JSON null that it can refer to when there is no state, so both arms of its
// conditional are references and the state is not copied.
const Json& null_json() {
  static const Json null;
  return null;
}

// Both the display name and the dot path are escaped, because the line is console markup and
// brackets in a name would otherwise be read as tags.
std::string element_line(const std::string& dot_path, const std::optional<Json>& state_data) {
  return std::string("[cyan]") + out::SPARKLE + "[/cyan] [bold]" +
         out::escape(monitor_data::get_element_display_name(dot_path, state_data ? *state_data : null_json())) +
         "[/bold] [dim](" + out::escape(dot_path) + ")[/dim]";
}

// Writes the bytes by length straight to stdout, past the console, so markup characters in a path
// come out as they are.
void write_plain(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

void lookup(const std::string& filepath, const std::string& fmt) {
  // Any format other than \"full\" gets the brief answer, which can come from the index without
  // parsing the map.
  if (fmt != "full") {
    const auto [rel, elements] = brief_query(filepath);
    // The text is built whole and written with one call. Elements api.auth and api.users give two
    // lines, \"api.auth\" and \"api.users\"; with no elements the single line names the path as
    // not tracked.
    std::string text = elements.empty() ? platform::terminal::strip_controls(rel) + ": not tracked in map\n" : "";
    for (const std::string& dot_path : elements) text += platform::terminal::strip_controls(dot_path) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  // State is loaded here for the display names; rules are not printed by lookup, so they are
  // skipped.
  const FileQuery& query = kept_for_exit(query_file(filepath, {.rules = false, .state = true}));
  if (query.elements.empty()) {
    write_plain(platform::terminal::strip_controls(query.rel) + ": not tracked in map");
    std::fflush(stdout);
    return;
  }
  const Json& map_data = query.caches.map_data;
  const out::Console console = out::make_console();
  for (const std::string& dot_path : query.elements) {
    console.print(element_line(dot_path, query.caches.state_data));
    // Points into the kept map rather than copying the entry list. A missing key gives nullptr,
    // and the element then shows its heading line alone.
    const Json* entries = map_data.is_object() && map_data.contains(dot_path) ? &map_data[dot_path] : nullptr;
    if (!entries || !entries->is_array()) continue;
    for (const Json& entry : *entries) {
      // An element may list several files; entries for other files are passed over, so the methods
      // and role shown belong to the queried one.
      if (!entry.is_object() || !entry.contains("file") || entry["file"] != query.rel) continue;
      const Json methods = entry.value("methods", Json::array());
      const Json role = entry.value("role", Json(""));
      if (methods.is_array() && !methods.empty()) {
        std::string joined;
        // The separator goes in front of each method but the first: [\"load\", \"save\"] becomes
        // \"load, save\".
        for (const Json& method : methods) joined += (joined.empty() ? "" : ", ") + out::escape(str(method));
        console.print("  methods: " + joined);
      }
      if (platform::value_text::truthy(role)) console.print("  role: " + out::escape(str(role)));
    }
  }
}

// Prints the elements with their facts, then the rules for the file. Unlike lookup it loads with
// the default MapLoad and reads rules from the same query.
void context(const std::string& filepath) {
  const FileQuery query = query_file(filepath, {});
  const out::Console console = out::make_console();
  if (query.elements.empty()) {
    console.print("[dim]" + out::escape(query.rel) + ": not tracked in map[/dim]");
    return;
  }
  const std::optional<Json>& state_data = query.caches.state_data;
  console.print("[bold]" + out::escape(query.rel) + "[/bold]");
  console.print();
  console.print("[bold]Elements:[/bold]");
  for (const std::string& dot_path : query.elements) {
    console.print("  " + element_line(dot_path, state_data));
    if (!state_data || !state_data->is_object() || state_data->empty()) continue;
    const Json* entry = monitor_data::resolve_dot_path(*state_data, dot_path);
    if (!entry || !entry->is_object() || !entry->contains("facts")) continue;
    // Facts come in two shapes: a list prints one line per fact, a map prints \"key: value\"
    // lines. Another shape prints nothing.
    const Json& facts = (*entry)["facts"];
    if (facts.is_array()) {
      for (const Json& fact : facts) console.print("    [dim]" + out::escape(str(fact)) + "[/dim]");
    } else if (facts.is_object()) {
      for (const auto& [key, value] : facts.items())
        console.print("    [dim]" + out::escape(key) + ": " + out::escape(str(value)) + "[/dim]");
    }
  }
  const auto* found = query.caches.file_to_rules.find(query.rel);
  if (!found || found->empty()) return;
  // Copied because the query is const and the sort needs a list it may reorder.
  std::vector<monitor_data::RuleRef> rules = *found;
  // Stable, so rules with the same slug keep the order they had in the cache.
  std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.slug < b.slug; });
  console.print();
  console.print("[bold]Rules:[/bold]");
  for (const monitor_data::RuleRef& rule : rules) {
    std::string type = rule.type;
    // The unsigned char parameter matters: toupper is undefined for negative values, which a plain
    // char can hold for bytes above 127.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
    console.print("  [yellow]" + out::escape(type) + ":[/yellow] " + out::escape(rule.label));
  }
}

// Collects the entry's own key and the keys below it, then appends their file lines to `lines`.
// The pointers in matches refer into map_data, which must not change meanwhile.
void _append_map_evidence(std::vector<std::string>& lines, const Json& map_data, std::string_view entry_path) {
  std::vector<std::pair<std::string, const Json*>> matches;
  if (map_data.is_object()) {
    // The trailing dot keeps the match on whole path parts: \"api\" matches \"api\" and
    // \"api.auth\", but not \"apiary\".
    const std::string prefix = std::string(entry_path) + ".";
    for (const auto& [key, value] : map_data.items()) {
      if (key == "metadata") continue;
      if (key == entry_path || key.rfind(prefix, 0) == 0) matches.emplace_back(key, &value);
    }
  }
  lines.emplace_back();
  if (matches.empty()) {
    lines.emplace_back("[dim]No file evidence in map for this entry.[/dim]");
    return;
  }
  lines.emplace_back("[bold]evidence[/bold]");
  // Sorting by key puts the entry itself first, since it is a prefix of the other matches.
  std::sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : matches) {
    // The entry's own key gets no heading, so its files stand directly under \"evidence\" and the
    // deeper keys introduce theirs.
    if (key != entry_path) lines.push_back("  [bold]" + out::escape(key) + "[/bold]");
    if (!value->is_array()) continue;
    for (const Json& item : *value) lines.push_back("    " + _display::_format_file_entry(item));
  }
}

}  // namespace vorbix::commands::state_cmd
