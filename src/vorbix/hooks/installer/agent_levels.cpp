// Which agent rows go into which file: the repository's files get each
// agent's session-start sync and phase rows; the home files get the briefing
// row with " --user" and the rows an adapter marks user-level.
#include <algorithm>
#include <map>
#include <system_error>

#include "vorbix/agents/catalogue.hpp"
#include "vorbix/agents/hook_phases.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/hooks/installer/internal.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/json_comments.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/utils/best_effort.hpp"

namespace vorbix::hooks::installer {

namespace phases = vorbix::agents::hook_phases;
namespace registry = vorbix::agents::registry;
namespace stdfs = std::filesystem;
using detail::logger;
using platform::json::member;
using utils::best_effort::best_effort;

namespace {

// The non-throwing overload is used, so a path whose status cannot be read counts as missing, and
// so does a link whose target is gone.
bool is_missing(const Path& path) {
  std::error_code ec;
  return !stdfs::exists(path, ec);
}

// A row whose type is absent or not a string gives an empty string rather than an exception.
std::string htype_of(const Json& row) {
  const Json& t = member(row, "type");
  return t.is_string() ? t.get<std::string>() : std::string();
}

// The returned view points into `storage`, so the caller must keep that string alive and unchanged
// until the view has been used. A row without a string phase gives none, which makes the removers
// match by exact command instead.
std::optional<std::string_view> phase_arg(const Json& row, std::string& storage) {
  const Json& p = member(row, "phase");
  if (!p.is_string()) return std::nullopt;
  storage = p.get<std::string>();
  return std::string_view(storage);
}

std::string command_or(const Json& row, std::string_view fallback) {
  const Json& c = member(row, "command");
  return c.is_string() ? c.get<std::string>() : std::string(fallback);
}

// A variable that is set but empty counts as unset; otherwise the hook file would be looked up
// relative to the current directory.
std::optional<Path> env_dir(const char* name) {
  auto value = platform::process::getenv(name);
  if (!value || value->empty()) return std::nullopt;
  return Path(*value);
}

constexpr const char* kEventMapFile = "hooks.v1.json";

// The commented shape marks the agents that read a second file, `kEventMapFile`, beside their main
// one. Both `rows_file_for` and `row_files_for` depend on this test.
bool has_event_map(std::string_view htype) {
  return agents::catalogue::hook_file_shape(htype) == agents::catalogue::HookFileShape::commented;
}

// Whether the file exists and reads as JSON with comments but not as JSON.
bool reads_only_with_comments(const Path& file) {
  std::string bytes;
  try {
    if (!platform::fs::exists_no_follow(file)) return false;
    bytes = platform::fs::read_bytes(file);
  } catch (const std::exception&) {
    return false;
  }
  // A file holding {"a": 1} // note fails the first parse and passes the second, so the answer is
  // true. Plain JSON stops at the first parse, and text broken under both readings fails the
  // second; both give false, which keeps the file itself as the target.
  return !platform::json::try_loads(bytes) && platform::json::try_loads_with_comments(bytes);
}

// Files in the order they were first filed, each with its hook type and
// the agents whose rows it gets.
struct FiledRows {
  // `rows` is sorted by path, so this list is what preserves filing order. It gains an entry
  // exactly when `rows` gains a key, and the hook type kept is that of the first row filed.
  std::vector<std::pair<Path, std::string>> files;
  std::map<Path, std::vector<Json>> rows;
  // Parallel to `rows`: whoever looks up a filed path here finds at least one agent name.
  std::map<Path, std::vector<std::string>> agents;

