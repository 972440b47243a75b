// The architecture section (both layouts of the state document) and the
// renderers of one entry of each record section, in full and compact form.
#include <string>

#include "vorbix/commands/_display/lines.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::commands::_display::detail {

namespace {

// The slug is escaped before the tags go around it, so brackets in a slug cannot open or close
// markup. The two leading blanks put an entry's heading at the outer level; its details are pushed
// at four.
std::string bold_slug(std::string_view slug) { return "  [bold]" + shown_text(slug) + "[/bold]"; }

// In compact form an element takes exactly one line, with its description on the heading; facts,
// relationships and evidence are left out. The full form spreads over several lines and closes
// with an empty one, which separates it from the next element.
void render_element(Lines& lines, const std::string& slug, const Json& element, const Json* map_data, bool compact) {
  std::vector<std::string> meta_parts;
  // The order of the keys here fixes their order on screen, and unset ones leave no gap: type
  // "service", status "active" and parent "api" give "(service · active · parent: api)".
  for (const char* key : {"type", "c4_depth", "status"})
    if (present(get(element, key))) meta_parts.push_back(shown(get(element, key)));
  if (present(get(element, "parent"))) meta_parts.push_back("parent: " + shown(get(element, "parent")));
  const std::string meta_str =
      meta_parts.empty() ? "" : "  [dim](" + platform::text::join(meta_parts, " · ") + ")[/dim]";
  const Json& description = get(element, "description");
  if (compact) {
    const std::string tail = present(description) ? " — " + shown(description) : "";
    lines.push_back(bold_slug(slug) + meta_str + _verification_suffix(element) + tail);
    return;
  }
  lines.push_back(bold_slug(slug) + ":" + meta_str + _verification_suffix(element));
  if (present(description)) lines.push_back("    " + shown(description));
  _render_facts(lines, get(element, "facts"), 4);
  if (present(get(element, "relationships"))) _render_relationships(lines, get(element, "relationships"), 4);
  // Evidence is looked up by full dot path, so the bare slug needs its section in front: "api"
  // becomes "architecture.api". The record renderers below receive this path ready-made from their
  // caller.
  _append_evidence(lines, map_data, "architecture." + slug, 4);
  lines.emplace_back();
}

// A missing field shows as "?" so that the line keeps its shape: source "web" and target "api"
// without a type give "web → api (?)".
void render_connection(Lines& lines, const Json& connection) {
  lines.push_back("  " + shown_or(connection, "source", "?") + " → " + shown_or(connection, "target", "?") +
                  " (" + shown_or(connection, "type", "?") + ")");
}

}  // namespace

// Brings both layouts down to one element map and one connections value, then prints each block
// only if it holds something. A document without an architecture map therefore adds no lines at
// all.
void _render_architecture(Lines& lines, const Json& data, std::string_view version, const Json* map_data,
                          bool compact) {
  // One empty map stands in for whatever is missing. It is static and const so that `arch` can
  // bind to it without a copy and `connections` can point at it.
  static const Json no_map = Json::object();
  const Json& arch_value = get(data, "architecture");
  const Json& arch = arch_value.is_object() ? arch_value : no_map;

  Json elements = Json::object();
  const Json* connections = &no_map;
  // The version is compared by prefix, so "1" and "1.2" both select the nested layout, where
  // elements and connections have keys of their own. Any other version still selects it when an
  // "elements" key exists.
  if (platform::text::starts_with(version, "1") || arch.contains("elements")) {
    const Json& listed = get(arch, "elements");
    if (listed.is_object()) elements = listed;
    // Points into `data`, unlike `elements`, which is a copy. The pointer holds because `data` is
    // const and outlives this call.
    if (arch.contains("connections")) connections = &arch.at("connections");
  } else {
    // In the flat layout the slugs sit directly under the architecture. Only map values count as
    // elements, so plain text or numbers beside them are skipped. Connections stay on the empty
    // map here, which suppresses their block.
    for (const auto& [slug, value] : arch.items())
      if (value.is_object()) elements[slug] = value;
  }

  if (!elements.empty()) {
    lines.push_back("[bold]Architecture[/bold] (" + _pluralize(static_cast<std::int64_t>(elements.size()), "element") +
                    ")");
    for (const auto& [slug, element] : elements.items()) render_element(lines, slug, element, map_data, compact);
  }

  // Both tests are needed: present() drops an empty list or map, and is_structured() drops a
  // non-empty scalar, which cannot be walked as connections. If connections come as a map, the
  // loop visits its values and the keys are not shown.
  if (present(*connections) && connections->is_structured()) {
    lines.push_back("[bold]Connections[/bold] (" + std::to_string(connections->size()) + ")");
    for (const auto& connection : *connections) render_connection(lines, connection);
    lines.emplace_back();
  }
}

