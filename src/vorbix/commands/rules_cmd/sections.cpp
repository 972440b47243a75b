// The two shapes rules arrive in (sectioned documents of the cache and the
// personal file, flat maps of the service) turned into one public record, and
// the offline read behind an unqualified `rules show`.
#include <array>
#include <string_view>
#include <system_error>

#include "vorbix/commands/rules_cmd.hpp"
#include "vorbix/config/personal_context.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/context_resolution.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/services/sync_service/rules_cache.hpp"

namespace vorbix::commands::rules_cmd {

namespace contract = _json_contract;
namespace output = display::output;
using platform::json::member;
using platform::value_text::str;
using platform::value_text::truthy;

namespace {

// Raw keys that fill a field of the record; every other key is carried along.
constexpr std::array<std::string_view, 19> kFieldKeys = {
    "id",          "owningScope",    "scopeId",    "status",       "metadata",         "ruleType", "type",
    "name",        "description",    "rationale",  "commandPattern", "command_pattern", "enforcement", "appliesAt",
    "applies_at",  "applicableFilePatterns", "applicable_files", "checkType", "check_type"};

// _public_rule uses this to keep a raw key that has already filled a field, under either spelling,
// from being carried along a second time.
bool is_field_key(std::string_view key) {
  for (std::string_view field : kFieldKeys)
    if (key == field) return true;
  return false;
}

// The text of the first candidate with a truthy value, or `fallback`.
std::string first_text(const Json& raw, std::initializer_list<const char*> keys, const std::string& fallback) {
  for (const char* key : keys)
    if (const Json& v = member(raw, key); truthy(v)) return str(v);
  return fallback;
}

// The first truthy candidate as it stands, or an empty list.
Json first_list(const Json& raw, const char* a, const char* b) {
  for (const char* key : {a, b})
    if (const Json& v = member(raw, key); truthy(v)) return v;
  return Json::array();
}

// camelCase `a` when truthy, else the snake_case twin unchanged (null when absent).
Json either(const Json& raw, const char* a, const char* b) {
  const Json& v = member(raw, a);
  return truthy(v) ? v : member(raw, b);
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSectionOfType = {{
    {"principle", "principles"},
    {"process", "process"},
    {"adr", "adrs"},
    {"check", "checks"},
    {"constraint", "constraints"},
}};

// A type not in the table lands in `checks`, so the rule still has a section to be shown in. `adr`
// gives `adrs`.
std::string section_of_type(const std::string& rule_type) {
  for (const auto& [type, section] : kSectionOfType)
    if (rule_type == type) return std::string(section);
  return "checks";
}

// No section holds an entry.
bool holds_no_rule(const Json& document) {
  // Looks at the values, not the keys: a document such as `{checks: {}}` holds no rule although it
  // has a section.
  for (const auto& [key, section] : document.items())
    if (truthy(section)) return false;
  return true;
}

// The map sections of `document`, each map entry copied through `mark`.
template <class Mark>
Json map_sections(const Json& document, Mark mark) {
  // Works on copies, so the loaded document stays as it was. A document that is not a map gives an
  // empty one, and sections that are not maps are dropped.
  Json out = Json::object();
  if (!document.is_object()) return out;
  for (const auto& [key, section] : document.items()) {
    if (!section.is_object()) continue;
    Json entries = Json::object();
    for (const auto& [slug, entry] : section.items()) {
      Json copy = entry;
      // A bare value has no place for a mark; it is kept unmarked and later becomes a description.
      if (copy.is_object()) mark(copy);
      entries[slug] = std::move(copy);
    }
    out[key] = std::move(entries);
  }
  return out;
}

// The cached rules document for a linked repository, after the checks that
// end the command; an empty map when it does not parse to a map.
Json cached_rules(const std::filesystem::path& repo_root, const std::filesystem::path& cache_dir) {
  // Runs before anything is read, because it may end the command with its own message.
  _display::_check_cache(repo_root, cache_dir);
  const std::filesystem::path file = cache_dir / "vorbixrules.yaml";
  // The overload taking an error code reports a failure as `false` instead of throwing, so a path
  // that can't be examined gets the same message as a missing file.
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    output::error("No rules cached. Run [bold]vorbix sync[/bold].");
    throw CommandExit{1};
  }
  const auto state = services::sync_service::read_rules_cache_state(cache_dir);
  if (state.unreadable) {
    output::error("Rules cache is unreadable. Run [bold]vorbix sync[/bold] to repair it.");
    throw CommandExit{1};
  }
  // A failed fetch only warns. The rules from before are still on disk and are still used.
  if (state.fetch_failed()) output::warning("The last sync could not reach vorbix — these rules may be out of date.");
  try {
    const std::string content = platform::fs::read_bytes(file);
    // Text that is not valid UTF-8 is not passed to the YAML parser and reads as no rules. The
    // same result comes from a parse error below.
    if (!platform::text::is_valid_utf8(content)) return Json::object();
    return platform::yaml::load(content);
  } catch (const std::exception&) {
    return Json::object();  // changed since the state was read
  }
}

}  // namespace

// Brings a raw rule in either spelling to one record. Truthy candidates are taken in order,
// camelCase first; a missing type becomes `check` and a missing status `active`.
contract::RuleItem _public_rule(const Json& raw, const std::string& default_scope, const Json& default_scope_id) {
  const std::string rule_type = first_text(raw, {"ruleType", "type"}, "check");
  const std::string slug = first_text(raw, {"slug"}, "");
  const std::string owning_scope = first_text(raw, {"owningScope", "source"}, default_scope);
  // A scopeId in the raw rule is kept even when null. Otherwise the default id is used only if the
  // rule belongs to the default scope: with default `team` and id `t1`, a rule owned by `team`
  // gets `t1` and one owned by `personal` gets null.
  Json scope_id = raw.is_object() && raw.contains("scopeId") ? raw["scopeId"]
                  : owning_scope == default_scope          ? default_scope_id
                                                           : Json(nullptr);
  Json named = Json::object();
  // A rule without an id gets one from scope, type and slug, for example `project:adr:no-orm`.
  named["id"] = first_text(raw, {"id"}, owning_scope + ":" + rule_type + ":" + slug);
  named["owningScope"] = owning_scope;
  named["scopeId"] = std::move(scope_id);
  named["status"] = first_text(raw, {"status"}, "active");
  // Metadata is rebuilt with the slug alone. show() and _rules_sections read the slug from here,
  // so it must be present even when empty.
  named["metadata"] = Json{{"slug", slug}};
  named["ruleType"] = rule_type;
  named["name"] = first_text(raw, {"name", "slug"}, "");
  named["description"] = first_text(raw, {"description"}, "");
  named["rationale"] = member(raw, "rationale");
  named["commandPattern"] = either(raw, "commandPattern", "command_pattern");
  named["enforcement"] = member(raw, "enforcement");
  named["appliesAt"] = first_list(raw, "appliesAt", "applies_at");
  named["applicableFilePatterns"] = first_list(raw, "applicableFilePatterns", "applicable_files");
  named["checkType"] = either(raw, "checkType", "check_type");
  // Unknown keys travel with the record, but never over a field already set above. `slug` and
  // `source` are not field keys, so they are carried too.
  if (raw.is_object())
    for (const auto& [key, value] : raw.items())
      if (!is_field_key(key) && !named.contains(key)) named[key] = value;
  return contract::build<contract::RuleItem>(named);
}

// Goes the other way from _flatten_rule_sections: flat records become a sectioned document, so the
// views made for the cache can also draw rules from a chosen scope.
Json _rules_sections(const std::vector<contract::RuleItem>& items) {
  // These are either written by hand below, as `title` for `name`, or are expressed by the place
  // of the entry: the type by its section and the slug by its key.
  static constexpr std::array<std::string_view, 9> kLeftOut = {
      "id", "owningScope", "scopeId", "metadata", "ruleType", "name", "description", "status", "rationale"};
  Json sections = Json::object();
  for (const contract::RuleItem& item : items) {
    const Json record = contract::by_key_map(item);
    const Json& slug = member(member(record, "metadata"), "slug");
    // Without a slug the id serves as key, so such rules don't all fall on one empty key. Two
    // rules with the same section and key leave only the later one.
    const std::string key = truthy(slug) ? str(slug) : item.id;
    Json entry = Json::object();
    entry["title"] = record["name"];
    entry["description"] = record["description"];
    entry["status"] = record["status"];
    entry["rationale"] = record["rationale"];
    for (const auto& [name, value] : record.items()) {
      bool left_out = false;
      for (std::string_view skip : kLeftOut) left_out = left_out || name == skip;
      if (!left_out) entry[name] = value;
    }
    sections[section_of_type(item.rule_type)][key] = std::move(entry);
  }
  return sections;
}

// Turns a sectioned document into public records, in display order. Sections missing from that
// order or not maps give no records.
std::vector<contract::RuleItem> _flatten_rule_sections(const Json& data, const std::string& default_scope,
                                                       const Json& default_scope_id) {
  std::vector<contract::RuleItem> records;
  for (const auto& [key, rule_type] : _display::RULE_SECTION_ORDER) {
    const Json& section = member(data, key);
    if (!section.is_object()) continue;
    for (const auto& [slug, entry] : section.items()) {
      // A hand-written `no-orm: Use raw SQL` is read as a rule whose description is that text.
      const Json value = entry.is_object() ? entry : Json{{"description", str(entry)}};
      // Slug and type come from the entry's place in the document. The entry's own fields are
      // copied over them afterwards, so an explicit `slug` or `ruleType` inside the entry wins.
      Json raw = Json{{"slug", slug}, {"ruleType", rule_type}};
      for (const auto& [name, field] : value.items()) raw[name] = field;
      const Json& source = member(value, "source");
      records.push_back(_public_rule(raw, truthy(source) ? str(source) : default_scope,
                                     value.contains("scopeId") ? value["scopeId"] : default_scope_id));
    }
  }
  return records;
}

// Merges personal rules with those of the linked repository and returns them with the local
// config. A null document means there are no rules and no linked project; a linked project without
// rules still gets an empty map. `quiet` holds back the messages of that null case.
std::pair<Json, Json> _legacy_auto_rules(bool quiet) {
  namespace pc = config::personal_context;
  // The mark is set without looking, since whatever is in the personal file is personal. For
  // cached entries below, a source or scope id already present is kept.
  const Json personal =
      map_sections(pc::load_personal_rules(), [](Json& entry) { entry["source"] = "personal"; });
  Json repo = Json::object();
  Json config = Json::object();
  // Outside a repository the config stays empty and only personal rules count; no cache is looked
  // for.
  if (shared_services::shared::find_repo_root()) {
    auto [repo_root, cache_dir, local_config] = _display::_load_project_cache();
    config = std::move(local_config);
    // This refers into `config`, so `config` must not be changed or moved while the lambda below
    // still uses it.
    const Json& project_id = member(config, "project_id");
    platform::log::get("vorbix_divedovor.commands.rules_cmd")
        .debug("Rules read from {} for project {}", cache_dir.string(), platform::value_text::str(project_id));
    // An unlinked repository never reaches cached_rules, whose missing-cache error would otherwise
    // end the command even for a user with personal rules.
    if (truthy(project_id)) {
      repo = map_sections(cached_rules(repo_root, cache_dir), [&](Json& entry) {
        if (!entry.contains("source")) entry["source"] = "project";
        if (!entry.contains("scopeId")) entry["scopeId"] = project_id;
      });
    }
  }
  Json merged = services::context_resolution::merge_rule_sections(personal, repo);
  if (holds_no_rule(merged) && !truthy(member(config, "project_id"))) {
    if (quiet) return {nullptr, config};
    // The personal file has sections but no entries, so the hint is how to add a rule. With no
    // personal sections at all, the lack of a project is the thing to report.
    if (!personal.empty()) {
      output::info("No rules yet. Add one: [bold]vorbix rules add -n \"...\" -d \"...\"[/bold]");
    } else {
      _display::require_project(config, "Rules");
    }
    return {nullptr, config};
  }
  return {std::move(merged), std::move(config)};
}

}  // namespace vorbix::commands::rules_cmd
