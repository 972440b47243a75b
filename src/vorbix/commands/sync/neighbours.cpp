// What the sync run asks of agent-side hook upkeep and agent guidance, in
// one place, so each call site changes here and nowhere else.
#include <set>
#include <string_view>

#include "vorbix/agents/registry.hpp"
#include "vorbix/commands/_hook_output.hpp"
#include "vorbix/commands/sync/steps.hpp"
#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::sync::detail {

namespace installer = vorbix::hooks::installer;

namespace {
// The agents that can receive the managed block and their instruction files.
const auto& kAgentFiles = hooks::agent_guidance::AGENT_FILE_MAP;
}  // namespace

// Healing is best effort: a std::exception thrown while the names are read or inside the installer
// is swallowed here, so failed upkeep does not reach the caller.
void _heal_session_hooks(const Path& repo_root, const Json& cfg) noexcept {
  try {
    installer::AgentNames agents;
    const Json& configured = platform::json::member(cfg, "agents");
    // The list is engaged only for a non-empty array. Anything else, [] included, leaves `agents`
    // unset, so the installer gets no list at all rather than an empty one.
    if (configured.is_array() && !configured.empty()) {
      agents.emplace();
      for (const Json& name : configured) agents->push_back(platform::value_text::str(name));
    }
    installer::heal_at_session_start(repo_root, agents);
  } catch (const std::exception&) {
  }
}

// When render_hook_context yields no value the result is a null Json, which _print_session_summary
// takes as the sign to print nothing.
Json _session_start_payload(const std::string& summary) {
  return commands::_hook_output::render_hook_context("claude-code", "SessionStart", summary).value_or(Json());
}

Json _declared_project(const Path& workspace) {
  const auto declared = hooks::agent_guidance::workspace_declared_project(workspace);
  return declared ? Json(*declared) : Json();
}

// Passing the keys through a set sorts them, so the options listed in the seeding warnings keep a
// stable order.
std::vector<std::string> _seedable_agents() {
  std::set<std::string> keys;
  for (const auto& [key, file] : kAgentFiles) keys.emplace(key);
  return {keys.begin(), keys.end()};
}

std::optional<std::string> _resolve_seed_agent(const std::string& raw) {
  return hooks::agent_guidance::resolve_file_map_agent(raw);
}

std::vector<std::string> _detect_seedable(const Path& dir) { return hooks::agent_guidance::detect_agents(dir); }

std::vector<std::string> _seed_agents(const Path& dir, const std::vector<std::string>& agents) {
  return hooks::agent_guidance::seed_agents(dir, agents);
}

std::size_t _platform_skill_count(const Path& dir) {
  // Skills are counted by distinct contextType: two entries sharing one type and a third with
  // another give 2. An entry whose contextType is not a string adds nothing.
  std::set<std::string> types;
  for (const Json& skill : hooks::agent_guidance::read_platform_skills_from_npx(dir)) {
    const Json& type = platform::json::member(skill, "contextType");
    if (type.is_string()) types.insert(type.get<std::string>());
  }
  return types.size();
}

}  // namespace vorbix::commands::sync::detail
