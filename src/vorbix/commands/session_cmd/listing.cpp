// `session list`, `session ids` and `session context`: the in-flight changes,
// a workspace's native session ids and one session's context result.
#include "vorbix/agents/base.hpp"
#include "vorbix/agents/registry.hpp"
#include "vorbix/agents/session_facts.hpp"
#include "vorbix/commands/session_cmd.hpp"
#include "vorbix/display/output.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/services/ledger_service.hpp"
#include "vorbix/shared_services/shared.hpp"

namespace vorbix::commands::session_cmd {

namespace {

namespace contract = _json_contract;
namespace ledger = services::ledger_service;
namespace output = display::output;
namespace registry = agents::registry;
using platform::json::member;

// ids and context call this inside a try and, if it throws, once more with a fixed fallback value,
// so what is passed the second time must be plain enough to print.
void print_compact(const Json& value) {
  output::echo(platform::json::dumps(value, platform::json::DumpOptions::compact()));
}

// An empty string counts as missing. The placeholder is returned without escaping, so pass only
// literals that hold no markup.
std::string shown(const std::optional<std::string>& value, const char* missing) {
  return value && !value->empty() ? output::escape(*value) : missing;
}

}  // namespace

// Builds one row for each in-flight change from the last record of its ledger, then puts the rows
// through the contract type. Both the JSON and the printed list are made from that typed data, so
// they cannot disagree on the fields they share.
void list_(bool as_json) {
  const auto repo_root = shared_services::shared::get_repo_root();
  Json rows = Json::array();
  for (const auto& slug : ledger::in_flight_slugs(repo_root)) {
    const auto records = ledger::read(repo_root, slug);
    // A change without records gets an empty map here, so the member lookups below still have a
    // map to read and the change stays in the list.
    const Json tail = records.empty() ? Json::object() : records.back();
    rows.push_back(Json{{"slug", slug},
                        {"agent", member(tail, "agent")},
                        {"session_id", member(tail, "session_id")},
                        {"head", member(tail, "hash")},
                        {"chain_verified", ledger::verify_chain(records).ok},
                        {"updated_at", member(tail, "ts")}});
  }
  const auto data = contract::build<contract::SessionListData>(Json{{"sessions", rows}});
  if (as_json) {
    contract::emit(data);
    return;
  }
  if (data.sessions.empty()) {
    output::console().print("No in-flight sessions.");
    return;
  }
  for (const auto& row : data.sessions) {
    output::console().print("  " + std::string(row.chain_verified ? "✓" : "✗") + " " + output::escape(row.slug) +
                            "  " + shown(row.agent, "?") + "  " + shown(row.updated_at, ""));
  }
}

// Collects the adapter's rows and their ids side by side, so that index n of one list belongs to
// index n of the other. A name that yields no adapter is no error: both lists just stay empty.
void ids(const std::string& agent_name, const std::string& cwd) {
  Json ids = Json::array();
  Json rows = Json::array();
  try {
    if (const auto adapter = registry::get_adapter_by_name(registry::normalize_agent_name(agent_name))) {
      for (const auto& row : adapter->list_sessions(std::filesystem::path(cwd))) {
        // One row without an id gives up the whole answer: if the third of five rows lacks it, the
        // two already collected are dropped in the catch below.
        if (!row.is_object() || !row.contains("id")) throw ValueError("session row without id");
        ids.push_back(row["id"]);
        rows.push_back(row);
      }
    }
  } catch (const std::exception&) {
    // Both lists are emptied together, since the throw may have come after some rows were added,
    // and a partial list would look like a complete one.
    ids = Json::array();
    rows = Json::array();
  }
  try {
    print_compact(Json{{"version", 1}, {"session_ids", std::move(ids)}, {"sessions", std::move(rows)}});
  } catch (const std::exception&) {
    // Reached when the collected rows cannot be printed. The line keeps its three keys, so a
    // reader parses it the same way as a full answer.
    print_compact(Json{{"version", 1}, {"session_ids", Json::array()}, {"sessions", Json::array()}});
  }
}

// Works out status, reason and facts first and prints them at the end. "ready" and "partial" come
// with facts and a null reason, "unavailable" and "failed" come with null facts.
void context(const std::string& agent_name, const std::string& session_id, const std::optional<std::string>& cwd) {
  std::string status = "failed";
  Json reason = "parse-error";
  Json facts = nullptr;
  // Declared outside the try because the capabilities lambda reads it afterwards. If the lookup
  // throws, it is still null and the default capabilities are reported.
  registry::AdapterPtr adapter;
  try {
    const std::filesystem::path workspace =
        cwd && !cwd->empty() ? std::filesystem::path(*cwd) : std::filesystem::current_path();
    adapter = registry::get_adapter_by_name(registry::normalize_agent_name(agent_name));
    if (!adapter) {
      status = "unavailable";
      reason = "unsupported";
    } else {
      const auto result = adapter->get_session_facts_result(workspace, session_id);
      if (!result.facts) {
        // Only a transcript that would not parse is a failure; every other reason means there was
        // nothing to read. A result without a reason compares unequal here, so it is "unavailable"
        // with a null reason.
        status = result.reason == "parse-error" ? "failed" : "unavailable";
        reason = result.reason ? Json(*result.reason) : Json(nullptr);
      } else {
        const Json flags = adapter->session_context_capabilities().to_json();
        bool all = true;
        // Each flag has to be exactly true: {a: true, b: false} gives "partial", and so does a
        // flag that holds something other than a boolean.
        for (const auto& [flag, on] : flags.items()) all = all && on == true;
        facts = result.facts->to_dict();
        status = all ? "ready" : "partial";
        reason = nullptr;
      }
    }
  } catch (const std::exception&) {
    status = "failed";
    reason = "parse-error";
    facts = nullptr;
  }
  const auto capabilities = [&adapter] {
    return adapter ? adapter->session_context_capabilities().to_json()
                   : agents::base::AgentAdapter::default_session_context_capabilities().to_json();
  };
  // The app reads one line whatever happens, so printing is guarded too.
  try {
    print_compact(Json{{"version", 2},
                       {"status", status},
                       {"capabilities", capabilities()},
                       {"facts", std::move(facts)},
                       {"reason", std::move(reason)}});
  } catch (const std::exception&) {
    print_compact(Json{{"version", 2},
                       {"status", "failed"},
                       {"capabilities", capabilities()},
                       {"facts", nullptr},
                       {"reason", "parse-error"}});
  }
}

}  // namespace vorbix::commands::session_cmd
