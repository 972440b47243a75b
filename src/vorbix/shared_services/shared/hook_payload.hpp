#pragma once
// The mending of a hook payload that the reader cut at its size limit, so a
// huge tool result still leaves the members before it readable.
#include <optional>
#include <string>

namespace vorbix::shared_services::shared::detail {

// The values complete before the cut, a string value running into it closed
// there, the open containers closed; nullopt when nothing whole remains.
std::optional<std::string> mend_cut_json(const std::string& text);

}  // namespace vorbix::shared_services::shared::detail
