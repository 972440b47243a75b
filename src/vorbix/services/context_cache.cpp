// The context cache writer, the architecture summary and the staleness test.
#include "vorbix/services/context_cache.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <system_error>
#include <vector>

#include "vorbix/display/output.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/context_cache_internal.hpp"
#include "vorbix/services/monitor_data.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/records.hpp"

// Where users are sent when the service keeps sending a broken artifact.
#ifndef VORBIX_SUPPORT_EMAIL
#define VORBIX_SUPPORT_EMAIL "support@vorbix.dev"
#endif

namespace vorbix::services::context_cache {

namespace fs = vorbix::platform::fs;
namespace stdfs = std::filesystem;
namespace output = vorbix::display::output;
using platform::value_text::truthy;

namespace internal {

// The limit counts bytes, not characters, and is tested before the slug rule. write_named_texts
// relies on this check before a name becomes part of a path.
bool is_cacheable_name(std::string_view name) {
  return name.size() <= MAX_CACHED_NAME_BYTES && records::is_change_spec_slug(name);
}

// With make_parents false the directory has to exist already, which is why write_cache_files
// creates its directories before it writes into them.
void write_cache_text(const Path& path, std::string_view content, bool make_parents) {
  fs::WriteOptions options;
  options.mode = stdfs::perms(0644);
  options.make_parents = make_parents;
  fs::write_atomic(path, content, options);
}

}  // namespace internal

using internal::member;

bool _write_if_changed(const Path& path, std::string_view content) {
  if (fs::exists_no_follow(path)) {
    try {
      // Only the text on disk has its line ends normalised: a file holding "a\r\nb" equals the
      // content "a\nb" and is left alone, so a checkout that changed line ends does not cause a
      // rewrite.
      if (platform::text::universal_newlines(fs::read_bytes(path)) == content) return false;
    } catch (const std::exception&) {
      // An unreadable file cannot be trusted to hold the new text.
    }
  }
  internal::write_cache_text(path, content, false);
  return true;
}

// --- Architecture summary ----------------------------------------------------

namespace {

// The value of `key` in its text form, or `fallback` when the key is absent.
std::string field_or(const Json& entry, const char* key, const char* fallback) {
  // An entry that is not an object, such as a plain string in the element list, also gets the
  // fallback. A key that is present wins even when its value is empty or null, unlike in
  // set_field.
  if (!entry.is_object()) return fallback;
  auto it = entry.find(key);
  return it == entry.end() ? std::string(fallback) : platform::value_text::str(*it);
}

// The text of `key` when it is set to a non-empty value, else "".
std::string set_field(const Json& entry, const char* key) {
  const Json& value = member(entry, key);
  return truthy(value) ? platform::value_text::str(value) : std::string();
}

const Json& list_member(const Json& map, const char* key) {
  // The function returns a reference, so the empty list must outlive the call; a local one would
  // dangle.
  static const Json empty = Json::array();
  const Json& value = member(map, key);
  return value.is_array() ? value : empty;
}

}  // namespace

std::string _format_architecture_rich(const Json& architecture) {
  static const Json no_items = Json::array();
  // A bare list is taken as the elements themselves and has no connections or decisions. The three
  // references point into the argument or into static empty lists, so nothing is copied.
  const Json& elements = architecture.is_array() ? architecture : list_member(architecture, "elements");
  const Json& connections = architecture.is_object() ? list_member(architecture, "connections") : no_items;
  const Json& decisions = architecture.is_object() ? list_member(architecture, "decisions") : no_items;

  std::vector<std::string> lines = {"Architecture Overview", ""};
  bool any = false;
  if (!elements.empty()) {
    any = true;
    lines.emplace_back("[bold]Elements:[/bold]");
    for (const auto& element : elements) {
      const std::string type = set_field(element, "type");
      const std::string description = set_field(element, "description");
      // The backslash keeps the bracket before the type from being read as markup. For type
      // "service", name "API" and description "Entry" the line becomes "  [dim]\[service][/dim]
      // API — Entry"; without a type only the two spaces of indent remain.
      std::string line = type.empty() ? "  " : "  [dim]\\[" + type + "][/dim] ";
      line += field_or(element, "name", "unnamed");
      if (!description.empty()) line += " \u2014 " + description;
      lines.push_back(std::move(line));
    }
    lines.emplace_back("");
  }
  if (!connections.empty()) {
    any = true;
    lines.emplace_back("[bold]Connections:[/bold]");
    for (const auto& connection : connections) {
      // The label is preferred and the description stands in for it; with neither, the line ends
      // after the target, as in "  A -> B".
      std::string label = set_field(connection, "label");
      if (label.empty()) label = set_field(connection, "description");
      std::string line = "  " + field_or(connection, "source", "?") + " -> " + field_or(connection, "target", "?");
      if (!label.empty()) line += " (" + label + ")";
      lines.push_back(std::move(line));
    }
    lines.emplace_back("");
  }
  if (!decisions.empty()) {
    any = true;
    lines.emplace_back("[bold]Decisions:[/bold]");
    for (const auto& decision : decisions) {
      // An empty title counts as missing, so the name is tried next and "unnamed" comes last.
      std::string title = set_field(decision, "title");
      if (title.empty()) title = field_or(decision, "name", "unnamed");
      const std::string status = set_field(decision, "status");
      std::string line = "  - " + title;
      if (!status.empty()) line += " [" + status + "]";
      lines.push_back(std::move(line));
    }
    lines.emplace_back("");
  }
  if (!any) {
    lines.emplace_back("No architecture data available.");
    lines.emplace_back("");
  }
  // Each section, and the "no data" line too, is followed by an empty entry, so the joined text
  // ends with exactly one line feed.
  return platform::text::join(lines, "\n");
}

// --- Writer ------------------------------------------------------------------

namespace {

// The context is finished markdown, while the mappings stay separate lines that write_system_files
// joins.
struct SystemFiles {
  std::string context;
  std::vector<std::string> mapping_lines;
};

// Goes through the systems once and fills both outputs. An entry that is not an object is skipped,
// and a system without mappings still adds its heading and context.
SystemFiles build_system_files(const Json& systems) {
  SystemFiles out;
  for (const auto& system : systems) {
    if (!system.is_object()) continue;
    const std::string name = field_or(system, "name", "Unknown");
    out.context += "# System: " + name + "\n\n";
    const Json& members = member(system, "member_projects");
    if (members.is_array() && !members.empty()) {
      std::vector<std::string> names;
      for (const auto& m : members) names.push_back(platform::value_text::str(m));
      out.context += "Member projects: " + platform::text::join(names, ", ") + "\n\n";
    }
    const Json& context = member(system, "context");
    if (context.is_string() && !context.get_ref<const std::string&>().empty()) {
      // Trailing white space is cut first, so the text is followed by one blank line however the
      // service ended it.
      out.context += platform::text::rstrip(context.get_ref<const std::string&>()) + "\n\n";
    }

    const Json& mappings = member(system, "mappings");
    // This skips only the mapping lines of the system; its markdown part has been added above.
    if (!mappings.is_array() || mappings.empty()) continue;
    auto& lines = out.mapping_lines;
    lines.push_back("system: " + name);
    lines.push_back("system_id: " + field_or(system, "id", ""));
    lines.emplace_back("mappings:");
    for (const auto& mapping : mappings) {
      // Names one end of a mapping: the name key is used whenever it is present, then the id, then
      // an empty text. With elementAName "Web" and elementAId "e1" the result is "Web"; with the
      // id alone it is "e1".
      auto side = [&](const char* by_name, const char* by_id) {
        if (mapping.is_object() && mapping.contains(by_name)) return platform::value_text::str(mapping.at(by_name));
        return field_or(mapping, by_id, "");
      };
      lines.push_back("  - elementA: " + side("elementAName", "elementAId"));
      lines.push_back("    elementB: " + side("elementBName", "elementBId"));
      for (const char* key : {"relationship", "protocol", "integrationDetail"}) {
        const std::string value = set_field(mapping, key);
        if (!value.empty()) lines.push_back("    " + std::string(key) + ": " + value);
      }
    }
    lines.emplace_back("");
  }
  return out;
}

// Returns without touching the disk when there are no systems, so files from an earlier sync stay
// as they were.
void write_system_files(const Path& platform_dir, const Json& system_context) {
  if (!truthy(system_context)) return;
  const Json& systems = member(system_context, "systems");
  if (!systems.is_array() || systems.empty()) return;
  const SystemFiles files = build_system_files(systems);
  if (!files.context.empty()) _write_if_changed(platform_dir / "system-context.md", files.context);
  if (!files.mapping_lines.empty()) {
    _write_if_changed(platform_dir / "system-mappings.yaml", platform::text::join(files.mapping_lines, "\n") + "\n");
  }
}

// The kind of a parsed YAML document as the service's engineers name it.
// Timestamps stay text in our reader, so a document that is one plain
// timestamp scalar is recognised by its spelling.
std::string yaml_kind(const Json& value, std::string_view text) {
  // Used only for the text of a warning. write_declarative calls it after it has ruled out a
  // mapping, so in practice the default branch receives strings.
  switch (value.type()) {
    case Json::value_t::array:
      return "list";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::null:
      return "NoneType";
    default:
      break;
  }
  // The comparison tells a plain scalar from a quoted one. The source text 2024-01-05 equals its
  // parsed value and gives "date"; the same text in quotes still has them in the source, so it
  // differs from the value and gives "str".
  if (value.is_string() && platform::text::strip(text) == value.get_ref<const std::string&>()) {
    static const auto& date = platform::regex::cached(R"([0-9]{4}-[0-9]{2}-[0-9]{2})");
    static const auto& datetime = platform::regex::cached(
        R"([0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]*)?)"
        R"((?:[ \t]*Z|[-+][0-9]{1,2}(?::[0-9]{2})?)?)");
    const auto& s = value.get_ref<const std::string&>();
    if (date.full_match(s)) return "date";
    if (datetime.full_match(s)) return "datetime";
  }
  return "str";
}

// Called before anything is written to the target, so a file found there is the earlier copy,
// untouched. Without one, the "preserved" line is left out.
void warn_rejected_artifact(const Path& target, const std::string& key, const std::string& first_line) {
  output::warning(first_line);
  if (fs::exists_no_follow(target)) {
    output::warning("  Previous " + key + ".yaml preserved \u2014 your cache is still usable");
  }
  output::warning(std::string("  If this persists, re-run [bold]vorbix sync[/bold] or contact ") +
                  VORBIX_SUPPORT_EMAIL + ".");
}

// The map's index is derived data: a write that fails leaves the lookups to
// the map itself, and the next lookup rebuilds it.
void write_map_index(const Path& map_file, const Json& map_data) noexcept {
  // The function is noexcept, so an exception that got past this handler would end the process
  // instead of failing the sync.
  try {
    monitor_data::write_map_index(map_file, map_data);
  } catch (const std::exception& e) {
    platform::log::get("vorbix_divedovor.services.context_cache").debug("Map index not written: {}", e.what());
  }
}

// Handles each artifact on its own: a refused one prints a warning and the loop goes on to the
// next. Parsing serves as a check and feeds the map index; the file receives the service's text,
// not a dump of the parsed value.
void write_declarative(const Path& platform_dir, const Json& declarative_state) {
  if (!declarative_state.is_object()) return;
  for (const auto& [key, text] : declarative_state.items()) {
    // Null means the artifact was not modified, so it is passed over without a warning and its
    // file stays.
    if (!text.is_string() || text.get_ref<const std::string&>().empty()) continue;
    // The key names a file in the platform directory; it must not leave it.
    if (!records::is_change_spec_slug(key)) {
      // The name comes from the answer and goes into marked-up output, so it is quoted and its
      // markup escaped before printing.
      output::warning("Skipping declarative artifact with unsafe name: " + output::escape(platform::value_text::repr(key)));
      continue;
    }
    const auto& yaml_text = text.get_ref<const std::string&>();
    const Path target = platform_dir / (key + ".yaml");
    Json parsed;
    try {
      parsed = platform::yaml::load(yaml_text);
    } catch (const std::exception&) {
      warn_rejected_artifact(target, key, "Skipping " + key + ".yaml: server returned invalid YAML");
      continue;
    }
    if (!parsed.is_object()) {
      warn_rejected_artifact(target, key,
                             "Skipping " + key + ".yaml: expected a YAML mapping, got " + yaml_kind(parsed, yaml_text));
      continue;
    }
    const bool written = _write_if_changed(target, yaml_text);
    // The map has to be on disk before its index is checked or built against it. The freshness
    // test matters when the text was unchanged: a missing or outdated index is then rebuilt
    // although no map was written.
    if (key == "vorbixmap" && (written || !monitor_data::map_index_fresh(target))) write_map_index(target, parsed);
  }
}

// Writes name -> markdown entries whose names are change-spec slugs; `file_of`
// gives the file of a safe name and creates what it needs.
void write_named_texts(const Json& texts, const char* refusal, const std::function<Path(const std::string&)>& file_of) {
  for (const auto& [name, text] : texts.items()) {
    if (!internal::is_cacheable_name(name)) {
      output::warning(refusal + output::escape(platform::value_text::repr(name)));
      continue;
    }
    // Must come before file_of, which may create a directory; an empty text would otherwise leave
    // an empty one behind.
    if (!text.is_string() || text.get_ref<const std::string&>().empty()) continue;
    _write_if_changed(file_of(name), text.get_ref<const std::string&>());
  }
}

// Laid over the previous map: a new value replaces the old one of its key,
// keys not fetched this time keep theirs.
Json merged_map(const Json& previous, const Json& update) {
  // Works on top-level keys only. Previous {"a": 1, "b": 2} with update {"b": 3} gives {"a": 1,
  // "b": 3}; an update that is not an object leaves the previous map unchanged.
  Json out = previous.is_object() ? previous : Json::object();
  if (update.is_object()) {
    for (const auto& [key, value] : update.items()) out[key] = value;
  }
  return out;
}

void stamp_cache_block(const Path& repo_root, const CacheUpdate& update) {
  // With nothing to record the configuration is not opened for writing. Hydrating specs or docs
  // ends here, as it sets neither etags nor statuses and turns mark_synced off.
  if (!update.mark_synced && !truthy(update.etags) && !truthy(update.fetch_statuses)) return;

  // A damaged configuration is refused here rather than replaced by one
  // that lost its keys.
  shared_services::shared::update_local_config(repo_root, [&](Json& config) {
    const Json previous =
        truthy(member(config, "cache")) && config["cache"].is_object() ? config["cache"] : Json::object();

    // The block is built anew and replaces the old one, so only keys handled below survive. A new
    // key in the cache block needs its own carry-over here.
    Json block = Json::object();
    if (update.mark_synced) {
      block["last_synced"] = platform::time::utc_now_text();
    } else if (previous.contains("last_synced")) {
      block["last_synced"] = previous["last_synced"];
    }
    // A threshold already in the configuration outlives each sync; 24 is written only when there
    // was none.
    block["stale_after_hours"] = previous.contains("stale_after_hours") ? previous["stale_after_hours"] : Json(24);
    Json etags = merged_map(truthy(member(previous, "etags")) ? previous["etags"] : Json(), update.etags);
    if (!etags.empty()) block["etags"] = std::move(etags);
    Json statuses =
        merged_map(truthy(member(previous, "fetch_status")) ? previous["fetch_status"] : Json(), update.fetch_statuses);
    if (!statuses.empty()) block["fetch_status"] = std::move(statuses);
    config["cache"] = std::move(block);
  });
}

}  // namespace

// With a limit of 200, a list of 203 entries returns its first 200 and the warning reports 3 left
// out. A value that is not a list passes through, so callers must still check the type.
Json first_entries(const Json& list, std::string_view what) {
  if (!list.is_array() || list.size() <= MAX_ENTRIES_PER_ANSWER) return list;
  Json kept = Json::array();
  for (std::size_t i = 0; i < MAX_ENTRIES_PER_ANSWER; ++i) kept.push_back(list[i]);
  output::warning("The service listed " + std::to_string(list.size()) + " " + std::string(what) + "; the first " +
                  std::to_string(MAX_ENTRIES_PER_ANSWER) + " were written and " +
                  std::to_string(list.size() - MAX_ENTRIES_PER_ANSWER) + " left out");
  return kept;
}

void write_cache_files(const Path& repo_root, const Json& context, const CacheUpdate& update) {
  const Path platform_dir = paths::platform_dir(repo_root);
  // The writes below do not create parent directories, so this has to come first.
  fs::make_dirs(platform_dir);

  // Only a caller that fetched the project context has a summary to give; a
  // single-item hydrate must not replace the real one with "no data".
  if (context.is_object() && context.contains("architecture")) {
    _write_if_changed(platform_dir / "architecture.txt", _format_architecture_txt(context["architecture"]));
  }
  write_system_files(platform_dir, update.system_context);
  write_declarative(platform_dir, update.declarative_state);

  // A link met on the way (its warning shown) skips that cache only.
  if (update.specs.is_object() && !update.specs.empty()) {
    try {
      // One try covers the whole specs part: a refused link ends it for the remaining domains too,
      // while those already written stay and the docs still get their turn.
      const Path specs_dir = paths::specs_dir(repo_root);
      fs::make_dirs(specs_dir);
      write_named_texts(update.specs, "Skipping spec with unsafe domain: ", [&](const std::string& domain) {
        const Path dir = specs_dir / domain;
        fs::make_dirs(dir);
        return dir / "spec.md";
      });
    } catch (const fs::LinkRefused&) {
    }
  }
  if (update.canonical_docs.is_object() && !update.canonical_docs.empty()) {
    try {
      // Docs are flat files, name + ".md", where each spec has a directory of its own. The
      // separate try keeps a link here from affecting the specs.
      const Path docs_dir = paths::canonical_docs_dir(repo_root);
      fs::make_dirs(docs_dir);
      write_named_texts(update.canonical_docs, "Skipping canonical doc with unsafe name: ",
                        [&](const std::string& name) { return docs_dir / (name + ".md"); });
    } catch (const fs::LinkRefused&) {
    }
  }

  // Runs last, so a write that throws above leaves last_synced at its earlier value and the cache
  // does not look fresher than its files.
  stamp_cache_block(repo_root, update);
}

void _refresh_map_index(const Path& platform_dir) noexcept {
  const Path map_file = platform_dir / "vorbixmap.yaml";
  // The freshness test comes first so that the map is parsed only when its index has to be
  // rebuilt.
  if (monitor_data::map_index_fresh(map_file)) return;
  if (std::optional<Json> map_data = monitor_data::load_yaml_safe(map_file)) write_map_index(map_file, *map_data);
}

// --- Staleness ---------------------------------------------------------------

std::optional<platform::time::TimePoint> _parse_sync_time(std::string_view stamp) {
  // The pattern below demands a numeric offset, so "Z" is spelled out first:
  // "2024-01-05T10:00:00Z" becomes "2024-01-05T10:00:00+00:00" and matches, while the same time
  // without "Z" gives nullopt.
  const std::string text = platform::text::replace_all(stamp, "Z", "+00:00");
  // A time without an offset could be anyone's local time; it is not trusted.
  static const auto& with_offset =
      platform::regex::cached(R"([0-9]{4}-[0-9]{2}-[0-9]{2}[Tt ][0-9:.,]+[+-][0-9]{2}(?::?[0-9]{2})?)");
  // The pattern checks only the shape; parse_iso still has to accept the digits.
  return with_offset.full_match(text) ? platform::time::parse_iso(text) : std::nullopt;
}

// Three answers: nullopt means no sync was recorded, which callers must keep apart from false,
// meaning fresh. The order of the checks decides this: an empty last_synced is nullopt, but one of
// the wrong type is stale.
std::optional<bool> _is_cache_stale(const Json& config) {
  const Json& cache = member(config, "cache");
  if (!truthy(cache) || !cache.is_object()) return std::nullopt;
  const Json& last_synced = member(cache, "last_synced");
  if (!truthy(last_synced)) return std::nullopt;

  // The contains test is required, because operator[] on a const object has no defined result for
  // a missing key.
  const Json threshold = cache.contains("stale_after_hours") ? cache["stale_after_hours"] : Json(24);
  if (!last_synced.is_string() || !threshold.is_number()) return true;

  const auto parsed = _parse_sync_time(last_synced.get_ref<const std::string&>());
  if (!parsed) return true;

  const double age_hours = std::chrono::duration<double>(platform::time::now() - *parsed).count() / 3600.0;
  // The comparison is strict: with a threshold of 24, an age of exactly 24 hours is still fresh
  // and 24.5 is stale. A sync time in the future gives a negative age, which is below that
  // threshold.
  return age_hours > threshold.get<double>();
}

}  // namespace vorbix::services::context_cache
