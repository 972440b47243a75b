// The `attest` group (its own function writes the pending attestation) and
// its `add` subcommand.
#include <memory>

#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/attest.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/records.hpp"

namespace vorbix::cli {

namespace {

// The escapes serve two readers: "\\\n" shows a backslash and then a line break, which a shell
// takes as a continued line, and '\\r' shows the two characters tr expects. Dropping one backslash
// level would break the command a user copies.
constexpr const char* kAttestHelp =
    "Create .vorbix/.commit-attestation.yaml from structured flags.\n\n"
    "Example (where sha256sum is missing, shasum -a 256 does the same):\n"
    "  vorbix attest --example\n"
    "  vorbix attest \\\n"
    "    --staged-diff-hash \"$(git diff --staged | tr -d '\\r' | sha256sum | cut -d' ' -f1)\" \\\n"
    "    --model claude-opus-4-6 \\\n"
    "    --summary \"Added rate limiting to auth endpoints\" \\\n"
    "    --provenance '{\"type\": \"ad-hoc\"}' \\\n"
    "    --task-type feature \\\n"
    "    --rules '{\"checked\": true, \"applicable\": []}' \\\n"
    "    --arch-changes '{\"architecture\": {\"elements\": [{\"name\": \"web-api\", \"change\": \"modified\", "
    "\"description\": \"rate limiting\"}]}}'\n"
    "  Where $(...) is refused (Gemini CLI refuses it), pass the full hash the refused commit printed\n"
    "  after \"hash:\", with the same other flags:\n"
    "  vorbix attest --staged-diff-hash <hash> --model claude-opus-4-6 \\\n"
    "    --summary \"Added rate limiting to auth endpoints\" --provenance '{\"type\": \"ad-hoc\"}' --task-type feature \\\n"
    "    --rules '{\"checked\": true, \"applicable\": []}' \\\n"
    "    --arch-changes '{\"architecture\": {\"elements\": [{\"name\": \"web-api\", \"change\": \"modified\", "
    "\"description\": \"rate limiting\"}]}}'\n\n"
    "Developer identity comes from git, the agent session id and telemetry from the agent's own session "
    "store; values written in the attestation file are not recorded.";

// Covers the four ways add() can go, which it picks from the options present and not from separate
// subcommands. A change to that choice needs the same change in this text.
constexpr const char* kAddHelp =
    "Record a commit an agent session made before vorbix was set up.\n\n"
    "One call per commit. Which agent, which model, and how many tokens are read from the session's own\n"
    "transcript; subject and date from git. The record is uploaded by the next `vorbix sync`. A commit already\n"
    "recorded without telemetry (attested before vorbix could read its agent's sessions) gains it; one that has\n"
    "it already is left alone.\n\n"
    "Example:\n"
    "  vorbix attest add --commit a81f2c0 --session 3f0c... --task-type bug-fix\n\n"
    "With only --commit and a pending .vorbix/.commit-attestation.yaml: attach that attestation to a commit\n"
    "already recorded without one. The commit's log entry is upgraded in place and re-uploaded.\n\n"
    "With --commit and a statement (--model, --summary, --task-type, --provenance, --rules, --arch-changes, as\n"
    "`vorbix attest` takes them): attest a commit recorded without an attestation with that statement for the\n"
    "change the commit holds (the hook's nudge prints this command); a pending attestation stays as it was.\n\n"
    "With --from-hook (Claude Code's PostToolUse row, user-level): reads the tool payload from stdin, ignores\n"
    "anything but a `git commit`, records HEAD for the payload's session, and uploads best-effort. Exit 0 always.";

// A text option whose absence stays visible.
void text_option(CLI::App& app, const std::string& name, std::optional<std::string>& value, const std::string& help) {
  // The callback keeps a reference to the optional and runs at parse time, so the optional must
  // outlive this call; the callers pass fields of the shared Values. An option given as an empty
  // string leaves an engaged, empty value, which differs from an option left out.
  app.add_option_function<std::string>(name, [&value](const std::string& v) { value = v; }, help);
}

}  // namespace

// Registers the options and callbacks only; nothing is attested until the parser runs a callback.
// The references taken below all point into one Values object, which the callbacks keep alive by
// holding its shared pointer.
void attach_attest(CLI::App& root) {
  namespace attest = vorbix::commands::attest;
  const auto& task_types = records::VALID_TASK_TYPES;

  // The two plain strings are the targets add_choice writes to. They cannot show absence, so the
  // commands read the optional task_type fields instead, which are filled by the each() hooks.
  struct Values {
    attest::AttestOptions options;
    std::string task_type;
    attest::AddOptions add;
    std::string add_task_type;
  };
  auto v = std::make_shared<Values>();
  // The empty handler is a filler: the real one needs the group pointer, which exists only once
  // this call has returned, and is set on the next line.
  CLI::App* group = add_command(root, "attest", kAttestHelp, [] {});
  group->callback([v, group] {
    // CLI11 runs a parent's callback as well as its subcommand's. Without this test, `vorbix
    // attest add` would also go on to write a pending attestation from the group's own options.
    if (!group->get_subcommands().empty()) return;
    attest::attest(v->options);
  });
  // Zero subcommands must stay legal, because plain `vorbix attest` with flags is the group's own
  // action.
  group->require_subcommand(0, 1);
  attest::AttestOptions& o = v->options;
  group->add_flag("--example", o.show_example, "Print the example attestation template and exit.");
  text_option(*group, "--staged-diff-hash", o.staged_diff_hash, "SHA-256 of staged diff.");
  text_option(*group, "--agent", o.agent,
              "Agent name (e.g. claude-code, cursor, aider). Optional — taken from the agent the commit runs in if "
              "omitted.");
  text_option(*group, "--provider", o.provider,
              "Model provider (e.g. anthropic, openai). Optional — taken from the agent the commit runs in if "
              "omitted.");
  text_option(*group, "--model", o.model, "Model ID (e.g. claude-opus-4-6).");
  text_option(*group, "--summary", o.summary, "One-line impact summary.");
  text_option(*group, "--agent-id", o.agent_id, "Optional agent identifier.");
  // Kept as raw text at this point, like --arch-changes and --provenance; parsing belongs to
  // _statement_from_flags, so malformed JSON is not caught while options are read.
  text_option(*group, "--rules", o.rules, "JSON string: {\"checked\": true, \"applicable\": [...]}.");
  text_option(*group, "--arch-changes", o.arch_changes,
              "JSON string with architecture change primitives. Elements use structured format: {\"architecture\": "
              "{\"elements\": [{\"name\": \"...\", \"change\": \"added|modified|removed\", \"description\": "
              "\"...\", \"fact_changes\": {\"add\": [], \"update\": [], \"remove\": []}}], ...}}");
  text_option(*group, "--provenance", o.provenance,
              "JSON string: {\"type\": \"spec|ticket|bug-fix|ad-hoc\", \"ref\": \"...\"}. Where the request came "
              "from.");
  CLI::Option* task = add_choice(*group, "--task-type", v->task_type, task_types,
                                 "What kind of change this is, as opposed to where the request came from.");
  // Runs only when the option is given, so without --task-type the optional remains nullopt.
  task->each([v](const std::string& t) { v->options.task_type = t; });
  text_option(*group, "--timestamp", o.timestamp, "ISO 8601 timestamp. Auto-generated if omitted.");
  group->add_flag("--no-verify", o.no_verify, "Skip field validation (hash check still runs).");

  attest::AddOptions& a = v->add;
  CLI::App* add = add_command(*group, "add", kAddHelp, [v] { attest::add(v->add); });
  // No option of add is marked as required, since the needed set depends on the form. add() checks
  // it and names what is missing: --commit alone with nothing pending reports --session and
  // --task-type.
  text_option(*add, "--commit", a.commit, "Commit sha (short or full) the session made.");
  text_option(*add, "--session", a.session_id, "The agent session id (transcript id) that made it.");
  // Stored in AddOptions itself, not in its statement; attest_commit copies it across. Its
  // presence also rules out attaching a pending file: --commit with --task-type and no statement
  // flags ends in the usage error for a missing --session.
  add_choice(*add, "--task-type", v->add_task_type, task_types, "What kind of change the commit is.")
      ->each([v](const std::string& t) { v->add.task_type = t; });
  // A statement for the commit, as `attest` takes it for a staged change.
  attest::AttestOptions& st = a.statement;
  // With --commit and no --session, any one of the six text options from here to --agent-id
  // selects the statement form, which then insists on both --model and --summary. So --commit with
  // --rules alone is answered with "Missing required options: --model, --summary".
  text_option(*add, "--model", st.model, "With --commit: attest it, the model that made it (e.g. claude-opus-4-6).");
  text_option(*add, "--summary", st.summary, "With --commit and --model: the statement's one-line impact summary.");
  text_option(*add, "--provenance", st.provenance, "With --commit and --model: as attest's --provenance.");
  text_option(*add, "--rules", st.rules, "With --commit and --model: as attest's --rules.");
  text_option(*add, "--arch-changes", st.arch_changes, "With --commit and --model: as attest's --arch-changes.");
  text_option(*add, "--agent-id", st.agent_id, "With --commit and --model: as attest's --agent-id.");
  // Does not select the statement form by itself; it only changes how a statement chosen by the
  // options above is checked.
  add->add_flag("--no-verify", st.no_verify, "With --commit and --model: skip field validation.");
  // add() tests this before anything else and passes on only --agent, so the remaining options
  // have no effect on a hook run.
  add->add_flag("--from-hook", a.from_hook,
                "Hook invocation: read the PostToolUse payload from stdin, record HEAD, always exit 0.");
  // Goes to AddOptions and not to the statement's agent field. Given without --from-hook it is a
  // usage error; a hook run that omits it, or names an agent without a capture row, is answered as
  // claude-code.
  text_option(*add, "--agent", a.agent, "With --from-hook only: the harness this row was installed for.");
  // Hidden from the help but still registered, because the parser would otherwise reject a command
  // line that carries it.
  hide(add->add_flag("--user", a.user_level, "Installed at user level (accepted, no effect)."));
}

}  // namespace vorbix::cli
