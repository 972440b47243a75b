// Seeding a workspace for chosen agents without a hosted project: the managed
// block for each, and the personal and platform skills in each agent's own
// places. Setup, the local sync and guardrail setup all come through here.
#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "vorbix/agents/registry.hpp"
#include "vorbix/config/personal_context.hpp"
#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::hooks::agent_guidance {

namespace {

const auto& logger() { return platform::log::get("vorbix_divedovor.hooks.agent_guidance"); }

std::optional<std::string_view> instruction_file_of(std::string_view agent) {
  for (const auto& [name, file] : AGENT_FILE_MAP)
    if (name == agent) return file;
  return std::nullopt;
}

// An existing instruction file must be UTF-8 text for its block to be put in.
void expect_writable_text(const Path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  if (!platform::text::is_valid_utf8(platform::fs::read_bytes(file)))
    throw UnicodeDecodeError(file.string() + " is not UTF-8 text");
}

std::vector<Json> as_list(const Json& rows) {
  std::vector<Json> out;
  if (rows.is_array()) out.assign(rows.begin(), rows.end());
  return out;
}

}  // namespace

std::vector<std::string> seed_local_workspace(const Path& target_dir, const std::vector<std::string>& agents,
                                              const std::vector<Json>& skills, const std::vector<Json>& /*memories*/) {
  // A project line committed in the agent's own file survives re-seeding
  // in a clone that lacks the local configuration.
  const auto project_id_for = [&](const std::string& agent) {
    std::optional<std::string> project_id = declared_project_id(target_dir, agent);
    return project_id ? project_id : detail::_config_project_id(target_dir);
  };
  // Agents sharing an instruction file (four share AGENTS.md) would each
  // rewrite it in turn, and their blocks differ in the skills section: the
  // block of the last one whose block can be built is written, once.
  std::map<std::string_view, std::size_t> writer;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const auto file = instruction_file_of(agents[i]);
    if (!file) continue;
    try {
      generate_agent_guidance(agents[i], project_id_for(agents[i]), skills);
      writer[*file] = i;
    } catch (const std::exception&) {
    }
  }
  std::vector<std::string> seeded;
  for (std::size_t i = 0; i < agents.size(); ++i) {
    const std::string& agent = agents[i];
    const auto file = instruction_file_of(agent);
    if (!file) continue;
    try {
      const auto it = writer.find(*file);
      if (it == writer.end() || it->second == i) {
        detail::_write_agent_guidance_keeping_declared(
            target_dir, agent, [&] { return detail::_config_project_id(target_dir); }, skills);
      } else {
        // What the write would have refused, refused here too.
        generate_agent_guidance(agent, project_id_for(agent), skills);
        expect_writable_text(target_dir / *file);
      }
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
    if (auto slug = _slug_or_none(skill); slug && !slug->empty()) personal_slugs.insert(std::move(*slug));
  }
  for (Json& skill : read_platform_skills_from_npx(target_dir)) {
    const auto slug = _slug_or_none(skill);
    if (!slug || personal_slugs.count(*slug) == 0) skills.push_back(std::move(skill));
  }
  const std::vector<Json> memories = as_list(config::personal_context::load_personal_memories());
  return seed_local_workspace(target_dir, agents, skills, memories);
}

}  // namespace vorbix::hooks::agent_guidance
