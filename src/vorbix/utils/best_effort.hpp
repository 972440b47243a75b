#pragma once
// The one way to run a side concern (a hook row, an optional config step)
// so that its failure becomes a log line instead of taking the user's work down.
#include <functional>
#include <string_view>

namespace vorbix::utils::best_effort {

// The logger every report goes through, whoever the caller is.
inline constexpr std::string_view LOGGER_NAME = "vorbix_divedovor.utils.best_effort";

// Runs fn. An ordinary error (std::exception) abandons fn at that point and
// is consumed: when `audible`, a warning "<what> did not complete (<Kind>:
// <message>)" goes to the log, and always a debug record "<what> failed".
// `what` names what the user loses, phrased for the user. Interrupted and
// CommandExit pass through unlogged. Never writes to stdout.
void best_effort(std::string_view what, const std::function<void()>& fn, bool audible = true);

}  // namespace vorbix::utils::best_effort
