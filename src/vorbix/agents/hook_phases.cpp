/*
 * Decides which hook rows in an agent's configuration file belong to the tool, and for which
 * phase. A row is recognised in two steps: a stamp found in either phase table settles the matter,
 * and only a row without such a stamp has its command compared with the fixed strings kept per
 * phase. The phase name joins the phase tables, the command table and the stamps, so it must be
 * spelt alike in all three. The tables are constant, and the yes-or-no checks answer false for
 * JSON of the wrong type.
 */
#include "vorbix/agents/hook_phases.hpp"

#include <algorithm>

#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::hook_phases {

// The size is part of the type and must change together with the header. With fewer entries than
// the size, the rest would have empty names, and an empty stamp would then count as declared.
// Renaming a phase makes rows already stamped with the old name unknown, unless that name moves to
// the retired table.
const std::array<Phase, 8> HOOK_PHASES = {{
    {"session_sync",
     "Refreshes the offline context cache at session start. Destructive: it also scoops any pending "
     ".commit-attestation.yaml, which is why it is kept distinct from the read-only session_start emitter below."},
    {"session_start", "Injects rules and context at session start (read-only emitter)."},
    {"pre_commit", "Injects the pre-commit gate's rules, scoped to git commit/add."},
    {"pre_push", "Injects the pre-push gate's rules, scoped to git push."},
    {"enforcement",
     "Injects enforceable rules on every tool call. Deliberately unscoped, since enforceable rules must also see "
     "non-git commands."},
    {"auto_mark_spec_approved",
     "Records a spec-approved milestone from a plan-mode approval. The harness witnesses the ExitPlanMode tool "
     "event directly, so this is evidence rather than self-report."},
    {"attention", "Records that the human is needed, for the desktop app to surface."},
    {"commit_capture",
     "Records the commit a `git commit` tool call just made, from the harness rather than from a git hook, so "
     "capture survives a hook manager deleting post-commit. User-level only: it lives in ~/.claude/settings.json, "
     "where no repo file can remove it."},
}};

// A name stays here so that is_known still accepts its stamp and row_matches can find the row for
// removal. The old commands of these phases stay in kLegacy for rows that have no stamp.
const std::array<Phase, 3> RETIRED_HOOK_PHASES = {{
    {"loop_status",
     "Re-injected the active change's loop state at session start. Removed with the loop workflow: collection is "
     "passive, and nothing an agent reads at session start should describe process it is expected to run."},
    {"stop_gate",
     "Blocked turn end while a change's loop criteria were unmet. Removed with the loop workflow: vorbix never "
     "blocks on process evidence."},
    {"auto_mark_tests_run",
     "Recorded a tests-run milestone by pattern-matching the shell command string. Removed because a matcher "
     "cannot tell `npx vitest run` from `rg 'vitest'`: measured across this workspace, half the harness-marked "
     "test runs were fabricated, and both commit gates credited them. Agents self-report test runs instead \u2014 "
     "a weaker claim, honestly labelled, rather than a stronger one that is false. Note what this does and does "
     "not buy: it removes a source of ACCIDENTAL false evidence, which is the failure that was actually observed. "
     "It does not make the ledger unforgeable, and it leaves `tests-run` with no witnessed form at all. Restoring "
     "one means having vorbix execute the command and read its real exit code, rather than guessing from its "
     "text."},
}};

