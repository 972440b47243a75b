#pragma once
// The identities of the hook rows the tool installs into agents' own
// configuration files: declared and retired phases, the file each row type
// lives in, and the exact commands that rows carried before the phase stamp.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include "vorbix/agents/catalogue.hpp"

namespace vorbix {
using Json = nlohmann::ordered_json;
}

namespace vorbix::agents::hook_phases {

using Path = std::filesystem::path;

struct Phase {
  std::string_view name;
  std::string_view text;  // what the row does, or why it was retired
};

// Phases installed today, in their documented order.
extern const std::array<Phase, 8> HOOK_PHASES;
// Phases no longer installed; their rows are still the tool's, so that they
// can be swept out of existing files.
extern const std::array<Phase, 3> RETIRED_HOOK_PHASES;

struct HookTypeFile {
  std::string_view type;  // a row's `type`
  std::string_view dir;
  std::string_view file;
};

// Row type -> configuration file under a root (repository or home), from
// the catalogue's rows in their hook order.
inline constexpr auto HOOK_TYPE_FILES = [] {
  constexpr auto agents = catalogue::hook_agents();
  std::array<HookTypeFile, agents.size()> files{};
  for (std::size_t i = 0; i < agents.size(); ++i)
    files[i] = {agents[i]->hook_type, agents[i]->hook_dir, agents[i]->hook_file};
  return files;
}();

// The key under which every owned row carries its phase.
inline constexpr std::string_view VORBIX_PHASE_KEY = "vorbixPhase";

// A declared row's list of the other phases it answers in the same process:
// their own rows must not stay beside it in the file, or they would run twice.
// Read by the installer only, never written into an agent's file.
inline constexpr std::string_view ANSWERS_KEY = "answers";

// The commands that versions before the phase stamp wrote for `phase`, exact;
// empty for a phase without any.
std::span<const std::string_view> legacy_commands(std::string_view phase) noexcept;

// Whether `phase` is a string naming a declared / retired / either phase.
bool is_declared(const Json& phase) noexcept;
bool is_retired(const Json& phase) noexcept;
bool is_known(const Json& phase) noexcept;

// `root`/<dir>/<file> for a row type of HOOK_TYPE_FILES; none for any other
// value, so that a caller skips the row instead of guessing a file.
std::optional<Path> hook_file_for(const Path& root, const Json& htype);
std::optional<Path> hook_file_for(const Path& root, std::string_view htype);

// Whether an installed row is the tool's row for `phase`: a known stamp
// decides alone; otherwise the command, trimmed, must equal one of the
// phase's legacy commands character for character.
bool row_matches(const Json& row_phase, const Json& command, std::string_view phase) noexcept;

// The declared phases a row lists under ANSWERS_KEY; none when it lists none.
std::vector<std::string> answered_phases(const Json& row);

}  // namespace vorbix::agents::hook_phases