  void add(const Path& file, const std::string& htype, Json row, const std::string& agent) {
    auto it = rows.find(file);
    if (it == rows.end()) {
      files.emplace_back(file, htype);
      it = rows.emplace(file, std::vector<Json>{}).first;
    }
    it->second.push_back(std::move(row));
    // Several rows of one agent in the same file leave its name here once, so a file that cannot
    // be read is reported once for that agent and not once per row.
    auto& names = agents[file];
    if (std::find(names.begin(), names.end(), agent) == names.end()) names.push_back(agent);
  }
};

// Writes the rows of one file; an unusable file is reported once per agent
// it serves, each added to `skipped` once.
bool write_filed(const Path& path, const std::string& htype, const FiledRows& filed, const std::string& label,
                 std::vector<std::string>& skipped) {
  // Stays false if the guarded block throws before the assignment.
  bool usable = false;
  best_effort(label + path.string(), [&] {
    std::string why;
    TransactionOptions options;
    // Taking the reason here silences the transaction's own warning, which knows the path but not
    // the agents; the loop below then names each of them.
    options.unusable = &why;
    // A failed write or a spent lock budget is a different outcome from unusable, so neither adds
    // an agent to `skipped`.
    usable = detail::apply_rows(path, htype, filed.rows.at(path), options) != TransactionOutcome::unusable;
    if (usable) return;
    for (const auto& agent : filed.agents.at(path)) {
      logger().warning("{}: {} could not be read, so vorbix's hooks were not installed ({})", agent, path.string(), why);
      // `skipped` is shared across files, so an agent already listed for an earlier file is not
      // added again.
      if (std::find(skipped.begin(), skipped.end(), agent) == skipped.end()) skipped.push_back(agent);
    }
  });
  return usable;
}

void remove_row(const Path& path, const std::string& htype, std::string_view command,
                std::optional<std::string_view> phase) {
  // The flat shape keeps its rows in another layout, so it needs its own remover; the other shapes
  // share the nested one.
  if (agents::catalogue::hook_file_shape(htype) == agents::catalogue::HookFileShape::flat) {
    _remove_cursor_hook_command(path, command, phase);
  } else {
    _remove_hook_command_from_json(path, command, phase);
  }
}

}  // namespace

bool is_event_map_file(const Path& file) { return file.filename() == kEventMapFile; }

// With a commented config.json the result is hooks.v1.json in the same directory. The choice is
// made from the file's content at the time of the call, so it can change between runs; removal
// therefore goes through `row_files_for`, which does not look at the content.
Path rows_file_for(const Path& config_file, std::string_view htype) {
  if (!has_event_map(htype) || !reads_only_with_comments(config_file)) return config_file;
  return config_file.parent_path() / kEventMapFile;
}

std::vector<Path> row_files_for(const Path& config_file, std::string_view htype) {
  if (!has_event_map(htype)) return {config_file};
  return {config_file, config_file.parent_path() / kEventMapFile};
}

std::optional<AdapterList> _resolve_hook_adapters(const AgentNames& agents) {
  AdapterList adapters;
  if (agents && !agents->empty()) {
    for (const auto& name : *agents) {
      // A name that throws or resolves to null is dropped without ending the loop. The list may
      // end up empty, which still counts as an answer: callers go on to their sweep.
      try {
        if (auto adapter = registry::get_adapter_by_name(name)) adapters.push_back(std::move(adapter));
      } catch (const std::exception&) {
      }
    }
    return adapters;
  }
  try {
    if (auto adapter = registry::detect_active_agent()) adapters.push_back(std::move(adapter));
  } catch (const std::exception&) {
    // None means detection itself failed. Finding no agent gives an empty list instead, and
    // callers treat the two differently.
    return std::nullopt;
  }
  return adapters;
}

void install_session_start_hooks(const Path& repo_path, const AgentNames& agents) {
  _install_session_start_hook(repo_path, agents);
}

void _install_session_start_hook(const Path& repo_path, const AgentNames& agents) {
  detail::install_repo_rows(repo_path, agents);
}

// Works in two passes: first the rows of all adapters are filed by target path, so agents sharing
// a file share one transaction, then the known hook types are walked to write, clear or sweep
// their files. Returns the agents whose file could not be read.
std::vector<std::string> detail::install_repo_rows(const Path& repo_path, const AgentNames& agents) {
  std::vector<std::string> skipped;
  const auto adapters = _resolve_hook_adapters(agents);
  if (!adapters) return skipped;
  FiledRows filed;
  for (const auto& adapter : *adapters) {
    try {
      // Rows are gathered here before the first is filed, so an adapter whose listing throws files
      // none and the other adapters still go ahead.
      std::vector<Json> rows;
      if (auto start = adapter->get_session_start_config(); start && !start->empty()) rows.push_back(*start);
      for (auto& row : adapter->get_hook_configs()) {
        // The comparison is with boolean true, so a missing flag, the string "true" or the number
        // 1 leaves the row in the repository. A session_start row without the flag is kept here
        // even though it also goes to the home file.
        if (member(row, "user_level") != Json(true)) rows.push_back(std::move(row));
      }
      for (auto& row : rows) {
        if (auto file = phases::hook_file_for(repo_path, member(row, "type"))) {
          // Copied out before the row is moved into `filed`; the type could not be read from it
          // afterwards.
          const std::string htype = htype_of(row);
          filed.add(rows_file_for(*file, htype), htype, std::move(row), adapter->name());
        }
      }
    } catch (const std::exception& e) {
      logger().debug("Agent hook rows skipped for one adapter (best-effort): {}", e.what());
    }
  }
  // Walks the known hook types rather than the filed paths, so files of agents that contributed no
  // row are reached too.
  for (const auto& entry : phases::HOOK_TYPE_FILES) {
    const auto config = phases::hook_file_for(repo_path, entry.type);
    if (!config) continue;
    const auto files = row_files_for(*config, entry.type);
    // The first candidate that received rows, or end() when none did. In that case `landed` is
    // false and each existing candidate is just swept.
    const auto target = std::find_if(files.begin(), files.end(), [&](const Path& f) { return filed.rows.count(f); });
    const bool landed =
        target != files.end() && write_filed(*target, std::string(entry.type), filed, "vorbix hooks in ", skipped);
    for (const Path& path : files) {
      if (is_missing(path) || (target != files.end() && path == *target)) continue;
      if (landed) {
        // The rows live in the agent's other file now: none may run twice.
        for (const auto& phase : phases::HOOK_PHASES) _remove_hook_command_from_json(path, "", phase.name);
      } else {
        // A file no configured agent reads only has its retired rows swept: when
        // it cannot be read, that is its agent's business, not this repository's.
        best_effort("vorbix hooks in " + path.string(),
                    [&] { _apply_rows_to_file(path, entry.type, {}, detail::quietly()); });
      }
    }
  }
  return skipped;
}

// An explicit `home` takes precedence over the agent's environment variable, so a caller passing
// one is not redirected by the environment.
std::optional<Path> user_hook_file_for(const std::optional<Path>& home, std::string_view htype) {
  const agents::catalogue::Agent* agent = agents::catalogue::by_hook_type(htype);
  if (!home && agent && !agent->home_variable.empty()) {
    // The variable names the agent's own directory, so the file name is joined directly:
    // CLAUDE_CONFIG_DIR=/x gives /x/settings.json, without `user_hook_dir` in between.
    if (auto dir = env_dir(std::string(agent->home_variable).c_str())) return *dir / agent->hook_file;
  }
  const Path root = home ? *home : platform::fs::home_dir();
  if (agent && !agent->user_hook_dir.empty()) return root / agent->user_hook_dir / agent->hook_file;
  // Agents without a separate user directory, and types the catalogue does not know, use the
  // repository layout with the home directory as its root.
  return phases::hook_file_for(root, htype);
}

void install_user_session_start_hooks(const std::vector<std::string>& agents, const std::optional<Path>& home) {
  detail::install_user_rows(agents, home);
}

std::vector<std::string> detail::install_user_rows(const std::vector<std::string>& agents,
                                                   const std::optional<Path>& home) {
  FiledRows filed;
  for (const auto& name : agents) {
    for (const auto& row : user_level_rows(name)) {
      const std::string htype = htype_of(row);
      const auto file = user_hook_file_for(home, htype);
      if (!file) continue;
      // The declared row is left as it is; just the copy bound for the home file gets the suffixed
      // command.
      Json copy = row;
      copy["command"] = user_level_command(command_or(row, ""));
      filed.add(rows_file_for(*file, htype), htype, std::move(copy), name);
    }
  }
  std::vector<std::string> skipped;
  // Follows filing order, so warnings and `skipped` come out in the order the agents were given.
  for (const auto& [path, htype] : filed.files) write_filed(path, htype, filed, "vorbix user-level hook in ", skipped);
  return skipped;
}

void remove_session_start_hooks(const Path& repo_path, const AgentNames& agents) {
  const auto adapters = _resolve_hook_adapters(agents);
  if (!adapters) return;
  // Runs even when the adapter list is empty, but not when detection failed, because of the return
  // above.
  _sweep_retired_rows(repo_path);
  for (const auto& adapter : *adapters) {
    // A throw abandons the rest of this adapter's rows, while the remaining adapters are still
    // handled.
    try {
      // Backs the view from `phase_arg` for both loops below. Each call overwrites it, which works
      // because the view is used up before the next call.
      std::string phase;
      if (auto start = adapter->get_session_start_config(); start && !start->empty()) {
        if (auto config = phases::hook_file_for(repo_path, member(*start, "type"))) {
          for (const Path& path : row_files_for(*config, htype_of(*start))) {
            // The fallback command matters just for a start row that has neither a phase nor a
            // string command; with a phase, the command is not compared.
            _remove_hook_command_from_json(path, command_or(*start, "vorbix sync --session-start"),
                                           phase_arg(*start, phase));
          }
        }
      }
      for (const auto& row : adapter->get_hook_configs()) {
        const auto config = phases::hook_file_for(repo_path, member(row, "type"));
        if (!config) continue;
        for (const Path& path : row_files_for(*config, htype_of(row))) {
          remove_row(path, htype_of(row), command_or(row, ""), phase_arg(row, phase));
          // These removals go by phase alone, so the command is left empty.
          for (const std::string& answered : phases::answered_phases(row))
            remove_row(path, htype_of(row), "", answered);
        }
      }
    } catch (const std::exception&) {
    }
  }
}

void remove_user_level_hooks(const std::vector<std::string>& agents, const std::optional<Path>& home) {
  for (const auto& name : agents) {
    for (const auto& row : user_level_rows(name)) {
      const std::string htype = htype_of(row);
      const auto config = user_hook_file_for(home, htype);
      if (!config) continue;
      for (const Path& path : row_files_for(*config, htype)) {
        if (is_missing(path)) continue;
        best_effort(
            "removing vorbix's user-level row from " + path.string(),
            [&] {
              std::string phase;
              // The suffix is added just as `install_user_rows` adds it; without it, a row that
              // has no phase would never match by exact command.
              remove_row(path, htype, user_level_command(command_or(row, "")), phase_arg(row, phase));
            },
            false);
      }
    }
  }
}

std::string user_level_command(std::string_view command) {
  // Applying this twice changes nothing: "vorbix x" becomes "vorbix x --user", which a second call
  // returns unchanged. The match is on bare text, so a longer option such as " --user-level" also
  // suppresses the suffix.
  if (command.find(" --user") != std::string_view::npos) return std::string(command);
  return std::string(command) + " --user";
}

bool is_user_level_row(const Json& config) {
  return member(config, "phase") == Json("session_start") || member(config, "user_level") == Json(true);
}

std::vector<Json> user_level_rows(std::string_view agent) {
  std::vector<Json> declared;
  try {
    if (auto adapter = registry::get_adapter_by_name(agent)) declared = adapter->get_hook_configs();
  } catch (const std::exception& e) {
    logger().debug("No hook rows for {} (best-effort): {}", agent, e.what());
    return {};
  }
  std::vector<Json> rows;
  for (auto& row : declared) {
    // Declaration order is kept, and moving the row is fine because `declared` is not read again.
    if (is_user_level_row(row)) rows.push_back(std::move(row));
  }
  return rows;
}

// The first session_start row the agent declares decides the answer; later ones are not looked at.
bool repo_has_session_start_row(const Path& repo_root, std::string_view agent) {
  for (const auto& row : user_level_rows(agent)) {
    if (member(row, "phase") != Json("session_start")) continue;
    const auto config = phases::hook_file_for(repo_root, member(row, "type"));
    if (!config) return false;
    for (const Path& file : row_files_for(*config, htype_of(row))) {
      std::string bytes;
      try {
        bytes = platform::fs::read_bytes(file);
      } catch (const OSError&) {
        // A file that is missing or unreadable is passed over so that the second candidate can
        // still be checked.
        continue;
      }
      // Unlike a read error, text that is not UTF-8 throws to the caller, and it does so before
      // the search, even if the phrase is present.
      if (!platform::text::is_valid_utf8(bytes)) throw UnicodeDecodeError(file.string() + " is not UTF-8 text");
      // A raw text search rather than a parse, so it also works on a file with comments; the
      // phrase counts wherever it stands, including inside a comment.
      if (bytes.find("--phase session_start") != std::string::npos) return true;
    }
    return false;
  }
  return false;
}

}  // namespace vorbix::hooks::installer
