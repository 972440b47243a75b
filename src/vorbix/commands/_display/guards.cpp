// The project and cache guards of the display commands: from local files
// only, so that they answer offline and at once.
#include <system_error>

#include "vorbix/commands/_display/lines.hpp"
#include "vorbix/config/settings.hpp"
#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/services/context_cache.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"

namespace vorbix::commands::_display {

namespace output = display::output;
namespace shared = shared_services::shared;

namespace detail {

// The web address is a parameter so that a caller can choose it or leave it empty to suppress the
// tip; the public overload passes the one from the settings.
Json require_project(const Json& config, std::string_view need, RequireOptions options, std::string_view web_url) {
  const Json& project_id = get(config, "project_id");
  if (present(project_id)) return project_id;
  // Only the opening line changes its level with `fatal`; the advice that follows is always
  // printed as info.
  auto first_line = options.fatal ? &output::error : &output::info;
  if (!need.empty()) {
    first_line(shown_text(need) + " needs a vorbix project — this repo is not linked to one.");
  } else {
    first_line("This repo is not linked to a vorbix project.");
  }
  // The causes are tested from the outermost inwards: no repository, not set up here, set up but
  // not linked. The order matters because set_up_here needs the root that the first test has
  // established.
  const auto root = shared::find_repo_root();
  if (!root) {
    output::info("Not in a git repository: run this inside a repository linked with [bold]vorbix setup[/bold].");
  } else if (!shared::set_up_here(*root)) {
    output::info(std::string(shared::NOT_SET_UP_HERE) + ".");
  } else {
    output::info(
        "Run [bold]vorbix sync[/bold] inside the repo to link one, or [bold]vorbix auth login[/bold] if you have not "
        "signed in yet.");
  }
  // Thrown only after the advice is printed, so a fatal call still tells the user what to do next.
  // It also means the cloud tip below is never reached in fatal mode.
  if (options.fatal) throw CommandExit{1};
  if (!web_url.empty() && output::is_decorated())
    output::console().print("\n[dim]Tip: Connect to [link=" + std::string(web_url) +
                            "]vorbix cloud[/link] to manage rules, explore architecture change history, and track "
                            "rule adherence over time.[/dim]");
  // A default-constructed Json is null, and _require_synced_cache tests for exactly that with
  // is_null().
  return Json();
}

}  // namespace detail

std::pair<Path, Path> _cache_dir() {
  Path repo_root = shared::get_repo_root();
  // Must be computed before the return, which moves repo_root away.
  Path cache_dir = paths::platform_dir(repo_root);
  return {std::move(repo_root), std::move(cache_dir)};
}

// Anything other than a map is replaced by an empty one, so callers can look up keys without
// checking the type.
Json _local_config(const Path& repo_root) {
  Json config = shared::load_local_config(repo_root);
  return config.is_object() ? config : Json::object();
}

ProjectCache _load_project_cache() {
  auto [repo_root, cache_dir] = _cache_dir();
  Json config = _local_config(repo_root);
  return {std::move(repo_root), std::move(cache_dir), std::move(config)};
}

Json require_project(const Json& config, std::string_view need, RequireOptions options) {
  return detail::require_project(config, need, options, config::settings::settings().default_web_url);
}

bool _check_cache(const Path& repo_root, const Path& cache_dir) {
  std::error_code ec;
  // With the error code overload, a path that cannot be examined counts as missing and ends in the
  // message below instead of a filesystem exception.
  if (!std::filesystem::exists(cache_dir, ec)) {
    output::error("No local cache. Run [bold]vorbix sync[/bold] first.");
    throw CommandExit{1};
  }
  // Staleness never stops the command: the old cache is still shown, after a warning.
  if (services::context_cache::_is_cache_stale(shared::load_local_config(repo_root)) == true)
    output::warning("Cache may be stale. Run [bold]vorbix sync[/bold] to refresh.");
  return true;
}

ProjectCache _require_synced_cache() {
  ProjectCache cache = _load_project_cache();
  // Runs before the cache check so that an unlinked repository ends with an explanation and status
  // 0, rather than with the missing-cache error and status 1.
  if (require_project(std::get<2>(cache)).is_null()) throw CommandExit{0};
  _check_cache(std::get<0>(cache), std::get<1>(cache));
  return cache;
}

}  // namespace vorbix::commands::_display
