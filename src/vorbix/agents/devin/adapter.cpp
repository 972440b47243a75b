// The adapter's frame: identity, detection, hook rows, attention mapping and
// the skill operations.
#include <sys/stat.h>

#include "vorbix/agents/devin.hpp"
#include "vorbix/agents/devin/internal.hpp"
#include "vorbix/agents/skill_files.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"

namespace vorbix::agents::devin {

namespace internal {

const platform::log::Logger& logger() { return platform::log::get("vorbix_divedovor.agents.devin"); }

bool is_session_id(std::string_view text) { return platform::regex::cached(_SESSION_ID_RE).full_match(text); }

bool names_regular_file(const Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace internal

namespace {

Json hook_row(std::string_view event, const char* matcher, std::string_view command, std::string_view phase) {
  Json row = Json::object();
  row["type"] = "devin-hook";
  row["event"] = event;
  if (matcher) row["matcher"] = matcher;
  row["command"] = command;
  row["phase"] = phase;
  return row;
}

}  // namespace

DevinAdapter::DevinAdapter() {
  name_ = "devin";
  provider_ = "cognition";
  capabilities_ = {true, true, true, true, false};
}

bool DevinAdapter::npx_covers_skills(const Path& repo_root) const {
  return skill_files::npx_covers_agents_skills(repo_root);
}

void DevinAdapter::write_skills(const Path& repo_root, const std::vector<Json>& skills) const {
  try {
    skill_files::write_agents_skills(repo_root, skills);
  } catch (const std::exception& e) {
    internal::logger().debug("Skill distribution to Devin failed (best-effort): {}", e.what());
  }
}

// The sync takes in a pending attestation, so it runs at session start only,
// never before a tool call: there it would take the attestation away from the
// commit the agent is writing it for.
std::optional<Json> DevinAdapter::get_session_start_config() const {
  return hook_row("SessionStart", nullptr, "vorbix sync --session-start", "session_sync");
}

// Devin has no second filter on a shell call's command, so the git gates run
// on every `exec` and the command itself leaves at once when the call is no
// gated git command. Devin also runs Claude Code's rows, hence --agent devin.
std::vector<Json> DevinAdapter::get_hook_configs() const {
  return {
      hook_row("SessionStart", "", "vorbix rules context --phase session_start --event SessionStart --agent devin",
               "session_start"),
      hook_row("PreToolUse", "exec", "vorbix rules context --phase pre_commit --event PreToolUse --agent devin",
               "pre_commit"),
      hook_row("PreToolUse", "exec", "vorbix rules context --phase pre_push --event PreToolUse --agent devin",
               "pre_push"),
      hook_row("PreToolUse", "exec", "vorbix rules context --event PreToolUse --agent devin", "enforcement"),
      hook_row("PostToolUse", "exit_plan_mode", "vorbix ledger mark spec-approved --from-hook --agent devin",
               "auto_mark_spec_approved"),
      hook_row("PermissionRequest", "", "vorbix attention record --from-hook --agent devin", "attention"),
  };
}

std::optional<Json> DevinAdapter::map_attention_event(const Json& payload) const {
  if (!payload.is_object()) return std::nullopt;
  const Json& hook_event = platform::json::member(payload, "hook_event_name");
  const Json& event = platform::value_text::truthy(hook_event) ? hook_event : platform::json::member(payload, "event");
  if (event != "PermissionRequest") return std::nullopt;
  const Json& tool = platform::json::member(payload, "tool_name");
  Json item = Json::object();
  item["kind"] = "permission";
  if (tool.is_string() && !tool.get_ref<const std::string&>().empty()) {
    item["text"] = "Devin needs permission to use " + tool.get<std::string>();
  } else {
    item["text"] = "Devin needs permission to continue";
  }
  return item;
}

bool DevinAdapter::detect() const {
  const auto value = platform::process::getenv(std::string(_SESSION_DB_ENV));
  return value && !platform::text::strip(*value).empty();
}

}  // namespace vorbix::agents::devin
