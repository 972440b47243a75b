// The `diagram` group. The client computes no layout: positions are shown
// only when the service says the cached elements carry them.
#include "vorbix/commands/diagram_cmd.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/services/context_cache.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::diagram_cmd {

namespace {

namespace contract = _json_contract;
namespace cache = services::context_cache;
using platform::json::member;
using platform::value_text::truthy;

// A cache value that a record field cannot hold: the entry is left out.
struct Refused {};

// Null and a missing member both mean no value. A number, list or map throws Refused, which the
// loops in build_diagram and flows_of catch to drop just that entry.
std::optional<std::string> text_or_null(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw Refused{};
  return value.get<std::string>();
}

// Stricter than text_or_null about null: an absent key gives the empty text, but a key that is
// present with null throws Refused, as any other non-text value does.
std::string text_or_empty(const Json& map, const char* key) {
  if (!map.contains(key)) return {};
  const Json& value = map[key];
  if (!value.is_string()) throw Refused{};
  return value.get<std::string>();
}

// A coordinate or size: a number, or text that reads whole as a finite one.
std::optional<double> number_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod reports a range error through errno and does not clear it on success, so a value left
  // from an earlier call would reject a good number.
  errno = 0;
  const double parsed = std::strtod(text.c_str(), &end);
  // The end pointer must reach the end of the text: "12.5" passes, "12px" stops at "p" and is
  // refused. "1e999" fails on errno, and "inf" or "nan", which strtod accepts, fail the finite
  // test.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(parsed)) return std::nullopt;
  return parsed;
}

// Both members of a pair as numbers, or nullopt when either is missing or
// not numeric.
std::optional<std::pair<double, double>> number_pair(const Json& map, const char* first, const char* second) {
  // The object test comes first because contains() answers false for other kinds but indexing them
  // would not be valid.
  if (!map.is_object() || !map.contains(first) || !map.contains(second)) return std::nullopt;
  auto a = number_of(map[first]);
  auto b = number_of(map[second]);
  if (!a || !b) return std::nullopt;
  return std::make_pair(*a, *b);
}

// Tolerance differs by field. A name or type that is not text keeps the record's default, and an
// incomplete position or size is left unset, but a parent of the wrong kind throws Refused and
// costs the whole element.
contract::DiagramElement element_of(const std::string& slug, const Json& entry) {
  contract::DiagramElement element;
  element.slug = slug;
  const Json& name = member(entry, "name");
  if (name.is_string()) element.name = name.get<std::string>();
  const Json& type = member(entry, "type");
  if (type.is_string()) element.type = type.get<std::string>();
  // Set as a pair or not at all: x = 10 with a missing y leaves the position unset, so a reader
  // never gets half a coordinate.
  if (auto xy = number_pair(member(entry, "position"), "x", "y")) element.position = {xy->first, xy->second};
  if (auto wh = number_pair(member(entry, "dimensions"), "width", "height"))
    element.dimensions = {wh->first, wh->second};
  element.parent = text_or_null(member(entry, "parent"));
  element.is_boundary = truthy(member(entry, "is_boundary"));
  return element;
}

// Missing ends or type become empty text, so such a connection is kept; one whose source is, say,
// a number throws and is dropped by the caller.
contract::DiagramConnection connection_of(const Json& item) {
  contract::DiagramConnection connection;
  connection.source = text_or_empty(item, "source");
  connection.target = text_or_empty(item, "target");
  connection.type = text_or_empty(item, "type");
  connection.protocol = text_or_null(member(item, "protocol"));
  return connection;
}

// Keeps the element as the flow names it and also its translation through the index. With an index
// of {"Auth": "auth-service"}, a step on "Auth" gets raw_element "Auth" and element
// "auth-service"; a name the index lacks keeps its raw form and has no element.
contract::DiagramFlowStep step_of(const Json& step, const Json& index) {
  contract::DiagramFlowStep out;
  out.raw_element = text_or_null(member(step, "element"));
  if (out.raw_element) out.element = text_or_null(member(index, out.raw_element->c_str()));
  out.description = text_or_null(member(step, "description"));
  return out;
}

// A value that is a map, else an empty map (absent, empty or of another kind).
const Json& map_or_empty(const Json& value) {
  // Static, since a reference to it is returned and must outlive the call.
  static const Json empty = Json::object();
  return value.is_object() ? value : empty;
}

