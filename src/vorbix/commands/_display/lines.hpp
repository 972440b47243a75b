#pragma once
// The line builders that the rules, state and map text of the display module
// share: values in their display text form (escaped for markup), counts,
// facts, attributes, relationships, evidence and the per-entry renderers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorbix/commands/_display.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::commands::_display::detail {

using Lines = std::vector<std::string>;

// The display text form of a value (text unchanged, null "None", True/False,
// containers in their bracketed literal form), escaped for markup.
std::string shown(const Json& value);
// Outside text (keys, slugs) escaped for markup.
std::string shown_text(std::string_view text);
// The items of a list in their display form joined with ", " (any other
// value alone in its display form).
std::string joined(const Json& list);
// False for absent/null, false, 0, "", [] and {}.
bool present(const Json& value) noexcept;
// map[key], or a null value when `map` is no map or lacks the key.
const Json& get(const Json& map, std::string_view key);
// The display form of map[key] (null shows "None"), or `absent` (escaped)
// when the key is missing.
std::string shown_or(const Json& map, std::string_view key, std::string_view absent);

// --- State rendering helpers --------------------------------------------------

// "1 entity", "2 entities"; an empty plural adds "s" to the singular.
std::string _pluralize(std::int64_t count, std::string_view singular, std::string_view plural = {});
void _append_evidence(Lines& lines, const Json* map_data, std::string_view dot_path, int indent = 4);
void _render_relationships(Lines& lines, const Json& rels, int indent = 4);
void _render_facts(Lines& lines, const Json& facts, int indent = 4);
void _render_attributes(Lines& lines, const Json& attrs, int indent = 4);
// " [green]⟨verified⟩[/green]" and the like, or "" without a known status.
std::string _verification_suffix(const Json& entry);

// --- Architecture section renderers -------------------------------------------

void _render_architecture(Lines& lines, const Json& data, std::string_view version, const Json* map_data,
                          bool compact = false);

// One entry of a record section; they share a signature so that the state
// frame can call them from its section table.
using EntryRenderer = void (*)(Lines& lines, std::string_view slug, const Json& entry, const Json* map_data,
                               std::string_view dot_path, bool compact);
void _render_data_model_entry(Lines& lines, std::string_view slug, const Json& ent, const Json* map_data,
                              std::string_view dot_path, bool compact = false);
void _render_data_flow_entry(Lines& lines, std::string_view slug, const Json& flow, const Json* map_data,
                             std::string_view dot_path, bool compact = false);
void _render_tech_stack_entry(Lines& lines, std::string_view slug, const Json& t, const Json* map_data,
                              std::string_view dot_path, bool compact = false);
void _render_service_entry(Lines& lines, std::string_view slug, const Json& svc, const Json* map_data,
                           std::string_view dot_path, bool compact = false);
void _render_capability_entry(Lines& lines, std::string_view slug, const Json& cap, const Json* map_data,
                              std::string_view dot_path, bool compact = false);
void _render_surface_entry(Lines& lines, std::string_view slug, const Json& entry, const Json* map_data,
                           std::string_view dot_path, bool compact = false);

// --- Rules --------------------------------------------------------------------

void _render_principle(Lines& lines, std::string_view slug, const Json& p);
void _render_adr(Lines& lines, std::string_view slug, const Json& adr);
void _render_check(Lines& lines, std::string_view slug, const Json& inv);
void _render_constraint(Lines& lines, std::string_view slug, const Json& g);

// --- Guards -------------------------------------------------------------------

// require_project with the web address of the cloud tip given (empty: no tip).
Json require_project(const Json& config, std::string_view need, RequireOptions options, std::string_view web_url);

}  // namespace vorbix::commands::_display::detail
