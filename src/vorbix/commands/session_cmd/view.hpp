#pragma once
// The human view of one live agent session for `session show`: context
// occupancy and makeup, tools, files written, shipped commits, staged impact, process.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorbix/platform/terminal.hpp"

namespace vorbix {
using Json = nlohmann::ordered_json;
}

namespace vorbix::commands::_json_contract {
struct SessionShowData;
}

namespace vorbix::commands::session_cmd {

// Prints the whole view on the shared console, or the one line saying why
// the session cannot be shown. Reads nothing but `data`.
void render_session_view(const commands::_json_contract::SessionShowData& data);

// The pieces of the view, reachable by the tests.
namespace detail {

using platform::terminal::Table;

// A table in the house style: bold cyan header row, one blank either side of
// every cell. Each column is a header with its style and alignment.
Table _new_table(std::vector<platform::terminal::Column> columns);
// 100 * value / total as a whole percentage (half to even) with "%"; "—" for a zero total.
std::string _share(std::int64_t value, std::int64_t total);
// The first line of the stripped text, cut to `limit` code points plus "…".
std::string _clip(std::string_view text, std::size_t limit);
// The token breakdown of the static context prefix; nullopt without rows.
std::optional<Table> _makeup_table(const Json& makeup);
// The tool-call histogram, busiest first; nullopt for an empty trace.
std::optional<Table> _tools_table(const Json& trace);
// One line per shown milestone (the last twelve): when, what, evidence.
std::vector<std::string> _milestone_lines(const Json& milestones);
// key=value parts joined by " · ", each value clipped to one short line.
std::string _format_evidence(const Json& evidence);

}  // namespace detail

}  // namespace vorbix::commands::session_cmd
