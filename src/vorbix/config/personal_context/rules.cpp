// Personal rules: the sectioned rules.yaml, its flat listing and the adder.
#include <array>

#include "vorbix/config/personal_context.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/yaml.hpp"

namespace vorbix::config::personal_context {

namespace {

using platform::json::member;

// The views point at string literals, so copying an entry never leaves one dangling.
struct TypeSection {
  std::string_view rule_type;
  std::string_view section;
};

// _RULE_TYPE_TO_SECTION, in the order messages list the types.
constexpr std::array<TypeSection, 5> kRuleTypeToSection{{
    {"principle", "principles"},
    {"process", "process"},
    {"adr", "adrs"},
    {"check", "checks"},
    {"constraint", "constraints"},
}};

// Walks the table backwards, from section to type: "adrs" gives "adr". A section the table does
// not list is returned unchanged, so a hand-written "notes" section is listed with rule type
// "notes" instead of being dropped.
std::string rule_type_of_section(const std::string& section) {
  for (const auto& entry : kRuleTypeToSection)
    if (entry.section == section) return std::string(entry.rule_type);
  return section;
}

// Treats an absent option and an empty string alike, so add_personal_rule stores neither.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

// The lenient reader: a missing, unreadable or unparsable file yields an empty object, so listing
// and counting go on without it. add_personal_rule must not use it, since an empty result there
// would be written back over the user's text.
Json load_personal_rules() {
  const Path file = rules_file();
  if (!platform::fs::exists_no_follow(file)) return Json::object();
  const std::optional<std::string> content = detail::read_tree_text(file);
  if (!content) return Json::object();
  try {
    Json document = platform::yaml::load(*content);
    // A document that parses but is a list, a scalar or null also becomes an empty object, so
    // callers can call items() without checking.
    return document.is_object() ? document : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

// Flattens section -> slug -> fields into one array. Sections or rules that are not maps are
// skipped, so one malformed entry does not hide the others.
Json personal_rules_as_list() {
  Json out = Json::array();
  const Json document = load_personal_rules();
  for (const auto& [section, entries] : document.items()) {
    if (!entries.is_object()) continue;
    const std::string rule_type = rule_type_of_section(section);
    for (const auto& [slug, value] : entries.items()) {
      if (!value.is_object()) continue;
      const Json& entry = value;  // a lambda cannot take a structured binding in every compiler we build with
      // Falls back on absence alone: a key written with an explicit null stays null, so "status:"
      // with no value is listed as null and not as "active".
      auto or_default = [&](const char* key, const Json& fallback) {
        return entry.contains(key) ? entry.at(key) : fallback;
      };
      const Json& applies_at = member(entry, "applies_at");
      // Null, false, "" and [] are all listed as an empty array. Other values pass through as they
      // are, so a plain string stays a string and is not wrapped in an array.
      const bool empty_applies = applies_at.is_null() || applies_at == false || applies_at == "" ||
                                 (applies_at.is_array() && applies_at.empty());
      // The stored keys are snake_case and the listed ones camelCase, and the stored "title" is
      // listed as "name". A new field needs its name on both sides, here and in add_personal_rule.
      out.push_back(Json{
          {"slug", slug},
          {"ruleType", rule_type},
          {"name", or_default("title", slug)},
          {"description", or_default("description", "")},
          {"status", or_default("status", "active")},
          {"rationale", or_default("rationale", nullptr)},
          {"source", "personal"},
          {"commandPattern", or_default("command_pattern", nullptr)},
          {"enforcement", or_default("enforcement", nullptr)},
          {"appliesAt", empty_applies ? Json::array() : applies_at},
      });
    }
  }
  return out;
}

// Reads the whole document, changes one entry and writes everything back. Each check that can
// reject the request comes before the write, so a refused rule leaves the file as it was. Returns
// the slug the rule is stored under.
std::string add_personal_rule(const AddRuleArgs& args) {
  const auto type_entry = std::find_if(kRuleTypeToSection.begin(), kRuleTypeToSection.end(),
                                       [&](const TypeSection& e) { return e.rule_type == args.rule_type; });
  // The type is checked before the file is read, and the message lists the accepted types in table
  // order.
  if (type_entry == kRuleTypeToSection.end()) {
    std::vector<std::string> types;
    for (const auto& e : kRuleTypeToSection) types.emplace_back(e.rule_type);
    throw PersonalContextError("unknown rule type " + platform::text::repr(args.rule_type) + ": one of " +
                               platform::text::join(types, ", "));
  }
  const std::string section(type_entry->section);

  Json document = Json::object();
  const Path file = rules_file();
  // With no file yet, the document stays an empty map and the write below creates the file.
  if (platform::fs::exists_no_follow(file)) {
    const std::string bytes = platform::fs::read_bytes(file);
    // Bad bytes throw here, where load_personal_rules would return an empty object: carrying on
    // would end in overwriting the file.
    if (!platform::text::is_valid_utf8(bytes))
      throw UnicodeDecodeError("cannot read " + file.string() + ": not valid UTF-8");
    try {
      document = platform::yaml::load(platform::text::universal_newlines(bytes));
    } catch (const Error& e) {
      throw PersonalContextError(std::string("personal rules.yaml is not valid YAML \xE2\x80\x94 fix it before adding rules: ") +
                                 e.what());
    }
    // An empty file loads as null, which holds nothing to lose, so it counts as an empty map.
    if (document.is_null()) document = Json::object();
    // Starting afresh would drop the document's text.
    if (!document.is_object())
      throw PersonalContextError("personal rules.yaml does not hold a map \xE2\x80\x94 fix it before adding rules");
  }
  // A bare "checks:" line loads as null and is turned into a map. A section holding a list or a
  // scalar is left for the check below to refuse.
  if (!document.contains(section) || document[section].is_null()) document[section] = Json::object();
  // A reference into the document, not a copy: the assignment to entries[slug] is what changes the
  // text dumped at the end.
  Json& entries = document[section];
  if (!entries.is_object())
    throw PersonalContextError("personal rules.yaml section '" + section +
                               "' does not hold a map \xE2\x80\x94 fix it before adding rules");

  const std::string slug = slugify_rule_name(args.name);
  // Slugs are compared within one section, so a check and a principle may share a slug.
  if (entries.contains(slug) && !args.force)
    throw PersonalContextError("a " + args.rule_type + " rule '" + slug +
                               "' already exists \xE2\x80\x94 use --force to overwrite");

  // Built from nothing even under force, so optional fields of the replaced rule do not survive
  // unless they are given again.
  Json entry{{"title", args.name},
             {"description", args.description},
             {"status", args.status},
             {"updated_at", _now_iso()}};
  // Optional fields that were not given are left out instead of stored as null;
  // personal_rules_as_list supplies null, or [] for applies_at, when it finds them absent.
  if (given(args.rationale)) entry["rationale"] = *args.rationale;
  if (given(args.command_pattern)) entry["command_pattern"] = *args.command_pattern;
  if (given(args.enforcement)) entry["enforcement"] = *args.enforcement;
  if (args.applies_at && !args.applies_at->empty()) entry["applies_at"] = *args.applies_at;
  entries[slug] = std::move(entry);  // a replaced slug keeps its place

  detail::_atomic_write(rules_file(), platform::yaml::dump(document));
  return slug;
}

}  // namespace vorbix::config::personal_context
