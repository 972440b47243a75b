#pragma once
// The record sections of the declarative architecture state document: the
// top-level keys whose value maps an entry's slug to its record.
#include <array>
#include <string_view>

namespace vorbix::utils::state_constants {

// In the order the state is shown and diffed. `data_model` is not listed:
// its records sit one level down, under `entities`.
inline constexpr std::array<std::string_view, 6> RECORD_SECTIONS = {
    "architecture", "data_flows", "tech_stack", "services", "capabilities", "surface_area",
};

}  // namespace vorbix::utils::state_constants