std::vector<contract::DiagramFlow> flows_of(const std::filesystem::path& repo_root, const Json& index) {
  auto flows = cache::read_state_category(repo_root, "data_flows");
  // Fetches only when the category has no cache at all; a cache that is present but holds no flows
  // is taken as the answer. The second read happens only if the fetch reports success.
  if (!flows.cache_present && cache::hydrate_declarative_cache(repo_root, "vorbixstate"))
    flows = cache::read_state_category(repo_root, "data_flows");
  std::vector<contract::DiagramFlow> out;
  if (!flows.data.is_object()) return out;
  for (const auto& [name, entry] : flows.data.items()) {
    if (!entry.is_object()) continue;
    contract::DiagramFlow flow;
    flow.name = name;
    const Json& steps = member(entry, "steps");
    if (steps.is_array()) {
      for (const Json& step : steps) {
        if (!step.is_object()) continue;
        try {
          // The catch sits inside the step loop, so a refused step disappears while its neighbours
          // keep their order. The flow itself is still added, even when no step is left.
          flow.steps.push_back(step_of(step, index));
        } catch (const Refused&) {
        }
      }
    }
    out.push_back(std::move(flow));
  }
  return out;
}

}  // namespace

// Reads the cached diagram, fetches it once if there is none, then converts each part on its own
// so that a bad entry does not spoil the rest. Problems are reported through the reason field, not
// by throwing Refused.
contract::DiagramData build_diagram(const std::filesystem::path& repo_root, const std::string& mode) {
  contract::DiagramData data;
  data.mode = mode;
  Json diagram = cache::read_diagram(repo_root);
  if (diagram.is_null() && cache::hydrate_declarative_cache(repo_root, "vorbixdiagram"))
    diagram = cache::read_diagram(repo_root);
  // Covers both a diagram still null after the fetch and a cached value of another kind. The
  // record goes out with its lists empty and available left at its default.
  if (!diagram.is_object()) {
    data.reason = "no_analysis";
    return data;
  }
  data.available = true;
  data.geometry_available = truthy(member(map_or_empty(member(diagram, "metadata")), "geometry_available"));
  for (const auto& [slug, entry] : map_or_empty(member(diagram, "elements")).items()) {
    if (!entry.is_object()) continue;
    // One try per element: push_back runs after element_of returns, so a refusal leaves no partial
    // element in the list.
    try {
      data.elements.push_back(element_of(slug, entry));
    } catch (const Refused&) {
    }
  }
  const Json& connections = member(diagram, "connections");
  if (connections.is_array()) {
    for (const Json& item : connections) {
      if (!item.is_object()) continue;
      try {
        data.connections.push_back(connection_of(item));
      } catch (const Refused&) {
      }
    }
  }
  // The flows live in a cache category of their own, so the architecture mode neither reads nor
  // fetches them.
  if (mode == "data-flow") data.flows = flows_of(repo_root, map_or_empty(member(diagram, "data_flow_element_index")));
  // The diagram remains available here, with its elements and connections filled in; the reason
  // tells the reader that positions cannot be relied on.
  if (!data.geometry_available) data.reason = "geometry_unavailable";
  return data;
}

}  // namespace vorbix::commands::diagram_cmd

namespace vorbix::cli {

void attach_diagram_cmd(CLI::App& root) {
  CLI::App* group = add_group(root, "diagram",
                              "Show diagram geometry projections.\n\n"
                              "Examples:\n"
                              "    vorbix diagram show architecture --json\n"
                              "    vorbix diagram show data-flow --json");
  struct Options {
    std::string mode;
    bool as_json = false;
  };
  // Shared by the parser, which fills the fields, and the callback, which reads them after this
  // function has returned.
  auto options = std::make_shared<Options>();
  CLI::App* show = add_command(
      *group, "show",
      "Display the graph for MODE (architecture or data-flow).\n\n"
      "Currently JSON-only (--json is required): it feeds the diagram canvas of the desktop app, its sole consumer.",
      [options] {
        // Checked before the repository root is looked up, so a call without the flag fails with a
        // usage error and touches no cache.
        if (!options->as_json) throw UsageError("vorbix diagram show currently requires --json.");
        const auto repo_root = shared_services::shared::get_repo_root();
        commands::_json_contract::emit(commands::diagram_cmd::build_diagram(repo_root, options->mode));
      });
  add_choice(*show, "MODE", options->mode, {"architecture", "data-flow"}, "")->required();
  show->add_flag("--json", options->as_json, "Emit the versioned diagram contract (for tooling).");
}

}  // namespace vorbix::cli
