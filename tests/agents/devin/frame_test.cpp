// The adapter's frame: identity, hook rows, attention mapping, the shared
// skills directory and the adapter's place in the production registry.
#include <gtest/gtest.h>
#include <chrono>
#include <fstream>

#include "agents/devin/devin_fixture.hpp"
#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::testing {
namespace {

// Checks the fixed outer surface of the adapter, mostly without a session store. Its identity,
// capabilities and hook rows are compared as dumped JSON text, and permission events are fed
// through the attention mapping. Skills are written to a temporary repository to see what is
// rewritten, what survives a bad record and when a lock file takes over. The last test looks at
// the adapter's position in the registry and at its detection through the environment variable.
TEST(DevinFrame, IdentityAndCapabilities) {
  const DevinAdapter adapter;
  EXPECT_EQ(adapter.name(), "devin");
  EXPECT_EQ(adapter.provider(), "cognition");
  EXPECT_TRUE(adapter.session_id_env_vars().empty());
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(platform::json::dumps(adapter.session_context_capabilities().to_json()),
            R"j({"tokens": true, "trace": true, "writes": true, "steps": true, "makeup": false})j");
}

TEST(DevinFrame, HookRowsAreTheGoldenRows) {
  const DevinAdapter adapter;
  // The session sync row comes from its own method and does not appear among the rows of
  // `get_hook_configs` below.
  EXPECT_EQ(platform::json::dumps(*adapter.get_session_start_config()),
            R"j({"type": "devin-hook", "event": "SessionStart", "command": "vorbix sync --session-start", )j"
            R"j("phase": "session_sync"})j");
  // Collecting the rows in one array also pins their order. Three of them share the PreToolUse
  // event and the exec matcher, and differ in command and phase.
  Json rows = Json::array();
  for (auto& row : adapter.get_hook_configs()) rows.push_back(row);
  EXPECT_EQ(platform::json::dumps(rows),
            "["
            R"j({"type": "devin-hook", "event": "SessionStart", "matcher": "", )j"
            R"j("command": "vorbix rules context --phase session_start --event SessionStart --agent devin", )j"
            R"j("phase": "session_start"}, )j"
            R"j({"type": "devin-hook", "event": "PreToolUse", "matcher": "exec", )j"
            R"j("command": "vorbix rules context --phase pre_commit --event PreToolUse --agent devin", )j"
            R"j("phase": "pre_commit"}, )j"
            R"j({"type": "devin-hook", "event": "PreToolUse", "matcher": "exec", )j"
            R"j("command": "vorbix rules context --phase pre_push --event PreToolUse --agent devin", )j"
            R"j("phase": "pre_push"}, )j"
            R"j({"type": "devin-hook", "event": "PreToolUse", "matcher": "exec", )j"
            R"j("command": "vorbix rules context --event PreToolUse --agent devin", "phase": "enforcement"}, )j"
            R"j({"type": "devin-hook", "event": "PostToolUse", "matcher": "exit_plan_mode", )j"
            R"j("command": "vorbix ledger mark spec-approved --from-hook --agent devin", )j"
            R"j("phase": "auto_mark_spec_approved"}, )j"
            R"j({"type": "devin-hook", "event": "PermissionRequest", "matcher": "", )j"
            R"j("command": "vorbix attention record --from-hook --agent devin", "phase": "attention"})j"
            "]");
}

TEST(DevinFrame, PermissionRequestsBecomeAttentionItems) {
  const DevinAdapter adapter;
  const std::string use_exec = "Devin needs permission to use exec";
  const std::string to_continue = "Devin needs permission to continue";
  // A non-empty `hook_event_name` decides, and `event` is read when that name is empty or absent:
  // Notification beside a PermissionRequest `event` gives nothing. The match is case-sensitive. A
  // tool name that is missing, empty, a number or a list still gives an item, with the general
  // wording. A payload that is an array gives none.
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {{{"hook_event_name", "PermissionRequest"}, {"tool_name", "exec"}}, use_exec},
      {{{"event", "PermissionRequest"}, {"tool_name", "exec"}}, use_exec},
      {{{"hook_event_name", ""}, {"event", "PermissionRequest"}, {"tool_name", "exec"}}, use_exec},
      {{{"hook_event_name", "Notification"}, {"event", "PermissionRequest"}}, std::nullopt},
      {{{"hook_event_name", "PermissionRequest"}}, to_continue},
      {{{"hook_event_name", "PermissionRequest"}, {"tool_name", ""}}, to_continue},
      {{{"hook_event_name", "PermissionRequest"}, {"tool_name", 3}}, to_continue},
      {{{"hook_event_name", "PermissionRequest"}, {"tool_name", {"exec"}}}, to_continue},
      {{{"hook_event_name", "permissionrequest"}, {"tool_name", "exec"}}, std::nullopt},
      {Json::array({"PermissionRequest"}), std::nullopt},
  };
  for (const auto& [payload, text] : cases) {
    const auto item = adapter.map_attention_event(payload);
    if (!text) {
      EXPECT_FALSE(item) << payload.dump();
      continue;
    }
    // The assertion ends the test on an empty result, so the dereference below is reached with a
    // value.
    ASSERT_TRUE(item) << payload.dump();
    EXPECT_EQ(platform::json::dumps(*item), platform::json::dumps(Json{{"kind", "permission"}, {"text", *text}}));
  }
}

