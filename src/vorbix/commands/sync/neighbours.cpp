// What the sync run asks of agent-side hook upkeep and agent guidance, in
// one place, so each call site changes here and nowhere else.
#include <array>
#include <set>
#include <string_view>
#include <system_error>

#include "vorbix/agents/registry.hpp"
#include "vorbix/commands/sync/steps.hpp"
#include "vorbix/hooks/agent_guidance.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/services/shared.hpp"

namespace vorbix::commands::sync::detail {

namespace stdfs = std::filesystem;
namespace installer = vorbix::hooks::installer;

namespace {

// The agents that can receive the managed block and their instruction files.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kAgentFiles{{
    {"claude-code", "CLAUDE.md"},
    {"gemini-cli", "GEMINI.md"},
    {"cursor", ".cursor/rules/vorbix.mdc"},
    {"codex", "AGENTS.md"},
    {"opencode", "AGENTS.md"},
    {"windsurf", "AGENTS.md"},
    {"copilot", ".github/copilot-instructions.md"},
    {"devin", "AGENTS.md"},
}};

bool is_key(std::string_view name) {
  for (const auto& [key, file] : kAgentFiles)
    if (key == name) return true;
  return false;
}

}  // namespace

void _heal_session_hooks(const Path& repo_root, const Json& /*cfg*/) noexcept {
  // Git side: a set-up repository gets back the blocks whose scripts exist.
  try {
    if (!services::shared::local_config_exists(repo_root)) return;
    std::error_code ec;
    if (stdfs::is_regular_file(repo_root / "scripts" / "vorbix-attestation-check.sh", ec))
      installer::install_hook(repo_root, installer::PRE_COMMIT_COMMAND);
    if (stdfs::is_regular_file(repo_root / "scripts" / "vorbix-post-commit-upload.sh", ec))
      installer::install_post_commit_hook(repo_root, installer::POST_COMMIT_COMMAND);
  } catch (const std::exception&) {
  }
}

Json _session_start_payload(const std::string& summary) {
  Json inner = Json::object();
  inner["hookEventName"] = "SessionStart";
  inner["additionalContext"] = summary;
  Json payload = Json::object();
  payload["hookSpecificOutput"] = std::move(inner);
  return payload;
}

Json _declared_project(const Path& /*workspace*/) { return nullptr; }

std::vector<std::string> _seedable_agents() {
  std::set<std::string> keys;
  for (const auto& [key, file] : kAgentFiles) keys.emplace(key);
  return {keys.begin(), keys.end()};
}

std::optional<std::string> _resolve_seed_agent(const std::string& raw) {
  if (is_key(raw)) return raw;
  std::string name = agents::registry::normalize_agent_name(raw);
  if (name == "codex-cli") name = "codex";
  if (is_key(name)) return name;
  return std::nullopt;
}

std::vector<std::string> _detect_seedable(const Path& dir) {
  std::vector<std::string> found;
  for (const auto& [key, file] : kAgentFiles)
    if (platform::fs::exists_no_follow(dir / file)) found.emplace_back(key);
  return found;
}

std::vector<std::string> _seed_agents(const Path& /*dir*/, const std::vector<std::string>& /*agents*/) { return {}; }

std::size_t _platform_skill_count(const Path& dir) { return hooks::agent_guidance::installed_platform_slugs(dir).size(); }

}  // namespace vorbix::commands::sync::detail
