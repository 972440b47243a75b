// `ledger mark`: evidence parsing, the bypass rule, what a hook payload
// proves, the duplicate check and the append itself.
#include <algorithm>

#include "vorbix/agents/registry.hpp"
#include "vorbix/agents/session_resolution.hpp"
#include "vorbix/cli/kit/command_kit.hpp"
#include "vorbix/commands/_hook_guard.hpp"
#include "vorbix/commands/ledger_cmd.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/services/ledger_service.hpp"

namespace vorbix::commands::ledger_cmd {

namespace {

namespace ledger = services::ledger_service;
namespace output = display::output;
namespace registry = agents::registry;
namespace text = platform::text;
using platform::json::member;

// Records one milestone by one of two routes, chosen in mark. Both parse the evidence, apply the
// bypass rule, settle which change's ledger to write, and meet in append_and_report, which makes
// the single append. The hook route first takes from the stdin payload what it proves and gives up
// quietly when there is nothing to record or the ledger's last record already says it. The manual
// route may start a new change, and turns failures into messages and exit statuses.
bool given(const std::optional<std::string>& value) { return value && !value->empty(); }

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Returns a reference to the argument itself or to a shared static, so the result must not outlive
// the argument. Anything but a non-empty object reads as an empty one, which lets callers chain
// lookups through malformed JSON.
const Json& map_or_empty(const Json& value) {
  static const Json empty = Json::object();
  return value.is_object() && !value.empty() ? value : empty;
}

std::optional<std::string> payload_session_id(const Json& payload) {
  const Json& value = member(payload, "session_id");
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// The session id of the agent that runs the command: the one the process or
// the hook payload names, else that agent's newest; none when it cannot be
// learnt, which never stops the mark.
std::optional<std::string> agent_session_id(const std::filesystem::path& repo_root,
                                            const std::optional<std::string>& agent,
                                            const std::optional<std::string>& payload_session) {
  try {
    // An empty agent name counts as not given and falls back to detection.
    const auto adapter = given(agent) ? registry::get_adapter_by_name(*agent) : registry::detect_process_agent();
    // Asked before the adapter is tested, so a session id from the payload is considered even when
    // no agent was recognised.
    if (auto named = agents::session_resolution::named_session_id(adapter.get(), payload_session)) return named;
    if (adapter) return adapter->get_session_id(repo_root);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool harness_loops_off(const std::filesystem::path& repo_root) {
  const Json config = shared_services::shared::load_local_config(repo_root);
  const Json& harness = member(config, "harness");
  // Only a literal JSON false switches hook recording off; another value, such as the string
  // "false", leaves it on.
  return member(harness, "loops") == Json(false);
}

// The order matters: minting is allowed only once nothing resolved and no change is in flight,
// otherwise a milestone meant for existing work could open a new change. With "a" and "b" in
// flight and none resolved, the error lists "a, b".
std::string interactive_slug(const std::filesystem::path& repo_root, const MarkOptions& o) {
  if (auto slug = ledger::resolve_slug(repo_root, {.explicit_slug = o.slug, .allow_mint = false})) return *slug;
  const auto in_flight = ledger::in_flight_slugs(repo_root);
  if (!in_flight.empty()) {
    throw CommandError("multiple changes in flight (" + text::join(in_flight, ", ") + ") — pass --slug");
  }
  if (auto slug = ledger::resolve_slug(repo_root, {.session_id = std::nullopt, .allow_mint = true})) return *slug;
  throw CommandError("no change to record the milestone in");
}

// What will be recorded, kept apart from the options because the hook route replaces the evidence
// with an enriched copy.
struct Milestone {
  std::string kind;
  Json evidence;
  std::optional<std::string> ref;
};

void append_and_report(const std::filesystem::path& repo_root, const std::string& slug, const Milestone& m,
                       const MarkOptions& o, const std::optional<std::string>& payload_session) {
  const std::optional<std::string> session_id = agent_session_id(repo_root, o.agent, payload_session);
  ledger::MarkOptions options;
  options.ref = m.ref;
  options.round = o.round;
  // A plain pointer into m, and the skip_if lambda below refers to m as well, so m has to live
  // until mark_milestone returns. Empty evidence is passed as null.
  options.evidence = m.evidence.empty() ? nullptr : &m.evidence;
  options.agent = o.agent;
  options.session_id = session_id;
  options.provenance = o.from_hook ? "harness" : "self";
  if (o.from_hook) {
    // Asked again under the ledger's lock: two hook runs for one approval
    // then give one record.
    options.skip_if = [&m](const std::optional<Json>& last) { return _is_same_milestone(last, m.kind, m.evidence); };
  }
  const Json record = ledger::mark_milestone(repo_root, slug, m.kind, options);
  // A null record has no sequence number to report, so nothing is printed, even with --json.
  if (record.is_null()) return;
  if (o.as_json) {
    output::echo(platform::json::dumps(record));
  } else if (!o.from_hook) {
    output::success(output::escape("[" + slug + "] " + m.kind) + " recorded (seq " +
                    platform::value_text::str(member(record, "seq")) + ")");
  }
}

void mark_from_hook(const MarkOptions& o) {
  const auto repo_root = shared_services::shared::get_repo_root();
  // Tested before stdin is read, so a switched-off harness costs no payload parsing.
  if (harness_loops_off(repo_root)) return;
  const Json payload = shared_services::shared::read_hook_payload();
  const auto session_id = payload.is_object() ? payload_session_id(payload) : std::nullopt;
  const Json evidence = _parse_evidence(o.evidence);
  _require_bypass_evidence(o.kind, evidence);
  if (payload.is_null()) return;
  const auto enriched = _enrich_from_hook(o.kind, payload, evidence);
  if (!enriched) return;
  Milestone m{(*enriched)["kind"].get<std::string>(), (*enriched)["evidence"], o.ref};
  if (const Json& ref = member(*enriched, "ref"); ref.is_string()) m.ref = ref.get<std::string>();

  // An existing slug for the session is preferred; binding is tried only when there is none, and
  // if that gives nothing too, the event is dropped.
  auto slug = ledger::resolve_session_slug(repo_root, {.explicit_slug = o.slug, .session_id = session_id, .agent = o.agent});
  if (!slug) slug = ledger::bind_session_slug(repo_root, {.agent = o.agent, .session_id = session_id});
  if (!slug) return;
  // An early look that saves the session lookup and the append. Another run may still write after
  // it, which is why append_and_report hands over the same test again.
  if (_duplicate_at_head(repo_root, *slug, m.kind, m.evidence)) return;
  append_and_report(repo_root, *slug, m, o, session_id);
}

// The handlers' order is needed: BypassEvidenceError is a CommandError, so it must be caught first
// to keep its two lines, and the two rethrows must precede the general handler, which would reword
// those errors as "ledger mark failed".
void mark_by_hand(const MarkOptions& o) {
  try {
    const auto repo_root = shared_services::shared::get_repo_root();
    const Json evidence = _parse_evidence(o.evidence);
    _require_bypass_evidence(o.kind, evidence);
    const std::string slug = interactive_slug(repo_root, o);
    append_and_report(repo_root, slug, Milestone{o.kind, evidence, o.ref}, o, std::nullopt);
  } catch (const BypassEvidenceError& e) {
    // Two lines, which the host would fold into one.
    const std::string message = e.what();
    const auto cut = message.find('\n');
    output::error(output::escape(message.substr(0, cut)));
    if (cut != std::string::npos) output::echo(message.substr(cut + 1), true);
    throw CommandExit{1};
  } catch (const CommandError&) {
    throw;
  } catch (const UsageError&) {
    throw;
  } catch (const std::exception& e) {
    output::error("ledger mark failed: " + output::escape(e.what()));
    throw CommandExit{1};
  }
}

}  // namespace

Json _parse_evidence(const std::vector<std::string>& pairs) {
  Json evidence = Json::object();
  for (const auto& pair : pairs) {
    // Splits at the first equals sign, so "cmd=a=b" gives key "cmd" and value "a=b". "=x" and "x"
    // are refused, while "x=" stores an empty string.
    const auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      throw UsageError("evidence must be key=value, got " + text::repr(pair));
    }
    const std::string key = pair.substr(0, eq);
    const std::string value = pair.substr(eq + 1);
    // "exit=0" becomes the integer 0 and "007" becomes 7; "-1", "1.5" and an empty value stay
    // strings.
    const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      try {
        // Takes values up to 9223372036854775807; one more throws out_of_range and goes to the
        // JSON parser instead.
        evidence[key] = std::stoll(value);
      } catch (const std::out_of_range&) {
        evidence[key] = Json::parse(value);  // beyond 64 bits: kept as the number it is
      }
    } else {
      evidence[key] = value;
    }
  }
  return evidence;
}

void _require_bypass_evidence(std::string_view kind, const Json& evidence) {
  if (kind != "bypassed-control") return;
  std::vector<std::string> missing;
  // Collects every missing key before throwing, so one refusal names both control and reason.
  for (const auto key : _BYPASS_REQUIRED_EVIDENCE) {
    const Json& value = member(evidence, key);
    // The value is judged by its text because digits were turned into integers: "control=0" counts
    // as present, a value of blanks does not.
    const bool present = evidence.contains(key) && !text::strip(platform::value_text::str(value)).empty();
    if (!present) missing.push_back("--evidence " + std::string(key) + "=...");
  }
  if (missing.empty()) return;
  // The newline is a contract with mark_by_hand, which cuts the message there to print the two
  // parts separately.
  throw BypassEvidenceError("bypassed-control needs " + text::join(missing, " and ") +
                            "\n  e.g. vorbix ledger mark bypassed-control --evidence control=tests "
                            "--evidence reason=\"flaky suite, tracked in #412\"");
}

std::optional<Json> _enrich_from_hook(std::string_view kind, const Json& payload, const Json& evidence) {
  if (!one_of(_HOOK_MARKABLE_KINDS, kind)) return std::nullopt;
  const Json& tool_input = map_or_empty(member(payload, "tool_input"));
  const Json& tool_name = member(payload, "tool_name");
  if (!tool_name.is_string() || !one_of(_PLAN_TOOLS, tool_name.get_ref<const std::string&>())) return std::nullopt;
  const Json& plan = member(tool_input, "plan");
  // Stripping serves only the blank test. The hash below covers the plan's text as received, so
  // two plans that differ by a trailing newline get different hashes.
  if (!plan.is_string() || text::strip(plan.get_ref<const std::string&>()).empty()) return std::nullopt;
  Json enriched_evidence = evidence;
  // A source given through --evidence is kept, whereas plan_hash is overwritten below, so that it
  // matches the plan in the payload.
  if (!enriched_evidence.contains("source")) {
    enriched_evidence["source"] = text::prefix(tool_name.get_ref<const std::string&>(), 200);
  }
  enriched_evidence["plan_hash"] = platform::crypto::sha256_hex(plan.get_ref<const std::string&>());
  return Json{{"kind", std::string(kind)}, {"evidence", std::move(enriched_evidence)}};
}

bool _is_same_milestone(const std::optional<Json>& last, std::string_view kind, const Json& evidence) {
  if (!last) return false;
  const Json& head = map_or_empty(member(*last, "data"));
  if (member(head, "kind") != Json(std::string(kind))) return false;
  // Other kinds may rightly repeat: two review-clean marks in a row give two records.
  if (kind != "spec-approved") return false;
  const Json& head_hash = member(map_or_empty(member(head, "evidence")), "plan_hash");
  // Without this, two approvals that both lack a hash would compare equal and the second would be
  // lost.
  if (!platform::value_text::truthy(head_hash)) return false;
  return head_hash == member(evidence, "plan_hash");
}

bool _duplicate_at_head(const std::filesystem::path& repo_root, std::string_view slug, std::string_view kind,
                        const Json& evidence) {
  // Looks no further back than the last record: approving plans A, B and then A again gives three
  // records.
  return _is_same_milestone(ledger::last_record(repo_root, slug), kind, evidence);
}

void mark(const MarkOptions& options) {
  if (options.from_hook) {
    // Wraps the whole hook route, so that errors thrown for bad evidence end here and do not fail
    // the agent.
    _hook_guard::run_silently([&] { mark_from_hook(options); });
    return;
  }
  mark_by_hand(options);
}

}  // namespace vorbix::commands::ledger_cmd