namespace {

// The argument must be a string literal, because it is joined to its neighbours at compile time.
// It brings its own leading space: " --agent cursor" yields "--from-hook --agent cursor || true'",
// while "" yields "--from-hook || true'".
#define VORBIX_TESTS_RUN_MARK(agent)                                                                        \
  "sh -c 'payload=$(cat); printf %s \"$payload\" | grep -qE \"(pytest|npm (run )?test|yarn test|pnpm test|go " \
  "test|cargo test|make test|vitest|jest)\" && printf %s \"$payload\" | vorbix ledger mark tests-run "        \
  "--from-hook" agent " || true'"

// The strings from here to kCommitCapture are compared whole, so changing even one space stops the
// matching rows from being recognised.
constexpr std::string_view kSessionSync[] = {"vorbix sync --session-start"};
// The two cursor commands contain the session_sync command as a prefix, yet they match
// session_start alone, since no partial match is made.
constexpr std::string_view kSessionStart[] = {
    "vorbix rules context --phase session_start --event SessionStart",
    "vorbix rules context --phase session_start --event SessionStart --agent codex-cli",
    "vorbix rules context --phase session_start --event SessionStart --agent devin",
    "vorbix rules context --phase session_start --event SessionStart --agent gemini-cli",
    "vorbix sync --session-start >/dev/null 2>&1; vorbix rules context --phase session_start --agent cursor",
    "vorbix sync --session-start >/dev/null 2>&1; vorbix rules context --phase session_start --agent cursor --user",
};
constexpr std::string_view kPreCommit[] = {
    "vorbix rules context --phase pre_commit --event PreToolUse",
    "vorbix rules context --phase pre_commit --event PreToolUse --agent codex-cli",
    "vorbix rules context --phase pre_commit --event PreToolUse --agent devin",
};
constexpr std::string_view kPrePush[] = {
    "vorbix rules context --phase pre_push --event PreToolUse",
    "vorbix rules context --phase pre_push --event PreToolUse --agent codex-cli",
    "vorbix rules context --phase pre_push --event PreToolUse --agent devin",
};
// These commands carry no --phase flag, which is what sets them apart from the pre_commit and
// pre_push commands.
constexpr std::string_view kEnforcement[] = {
    "vorbix rules context --event PreToolUse --agent claude-code",
    "vorbix rules context --event PreToolUse --agent codex-cli",
    "vorbix rules context --event PreToolUse --agent devin",
};
constexpr std::string_view kLoopStatus[] = {
    "vorbix loop status --brief",
    "vorbix loop status --brief --from-hook --agent claude-code",
    "vorbix loop status --brief --from-hook --agent codex-cli",
    "vorbix loop status --brief --from-hook --agent devin",
    "vorbix loop status --brief --from-hook --agent gemini-cli",
};
constexpr std::string_view kStopGate[] = {
    "vorbix loop gate --agent claude-code",
    "vorbix loop gate --agent codex-cli",
    "vorbix loop gate --agent cursor",
    "vorbix loop gate --agent devin",
};
constexpr std::string_view kSpecApproved[] = {
    "vorbix ledger mark spec-approved --from-hook",
    "vorbix ledger mark spec-approved --from-hook --agent claude-code",
    "vorbix ledger mark spec-approved --from-hook --agent devin",
};
constexpr std::string_view kTestsRun[] = {
    VORBIX_TESTS_RUN_MARK(" --agent claude-code"),
    VORBIX_TESTS_RUN_MARK(" --agent codex-cli"),
    VORBIX_TESTS_RUN_MARK(" --agent cursor"),
    VORBIX_TESTS_RUN_MARK(""),
};
constexpr std::string_view kAttention[] = {
    "vorbix attention record --from-hook --agent claude-code",
    "vorbix attention record --from-hook --agent devin",
};
// The last form filters in the shell before calling the tool: its second pattern also accepts a
// payload such as "git -C dir commit", where the two words are not adjacent.
constexpr std::string_view kCommitCapture[] = {
    "vorbix attest add --from-hook --agent claude-code",
    "vorbix attest add --from-hook --agent claude-code --user",
    "sh -c 'p=$(cat); case \"$p\" in *\"git commit\"*|*\"git\"*\"commit\"*) printf %s \"$p\" | vorbix attest add "
    "--from-hook --agent claude-code --user 2>/dev/null || true;; esac'",
};

#undef VORBIX_TESTS_RUN_MARK

struct Legacy {
  std::string_view phase;
  // Views one of the constant arrays above, so a span handed to a caller stays valid for the whole
  // run.
  std::span<const std::string_view> commands;
};

constexpr Legacy kLegacy[] = {
    {"session_sync", kSessionSync},   {"session_start", kSessionStart},
    {"pre_commit", kPreCommit},       {"pre_push", kPrePush},
    {"enforcement", kEnforcement},    {"loop_status", kLoopStatus},
    {"stop_gate", kStopGate},         {"auto_mark_spec_approved", kSpecApproved},
    {"auto_mark_tests_run", kTestsRun}, {"attention", kAttention},
    {"commit_capture", kCommitCapture},
};

template <std::size_t N>
bool names(const std::array<Phase, N>& table, const Json& phase) noexcept {
  // This test must come first: get_ref throws on any other JSON type, and an exception leaving a
  // noexcept function ends the program.
  if (!phase.is_string()) return false;
  const auto& s = phase.get_ref<const std::string&>();
  return std::any_of(table.begin(), table.end(), [&](const Phase& p) { return p.name == s; });
}

}  // namespace

std::span<const std::string_view> legacy_commands(std::string_view phase) noexcept {
  for (const auto& entry : kLegacy) {
    if (entry.phase == phase) return entry.commands;
  }
  // An empty span lets row_matches search without a special case and find nothing.
  return {};
}

bool is_declared(const Json& phase) noexcept { return names(HOOK_PHASES, phase); }
bool is_retired(const Json& phase) noexcept { return names(RETIRED_HOOK_PHASES, phase); }
bool is_known(const Json& phase) noexcept { return is_declared(phase) || is_retired(phase); }

std::optional<Path> hook_file_for(const Path& root, std::string_view htype) {
  for (const auto& entry : HOOK_TYPE_FILES) {
    if (entry.type == htype) return root / entry.dir / entry.file;
  }
  return std::nullopt;
}

std::optional<Path> hook_file_for(const Path& root, const Json& htype) {
  if (!htype.is_string()) return std::nullopt;
  // The explicit string_view picks the overload above; a plain std::string could convert to either
  // parameter type.
  return hook_file_for(root, std::string_view(htype.get_ref<const std::string&>()));
}

bool row_matches(const Json& row_phase, const Json& command, std::string_view phase) noexcept {
  try {
    // A known stamp wins even over a contradicting command: a row stamped pre_push that carries an
    // old pre_commit command is false for pre_commit. A missing or unknown stamp falls through to
    // the command.
    if (is_known(row_phase)) return row_phase.get_ref<const std::string&>() == phase;
    if (!command.is_string()) return false;
    const std::string trimmed = platform::text::strip(command.get_ref<const std::string&>());
    const auto commands = legacy_commands(phase);
    // Equality on the whole string means that a command with one added flag is not claimed as the
    // tool's own.
    return std::find(commands.begin(), commands.end(), trimmed) != commands.end();
  } catch (...) {
    return false;
  }
}

std::vector<std::string> answered_phases(const Json& row) {
  std::vector<std::string> out;
  const Json& listed = platform::json::member(row, ANSWERS_KEY);
  if (!listed.is_array()) return out;
  // Retired, unknown and non-string entries are skipped, so the conversion to a string cannot meet
  // another type. Order and duplicates are kept as listed.
  for (const Json& phase : listed)
    if (is_declared(phase)) out.push_back(phase.get<std::string>());
  return out;
}

}  // namespace vorbix::agents::hook_phases
