// Which rows in an agent's file are the tool's: by their phase stamp first,
// by an exact legacy command otherwise.
#include <gtest/gtest.h>

#include "vorbix/agents/hook_phases.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::agents::hook_phases {
namespace {

TEST(HookPhases, PhasePredicates) {
  struct Case {
    Json phase;
    bool declared, retired;
  };
  const Case cases[] = {
      {"session_start", true, false}, {"commit_capture", true, false}, {"loop_status", false, true},
      {"auto_mark_tests_run", false, true}, {"Session_Start", false, false}, {nullptr, false, false},
      {3, false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase.dump());
    EXPECT_EQ(is_declared(c.phase), c.declared);
    EXPECT_EQ(is_retired(c.phase), c.retired);
    EXPECT_EQ(is_known(c.phase), c.declared || c.retired);
  }
  // Every phase has legacy commands, so that unstamped rows of any of them are found.
  for (const auto& p : HOOK_PHASES) EXPECT_FALSE(legacy_commands(p.name).empty()) << p.name;
  for (const auto& p : RETIRED_HOOK_PHASES) EXPECT_FALSE(legacy_commands(p.name).empty()) << p.name;
}

TEST(HookPhases, HookFileFor) {
  EXPECT_EQ(hook_file_for("/r", Json("cursor-hook")), Path("/r/.cursor/hooks.json"));
  EXPECT_EQ(hook_file_for("/r", Json("devin-hook")), Path("/r/.devin/config.json"));
  EXPECT_EQ(hook_file_for("/r", Json("windsurf-hook")), std::nullopt);
  EXPECT_EQ(hook_file_for("/r", Json(7)), std::nullopt);
  EXPECT_EQ(hook_file_for("/r", Json()), std::nullopt);
}

TEST(HookPhases, RowMatches) {
  const std::string tests_run =
      "sh -c 'payload=$(cat); printf %s \"$payload\" | grep -qE \"(pytest|npm (run )?test|yarn test|pnpm test|go "
      "test|cargo test|make test|vitest|jest)\" && printf %s \"$payload\" | vorbix ledger mark tests-run --from-hook "
      "|| true'";
  struct Case {
    Json row_phase;
    Json command;
    const char* phase;
    bool matches;
  };
  const Case cases[] = {
      // A stamp decides alone, however alike the commands are.
      {"session_start", "vorbix rules context --phase pre_commit --event PreToolUse", "pre_commit", false},
      {"session_start", "vorbix rules context --phase pre_commit --event PreToolUse", "session_start", true},
      {"stop_gate", "anything", "stop_gate", true},
      // Without a known stamp only an exact legacy command counts, trimmed.
      {nullptr, "  vorbix sync --session-start  ", "session_sync", true},
      {nullptr, "vorbix sync --session-start --user", "session_sync", false},
      {"no_such_phase", "vorbix sync --session-start", "session_sync", true},
      {"Session_Sync", "vorbix sync --session-start", "session_sync", true},
      {nullptr, nullptr, "session_sync", false},
      {nullptr, 12, "session_sync", false},
      {nullptr, tests_run, "auto_mark_tests_run", true},
      {nullptr, "vorbix attest add --from-hook --agent claude-code --user", "commit_capture", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row_phase.dump() + " " + c.command.dump() + " " + c.phase);
    EXPECT_EQ(row_matches(c.row_phase, c.command, c.phase), c.matches);
  }
}

}  // namespace
}  // namespace vorbix::agents::hook_phases
