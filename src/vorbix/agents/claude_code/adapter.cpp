// The adapter's frame: identity, detection, hook rows, attention mapping, the
// npx coverage test and the skill files.
#include <system_error>

#include "vorbix/agents/claude_code.hpp"
#include "vorbix/agents/catalogue.hpp"
#include "vorbix/agents/claude_code/internal.hpp"
#include "vorbix/agents/skill_files.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"

namespace vorbix::agents::claude_code {

namespace stdfs = std::filesystem;

#define VORBIX_CLAUDE_CAPTURE_CLI "vorbix attest add --from-hook --agent claude-code --user"
const std::string_view _COMMIT_CAPTURE_CLI = VORBIX_CLAUDE_CAPTURE_CLI;
#ifdef _WIN32
const std::string_view COMMIT_CAPTURE_COMMAND = VORBIX_CLAUDE_CAPTURE_CLI;
#else
// The payload goes on with printf %s, so without a trailing newline, and
// only when it names a git commit; the CLI's failure never reaches the agent.
const std::string_view COMMIT_CAPTURE_COMMAND =
    "sh -c 'p=$(cat); case \"$p\" in *\"git commit\"*|*\"git\"*\"commit\"*) printf %s \"$p\" | "
    VORBIX_CLAUDE_CAPTURE_CLI " 2>/dev/null || true;; esac'";
#endif
#undef VORBIX_CLAUDE_CAPTURE_CLI

namespace internal {

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.agents.claude_code"); }

}  // namespace internal

namespace {

Json hook_row(std::string_view event, const char* matcher, const char* if_rule, std::string_view command,
              std::string_view phase, bool user_level = false) {
  Json row = Json::object();
  row["type"] = "claude-code-hook";
  row["event"] = event;
  if (matcher) row["matcher"] = matcher;
  if (if_rule) row["if"] = if_rule;
  row["command"] = command;
  row["phase"] = phase;
  if (user_level) row["user_level"] = true;
  return row;
}

bool env_equals(const char* name, std::string_view wanted) {
  const auto value = platform::process::getenv(name);
  return value && *value == wanted;
}

}  // namespace

ClaudeCodeAdapter::ClaudeCodeAdapter() {
  name_ = "claude-code";
  provider_ = "anthropic";
  session_id_env_vars_ = {"CLAUDE_CODE_SESSION_ID"};
  capabilities_ = {true, true, true, true, true};
}

bool ClaudeCodeAdapter::detect() const {
  try {
    if (env_equals("CLAUDECODE", "1")) return true;
    if (env_equals("CLAUDE_CODE_ENTRYPOINT", "cli")) return true;
    return env_equals("CLAUDE_CODE", "1");
  } catch (...) {
    return false;
  }
}

// The sync runs at session start and never before a tool call: every sync
// archives a pending attestation, which would take it away from the commit
// that the agent wrote it for.
std::optional<Json> ClaudeCodeAdapter::get_session_start_config() const {
  return hook_row("SessionStart", nullptr, nullptr, "vorbix sync --session-start", "session_sync");
}

std::vector<Json> ClaudeCodeAdapter::get_hook_configs() const {
  // The `if` rule keeps Claude Code from starting the gates for Bash calls
  // that do not run git. Commit capture lives only in the user's settings,
  // where no hook manager of the repository can delete it.
  return {
      hook_row("SessionStart", "", nullptr, "vorbix rules context --phase session_start --event SessionStart",
               "session_start"),
      hook_row("PreToolUse", "Bash", "Bash(git *)", "vorbix rules context --phase pre_commit --event PreToolUse",
               "pre_commit"),
      hook_row("PreToolUse", "Bash", "Bash(git *)", "vorbix rules context --phase pre_push --event PreToolUse",
               "pre_push"),
      hook_row("PreToolUse", "Bash", nullptr, "vorbix rules context --event PreToolUse --agent claude-code",
               "enforcement"),
      hook_row("PostToolUse", "ExitPlanMode", nullptr,
               "vorbix ledger mark spec-approved --from-hook --agent claude-code", "auto_mark_spec_approved"),
      hook_row("Notification", "", nullptr, "vorbix attention record --from-hook --agent claude-code", "attention"),
      hook_row("PostToolUse", "Bash", nullptr, COMMIT_CAPTURE_COMMAND, "commit_capture", true),
  };
}

std::optional<Json> ClaudeCodeAdapter::map_attention_event(const Json& payload) const {
  if (!payload.is_object()) return std::nullopt;
  const Json& hook_event = platform::json::member(payload, "hook_event_name");
  const Json& event = platform::value_text::truthy(hook_event) ? hook_event : platform::json::member(payload, "event");
  if (event != "Notification") return std::nullopt;
  const Json& message = platform::json::member(payload, "message");
  if (!message.is_string()) return std::nullopt;
  const std::string& text = message.get_ref<const std::string&>();
  if (platform::text::strip(text).empty()) return std::nullopt;
  const std::string lowered = platform::text::lower(text);
  const bool permission = lowered.find("permission") != std::string::npos ||
                          lowered.find("approve") != std::string::npos || lowered.find("allow") != std::string::npos;
  Json item = Json::object();
  item["kind"] = permission ? "permission" : "question";
  item["text"] = text;
  return item;
}

// The npx skills package installs into .agents/skills and links from
// .claude/skills; copies (no right to link) or dangling links leave Claude
// Code uncovered, and the adapter then writes real directories.
bool ClaudeCodeAdapter::npx_covers_skills(const Path& repo_root) const {
  const Path shared = platform::fs::resolve(repo_root / ".agents" / "skills");
  std::error_code ec;
  stdfs::directory_iterator it(repo_root / ".claude" / "skills", ec);
  if (ec) return false;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    const Path& entry = it->path();
    if (!platform::text::starts_with(entry.filename().string(), "vorbix-")) continue;
    const bool link = it->is_symlink(ec);
    if (ec) return false;
    if (!link || !stdfs::exists(entry, ec)) {
      if (ec) return false;
      continue;
    }
    const Path target = stdfs::canonical(entry, ec);
    if (ec) {
      ec.clear();
      continue;
    }
    for (Path p = target;; p = p.parent_path()) {
      if (p == shared) return true;
      if (p == p.parent_path()) break;
    }
  }
  return false;
}

void ClaudeCodeAdapter::write_skills(const Path& repo_root, const std::vector<Json>& skills) const {
  try {
    _write_skills_impl(repo_root, skills);
  } catch (const std::exception& e) {
    internal::logger().debug("Skill distribution to Claude Code failed (best-effort): {}", e.what());
  }
}

void ClaudeCodeAdapter::_write_skills_impl(const Path& repo_root, const std::vector<Json>& skills) const {
  const Path dir = repo_root / catalogue::by_name("claude-code")->skills_dir;
  platform::fs::make_dirs(dir);
  skill_files::_write_skill_files_to_dir(dir, skills, "skill_md");
}

}  // namespace vorbix::agents::claude_code
