// `ledger process` and `ledger show`: the derived section and the raw records
// of the resolved change. Both only read.
#include "vorbix/commands/_json_contract.hpp"
#include "vorbix/commands/ledger_cmd.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/platform/value_text.hpp"
#include "vorbix/services/ledger_service.hpp"

namespace vorbix::commands::ledger_cmd {

namespace {

namespace contract = _json_contract;
namespace ledger = services::ledger_service;
namespace output = display::output;
using platform::json::member;
using platform::value_text::str;
using platform::value_text::truthy;

// Turns a change's ledger into either a one-line summary or a listing of its records. Both
// commands first go through resolve_change, which settles the repository root and the slug or ends
// the command with status 1, and then ask ledger_service for data under that pair. The summary
// passes the derived section through a typed contract object that feeds the JSON and the console
// line alike; the listing works on the raw records and can check their chain first. Ledger text is
// escaped before it enters console markup.
struct Resolved {
  std::filesystem::path repo_root;
  std::string slug;
};

// Passes allow_mint as false, because a command that only reads must not bring a new change into
// being. When no slug results, the error names the in-flight changes, so the user can pick one for
// --slug.
Resolved resolve_change(const std::optional<std::string>& explicit_slug) {
  auto repo_root = shared_services::shared::get_repo_root();
  if (auto slug = ledger::resolve_slug(repo_root, {.explicit_slug = explicit_slug, .allow_mint = false})) {
    return {std::move(repo_root), *slug};
  }
  const auto in_flight = ledger::in_flight_slugs(repo_root);
  std::string message = "no active change: name one with --slug <change>";
  message += in_flight.empty() ? " (none is in flight here; a change's ledger is .vorbix/ledger/<change>.jsonl)"
                               : " (in flight: " + platform::text::join(in_flight, ", ") + ")";
  output::error(output::escape(message));
  throw CommandExit{1};
}

// The result refers to the argument itself or to one static empty object, so no copy is made and
// the argument must outlive the result. Callers can look up members without first checking for a
// missing or malformed map.
const Json& map_or_empty(const Json& value) {
  static const Json empty = Json::object();
  return value.is_object() ? value : empty;
}

// "#seq  ts  kind  round=N  ref  `cmd`  exit=N" of one record.
std::string record_line(const Json& record) {
  const Json& data = map_or_empty(member(record, "data"));
  const Json& evidence = map_or_empty(member(data, "evidence"));
  std::vector<std::string> parts;
  parts.push_back("#" + str(member(record, "seq")));
  parts.push_back(record.contains("ts") ? str(record["ts"]) : "?");
  // A kind inside the data takes precedence; the record's event name stands in when the kind is
  // missing or empty.
  parts.push_back(truthy(member(data, "kind")) ? str(data["kind"]) : str(member(record, "event")));
  // Tested for null rather than truth, so that round 0 is still printed; the exit status below is
  // treated alike, since exit=0 is worth showing.
  if (!member(data, "round").is_null()) parts.push_back("round=" + str(data["round"]));
  if (truthy(member(data, "ref"))) parts.push_back(str(data["ref"]));
  if (truthy(member(evidence, "cmd"))) parts.push_back("`" + str(evidence["cmd"]) + "`");
  if (!member(evidence, "exit").is_null()) parts.push_back("exit=" + str(evidence["exit"]));
  return output::escape(platform::text::join(parts, "  "));
}

}  // namespace

void process(const std::optional<std::string>& slug, bool as_json) {
  const Resolved change = resolve_change(slug);
  const auto section = ledger::derive_process_section(change.repo_root, change.slug);
  contract::ProcessData data;
  if (section) {
    Json named = *section;
    // The flag is added to a copy of the section before the build; without a ledger, data keeps
    // its default-constructed state and is emitted like that in JSON mode.
    named["has_ledger"] = true;
    data = contract::build<contract::ProcessData>(named);
  }
  if (as_json) {
    contract::emit(data);
    return;
  }
  if (!section) {
    output::console().print("  [dim]no ledger for " + output::escape(change.slug) + "[/dim]");
    return;
  }
  const auto& ledger_info = data.ledger.value_or(contract::ProcessLedger{});
  output::console().print("  [dim]" + std::string(output::GLINT) + "[/dim] " + output::escape(change.slug) +
                          "  records=" + std::to_string(ledger_info.records) + "  chain=" +
                          (ledger_info.chain_verified ? "✓" : "✗") +
                          "  review_rounds=" + std::to_string(data.review_rounds.value_or(0)));
}

void show(const std::optional<std::string>& slug, std::optional<std::int64_t> limit, bool verify, bool as_json) {
  const Resolved change = resolve_change(slug);
  const auto records = ledger::read(change.repo_root, change.slug);
  bool broken = false;
  if (verify) {
    // The check runs over the full list, before the limit is applied, so a break in a record that
    // is not listed is still reported.
    const auto verdict = ledger::verify_chain(records);
    broken = !verdict.ok;
    const std::string name = "[" + change.slug + "]";
    // Beside JSON Lines the verdict is plain text on stderr, so that stdout
    // holds only the records.
    if (as_json) {
      output::echo(verdict.ok ? name + " chain verified (" + std::to_string(records.size()) + " records)"
                              : name + " chain BROKEN at seq " + std::to_string(verdict.first_bad_seq.value_or(0)),
                   true);
    } else if (verdict.ok) {
      output::success(output::escape(name) + " chain verified (" + std::to_string(records.size()) + " records)");
    } else {
      output::error(output::escape(name) + " chain BROKEN at seq " + std::to_string(verdict.first_bad_seq.value_or(0)));
    }
  }
  std::size_t first = 0;
  // A missing, zero or negative limit lists everything, as does one that reaches the record count.
  // With 10 records and a limit of 3, first becomes 7 and the records at 7, 8 and 9 are printed,
  // the tail of the list in its stored order.
  if (limit && *limit > 0 && static_cast<std::size_t>(*limit) < records.size()) {
    first = records.size() - static_cast<std::size_t>(*limit);
  }
  for (std::size_t i = first; i < records.size(); ++i) {
    if (as_json) {
      output::echo(platform::json::dumps(records[i]));
    } else {
      output::console().print("  [dim]" + std::string(output::GLINT) + "[/dim] " + record_line(records[i]));
    }
  }
  // Since first stays below the size of a list that has records, this condition holds only for an
  // empty one.
  if (!as_json && verify && first >= records.size()) output::console().print("  [dim](empty ledger)[/dim]");
  // The listing comes first, for the reader; the status is for the script
  // that checks the ledger for tampering.
  if (broken) throw CommandExit{1};
}

}  // namespace vorbix::commands::ledger_cmd
