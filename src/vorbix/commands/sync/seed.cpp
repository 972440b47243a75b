// Seeding a workspace that has no project: the managed instruction block and
// skills for the explicit, configured and detected agents.
#include <algorithm>
#include <set>
#include <system_error>

#include "vorbix/commands/sync.hpp"
#include "vorbix/commands/sync/steps.hpp"
#include "vorbix/config/personal_context.hpp"
#include "vorbix/config/settings.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/shared_services/session_context.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::sync::detail {

namespace stdfs = std::filesystem;
namespace out = vorbix::display::output;
namespace session_context = vorbix::shared_services::session_context;

namespace {

std::string options_list() { return platform::text::join(_seedable_agents(), ", "); }

// Whether `target` is the data directory or lies beneath it; false when
// either path cannot be resolved.
bool inside_data_dir(const Path& target, const Path& data_dir) {
  try {
    // Both paths are made absolute and canonical first, so a relative path or a symlink compares
    // as the place it leads to. weakly_canonical also accepts a path whose last parts do not exist
    // yet.
    const Path t = stdfs::weakly_canonical(stdfs::absolute(target));
    const Path d = stdfs::weakly_canonical(stdfs::absolute(data_dir));
    // With d as /h/.vorbix, the target /h/.vorbix/user gives `user` and d itself gives `.`, both
    // inside; /h/work gives `../work`, whose first part is `..`, so it is outside. An empty result
    // means that no relative path exists, as between different roots.
    const Path rel = t.lexically_relative(d);
    return !rel.empty() && *rel.begin() != "..";
  } catch (const std::exception&) {
    return false;
  }
}

// Whether `target` is the user's home directory itself; false when either
// path cannot be resolved.
bool is_home_dir(const Path& target) {
  try {
    return stdfs::weakly_canonical(stdfs::absolute(target)) ==
           stdfs::weakly_canonical(stdfs::absolute(platform::fs::home_dir()));
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

Path _seed_target(const session_context::SessionContext& session) {
  // Without a repository the process's working directory is the target.
  if (session.repo_root) return *session.repo_root;
  return stdfs::current_path();
}

void _seed_local(const Path& target_dir, const std::vector<std::string>& explicit_agents) {
  out::command_header("sync");
  const Path data_dir = config::settings::get_config_dir();
  // Checked before any agent is looked at, so naming one explicitly does not lift this refusal,
  // unlike the home directory rule below.
  if (inside_data_dir(target_dir, data_dir)) {
    out::warning("Refusing to seed inside the vorbix data directory (" + out::escape(data_dir.string()) + ")");
    return;
  }

  // The home directory holds the agents' own folders, which detection would
  // take for a workspace's: it is seeded only when an agent is named.
  if (explicit_agents.empty() && is_home_dir(target_dir)) {
    out::info("Nothing to seed in your home directory: run [bold]vorbix sync[/bold] inside a project's folder.");
    return;
  }

  // Names from all three sources meet here as resolved keys, so an agent that is named, configured
  // and detected is seeded once, and the set's order is the order of seeding.
  std::set<std::string> agents;
  for (const std::string& raw : explicit_agents) {
    if (const auto key = _resolve_seed_agent(raw))
      agents.insert(*key);
    else
      out::warning("Unknown agent '" + out::escape(raw) + "' (options: " + options_list() + ")");
  }
  // Configured names that do not resolve are skipped silently, whereas an unknown explicit name is
  // answered above with a warning and the valid options.
  const Json configured = platform::json::member(shared_services::shared::load_local_config(target_dir), "agents");
  if (configured.is_array())
    for (const Json& entry : configured)
      if (const auto key = _resolve_seed_agent(platform::value_text::str(entry))) agents.insert(*key);
  // Detection already yields seedable agents, so its keys go in without being resolved.
  for (const std::string& key : _detect_seedable(target_dir)) agents.insert(key);

  if (agents.empty()) {
    out::warning("No agent instruction files found in " + out::escape(target_dir.string()));
    out::console().print(
        "  [dim]seed one explicitly, e.g. [bold]vorbix sync --agent claude-code[/bold]  (options: " + options_list() +
        ")[/dim]");
    return;
  }
  const std::vector<std::string> written = _seed_agents(target_dir, {agents.begin(), agents.end()});
  if (!written.empty()) {
    const auto counts = config::personal_context::personal_counts();
    // Personal and platform skills are counted apart and added: 2 personal skill folders plus 3
    // npx entries of 2 distinct types give 4.
    const long long skills = counts.skills + static_cast<long long>(_platform_skill_count(target_dir));
    out::success("Seeded " + platform::text::join(written, ", "));
    // The singular is used for exactly 1, so zero reads "0 rules".
    const auto counted = [](long long n, const char* one, const char* many) {
      return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    out::console().print("  [dim]" + counted(counts.rules, "rule", "rules") + " · " +
                         counted(counts.memories, "memory", "memories") + " · " + counted(skills, "skill", "skills") +
                         " available to your agents here[/dim]");
    return;
  }
  // The session is resolved only once nothing was written, to pick the explanation: in local mode
  // the agent names are the likely cause, while in another mode the user is told to link the
  // project instead.
  const auto session = session_context::resolve_session(false, target_dir);
  if (session.mode == session_context::SessionMode::local) {
    out::warning("Nothing seeded (unknown agents?)");
  } else {
    out::warning("Nothing seeded — that workspace is " + std::string(session_context::mode_name(session.mode)) +
                 ", not local. Run [bold]vorbix sync[/bold] inside it to link its project instead.");
  }
}

}  // namespace vorbix::commands::sync::detail