// The position of the compact return decides what the short form keeps: heading, description and
// domain. A line added after it appears only in the full form.
void _render_data_model_entry(Lines& lines, std::string_view slug, const Json& ent, const Json* map_data,
                              std::string_view dot_path, bool compact) {
  lines.push_back(bold_slug(slug) + ":" + _verification_suffix(ent));
  if (present(get(ent, "description"))) lines.push_back("    " + shown(get(ent, "description")));
  if (present(get(ent, "domain"))) lines.push_back("    [dim]domain: " + shown(get(ent, "domain")) + "[/dim]");
  if (compact) return;
  _render_attributes(lines, get(ent, "attributes"), 4);
  _render_facts(lines, get(ent, "facts"), 4);
  _append_evidence(lines, map_data, dot_path, 4);
}

// Follows the same pattern as the data model entry: what stands before the compact return belongs
// to both forms, while entities, steps, facts and evidence are for the full form only.
void _render_data_flow_entry(Lines& lines, std::string_view slug, const Json& flow, const Json* map_data,
                             std::string_view dot_path, bool compact) {
  lines.push_back(bold_slug(slug) + ":" + _verification_suffix(flow));
  if (present(get(flow, "description"))) lines.push_back("    " + shown(get(flow, "description")));
  if (present(get(flow, "entry_type"))) lines.push_back("    [dim]entry: " + shown(get(flow, "entry_type")) + "[/dim]");
  if (compact) return;
  if (present(get(flow, "entities"))) lines.push_back("    entities: " + joined(get(flow, "entities")));
  const Json& steps = get(flow, "steps");
  // An absent "steps" arrives as a null value and fails this test, as does any value that is not a
  // list. A step with element "api" and description "validates input" becomes "→ api: validates
  // input", in list order.
  if (steps.is_array()) {
    for (const auto& step : steps)
      lines.push_back("      → " + shown_or(step, "element", "?") + ": " +
                      shown_or(step, "description", ""));
  }
  _render_facts(lines, get(flow, "facts"), 4);
  _append_evidence(lines, map_data, dot_path, 4);
}

// The unnamed parameters exist only to match EntryRenderer. The entry is a single line in either
// form, so there is nothing for the compact flag to shorten.
void _render_tech_stack_entry(Lines& lines, std::string_view slug, const Json& t, const Json*, std::string_view,
                              bool) {
  std::vector<std::string> parts;
  for (const char* key : {"type", "vendor"})
    if (present(get(t, key))) parts.push_back(shown(get(t, key)));
  const std::string suffix = parts.empty() ? "" : " [dim](" + platform::text::join(parts, ", ") + ")[/dim]";
  lines.push_back("  " + shown_text(slug) + suffix + _verification_suffix(t));
}

// The description shares the heading line here, so the short form still carries it; service_type
// is the only other line that survives compact.
void _render_service_entry(Lines& lines, std::string_view slug, const Json& svc, const Json* map_data,
                           std::string_view dot_path, bool compact) {
  lines.push_back(bold_slug(slug) + _verification_suffix(svc) + ": " + shown_or(svc, "description", ""));
  if (present(get(svc, "service_type"))) lines.push_back("    [dim]" + shown(get(svc, "service_type")) + "[/dim]");
  if (compact) return;
  _render_facts(lines, get(svc, "facts"), 4);
  if (present(get(svc, "related_elements")))
    lines.push_back("    elements: " + joined(get(svc, "related_elements")));
  _append_evidence(lines, map_data, dot_path, 4);
}

