// The adapter's frame: identity, detection, hook rows and skills.
#include <system_error>

#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/agents/codex_cli/internal.hpp"
#include "vorbix/agents/hook_phases.hpp"
#include "vorbix/agents/skill_files.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::codex_cli {

namespace stdfs = std::filesystem;

namespace internal {

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.agents.codex_cli"); }

}  // namespace internal

namespace {

// Codex's matcher selects by tool name only, so no row carries an `if`.
Json hook_row(std::string_view event, const char* matcher, std::string_view command, std::string_view phase) {
  Json row = Json::object();
  row["type"] = "codex-hook";
  row["event"] = event;
  if (matcher) row["matcher"] = matcher;
  row["command"] = command;
  row["phase"] = phase;
  return row;
}

bool any_rollout_below(const Path& dir) {
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return false;
  stdfs::recursive_directory_iterator it(dir, stdfs::directory_options::skip_permission_denied, ec);
  if (ec) return false;
  for (const stdfs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    if (platform::text::starts_with(name, "rollout-") && platform::text::ends_with(name, ".jsonl")) return true;
  }
  return false;
}

}  // namespace

CodexCliAdapter::CodexCliAdapter() {
  name_ = "codex-cli";
  provider_ = "openai";
  session_id_env_vars_ = {"CODEX_THREAD_ID"};
  capabilities_ = {true, true, true, true, false};
}

bool CodexCliAdapter::npx_covers_skills(const Path& repo_root) const {
  return skill_files::npx_covers_agents_skills(repo_root);
}

void CodexCliAdapter::_write_skills_impl(const Path& repo_root, const std::vector<Json>& skills) {
  skill_files::write_agents_skills(repo_root, skills);
}

void CodexCliAdapter::write_skills(const Path& repo_root, const std::vector<Json>& skills) const {
  try {
    _write_skills_impl(repo_root, skills);
  } catch (const std::exception& e) {
    internal::logger().debug("Skill distribution to Codex CLI failed (best-effort): {}", e.what());
  }
}

// Detection looks only under ~/.codex: CODEX_HOME moves the sessions, not
// the sign that Codex is installed here.
bool CodexCliAdapter::detect() const {
  try {
    const Path codex = platform::fs::home_dir() / ".codex";
    std::error_code ec;
    if (!stdfs::is_regular_file(codex / "config.toml", ec)) return false;
    if (const auto session = platform::process::getenv("CODEX_CLI_SESSION"); session && !session->empty()) return true;
    if (stdfs::is_directory(stdfs::current_path() / ".codex", ec)) return true;
    return any_rollout_below(codex / "sessions");
  } catch (...) {
    return false;
  }
}

// The sync takes in a pending attestation, so it is bound to the session
// start alone: before a tool call it would take the attestation away while
// the agent is still writing it.
std::optional<Json> CodexCliAdapter::get_session_start_config() const {
  return hook_row("SessionStart", nullptr, "vorbix sync --session-start", "session_sync");
}

// Codex offers no filter on the command, so every shell call runs every
// PreToolUse row: one row answers the gates and the enforcement in one
// process, and the installer drops the separate gate rows older versions
// wrote.
std::vector<Json> CodexCliAdapter::get_hook_configs() const {
  Json tool_call =
      hook_row("PreToolUse", "^Bash$", "vorbix rules context --with-gates --event PreToolUse --agent codex-cli",
               "enforcement");
  tool_call[std::string(hook_phases::ANSWERS_KEY)] = Json::array({"pre_commit", "pre_push"});
  return {
      hook_row("SessionStart", "", "vorbix rules context --phase session_start --event SessionStart --agent codex-cli",
               "session_start"),
      std::move(tool_call),
  };
}

}  // namespace vorbix::agents::codex_cli
