// A declared row put into a loaded document, and the tool's rows taken out
// again, in the nested shape and in Cursor's flat shape: what is replaced,
// what is migrated, and what of the user's stays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/log_capture.hpp"
#include "hooks/installer/file_bytes.hpp"
#include "support/temp_dirs.hpp"
#include "vorbix/hooks/installer.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::testing {
namespace {

namespace installer = vorbix::hooks::installer;
namespace stdfs = std::filesystem;
using platform::json::dumps;
using platform::json::loads;

// The document before, the row to apply and the document expected after, all as JSON text. The
// last is a std::string because some cases build it by joining pieces.
struct ApplyCase {
  const char* name;
  const char* before;
  const char* row;
  std::string after;
};

// Declares no matcher; the entry written for it still gets an empty one, as the first nested case
// shows.
const char* const SYNC = R"({"type": "claude-code-hook", "event": "SessionStart", "command": "vorbix sync --session-start", "phase": "session_sync"})";
// The raw string needs its own delimiter J because the condition contains a closing parenthesis
// followed by a quote, which would end a plain raw string early.
const char* const GATE = R"J({"type": "claude-code-hook", "event": "PreToolUse", "matcher": "Bash", "if": "Bash(git *)", "command": "vorbix rules context --phase pre_commit --event PreToolUse --v2", "phase": "pre_commit"})J";
// GATE as it must appear in the file: the matcher sits on the entry, the command and its "if" on
// the inner hook, "phase" turns into the vorbixPhase stamp, and the event is no longer a member
// because it becomes the key of the list.
const char* const NEW_GATE = R"J({"matcher": "Bash", "hooks": [{"type": "command", "command": "vorbix rules context --phase pre_commit --event PreToolUse --v2", "if": "Bash(git *)", "vorbixPhase": "pre_commit"}]})J";

// Applies one declared row to one document per case. The row's earlier forms are taken out under
// whichever event they stand, and the new one is then appended as an entry of its own, so it ends
// up behind the user's entries.
TEST(AgentRows, NestedShape) {
  // A std::string is needed here so that the raw literals in the table can be joined to it with +.
  const std::string new_gate = NEW_GATE;
  // Details to keep in mind when changing a case: in the list layout a converted hook without a
  // type stays without one, while a newly applied row gets "type": "command". An empty "if" is not
  // written. The old gate command without --v2 counts as the tool's, but the same text with --x
  // does not.
  const ApplyCase cases[] = {
      {"hooks created", R"({"model": "x"})", SYNC,
       R"({"model": "x", "hooks": {"SessionStart": [{"matcher": "", "hooks": [{"type": "command", "command": "vorbix sync --session-start", "vorbixPhase": "session_sync"}]}]}})"},
      {"legacy list layout converted, strings lost, empty event to SessionStart",
       R"({"hooks": [{"event": "PreToolUse", "type": "command", "command": "x"}, "s", {"event": "", "matcher": "m", "command": "y"}], "after": 1})",
       R"({"event": "Stop", "command": "z"})",
       R"({"hooks": {"PreToolUse": [{"matcher": "", "hooks": [{"type": "command", "command": "x"}]}], "SessionStart": [{"matcher": "m", "hooks": [{"command": "y"}]}], "Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "z"}]}]}, "after": 1})"},
      {"an older row of the phase under another event moves",
       R"({"hooks": {"Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "old", "vorbixPhase": "pre_commit"}]}], "PreToolUse": [{"matcher": "Edit", "hooks": [{"type": "command", "command": "mine"}]}]}})",
       GATE,
       R"({"hooks": {"PreToolUse": [{"matcher": "Edit", "hooks": [{"type": "command", "command": "mine"}]}, )" + new_gate + "]}}"},
      {"a legacy unstamped row is migrated; one with an extra flag is not the tool's",
       R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "vorbix rules context --phase pre_commit --event PreToolUse"}]}, {"matcher": "Bash", "hooks": [{"type": "command", "command": "vorbix rules context --phase pre_commit --event PreToolUse --x"}]}]}})",
       GATE,
       R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "vorbix rules context --phase pre_commit --event PreToolUse --x"}]}, )" + new_gate + "]}}"},
      {"a user's hook sharing the entry stays with its matcher and members",
       R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "note": 1, "hooks": [{"type": "command", "command": "old", "vorbixPhase": "pre_commit"}, {"type": "command", "command": "mine"}]}]}})",
       GATE,
       R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "note": 1, "hooks": [{"type": "command", "command": "mine"}]}, )" + new_gate + "]}}"},
      {"a row stamped with another phase is never touched",
       R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "vorbix rules context --phase pre_commit --event PreToolUse --v2", "vorbixPhase": "pre_push"}]}]}})",
       GATE,
       R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "vorbix rules context --phase pre_commit --event PreToolUse --v2", "vorbixPhase": "pre_push"}]}, )" + new_gate + "]}}"},
      {"an unstamped row already registered under its event is skipped",
       R"({"hooks": {"SessionStart": [{"matcher": "", "hooks": [{"type": "command", "command": "vorbix go"}]}]}})",
       R"({"event": "SessionStart", "command": "vorbix go"})",
       R"({"hooks": {"SessionStart": [{"matcher": "", "hooks": [{"type": "command", "command": "vorbix go"}]}]}})"},
      {"registered only under another event: added under its own",
       R"({"hooks": {"Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "vorbix go"}]}]}})",
       R"({"event": "SessionStart", "command": "vorbix go", "if": ""})",
       R"({"hooks": {"Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "vorbix go"}]}], "SessionStart": [{"matcher": "", "hooks": [{"type": "command", "command": "vorbix go"}]}]}})"},
      {"an event of the wrong kind: old rows still leave, the row is not applied",
       R"({"hooks": {"Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "old", "vorbixPhase": "pre_commit"}]}], "PreToolUse": "x"}})",
       GATE, R"({"hooks": {"PreToolUse": "x"}})"},
      {"hooks of the wrong kind: nothing", R"({"hooks": 3})", SYNC, R"({"hooks": 3})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed anew for each case because the row is applied to the document in place.
    Json doc = loads(c.before);
    installer::_apply_claude_row(doc, loads(c.row));
    // Comparing the dumped text checks the order of the members too, so "hooks" has to keep its
    // place ahead of "after" in the converted list layout.
    EXPECT_EQ(dumps(doc), dumps(loads(c.after)));
  }
}

