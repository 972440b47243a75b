#pragma once
// The `state` group: show, lookup, context, impact and diff over the caches
// that sync keeps in .vorbix/.platform/, and the map loaders they share.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorbix/services/monitor_data.hpp"

namespace vorbix::commands::state_cmd {

using Path = std::filesystem::path;
namespace monitor_data = services::monitor_data;

// What load_map_or_exit read: the two reverse indexes, the state document
// (null when missing or unusable) and whether a rules cache was there.
struct MapCaches {
  monitor_data::FileToElements file_to_elements;
  monitor_data::FileToRules file_to_rules;
  std::optional<Json> state_data;
  bool has_rules = false;
  Json map_data;  // the map document the indexes were built from
};

// Which of the two optional caches a command reads; a document it does not
// use is not parsed.
struct MapLoad {
  bool rules = true;
  bool state = true;
};

// The map cache (required) and the rules and state caches. A missing or
// unusable map prints the two plain lines on stderr and ends the command
// with status 1.
MapCaches load_map_or_exit(const Path& cache_dir, MapLoad load = {});

// The map document for evidence views; nullopt when there is no usable map
// (a file that does not parse warns once). Never ends the command.
std::optional<Json> _load_map_data(const std::optional<Path>& cache_dir);

// Appends the map evidence of `entry_path` and its sub-entries.
void _append_map_evidence(std::vector<std::string>& lines, const Json& map_data, std::string_view entry_path);

// The newest "*.md" of the plan directories; a usage error when none holds one.
std::string _resolve_latest_plan(const std::optional<Path>& repo_root);

// The live impact view until Ctrl-C (returns normally then).
void _run_live_watcher(const Path& repo_root, const MapCaches& caches, bool seed_diff, int debounce,
                       bool verbose = false);

// --- The commands' bodies (they end through CommandExit or a usage error) ---

struct ShowOptions {
  std::string category;
  std::string entry;
  bool verbose = false;
  bool system = false;
  bool as_json = false;
};
void show(const ShowOptions& options);

void lookup(const std::string& filepath, const std::string& fmt);
void context(const std::string& filepath);

struct ImpactOptions {
  std::string plan_file;
  bool plan = false;
  bool staged = false;
  bool live = false;
  bool seed_diff = false;
  bool brief = false;
  bool verbose = false;
  int debounce = 500;
  bool as_json = false;
};
void impact(const ImpactOptions& options);

void diff_cmd(const std::string& from_ref, const std::string& to_ref, const std::string& fmt);

}  // namespace vorbix::commands::state_cmd