// Status and domain both go in parentheses after the slug, only the domain dimmed: "export" with
// status "live" and domain "billing" starts "export (live) (billing)". No file evidence is added
// for capabilities, so the map and path stay unnamed.
void _render_capability_entry(Lines& lines, std::string_view slug, const Json& cap, const Json*, std::string_view,
                              bool compact) {
  const std::string status = present(get(cap, "status")) ? " (" + shown(get(cap, "status")) + ")" : "";
  const std::string domain = present(get(cap, "domain")) ? " [dim](" + shown(get(cap, "domain")) + ")[/dim]" : "";
  lines.push_back(bold_slug(slug) + status + domain + _verification_suffix(cap) + ": " +
                  shown_or(cap, "description", ""));
  if (compact) return;
  if (present(get(cap, "spec_ref"))) lines.push_back("    [dim]→ " + shown(get(cap, "spec_ref")) + "[/dim]");
  const Json& criteria = get(cap, "acceptance_criteria");
  // Only a list yields bullets; criteria given as a single text are not shown.
  if (criteria.is_array())
    for (const auto& item : criteria) lines.push_back("    • " + shown(item));
}

namespace {

// The dim detail after a surface entry's summary: the kind's own field when
// it has it, else the first field of its protocol metadata.
std::string surface_detail(const Json& entry) {
  static const Json no_meta = Json::object();
  const Json& meta_value = get(entry, "protocol_metadata");
  // Metadata that is not a map is treated like none, so the lookups below need no further type
  // checks.
  const Json& meta = present(meta_value) && meta_value.is_object() ? meta_value : no_meta;
  const Json& type = get(entry, "type");
  const std::string kind = type.is_string() ? type.get<std::string>() : "";
  // Expects text that is already escaped; each caller passes values through shown() or
  // shown_text() first.
  auto dim = [](const std::string& inner) { return " [dim](" + inner + ")[/dim]"; };

  // The method is read from the entry itself, while the kinds below read from the metadata. Each
  // test also requires its field to be set, so a known kind without it falls through to the
  // generic case: a "cron" entry holding only timezone "UTC" shows "(timezone: UTC)".
  if (kind == "api_endpoint" && present(get(entry, "method"))) return dim(shown(get(entry, "method")));
  if (kind == "cli_command" && present(get(meta, "command"))) return dim(shown(get(meta, "command")));
  if (kind == "cron" && present(get(meta, "schedule"))) return dim(shown(get(meta, "schedule")));
  if (kind == "grpc" && present(get(meta, "service")))
    return dim(shown(get(meta, "service")) + "." + shown_or(meta, "rpc", ""));
  if (kind == "queue_consumer" && present(get(meta, "queue"))) return dim("← " + shown(get(meta, "queue")));
  if (kind == "webhook" && present(get(meta, "source"))) return dim("from " + shown(get(meta, "source")));
  if (kind == "websocket" && present(get(meta, "namespace"))) return dim("ns: " + shown(get(meta, "namespace")));
  if (kind == "graphql" && present(get(meta, "operation"))) return dim(shown(get(meta, "operation")));
  // The emptiness check must come first, since begin() of an empty map cannot be dereferenced.
  // Json keeps insertion order, so "first" means first in the document, not alphabetical. When
  // that value is unset, later fields are not tried.
  if (!meta.empty()) {
    const auto first = meta.begin();
    if (present(first.value())) return dim(shown_text(first.key()) + ": " + shown(first.value()));
  }
  return "";
}

}  // namespace

// One line whatever the form. The lock depends on present(), so a missing, null or false
// auth_required shows none.
void _render_surface_entry(Lines& lines, std::string_view slug, const Json& entry, const Json*, std::string_view,
                           bool) {
  const Json& type = get(entry, "type");
  const std::string type_prefix = present(type) ? "[dim]" + shown(type) + "[/dim] " : "";
  const std::string auth = present(get(entry, "auth_required")) ? " [dim]🔒[/dim]" : "";
  lines.push_back("  " + type_prefix + shown_text(slug) + _verification_suffix(entry) + ": " +
                  shown_or(entry, "summary", "") + surface_detail(entry) + auth);
}

}  // namespace vorbix::commands::_display::detail
