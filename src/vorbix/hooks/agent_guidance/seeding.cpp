// Seeding a workspace for chosen agents without a hosted project: the managed
// block for each, and the personal and platform skills in each agent's own
// places. Setup, the local sync and guardrail setup all come through here.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "vorbix/agents/registry.hpp"
#include "vorbix/config/personal_context.hpp"
#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/platform/log.hpp"

namespace vorbix::hooks::agent_guidance {

namespace {

const auto& logger() { return platform::log::get("vorbix_divedovor.hooks.agent_guidance"); }

bool in_agent_table(std::string_view agent) {
  return std::any_of(AGENT_FILE_MAP.begin(), AGENT_FILE_MAP.end(), [&](const auto& row) { return row.first == agent; });
}

std::vector<Json> as_list(const Json& rows) {
  std::vector<Json> out;
  if (rows.is_array()) out.assign(rows.begin(), rows.end());
  return out;
}

}  // namespace

std::vector<std::string> seed_local_workspace(const Path& target_dir, const std::vector<std::string>& agents,
                                              const std::vector<Json>& skills, const std::vector<Json>& /*memories*/) {
  std::vector<std::string> seeded;
  for (const std::string& agent : agents) {
    if (!in_agent_table(agent)) continue;
    // A project line committed in the agent's own file survives re-seeding
    // in a clone that lacks the local configuration.
    std::optional<std::string> project_id = declared_project_id(target_dir, agent);
    if (!project_id) project_id = detail::_config_project_id(target_dir);
    try {
      write_agent_guidance(target_dir, agent, project_id, skills);
      if (!skills.empty()) {
        write_cursor_skills(target_dir, skills);
        write_windsurf_skills(target_dir, skills);
      }
      const auto adapter = agents::registry::get_adapter_by_name(agent);
      if (adapter && !skills.empty()) {
        try {
          adapter->write_skills(target_dir, skills);
        } catch (const std::exception& e) {
          logger().debug("write_skills failed for {}: {}", agent, e.what());
        }
      }
      seeded.push_back(agent);
    } catch (const std::exception& e) {
      logger().debug("Local seed failed for {}: {}", agent, e.what());
    }
  }
  return seeded;
}

std::vector<std::string> seed_agents(const Path& target_dir, const std::vector<std::string>& agents) {
  std::vector<Json> skills = as_list(config::personal_context::load_personal_skills());
  std::set<std::string> personal_slugs;
  for (const Json& skill : skills) {
    if (auto slug = detail::_slug_or_none(skill); slug && !slug->empty()) personal_slugs.insert(std::move(*slug));
  }
  for (Json& skill : read_platform_skills_from_npx(target_dir)) {
    const auto slug = detail::_slug_or_none(skill);
    if (!slug || personal_slugs.count(*slug) == 0) skills.push_back(std::move(skill));
  }
  const std::vector<Json> memories = as_list(config::personal_context::load_personal_memories());
  return seed_local_workspace(target_dir, agents, skills, memories);
}

}  // namespace vorbix::hooks::agent_guidance
