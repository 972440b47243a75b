// The declarative state as text: the header, the architecture section and
// one counted section per record type.
#include <array>

#include "vorbix/commands/_display/lines.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"

namespace vorbix::commands::_display {

using namespace detail;

namespace {

// One record type of the state: where its entries lie, how they are counted and which function
// writes one.
struct Section {
  std::string_view key;
  std::string_view label;
  std::string_view singular;
  std::string_view plural;   // empty: the singular and "s"
  std::string_view sub_key;  // empty: the section's value is the map of entries
  EntryRenderer renderer;
};

// The order of the rows is the order of the output. Only "data_model" keeps its entries one level
// deeper, under "entities".
constexpr std::array<Section, 6> _SECTIONS{{
    {"data_model", "Data Model", "entity", "entities", "entities", &_render_data_model_entry},
    {"data_flows", "Data Flows", "flow", "flows", "", &_render_data_flow_entry},
    {"tech_stack", "Tech Stack", "entry", "entries", "", &_render_tech_stack_entry},
    {"services", "Services", "service", "", "", &_render_service_entry},
    {"capabilities", "Capabilities", "capability", "capabilities", "", &_render_capability_entry},
    {"surface_area", "Surface Area", "endpoint", "", "", &_render_surface_entry},
}};

// Gives "?" for a missing key and otherwise the escaped value.
std::string header_value(const Json& meta, std::string_view key) {
  if (!meta.is_object() || !meta.contains(key)) return "?";
  return shown(meta.at(std::string(key)));
}

}  // namespace

// Writes the header even when the metadata is missing, then the architecture, then each section
// that has entries.
std::string _format_declarative_state(const Json& data, const StateView& view) {
  static const Json no_map = Json::object();
  Lines lines;
  const Json& meta_value = get(data, "metadata");
  const Json& meta = meta_value.is_object() ? meta_value : no_map;
  // This unescaped version goes to the architecture renderer and falls back to "1.0", while the
  // header shows "?" for the same missing key.
  const std::string version = meta.contains("version") ? platform::value_text::str(meta.at("version")) : "1.0";
  // Cut to 8 before escaping, so the cut cannot split an escape.
  const std::string commit =
      meta.contains("commit_sha")
          ? shown_text(platform::text::prefix(platform::value_text::str(meta.at("commit_sha")), 8))
          : "?";
  lines.push_back("[bold]Version[/bold]: " + header_value(meta, "version") + "  [bold]Serial[/bold]: " +
                  header_value(meta, "serial") + "  [bold]Commit[/bold]: " + commit);
  lines.emplace_back();

  _render_architecture(lines, data, version, view.map_data, view.compact);

  for (const Section& section : _SECTIONS) {
    const Json& value = get(data, section.key);
    const Json& items = section.sub_key.empty() ? value : get(value, section.sub_key);
    if (!items.is_object() || items.empty()) continue;
    // An empty plural in the table lets _pluralize add "s": one entry gives "1 service", two give
    // "2 services".
    lines.push_back("[bold]" + std::string(section.label) + "[/bold] (" +
                    _pluralize(static_cast<std::int64_t>(items.size()), section.singular, section.plural) + ")");
    // The prefix and the slug form the dot path under which the map cache files its evidence, such
    // as "data_model.entities.user" or "services.api". A changed section key no longer finds its
    // evidence.
    const std::string prefix =
        std::string(section.key) + "." + (section.sub_key.empty() ? "" : std::string(section.sub_key) + ".");
    for (const auto& [slug, entry] : items.items())
      section.renderer(lines, slug, entry, view.map_data, prefix + slug, view.compact);
    lines.emplace_back();
  }
  return platform::text::join(lines, "\n");
}

}  // namespace vorbix::commands::_display
