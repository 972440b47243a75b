// Line builders of the declarative state: values, counts, evidence, facts,
// attributes, relationships, nested maps and verification markers.
#include <array>
#include <utility>

#include "vorbix/commands/_display/lines.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"

namespace vorbix::commands::_display {

namespace detail {

namespace value_text = platform::value_text;
using display::output::escape;

namespace {

// The mathematical angle brackets keep the marker apart from markup tags.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> _VERIFICATION_STYLE{{
    {"verified", "[green]⟨verified⟩[/green]"},
    {"discovered", "[dim]⟨discovered⟩[/dim]"},
    {"attested", "[yellow]⟨attested⟩[/yellow]"},
}};

// A negative indent counts as 0; cast straight to size_t it would become a huge length.
std::string pad(int indent) { return std::string(indent > 0 ? static_cast<std::size_t>(indent) : 0, ' '); }

// A list's items, or a lone value as one item.
std::vector<const Json*> items_of(const Json& value) {
  // The pointers refer into `value` and are valid only as long as it is.
  std::vector<const Json*> items;
  if (value.is_array()) {
    for (const auto& item : value) items.push_back(&item);
  } else {
    items.push_back(&value);
  }
  return items;
}

}  // namespace

// Cached values reach the output through this function or shown_text, so brackets in the data are
// not read as markup.
std::string shown(const Json& value) { return escape(value_text::str(value)); }

std::string shown_text(std::string_view text) { return escape(text); }

std::string joined(const Json& list) {
  std::vector<std::string> parts;
  for (const Json* item : items_of(list)) parts.push_back(shown(*item));
  return platform::text::join(parts, ", ");
}

bool present(const Json& value) noexcept { return value_text::truthy(value); }

const Json& get(const Json& map, std::string_view key) { return platform::json::member(map, key); }

// The fallback serves a missing key or a `map` that is no map. A key that is there is shown even
// when it holds null or an empty text.
std::string shown_or(const Json& map, std::string_view key, std::string_view absent) {
  if (!map.is_object()) return shown_text(absent);
  auto it = map.find(key);
  return it == map.end() ? shown_text(absent) : shown(*it);
}

// Every count but 1 takes the plural, 0 included: 0 with "flow" and "flows" gives "0 flows", and 2
// with "endpoint" and no plural gives "2 endpoints".
std::string _pluralize(std::int64_t count, std::string_view singular, std::string_view plural) {
  std::string noun(singular);
  if (count != 1) noun = plural.empty() ? noun + "s" : std::string(plural);
  return std::to_string(count) + " " + noun;
}

// Looks the whole dot path up as a single key, so "services.api" is not split at the dot. Without
// a map or a filled list nothing is written, not even the heading.
void _append_evidence(Lines& lines, const Json* map_data, std::string_view dot_path, int indent) {
  if (map_data == nullptr || !present(*map_data) || !map_data->is_object()) return;
  const Json& evidence = get(*map_data, dot_path);
  if (!evidence.is_array() || evidence.empty()) return;
  lines.push_back(pad(indent) + "[bold]evidence[/bold]:");
  for (const auto& item : evidence) lines.push_back(pad(indent) + "  " + _format_file_entry(item));
}

// Writes the heading before looking at the shape, so an empty map leaves the heading alone.
void _render_relationships(Lines& lines, const Json& rels, int indent) {
  const std::string p = pad(indent);
  lines.push_back(p + "[bold]relationships[/bold]:");
  if (!rels.is_object()) return;
  for (const auto& [target, rel] : rels.items()) {
    // A relation given as a plain value has no type or protocol and takes a single line.
    if (!rel.is_object()) {
      lines.push_back(p + "  " + shown_text(target) + ": " + shown(rel));
      continue;
    }
    // With the type "reads" and the protocol "SQL" the brackets hold "reads via SQL"; without a
    // protocol just "reads", and without a type "?".
    const Json& protocol = get(rel, "protocol");
    const std::string via = present(protocol) ? " via " + shown(protocol) : "";
    lines.push_back(p + "  → [bold]" + shown_text(target) + "[/bold] (" + shown_or(rel, "type", "?") + via +
                    ")");
    const Json& description = get(rel, "description");
    if (present(description)) lines.push_back(p + "    " + shown(description));
    const Json& facts = get(rel, "facts");
    // Only null is skipped; a single fact outside a list becomes one bullet through items_of.
    if (facts.is_null()) continue;
    for (const Json* fact : items_of(facts)) lines.push_back(p + "    • " + shown(*fact));
  }
}

