/*
 * Generates a project's architecture state by running an agent session over the WebSocket client,
 * with the local state files held in a snapshot meanwhile. The command first settles project, key,
 * URL and whether state already exists, and only then takes the snapshot and starts the session.
 * An interrupted or unsuccessful run goes through restore and ends with a nonzero status. A
 * successful one is recorded in the local config before the generated documents are fetched into
 * the cache.
 */
#include "vorbix/commands/_api.hpp"
#include "vorbix/commands/state_bootstrap_cmd.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <system_error>

#include "vorbix/bootstrap/ws_client.hpp"
#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/_display.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/platform/yaml.hpp"
#include "vorbix/services/context_cache.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::state_bootstrap_cmd {

namespace stdfs = std::filesystem;
namespace out = display::output;
namespace shared = shared_services::shared;

namespace {

// take_snapshot and restore must walk the same list, because restore removes a listed file that
// has no backup. fetch_generated_state names the same three documents without the extension, so a
// new one has to be added there too.
const char* const _STATE_FILES[] = {"vorbixstate.yaml", "vorbixmap.yaml", "vorbixrules.yaml"};

using Snapshot = std::map<std::string, std::string>;

Snapshot take_snapshot(const stdfs::path& cache_dir) {
  Snapshot backups;
  for (const char* name : _STATE_FILES) {
    std::error_code ec;
    // A file that does not exist gets no entry, and restore takes that gap as a sign that the run
    // created it.
    if (!stdfs::is_regular_file(cache_dir / name, ec)) continue;
    try {
      backups[name] = platform::fs::read_bytes(cache_dir / name);
    } catch (const std::exception&) {
    }
  }
  return backups;
}

// Puts the three files back as the snapshot found them: old bytes written
// atomically, files the run created removed.
void restore(const stdfs::path& cache_dir, const Snapshot& backups) {
  // Walks the fixed list rather than the map, so names without a backup are visited as well. The
  // map index is refreshed only after the loop, once the files are back in place.
  for (const char* name : _STATE_FILES) {
    auto it = backups.find(name);
    if (it != backups.end()) {
      platform::fs::write_atomic(cache_dir / name, it->second);
    } else {
      platform::fs::remove_no_follow(cache_dir / name);
    }
  }  services::context_cache::_refresh_map_index(cache_dir);
}

void report_existing_state(const stdfs::path& state_file) {
  out::warning("State already exists. Use [bold]--refresh[/bold] to re-analyze.");
  out::info("Current state:");
  // The category line is only a courtesy: a file that cannot be read or is not a map drops that
  // line, and the command still ends normally.
  try {
    Json doc = platform::yaml::load(platform::fs::read_bytes(state_file));
    if (!doc.is_object()) return;
    std::string keys;
    for (const auto& [key, value] : doc.items()) {
      // Left out of the categories, so a document with metadata and architecture lists only
      // "architecture".
      if (key == "metadata") continue;
      if (!keys.empty()) keys += ", ";
      keys += key;
    }
    out::info("  Categories: " + out::escape(keys));
  } catch (const std::exception&) {
  }
}

std::int64_t next_serial(const Json& config) {
  // Counting starts at 1 whenever the earlier block or its serial is missing or not an integer. A
  // stored 4 gives 5, while the text "4" gives 1.
  if (!config.is_object() || !config.contains("state_bootstrap")) return 1;
  const Json& block = config.at("state_bootstrap");
  if (!block.is_object() || !block.contains("serial") || !block.at("serial").is_number_integer()) return 1;
  return block.at("serial").get<std::int64_t>() + 1;
}

}  // namespace

// The session leaves the documents on the service, not on disk: they come
// down as the context refresh brings them, each through the cache writer.
bool fetch_generated_state(const stdfs::path& repo_root) {
  // The fetch stands to the left of && below, so each document is tried even after one has failed.
  // The other way round, the first failure would skip the rest.
  bool all = true;
  for (const char* artifact : {"vorbixstate", "vorbixmap", "vorbixrules"})
    all = services::context_cache::hydrate_declarative_cache(repo_root, artifact, true) && all;
  return all;
}