TEST(DevinFrame, SkillsGoToTheDirectorySharedWithOtherAgentsOnce) {
  TempDir repo;
  LogCapture log;
  const DevinAdapter adapter;
  const std::vector<Json> skills{Json{{"slug", "review"}, {"content", "Review the change."}}};
  adapter.write_skills(repo.path(), skills);
  const stdfs::path file = repo.path() / ".agents" / "skills" / "vorbix-review" / "SKILL.md";
  ASSERT_TRUE(stdfs::is_regular_file(file));
  // Setting the file's time back an hour makes a rewrite visible at once, without a sleep: a
  // rewritten file would carry a current time. The old time must survive a write by the other
  // adapter and a second one by this adapter, since the content is unchanged.
  const auto old = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
  stdfs::last_write_time(file, old);
  // The other agent that reads .agents/skills writes the same files.
  agents::codex_cli::CodexCliAdapter().write_skills(repo.path(), skills);
  adapter.write_skills(repo.path(), skills);
  EXPECT_EQ(stdfs::last_write_time(file), old);

  // The second entry is not an object, so the distribution fails partway. The error is logged
  // rather than thrown, and the skill written before it stays on disk.
  adapter.write_skills(repo.path(), {Json{{"slug", "ok"}}, Json("not a record")});
  bool logged = false;
  for (const auto& m : log.messages(platform::log::Level::debug)) {
    logged = logged || m.rfind("Skill distribution to Devin failed (best-effort)", 0) == 0;
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(stdfs::exists(repo.path() / ".agents" / "skills" / "vorbix-ok" / "SKILL.md"));

  EXPECT_FALSE(adapter.npx_covers_skills(repo.path()));
  // The temporary stream is closed at the end of this statement, so the lock file is complete
  // before the next line reads it. An entry for a vorbix skill in it turns the answer from false
  // to true.
  std::ofstream(repo.path() / "skills-lock.json") << R"({"skills": {"vorbix-review": {}}})";
  EXPECT_TRUE(adapter.npx_covers_skills(repo.path()));
}

TEST(DevinFrame, TheProductionRegistryHoldsDevinAfterClaudeCode) {
  TempHome home;
  std::vector<std::string> names;
  for (const auto& adapter : agents::registry::iter_adapters()) names.push_back(adapter->name());
  const auto claude = std::find(names.begin(), names.end(), "claude-code");
  const auto devin = std::find(names.begin(), names.end(), "devin");
  // Devin must be present before its position is compared; it stands directly behind claude-code.
  ASSERT_NE(devin, names.end());
  EXPECT_EQ(claude + 1, devin);
  for (const char* later : {"cursor", "codex-cli", "opencode", "gemini-cli", "aider"}) {
    const auto it = std::find(names.begin(), names.end(), later);
    // Adapters from this list that are not registered are skipped; those present must come later
    // than Devin.
    if (it != names.end()) { EXPECT_GT(it, devin) << later; }
  }
  // The variable points to a file that does not exist. Being set is enough for detection, so the
  // store need not have been created yet.
  home.setenv("CHISEL_SESSION_DB", (home.path() / "none.db").string());
  ASSERT_TRUE(agents::registry::detect_active_agent());
  EXPECT_EQ(agents::registry::detect_active_agent()->name(), "devin");
}

}  // namespace
}  // namespace vorbix::testing