// Takes a list or a lone value; a falsy one writes no heading.
void _render_facts(Lines& lines, const Json& facts, int indent) {
  if (!present(facts)) return;
  const std::string p = pad(indent);
  lines.push_back(p + "[bold]facts[/bold]:");
  for (const Json* fact : items_of(facts)) lines.push_back(p + "  • " + shown(*fact));
}

void _render_attributes(Lines& lines, const Json& attrs, int indent) {
  if (!present(attrs)) return;
  std::vector<std::string> names;
  for (const Json* attr : items_of(attrs)) {
    // An attribute is either a map with a "name" or a plain value. The check for the key must come
    // first, because operator[] on a const map requires the key to exist.
    const bool named = attr->is_object() && attr->contains("name");
    names.push_back(shown(named ? (*attr)["name"] : *attr));
  }
  lines.push_back(pad(indent) + "attributes: " + platform::text::join(names, ", "));
}

// The result starts with a space, so it can be appended straight to a heading. A missing,
// misshapen or unlisted status gives an empty text.
std::string _verification_suffix(const Json& entry) {
  if (!entry.is_object()) return "";
  const Json& verification = get(entry, "verification");
  if (!verification.is_object()) return "";
  const Json& status_value = get(verification, "status");
  const std::string status = verification.contains("status") ? value_text::str(status_value) : "";
  for (const auto& [name, marker] : _VERIFICATION_STYLE)
    if (status == name) return " " + std::string(marker);
  return "";
}

}  // namespace detail

using namespace detail;

// Builds one line of evidence, also used by the map listing. The file "a.cpp" with the methods f
// and g and the role "core" gives "a.cpp → f, g" and then "(core)" dimmed; an entry that is no map
// is shown as its text.
std::string _format_file_entry(const Json& entry) {
  if (!entry.is_object()) return shown(entry);
  std::string text = shown_or(entry, "file", "");
  const Json& methods = get(entry, "methods");
  if (present(methods)) text += " → " + joined(methods);
  const Json& role = get(entry, "role");
  if (present(role)) text += " [dim](" + shown(role) + ")[/dim]";
  return text;
}

// Writes each key by the shape of its value and opens maps down to two levels below it. Anything
// deeper is put on one line as its text.
void _render_dict(std::vector<std::string>& lines, const Json& data, int indent) {
  if (!data.is_object()) return;
  const std::string p(indent > 0 ? static_cast<std::size_t>(indent) : 0, ' ');
  for (const auto& [key, value] : data.items()) {
    // The three special keys get their own layout only when the value has the expected shape. A
    // "facts" key holding plain text falls through to the last branch and becomes an ordinary key
    // and value line.
    if (key == "relationships" && value.is_object()) {
      _render_relationships(lines, value, indent);
    } else if (key == "facts" && value.is_array()) {
      _render_facts(lines, value, indent);
    } else if (key == "attributes" && value.is_array()) {
      _render_attributes(lines, value, indent);
    } else if (value.is_array()) {
      // The heading is written even for an empty list.
      lines.push_back(p + "[bold]" + shown_text(key) + "[/bold]:");
      for (const auto& item : value) lines.push_back(p + "  • " + shown(item));
    } else if (value.is_object()) {
      lines.push_back(p + "[bold]" + shown_text(key) + "[/bold]:");
      for (const auto& [sub_key, sub] : value.items()) {
        if (sub.is_object()) {
          lines.push_back(p + "  [bold]" + shown_text(sub_key) + "[/bold]:");
          // This is the deepest level, so `v` is written as text whatever its shape.
          for (const auto& [k, v] : sub.items()) lines.push_back(p + "    " + shown_text(k) + ": " + shown(v));
        } else if (sub.is_array()) {
          lines.push_back(p + "  [bold]" + shown_text(sub_key) + "[/bold]:");
          for (const auto& item : sub) lines.push_back(p + "    • " + shown(item));
        } else {
          lines.push_back(p + "  " + shown_text(sub_key) + ": " + shown(sub));
        }
      }
    } else {
      lines.push_back(p + "[bold]" + shown_text(key) + "[/bold]: " + shown(value));
    }
  }
}

}  // namespace vorbix::commands::_display