// Replacing a row means taking it out and appending it again, which could shuffle or multiply
// entries. This test pins down that repeated use comes to rest.
TEST(AgentRows, ApplyingTheSameRowsAgainChangesNothing) {
  Json doc = loads(R"({"hooks": {"PreToolUse": [{"matcher": "Edit", "hooks": [{"type": "command", "command": "mine"}]}]}})");
  // The second round already meets the tool's own rows, so the text saved afterwards is the result
  // of a replacement and not just of a first insertion.
  for (int round = 0; round < 2; ++round) {
    installer::_apply_claude_row(doc, loads(SYNC));
    installer::_apply_claude_row(doc, loads(GATE));
  }
  const std::string once = dumps(doc);
  installer::_apply_claude_row(doc, loads(SYNC));
  installer::_apply_claude_row(doc, loads(GATE));
  EXPECT_EQ(dumps(doc), once);
  // One entry is the user's Edit hook and the other the gate; the sync row sits under SessionStart
  // and does not count here.
  EXPECT_EQ(doc["hooks"]["PreToolUse"].size(), 2u);
}

// Flat rows stand directly in the event's list, without an entry around them, so there is no
// matcher to keep and no inner list to empty.
TEST(AgentRows, FlatShape) {
  // The type and the empty matcher are part of the declaration only; the row written from it has
  // just the command and the stamp.
  const char* const row = R"({"type": "cursor-hook", "event": "sessionStart", "matcher": "", "command": "vorbix b", "phase": "session_start"})";
  // Version 1 is filled in only when the member is absent, so a file with version 2 keeps its
  // number. The long unstamped command there is recognised as the tool's and replaced at the end
  // of the list, behind "other". In the last case the matcher "m" plays no part: the same command
  // under the same event is enough to skip the row.
  const ApplyCase cases[] = {
      {"version and hooks added", "{}", row,
       R"({"version": 1, "hooks": {"sessionStart": [{"command": "vorbix b", "vorbixPhase": "session_start"}]}})"},
      {"another version stays; another tool's row stays in place; the old row is replaced",
       R"({"version": 2, "hooks": {"sessionStart": [{"command": "vorbix sync --session-start >/dev/null 2>&1; vorbix rules context --phase session_start --agent cursor"}, {"command": "other"}]}})",
       row, R"({"version": 2, "hooks": {"sessionStart": [{"command": "other"}, {"command": "vorbix b", "vorbixPhase": "session_start"}]}})"},
      {"hooks as a list: not applied, version still added", R"({"hooks": []})", row, R"({"hooks": [], "version": 1})"},
      {"an unstamped row already present is skipped", R"({"version": 1, "hooks": {"stop": [{"command": "x"}]}})",
       R"({"event": "stop", "command": "x", "matcher": "m"})", R"({"version": 1, "hooks": {"stop": [{"command": "x"}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = loads(c.before);
    installer::_apply_cursor_row(doc, loads(c.row));
    EXPECT_EQ(dumps(doc), dumps(loads(c.after)));
  }
}

// Runs the removers on real files, where it also matters whether the file is written at all and
// what happens if it cannot be parsed.
TEST(AgentRows, FileRemovers) {
  TempHome home;
  const stdfs::path file = home.path() / "settings.json";
  struct Case {
    const char* name;
    const char* before;
    const char* command;
    // With a phase filled in, rows are chosen by their stamp and the command is not consulted, as
    // the first case shows by passing "ignored". An empty phase falls back to comparing the
    // command.
    std::optional<std::string_view> phase;
    const char* after;  // nullptr: left byte for byte
  };
  // The comparison by command is exact: removing "vorbix x" leaves "vorbix x " with its trailing
  // space. That path also drops "B", which is empty, and "C", whose only entry has no hooks, while
  // removal by phase leaves the empty "Other" list alone.
  const Case cases[] = {
      {"by phase, whatever the command became",
       R"({"hooks": {"Stop": [{"matcher": "", "hooks": [{"type": "command", "command": "vorbix x --new", "vorbixPhase": "pre_commit"}, {"command": "mine"}]}], "Other": []}})",
       "ignored", "pre_commit", R"({"hooks": {"Stop": [{"matcher": "", "hooks": [{"command": "mine"}]}], "Other": []}})"},
      {"by phase, nothing of the phase: not written",
       R"({"hooks": {"Other": []}})", "", "pre_commit", nullptr},
      {"an empty phase removes by exact command and drops empty events and entries",
       R"({"hooks": {"A": [{"matcher": "", "hooks": [{"command": "vorbix x"}, {"command": "vorbix x "}]}], "B": [], "C": [{"matcher": ""}]}, "v": 1})",
       "vorbix x", "", R"({"hooks": {"A": [{"matcher": "", "hooks": [{"command": "vorbix x "}]}]}, "v": 1})"},
      {"invalid JSON", "{\"hooks\": {", "vorbix x", std::nullopt, nullptr},
      {"a list at the top", "[{\"hooks\": {}}]", "vorbix x", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(file, c.before);
    // Created anew in each case, so that a warning can be traced to the case that caused it.
    LogCapture log;
    installer::_remove_hook_command_from_json(file, c.command, c.phase);
    if (c.after) {
      // The expected document goes through the installer's own renderer, so the check covers the
      // layout of the file as well as its content.
      EXPECT_EQ(slurp(file), installer::_render_config(loads(c.after)));
    } else {
      // Comparing with the original text catches a rewrite that would only change the formatting,
      // and it shows that unreadable input is kept for the user.
      EXPECT_EQ(slurp(file), c.before);
    }
    // Applies to the broken JSON and the top-level list too: such a file is passed over without a
    // warning.
    EXPECT_TRUE(log.messages(platform::log::Level::warning).empty());
  }

  const stdfs::path cursor = home.path() / "hooks.json";
  spit(cursor, R"({"version": 1, "hooks": {"sessionStart": [{"command": "vorbix b"}, {"command": "other"}], "stop": [{"command": "vorbix b"}]}})");
  // The command is removed under both events. "stop" held nothing else and disappears, while
  // "sessionStart" keeps the other row and the version stays.
  installer::_remove_cursor_hook_command(cursor, "vorbix b");
  EXPECT_EQ(slurp(cursor), installer::_render_config(loads(R"({"version": 1, "hooks": {"sessionStart": [{"command": "other"}]}})")));

  // A missing file is not created, nor its lock.
  installer::_remove_hook_command_from_json(home.path() / "none" / "settings.json", "x");
  // Checking the parent directory covers the settings file and a lock beside it at once, since
  // neither could exist without it.
  EXPECT_FALSE(stdfs::exists(home.path() / "none"));
}

}  // namespace
}  // namespace vorbix::testing
