#pragma once
// `vorbix log`: the hosted service's semantic change history of a project or
// of a system, as a terminal timeline or as the service's own JSON, and a gate.
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/time.hpp"

namespace vorbix::commands::log_cmd {

// The choices of --category, and the order of the finding sections.
inline constexpr std::array<std::string_view, 6> _FINDING_CATEGORIES = {
    "rules", "security", "architecture", "capabilities", "impact", "quality",
};
// The choices of --severity, most severe first.
inline constexpr std::array<std::string_view, 3> _SEVERITY_ORDER = {"error", "warning", "info"};
// Each severity's position in _SEVERITY_ORDER (lower is more severe), built
// from it so that the two never disagree.
inline constexpr auto _SEVERITY_RANK = [] {
  std::array<std::pair<std::string_view, int>, _SEVERITY_ORDER.size()> rank{};
  for (std::size_t i = 0; i < _SEVERITY_ORDER.size(); ++i) rank[i] = {_SEVERITY_ORDER[i], static_cast<int>(i)};
  return rank;
}();
// The _SEVERITY_RANK entry of `severity` (exact text), or nullopt.
std::optional<int> severity_rank(std::string_view severity);

// Display plurals of the primitive types whose plural is not the type plus "s".
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> _PLURALS = {{
    {"capability", "capabilities"},
    {"surface_entry", "surface entries"},
    {"tech_stack_entry", "tech stack entries"},
    {"data_entity", "data entities"},
    {"data_flow", "data flows"},
    {"external_service", "external services"},
    {"element", "elements"},
    {"connection", "connections"},
}};
// The primitive types the compact timeline leaves out.
inline constexpr std::array<std::string_view, 1> _HIDDEN_IN_COMPACT = {"rule"};

// The option values of one run, as the command line gave them; repeatable
// options are empty lists when not given.
struct LogOptions {
  std::string since = "7d";
  std::vector<std::string> primitive_type{};
  std::string element{};
  std::vector<std::string> source{};
  std::string commit{};
  std::optional<long long> pr{};
  int limit = 50;
  bool json_output = false;
  bool show_findings = false;
  bool show_changes = false;
  bool show_attestations = false;
  bool verbose = false;
  std::vector<std::string> category{};
  std::string severity{};
  std::string fail_on{};
  std::optional<long long> project_id_flag{};
  std::optional<std::string> system_id{};  // "auto" when given bare
  bool interop = false;
};

// The command body: at most one request, then the JSON or the timeline.
// Ends with CommandExit{1} for the ambiguity report and a met --fail-on
// gate; throws a usage error (exit 2) for the misuses it checks and a
// command error (exit 1) when signed out, unlinked or refused.
void log(const LogOptions& options);

// The project to show: the flag, else the local configuration's project_id
// (an integer, or text holding one) with its project_name (null when none).
// Throws CommandError "No project linked. ..." otherwise.
std::pair<long long, Json> _resolve_project_id(const std::optional<long long>& project_id_flag,
                                               const std::optional<std::filesystem::path>& repo_root);

// Whether any run of the response holds a finding of `threshold` ("error",
// "warning") or worse, in its findings_summary or its findings; severities
// compare without regard to case, and info never blocks.
bool _has_blocking_finding(const Json& response, std::string_view threshold);

// The display name of a primitive type for a count ("data flow", "data flows").
std::string _plural(std::string_view ptype, long long count);

// The `since` bound of a window of `span` ending at `now`, in ISO 8601 with
// microseconds (left out when zero) and the offset "+00:00".
std::string _since_iso(platform::time::TimePoint now, std::chrono::seconds span);

// ------------------------------------------------------------ the timeline

// Where the timeline's lines go: one markup text per printed line, "" for an
// empty line. The command prints them on the shared console.
using PrintLine = std::function<void(const std::string& markup)>;

// The detail layers the timeline draws under each commit.
struct Scope {
  bool show_findings = false;
  bool show_changes = false;
  bool show_attestations = false;
};

// System mode's project titles by project id, in the response's order.
using ProjectMap = std::vector<std::pair<Json, Json>>;

// Prints the header, the commit groups and the count footer of a response;
// `project_map` is given in system mode only, with the system id as
// `project_id`. Service text is escaped before it enters the markup; a
// response that is not a map is an empty window. Never throws for the
// response's contents.
void _render(const PrintLine& print, const Json& response, const Json& project_id, const Json& project_name,
             const Scope& scope, const ProjectMap* project_map = nullptr);

}  // namespace vorbix::commands::log_cmd
