// The `session` group and its five subcommands; `vorbix session` alone is
// `session show` with its defaults.
#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/session_cmd.hpp"

namespace vorbix::cli {

void attach_session_cmd(CLI::App& root) {
  namespace cmd = commands::session_cmd;
  CLI::App* group = add_group(root, "session",
                              "Inspect the session you are in, and other in-flight ones.\n\n"
                              "Examples:\n"
                              "    vorbix session                  # same as `session show`\n"
                              "    vorbix session show             # this session: context, tools, files, commits, process\n"
                              "    vorbix session show --json      # {\"v\": 1, \"data\": {...}}\n"
                              "    vorbix session status done      # record how this turn ended\n"
                              "    vorbix session list             # every in-flight change in this repo",
                              [] { cmd::show(false); });

  // The flag's value lives on the heap, shared with the callback, because CLI11 keeps a reference
  // to it and fills it in while parsing, after this function has returned. A plain local would be
  // gone by then. The other subcommands hold their values in a shared struct for the same reason.
  auto list_json = std::make_shared<bool>(false);
  add_command(*group, "list", "List in-flight (non-sealed) sessions.", [list_json] { cmd::list_(*list_json); })
      ->add_flag("--json", *list_json, "Emit the versioned session-list contract.");

  struct ContextValues {
    std::string agent, session, cwd;
    // The handle of --cwd, kept so that the callback can ask whether the option was given at all.
    // It stays null until the option is added below, which has to happen before parsing starts,
    // since the callback dereferences it unchecked.
    CLI::Option* cwd_given = nullptr;
    bool as_json = true;
  };
  auto c = std::make_shared<ContextValues>();
  CLI::App* context = add_command(
      *group, "context",
      "Emit one session's typed, local-only context result as JSON.\n\n"
      "Made to be polled: it always prints valid JSON and exits 0. Any failure (an unknown agent, a missing or "
      "unreadable session) still prints a well-formed result, which names the failure.",
      [c] {
        // Tells an omitted option from an empty one: without --cwd this is none, with `--cwd ""`
        // it is an empty string. cmd::context falls back to the current directory for both.
        const std::optional<std::string> cwd = c->cwd_given->count() > 0 ? std::optional(c->cwd) : std::nullopt;
        cmd::context(c->agent, c->session, cwd);
      });
  // Leaving out --agent or --session is a CLI11 parse error, so the callback runs only when both
  // were given.
  context->add_option("--agent", c->agent, "Coding agent name (claude-code, codex-cli, ...).")->required();
  context->add_option("--session", c->session, "Native session id.")->required();
  c->cwd_given = context->add_option("--cwd", c->cwd, "Workspace directory (default: current dir).");
  // Accepted so that a caller who passes --json gets past the parser. cmd::context takes no format
  // argument and prints JSON with or without it.
  context->add_flag("--json", c->as_json, "Emit JSON (default; this command is JSON-only).");

  auto show_json = std::make_shared<bool>(false);
  add_command(*group, "show",
              "Show this session: context, tools, files written, commits, impact, process.\n\n"
              "Takes no arguments: the agent is detected, and the session is the one that started this command "
              "(its agent's session id), else the newest of this workspace's sessions.\n\n"
              "`vorbix session context` gives the same facts as JSON only, for programs that poll; this is the "
              "read for a person or an agent.",
              [show_json] { cmd::show(*show_json); })
      ->add_flag("--json", *show_json, "Machine-readable JSON for the desktop app / piping.");

  struct IdsValues {
    std::string agent, cwd;
  };
  // Both options are required, so the callback hands the strings on without a presence check,
  // unlike the optional --cwd of `context`.
  auto i = std::make_shared<IdsValues>();
  CLI::App* ids = add_command(*group, "ids", "Emit native session ids scoped to one workspace for spawn capture.",
                              [i] { cmd::ids(i->agent, i->cwd); });
  ids->add_option("--agent", i->agent)->required();
  ids->add_option("--cwd", i->cwd)->required();

  struct StatusValues {
    std::string status, note;
    CLI::Option* note_given = nullptr;
  };
  auto s = std::make_shared<StatusValues>();
  CLI::App* status = add_command(
      *group, "status",
      "Record this turn's task status: done, needs-human, or needs-another-agent.\n\n"
      "Appends one JSON line to the session-scoped local status file under `~/.vorbix/user/session-status/`. "
      "Local-only — no network. Zero-exit for every case except an invalid status value.",
      [s] {
        // An omitted note becomes none. An empty `--note ""` is passed on as an empty string, and
        // status_cmd leaves the "note" key out in both cases.
        const std::optional<std::string> note = s->note_given->count() > 0 ? std::optional(s->note) : std::nullopt;
        cmd::status_cmd(s->status, note);
      });
  // The parser takes any word here. The check against _VALID_STATUSES happens in status_cmd, which
  // is where the exit code 1 comes from.
  status->add_option("status", s->status, "done, needs-human or needs-another-agent.")->required();
  s->note_given = status->add_option("--note", s->note, "Short note (capped at 500 chars, control chars stripped).");
}

}  // namespace vorbix::cli
