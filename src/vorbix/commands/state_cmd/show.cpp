// `state show`: the overview, a category, one entry, the system context, and
// the category contract for tooling (the only view that may fetch).
#include <system_error>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/_display.hpp"
#include "vorbix/commands/_json_contract.hpp"
#include "vorbix/commands/state_cmd.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/context_cache.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::state_cmd {

namespace stdfs = std::filesystem;
namespace out = display::output;
namespace text = platform::text;
using platform::value_text::str;

namespace {

// Reads the category from the local cache and tries a fetch only when no cache is present. Missing
// data is reported through the record's reason field, so tooling gets a JSON record for these
// cases rather than an error message.
void _show_category_json(const std::string& category) {
  namespace cache = services::context_cache;
  const Path repo_root = shared_services::shared::get_repo_root();
  cache::StateCategory found = cache::read_state_category(repo_root, category);
  // The second read happens only when hydration reports success; otherwise the first result stands
  // and leads to \"no_analysis\".
  if (!found.cache_present && cache::hydrate_declarative_cache(repo_root, "vorbixstate"))
    found = cache::read_state_category(repo_root, category);
  _json_contract::StateCategoryData record;
  record.category = category;
  if (!found.cache_present) {
    record.reason = "no_analysis";
  } else if (!found.data.is_object() && !found.data.is_array()) {
    // The contract carries maps and lists only; a bare value is no category it can show.
    record.reason = "unknown_category";
  } else {
    record.available = true;
    record.data = found.data;
  }
  _json_contract::emit(record);
}

// Folds an unreadable file and invalid UTF-8 into the same empty result, for callers that treat
// the file as optional.
std::optional<std::string> read_utf8(const Path& file) {
  try {
    std::string content = platform::fs::read_bytes(file);
    if (!text::is_valid_utf8(content)) return std::nullopt;
    return content;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Returns a reference into `data`, or to a static empty object when metadata is missing or not a
// map. Callers can ask for keys without a null check, but must keep `data` alive while they use
// the result.
const Json& metadata_of(const Json& data) {
  static const Json empty = Json::object();
  return data.contains("metadata") && data["metadata"].is_object() ? data["metadata"] : empty;
}

std::string header_line(const Json& data) {
  const Json& meta = metadata_of(data);
  // A missing field and an explicit null both show as \"?\".
  auto field = [&](const char* key) {
    return meta.contains(key) && !meta[key].is_null() ? out::escape(str(meta[key])) : std::string("?");
  };
  std::string commit = "?";
  if (meta.contains("commit_sha") && !meta["commit_sha"].is_null())
    commit = out::escape(text::prefix(str(meta["commit_sha"]), 8));
  return "[bold]Version[/bold]: " + field("version") + "  [bold]Serial[/bold]: " + field("serial") +
         "  [bold]Commit[/bold]: " + commit;
}

void green_section(const std::string& title, const std::string& content) {
  out::SectionOptions options;
  options.color = "green";
  out::section_display(title, content, options);
}

// The first line that starts with the marker wins. An unreadable file or one without the marker
// gives no value; a marker with nothing after it gives an empty string, which _show_overview
// treats the same way.
std::optional<std::string> _extract_system_name(const Path& cache_dir) {
  const std::optional<std::string> content = read_utf8(cache_dir / "system-context.md");
  if (!content) return std::nullopt;
  for (const std::string& line : text::splitlines(*content)) {
    // The marker is 10 characters long, so \"# System: Billing\" yields \"Billing\".
    if (line.rfind("# System: ", 0) == 0) return text::strip(line.substr(10));
  }
  return std::nullopt;
}

void _show_overview(const Json& data, const Path& cache_dir) {
  std::vector<std::string> lines{header_line(data), ""};
  for (const auto& [key, value] : data.items()) {
    if (key == "metadata") continue;
    const std::string name = "  [bold]" + out::escape(key) + "[/bold]";
    // data_model is counted by its entities, not by its own keys: with two entities and a further
    // key beside them it shows \"(2 entities)\". If entities is missing or a bare value, the count
    // is 0.
    if (value.is_object() && key == "data_model") {
      const Json& entities = value.contains("entities") ? value["entities"] : Json();
      const std::size_t count = entities.is_object() || entities.is_array() ? entities.size() : 0;
      lines.push_back(name + " (" + std::to_string(count) + (count == 1 ? " entity)" : " entities)"));
    } else if (value.is_object() || value.is_array()) {
      lines.push_back(name + " (" + std::to_string(value.size()) + (value.size() == 1 ? " entry)" : " entries)"));
    } else {
      // A bare value has no size to show, so its name stands alone.
      lines.push_back(name);
    }
  }
  const std::optional<std::string> system = _extract_system_name(cache_dir);
  if (system && !system->empty()) {
    lines.emplace_back();
    lines.push_back("[dim]Part of system:[/dim] [bold]" + out::escape(*system) + "[/bold]");
    lines.push_back("[dim]Run [bold]vorbix state show --system[/bold] for cross-project context.[/dim]");
  }
  green_section("Project State", text::join(lines, "\n"));
}

// A context file that is absent or blank is not a failure: it prints a hint and returns. A file
// that exists but cannot be read ends with exit code 1.
void _show_system_context(const Path& cache_dir) {
  const Path context_file = cache_dir / "system-context.md";
  std::error_code ec;
  // The error_code overload does not throw; a failed check counts as no file.
  if (!stdfs::exists(context_file, ec)) {
    out::info("No system context cached. This project may not be part of a system.");
    out::info("Run [bold]vorbix sync[/bold] to fetch system context.");
    return;
  }
  std::string content;
  try {
    content = platform::fs::read_bytes(context_file);
  } catch (const std::exception&) {
    out::error("Failed to read system context cache.");
    throw CommandExit{1};
  }
  if (text::strip(content).empty()) {
    out::info("System context cache is empty. Run [bold]vorbix sync[/bold] to refresh.");
    return;
  }
  const Path mappings_file = cache_dir / "system-mappings.yaml";
  if (stdfs::exists(mappings_file, ec)) {
    try {
      const std::string mappings = text::strip(platform::fs::read_bytes(mappings_file));
      // content is replaced only after the mappings have been read and found non-empty, so a
      // failed read leaves the plain context to be shown.
      if (!mappings.empty())
        content = text::rstrip(content) + "\n\n## Cross-Project Mappings\n\n```yaml\n" + mappings + "\n```\n";
    } catch (const std::exception&) {
      // The context alone is still worth showing.
    }
  }
  out::markdown(content);
}

void _show_category(const Json& data, const std::string& category, bool verbose, const Path& cache_dir) {
  // A category whose value is null is treated like one that is missing.
  if (!data.contains(category) || data[category].is_null()) {
    out::error("Unknown category: " + out::escape(category));
    std::string keys;
    for (const auto& [key, value] : data.items())
      if (key != "metadata") keys += (keys.empty() ? "" : ", ") + out::escape(key);
    out::info("Available categories: " + keys);
    throw CommandExit{1};
  }
  // The map is loaded only for verbose output, which spares the plain view the cost of parsing it.
  const std::optional<Json> map_data = verbose ? _load_map_data(cache_dir) : std::nullopt;
  // The formatter gets a reduced state with just the metadata and the chosen category, so the
  // other categories stay out of the output.
  Json view = Json::object();
  view["metadata"] = metadata_of(data);
  view[category] = data[category];
  _display::StateView options;
  // Points into the local map_data, which has to outlive the formatting call below.
  options.map_data = map_data ? &*map_data : nullptr;
  options.compact = !verbose;
  green_section("State: " + category, _display::_format_declarative_state(view, options));
}

void _show_entry(const Json& data, const std::string& entry_path, bool verbose, const Path& cache_dir) {
  // The result points into `data`, so nothing is copied; null means that the path does not
  // resolve.
  const Json* value = monitor_data::resolve_dot_path(data, entry_path);
  if (!value) {
    out::error("Entry not found: " + out::escape(entry_path));
    out::info("Use [bold]vorbix state show[/bold] to see available top-level keys.");
    throw CommandExit{1};
  }
  std::vector<std::string> lines{"[bold]" + out::escape(entry_path) + "[/bold]", ""};
  // Maps are rendered as nested keys, lists as bullets, and a bare value as one indented line.
  if (value->is_object()) {
    _display::_render_dict(lines, *value, 2);
  } else if (value->is_array()) {
    for (const Json& item : *value) lines.push_back("  \u2022 " + out::escape(str(item)));
  } else {
    lines.push_back("  " + out::escape(str(*value)));
  }
  if (verbose) {
    const std::optional<Json> map_data = _load_map_data(cache_dir);
    // Evidence is added only when a non-empty map was loaded. The line saying that there is none
    // therefore means the map was consulted, not that it was absent.
    if (map_data && !map_data->empty()) _append_map_evidence(lines, *map_data, entry_path);
  }
  green_section("Entry: " + entry_path, text::join(lines, "\n"));
}

}  // namespace

// Order matters here: the JSON view comes before the synced-cache check because it can fetch what
// is missing. The system view comes before the state file is required, as it reads other files.
void show(const ShowOptions& options) {
  if (options.as_json) {
    if (options.category.empty() || !options.entry.empty() || options.verbose || options.system)
      throw UsageError("--json requires -c/--category and is not combinable with -e, -v, or --system.");
    _show_category_json(options.category);
    return;
  }
  const auto [repo_root, cache_dir, config] = _display::_require_synced_cache();
  if (options.system) {
    if (!options.category.empty() || !options.entry.empty() || options.verbose) {
      out::error("--system cannot be combined with -c, -e, or -v.");
      throw CommandExit{1};
    }
    _show_system_context(cache_dir);
    return;
  }
  const Path state_file = cache_dir / "vorbixstate.yaml";
  std::error_code ec;
  if (!stdfs::exists(state_file, ec)) {
    out::error("No project state found. Run [bold]vorbix state bootstrap --help[/bold] to get started.");
    throw CommandExit{1};
  }
  Json data;
  try {
    const std::string content = platform::fs::read_bytes(state_file);
    // Thrown inside the try so that bad encoding ends in the same message as a read or YAML error.
    if (!text::is_valid_utf8(content)) throw ValueError("not UTF-8");
    data = platform::yaml::load(content);
  } catch (const std::exception&) {
    out::error("State cache is corrupt. Run [bold]vorbix sync[/bold] to refresh.");
    throw CommandExit{1};
  }
  // YAML can parse well and still not be a map, as with an empty document. The views below index
  // by key, so they need an object.
  if (!data.is_object()) {
    out::error("State cache is empty or corrupt. Run [bold]vorbix sync[/bold] to refresh.");
    throw CommandExit{1};
  }
  // An entry takes precedence when both an entry and a category are given.
  if (!options.entry.empty()) {
    _show_entry(data, options.entry, options.verbose, cache_dir);
  } else if (!options.category.empty()) {
    _show_category(data, options.category, options.verbose, cache_dir);
  } else {
    _show_overview(data, cache_dir);
  }
}

}  // namespace vorbix::commands::state_cmd