void bootstrap_cmd(bool refresh) {
  const stdfs::path repo_root = shared::get_repo_root();
  Json config = shared::load_local_config(repo_root);
  const Json project_id = commands::_display::require_project(config, "Bootstrap", {.fatal = true});
  auto [api_key, api_url] = shared::resolve_api_context(repo_root);
  if (api_key.empty()) {
    out::error("No API key configured. Set VORBIX_API_KEY or add api_key to config.");
    throw CommandExit{1};
  }
  _api::require_api_url(api_url);
  const stdfs::path cache_dir = paths::platform_dir(repo_root);
  const stdfs::path state_file = cache_dir / "vorbixstate.yaml";
  std::error_code ec;
  // Existing state without --refresh is no error: the command describes it and ends with status 0,
  // before a snapshot or session is started.
  if (stdfs::exists(state_file, ec) && !refresh) {
    report_existing_state(state_file);
    throw CommandExit{0};
  }
  // Has to come before run_bootstrap, since restore can only bring back what the files held at
  // this point.
  const Snapshot backups = take_snapshot(cache_dir);

  bootstrap::ws_client::BootstrapRequest request;
  // The config may hold the id as a number or as text; 42 and "42" both end up as the integer 42.
  request.project_id = project_id.is_number_integer() ? project_id.get<std::int64_t>()
                                                       : std::stoll(project_id.get<std::string>());
  request.api_key = api_key;
  request.api_url = api_url;
  request.repo_root = repo_root;
  request.refresh = refresh;
  bootstrap::ws_client::BootstrapResult result;
  try {
    // Has two ways to stop short, each handled on its own: an Interrupted exception for a
    // cancelled run and a result that is not ok for a failed one.
    result = bootstrap::ws_client::run_bootstrap(request);
  } catch (const Interrupted&) {
    out::error("Bootstrap cancelled.");
    restore(cache_dir, backups);
    if (!backups.empty()) out::info("Restored previous state files.");
    // 130 is the usual shell status for a program stopped by Ctrl-C, 128 plus signal 2.
    throw CommandExit{130};
  }
  if (!result.ok) {
    restore(cache_dir, backups);
    // The wording depends on the main state file alone: "restored" is said only if that file was
    // in the snapshot.
    out::error(backups.count("vorbixstate.yaml") ? "Bootstrap failed. Previous state has been restored."
                                                 : "Bootstrap failed. Nothing was changed.");
    throw CommandExit{1};
  }
  // The success path refreshes the index here, as restore does at its end, so it is refreshed
  // whichever way the session ends.
  services::context_cache::_refresh_map_index(cache_dir);
  Json block = Json::object();
  block["method"] = "websocket";
  block["completed_at"] = platform::time::utc_now_text();
  // Reads the old block, so it must run before the assignment below replaces it; a previous serial
  // of 4 is stored as 5.
  block["serial"] = next_serial(config);
  config["state_bootstrap"] = block;
  // Saved before the fetch, so the finished run stays on record even if the documents cannot be
  // brought down.
  shared::save_local_config(repo_root, config);
  // A failed fetch does not undo the run: the command warns, points to sync and returns normally
  // instead of throwing an exit status.
  if (!fetch_generated_state(repo_root)) {
    out::warning("Bootstrap finished, but the generated state could not be fetched into the local cache.");
    out::info("Run [bold]vorbix sync[/bold] to fetch it.");
    return;
  }
  out::info(result.persisted ? "State saved locally and synced to vorbix servers."
                             : "State saved locally, but not all of it reached vorbix servers (see the warning above).");
  out::info("Run [bold]vorbix state show[/bold] to review the generated state.");
  out::info("Run [bold]vorbix sync[/bold] on other machines to pull this state.");
}

}  // namespace vorbix::commands::state_bootstrap_cmd

namespace vorbix::cli {

// The state group may come from its own module; the command joins it when
// it is there and opens it otherwise.
void attach_state_bootstrap_cmd(CLI::App& root) {
  CLI::App* group = nullptr;
  // CLI11 reports an unknown subcommand by throwing, so the catch is the ordinary path when the
  // group is not registered yet.
  try {
    group = root.get_subcommand("state");
  } catch (const CLI::OptionNotFound&) {
    group = add_group(root, "state", "Manage the project's architecture state.");
  }
  // Owned jointly with the callback, since the flag is written during parsing and read when the
  // command runs, both after this function returns.
  auto refresh = std::make_shared<bool>(false);
  CLI::App* cmd = add_command(
      *group, "bootstrap",
      "Generate project state by analyzing the local codebase.\n\n"
      "An agent explores your codebase via tool calls proxied over WebSocket.\n"
      "No local LLM key needed \u2014 you see every file accessed in real time.\n\n"
      "Alternatively, connect your GitHub repository in the vorbix web app for automatic state generation on every "
      "PR merge.\n\n"
      "Examples:\n"
      "    vorbix state bootstrap              # First-time state generation\n"
      "    vorbix state bootstrap --refresh    # Re-analyze to update existing state",
      [refresh] { commands::state_bootstrap_cmd::bootstrap_cmd(*refresh); });
  cmd->add_flag("--refresh", *refresh, "Re-run bootstrap on existing state to update/enrich.");
}

}  // namespace vorbix::cli
