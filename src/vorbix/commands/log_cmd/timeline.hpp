#pragma once
// The parts of the change timeline that the renderer and the tests share:
// header, commit lines, footer, and the per-commit layers (change lines,
// findings counter and block, attestation line).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorbix/commands/log_cmd.hpp"

namespace vorbix::commands::log_cmd {

// ----------------------------------------------------- how values are read
// Set: present and not null, false, 0, "", [] or {} (missing members read as null).
bool is_set(const Json& value) noexcept;
// The text form: text as it is, numbers in decimal, null as "None".
std::string text_of(const Json& value);
// Outside text placed into markup: escaped, control characters removed.
std::string shown(std::string_view outside_text);
inline std::string shown(const std::string& outside_text) { return shown(std::string_view(outside_text)); }
inline std::string shown(const char* outside_text) { return shown(std::string_view(outside_text)); }
std::string shown(const Json& value);
// Text read as a decimal integer (blanks around, an optional sign); nullopt
// for anything else and beyond the range of long long.
std::optional<long long> decimal_integer(std::string_view text);
// The members of a list that are maps; nothing when `value` is not a list.
std::vector<const Json*> maps_in(const Json& value);

// ------------------------------------------------------------ the timeline
// PROJECT (or SYSTEM with its projects' surfaces), WINDOW and FILTERS,
// between empty lines.
void _print_header(const PrintLine& print, const Json& response, const Json& project_id, const Json& project_name,
                   const ProjectMap* project_map);
// "<date>  <short sha>  [<title>]  <source>  [<email>  (<agent>)]" of a group.
void _print_commit_header(const PrintLine& print, const Json& change, const Json* run,
                          bool include_attestation_in_header, const ProjectMap* project_map);
// An empty line and the count of all change rows of the response.
void _print_footer(const PrintLine& print, std::size_t shown_count, bool truncated);
// "YYYY-MM-DD" as written in the timestamp, "—" when unset, else the first
// ten characters of the value's text.
std::string _fmt_date(const Json& iso);
// "type=a,b · element=x ..." of the filters the service applied, escaped for
// markup; empty when none is set.
std::string _format_filters(const Json& filters);

// ------------------------------------------------------------- the layers
void _print_change_line(const PrintLine& print, const Json& change);
// (label, description) of a change's primitive: from a map or JSON text in
// primitive_id or primitive_name (longest first), else the plain name, else
// the id, else "<unknown>".
std::pair<std::string, std::string> _extract_label(const Json& change);
// The JSON-looking candidates among (raw_id, name), longest text first.
std::vector<Json> _json_candidates(const Json& raw_id, const Json& name);
// "[red]<n>E[/red] [yellow]<n>W[/yellow]" of a run's findings_summary, "—"
// when there is nothing to count (`run` may be null).
std::string _format_findings_counter(const Json* run);
// The run's findings in category sections, most severe first in each.
void _print_findings_block(const PrintLine& print, const Json& run);
void _print_finding_line(const PrintLine& print, const Json& finding);
// "attestation: <email> · <agent> (<provider>/<model>)", nothing without one.
void _print_attestation_block(const PrintLine& print, const Json& run);

}  // namespace vorbix::commands::log_cmd
