/*
 * Appends attention records to a repository's log and prints them back, and registers the two
 * commands that do so. Recording has two roads that meet in one append step: a hook payload from
 * stdin, turned into kind and text by an agent adapter, or values typed as flags. That step
 * settles the session id and default kind before handing the record to the attention service.
 * Command-line values live in shared storage captured by the callbacks, because the parser fills
 * them in after registration has returned.
 */
#include "vorbix/commands/attention_cmd.hpp"

#include "vorbix/agents/registry.hpp"
#include "vorbix/agents/session_resolution.hpp"
#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/_hook_guard.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/services/attention_service.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::attention_cmd {

namespace {

namespace attention = services::attention_service;
namespace output = display::output;
namespace registry = agents::registry;
using platform::json::member;

// An empty string counts as absent, so --agent "" falls back to process detection and --text "" is
// refused like a missing --text.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

// The named agent, else the one whose process runs the command; a marker file
// that says an agent is installed never names it.
registry::AdapterPtr adapter_for(const std::optional<std::string>& agent) {
  return given(agent) ? registry::get_adapter_by_name(*agent) : registry::detect_process_agent();
}

// Yields nullopt for a value of another type, so a numeric session_id in a payload is ignored, not
// converted to text.
std::optional<std::string> text_member(const Json& map, const char* key) {
  const Json& value = member(map, key);
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

void print_record(const Json& record) { output::echo(platform::json::dumps(record)); }

// The session id is optional to a record, the text is not: whatever goes wrong while finding the
// session, the append still runs. The stored agent is the --agent value as given; an adapter found
// by detection only helps to find the session.
Json append_signal(const std::filesystem::path& repo_root, const RecordOptions& o, const std::string& kind,
                   const std::string& text, std::optional<std::string> session_id,
                   const registry::AdapterPtr& known_adapter) {
  try {
    // The hook road passes the adapter it already holds. By hand the lookup happens here, inside
    // the try, so a failing lookup costs only the session id.
    const auto adapter = known_adapter ? known_adapter : adapter_for(o.agent);
    session_id = agents::session_resolution::named_session_id(adapter.get(), session_id);
    // The adapter is asked for its own session only when the step before yielded no id.
    if (!session_id && adapter) session_id = adapter->get_session_id(repo_root);
  } catch (const std::exception&) {
    // Drops even an id the caller passed in, since the failure may have come before it was
    // resolved.
    session_id.reset();
  }
  return attention::append(repo_root, {.kind = kind.empty() ? std::string("question") : kind,
                                       .text = text,
                                       .agent = o.agent,
                                       .session_id = session_id});
}

// Each early return leaves the log untouched: payload not an object, no adapter, an event the
// adapter does not map, or a mapped event without text. Exceptions are left to the silent guard in
// record().
void record_from_hook(const RecordOptions& o) {
  const auto repo_root = shared_services::shared::get_repo_root();
  const Json payload = shared_services::shared::read_hook_payload();
  if (!payload.is_object()) return;
  const auto session_id = text_member(payload, "session_id");
  const auto adapter = adapter_for(o.agent);
  if (!adapter) return;
  const auto item = adapter->map_attention_event(payload);
  if (!item) return;
  // A non-empty --kind wins over the adapter's kind; with neither, the empty string becomes
  // "question" in append_signal.
  const std::string kind = given(o.kind) ? *o.kind : text_member(*item, "kind").value_or("");
  // Only the adapter's text is used here; --text has no part in hook mode.
  const std::string text = text_member(*item, "text").value_or("");
  if (text.empty()) return;
  const Json rec = append_signal(repo_root, o, kind, text, session_id, adapter);
  if (o.as_json) print_record(rec);
}

void record_by_hand(const RecordOptions& o) {
  try {
    const auto repo_root = shared_services::shared::get_repo_root();
    if (!given(o.text)) throw CommandError("--text is required (non-hook use)");
    const Json rec = append_signal(repo_root, o, o.kind.value_or(""), *o.text, std::nullopt, nullptr);
    if (o.as_json) print_record(rec);
  } catch (const CommandError&) {
    // Rethrown ahead of the general handler, so the missing --text message is not wrapped in
    // "attention record failed".
    throw;
  } catch (const std::exception& e) {
    output::error("attention record failed: " + output::escape(e.what()));
    throw CommandExit{1};
  }
}

std::string shown(const Json& record, const char* key, const char* missing) {
  // The fallback covers an absent key only, and the test must come first because indexing a const
  // JSON object needs the key to exist.
  if (!record.contains(key)) return missing;
  return output::escape(platform::value_text::str(record[key]));
}

}  // namespace

void record(const RecordOptions& options) {
  if (options.from_hook) {
    _hook_guard::run_silently([&] { record_from_hook(options); });
    return;
  }
  record_by_hand(options);
}

void show(bool as_json) {
  const auto records = attention::read(shared_services::shared::get_repo_root());
  if (as_json) {
    // An empty log prints nothing at all in this mode, so the output holds records only.
    for (const auto& rec : records) print_record(rec);
    return;
  }
  if (records.empty()) {
    output::console().print("  [dim](no attention records)[/dim]");
    return;
  }
  for (const auto& rec : records) {
    output::console().print("  [dim]" + std::string(output::GLINT) + "[/dim] " + shown(rec, "created_at", "?") + "  " +
                            shown(rec, "kind", "?") + "  " + shown(rec, "text", ""));
  }
}

}  // namespace vorbix::commands::attention_cmd

namespace vorbix::cli {

void attach_attention_cmd(CLI::App& root) {
  namespace cmd = commands::attention_cmd;
  CLI::App* group = add_group(root, "attention",
                              "Record the moments an agent needs a person's attention, and show them.\n\n"
                              "Examples:\n"
                              "    vorbix attention record --from-hook --agent claude-code\n"
                              "    vorbix attention show");

  struct RecordValues {
    cmd::RecordOptions options;
    std::string agent, kind, text;
    // Null until the options are added below; the callback reads them only after parsing, when
    // they are set.
    CLI::Option *agent_given = nullptr, *kind_given = nullptr, *text_given = nullptr;
  };
  auto r = std::make_shared<RecordValues>();
  CLI::App* record = add_command(*group, "record", "Append an attention record for a human-needed event.", [r] {
    // Works on a copy that already carries the two flags. The text options are copied over only
    // when they occurred on the command line, so an omitted one stays nullopt.
    cmd::RecordOptions options = r->options;
    if (r->agent_given->count() > 0) options.agent = r->agent;
    if (r->kind_given->count() > 0) options.kind = r->kind;
    if (r->text_given->count() > 0) options.text = r->text;
    cmd::record(options);
  });
  record->add_flag("--from-hook", r->options.from_hook, "Hook invocation: read stdin payload, always exit 0.");
  r->agent_given = record->add_option("--agent", r->agent, "Agent identity (hook rows pass this explicitly).");
  r->kind_given = record->add_option("--kind", r->kind,
                                     "Attention kind (question|permission|review|task); overrides adapter mapping.");
  r->text_given = record->add_option("--text", r->text, "Attention text (required for non-hook use).");
  record->add_flag("--json", r->options.as_json, "Print the appended record as JSON.");

  auto as_json = std::make_shared<bool>(false);
  CLI::App* show = add_command(*group, "show", "Show attention records (forensic view).", [as_json] { cmd::show(*as_json); });
  show->add_flag("--json", *as_json, "Raw JSONL records.");
}

}  // namespace vorbix::cli
