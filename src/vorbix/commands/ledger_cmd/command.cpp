// The `ledger` group: the hidden `mark`, and `process` and `show`.
#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/ledger_cmd.hpp"

namespace vorbix::cli {

namespace {

// Registers the ledger command group and its three subcommands, and turns parsed options into
// calls to the functions of commands::ledger_cmd. Each subcommand has a heap-held struct of
// values: the parser writes into its fields, then the command's callback reads them, builds
// optionals for the options that were really given, and hands them on. No ledger is touched here.
constexpr const char* kLedgerHelp =
    "Record and inspect the process ledger for in-flight changes.\n\n"
    "Milestone kinds — how the work went:\n"
    "    spec-approved     a human approved the plan (--ref captures its hash)\n"
    "    wave-verified     a wave of a broken-down spec completed\n"
    "    review-round      one round of review happened (--round, monotonic)\n"
    "    review-clean      a review round found nothing blocking\n"
    "    tests-run         a test command ran (evidence: cmd, exit)\n"
    "    dod-checked       definition of done verified\n"
    "    sealed            the change closed at a commit\n"
    "    released          shipped\n\n"
    "Milestone kinds — what an auditor asks about the session:\n"
    "    bypassed-control  a gate, test run or attestation was skipped, and why\n"
    "                      (requires --evidence control= and --evidence reason=)\n"
    "    human-approved    a human approved the CHANGE (not just the plan)\n"
    "    rules-evaluated   rules evaluated, with per-rule outcomes\n"
    "    scope-changed     work moved outside its declared scope\n"
    "    gate-yield        the harness blocked until a gate was satisfied\n\n"
    "Examples:\n"
    "    vorbix ledger mark review-clean --round 2\n"
    "    vorbix ledger mark spec-approved --ref .vorbix/changes/my-change/design.md\n"
    "    vorbix ledger mark bypassed-control --evidence control=tests --evidence reason=\"flaky suite, tracked in #412\"\n"
    "    vorbix ledger mark human-approved --evidence by=quinlet --evidence via=\"PR review\"\n"
    "    vorbix ledger show --verify";

// An optional text option: set only when given.
struct Text {
  // option must be set before get() runs, since get() dereferences it. Counting occurrences, not
  // testing for an empty value, keeps an explicit empty argument distinct from an absent option.
  std::string value;
  CLI::Option* option = nullptr;
  std::optional<std::string> get() const {
    return option->count() > 0 ? std::optional<std::string>(value) : std::nullopt;
  }
};

}  // namespace

void attach_ledger_cmd(CLI::App& root) {
  namespace cmd = commands::ledger_cmd;
  CLI::App* group = add_group(root, "ledger", kLedgerHelp);

  struct MarkValues {
    cmd::MarkOptions options;
    Text slug, ref, agent;
    std::int64_t round = 0;
    CLI::Option* round_given = nullptr;
  };
  // add_option keeps references to these fields and the parse happens after this function has
  // returned, so the values cannot be locals. The callback's copy of the shared pointer keeps them
  // alive.
  auto m = std::make_shared<MarkValues>();
  CLI::App* mark = hide(add_command(*group, "mark", "Append a validated milestone to the active change's ledger.", [m] {
    // The parser has already filled kind, evidence and the two flags in this struct; only the
    // optional fields still have to be set on the copy.
    cmd::MarkOptions options = m->options;
    options.slug = m->slug.get();
    options.ref = m->ref.get();
    options.agent = m->agent.get();
    // Without this test an absent --round would be passed on as round 0.
    if (m->round_given->count() > 0) options.round = m->round;
    cmd::mark(options);
  }));
  mark->add_option("kind", m->options.kind, "Milestone kind.")->required();
  m->slug.option = mark->add_option("--slug", m->slug.value, "Change slug (default: this session's bound change).");
  m->ref.option = mark->add_option("--ref", m->ref.value, "File this milestone attests to (hash captured).");
  m->round_given = mark->add_option("--round", m->round, "Review round number (monotonic).");
  // One value per occurrence stops a vector option from swallowing the words after it: in
  // "--evidence control=tests bypassed-control" the last word is still the kind. TakeAll then
  // gathers the repeated occurrences in order.
  mark->add_option("--evidence", m->options.evidence, "Evidence key=value (repeatable).")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  mark->add_flag("--from-hook", m->options.from_hook, "Hook invocation: read stdin payload, always exit 0.");
  m->agent.option = mark->add_option(
      "--agent", m->agent.value,
      "Agent identity (hook rows pass this explicitly; env detection can misattribute when several agents share a "
      "machine).");
  mark->add_flag("--json", m->options.as_json, "Print the appended record as JSON.");

  // process and show each make their own instance. process registers only slug and as_json, so its
  // limit_given stays null and must not be read there.
  struct ViewValues {
    Text slug;
    std::int64_t limit = 0;
    CLI::Option* limit_given = nullptr;
    bool verify = false;
    bool as_json = false;
  };
  auto p = std::make_shared<ViewValues>();
  CLI::App* process = add_command(*group, "process", "Show the process section derived for a change from its ledger.",
                                  [p] { cmd::process(p->slug.get(), p->as_json); });
  p->slug.option = process->add_option("--slug", p->slug.value, "Change slug (default: active loop binding).");
  process->add_flag("--json", p->as_json, "Emit the versioned process-section contract.");

  auto s = std::make_shared<ViewValues>();
  CLI::App* show = add_command(*group, "show", "Raw ledger records for a change (forensic view).", [s] {
    // Stays empty unless --limit was given, so an explicit "--limit 0" reaches show as 0 and not
    // as "no limit".
    std::optional<std::int64_t> limit;
    if (s->limit_given->count() > 0) limit = s->limit;
    cmd::show(s->slug.get(), limit, s->verify, s->as_json);
  });
  s->slug.option = show->add_option("--slug", s->slug.value, "Change slug (default: active loop binding).");
  s->limit_given = show->add_option("--limit", s->limit, "Show only the last N records.");
  show->add_flag("--verify", s->verify, "Verify the hash chain and report the result.");
  show->add_flag("--json", s->as_json, "Raw JSONL records.");
}

}  // namespace vorbix::cli
