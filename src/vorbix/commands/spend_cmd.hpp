#pragma once
// What the agent sessions of the linked project cost: the summary lines of
// an attestation-stats payload, shared with the sync command.
#include <string>
#include <vector>

#include "vorbix/platform/json.hpp"

namespace vorbix::commands::spend_cmd {

// The terminal lines (inline markup, payload strings escaped) of a stats
// payload: the window, the totals, one line per task type by descending
// cost, the most expensive session and the token-only models. Missing or
// mistyped fields take their defaults. Pure; never raises for any payload.
std::vector<std::string> render_spend_summary(const Json& stats);

// `spend show`: the linked project's stats for the last `days` days (1 to
// 365) as summary lines, or with `as_json` the payload in the versioned
// envelope. A missing key or a failed fetch ends the command (status 1)
// with one error line and nothing on standard output.
void show(int days, bool as_json);

}  // namespace vorbix::commands::spend_cmd
