// The two views of one walk: the uploaded telemetry (request metrics, model,
// histogram) and the local-only session facts.
#include "vorbix/agents/devin.hpp"
#include "vorbix/agents/devin/internal.hpp"

namespace vorbix::agents::devin {

std::optional<base::AgentTelemetry> DevinAdapter::get_telemetry_for_session(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  // Both a thrown error and a session with nothing to report end as none; only the debug log tells
  // them apart.
  try {
    return _extract_telemetry(repo_root, session_id);
  } catch (const std::exception& e) {
    internal::logger().debug("Devin telemetry extraction failed: {}", e.what());
    return std::nullopt;
  }
}

// An explicit id that is not this repository's gives nothing: it never falls
// back to the newest session.
std::optional<base::AgentTelemetry> DevinAdapter::_extract_telemetry(const Path& repo_root,
                                                                     const std::optional<std::string>& session_id) const {
  // Taken from the argument, since `resolved` holds an id in both cases and no longer shows
  // whether the caller named it.
  const bool explicit_id = session_id.has_value();
  const auto resolved = _resolve_session(repo_root, session_id);
  if (!resolved) return std::nullopt;
  const auto walk = _walk_session(*resolved, tool_histogram::governed_memory_keys(repo_root));
  if (!walk) return std::nullopt;
  auto [tool_breakdown, vorbix_tool_usage] = walk->histogram.result();
  auto tokens = walk->token_summary();
  // Either half is enough to report. A model name alone is not: a session with neither request
  // metrics nor a tool breakdown gives none.
  if (!tokens && !tool_breakdown) return std::nullopt;

  base::AgentTelemetry telemetry;
  telemetry.tokens = tokens;
  telemetry.model = walk->model;
  // Metrics are keyed by request id, so rows for ids a, b, a count as 2 calls. Without any metrics
  // the count stays unset instead of claiming 0.
  if (!walk->request_metrics.empty()) telemetry.api_call_count = static_cast<std::int64_t>(walk->request_metrics.size());
  // Tokens exist only when request metrics were seen, so "partial" means the tool breakdown is all
  // there is.
  telemetry.completeness = tokens ? "complete" : "partial";
  telemetry.session_id_match = explicit_id ? "explicit" : "heuristic";
  telemetry.tool_breakdown = std::move(tool_breakdown);
  telemetry.vorbix_tool_usage = std::move(vorbix_tool_usage);
  telemetry.skill_calls = walk->histogram.skill_calls();
  telemetry.memory_reads = walk->histogram.memory_reads();
  return telemetry;
}

std::shared_ptr<session_facts::SessionFacts> DevinAdapter::get_session_facts(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  try {
    return _build_session_facts(repo_root, session_id);
  } catch (const std::exception& e) {
    internal::logger().debug("Devin session facts extraction failed: {}", e.what());
    return nullptr;
  }
}

std::shared_ptr<session_facts::SessionFacts> DevinAdapter::_build_session_facts(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  const auto resolved = _resolve_session(repo_root, session_id);
  if (!resolved) return nullptr;
  // This is a walk of its own, separate from the telemetry's, so a session still being written may
  // show more rows in one view than in the other.
  const auto walk = _walk_session(*resolved, tool_histogram::governed_memory_keys(repo_root));
  if (!walk) return nullptr;

  auto facts = std::make_shared<session_facts::SessionFacts>();
  facts->session_id = resolved;
  // The prompt size of the last request, not a sum: after prompts of 10,000 and then 12,000
  // tokens, `used` is 12,000. The sums over all requests go into `tokens` below.
  const auto used = walk->last_request_prompt_total();
  const auto window = session_facts::claude_window_for(walk->model ? std::optional<std::string_view>(*walk->model)
                                                                   : std::nullopt);
  facts->context_window = Json::object();
  // Both keys are always present; an unknown value is stored as JSON null, not as 0.
  facts->context_window["used"] = used ? Json(*used) : Json();
  facts->context_window["window"] = window ? Json(*window) : Json();
  facts->trace = walk->trace_agg.finalize();
  facts->trace_supported = walk->saw_tool_event;
  facts->written_files = walk->written;
  facts->writes_in_trace = true;
  facts->first_stable_tokens = std::nullopt;
  // Reads the trace and written files from `facts`, so both must be filled in before this call.
  facts->steps = session_facts::derive_activity_steps(facts->trace, facts->written_files, {},
                                                      walk->milestones.summary, DEVIN_VOCAB);
  facts->tokens = walk->token_summary();
  facts->vorbix_usage = walk->histogram.result().vorbix_tool_usage;
  return facts;
}

// A fresh look at the store; the session is not walked.
std::optional<std::string> DevinAdapter::session_facts_failure_reason(const Path& repo_root,
                                                                      const std::optional<std::string>& session_id) const {
  const auto db_path = _session_db_path();
  // Must come before the session test: resolving against a missing store also gives none, which
  // would then be reported as "session-missing".
  if (!db_path || !internal::names_regular_file(*db_path)) return "store-missing";
  if (!_resolve_session(repo_root, session_id)) return "session-missing";
  // Reached by elimination, as nothing is parsed here: the store file exists and the session
  // resolves. A store that cannot be opened or queried yields no sessions and has already returned
  // "session-missing".
  return "parse-error";
}

}  // namespace vorbix::agents::devin
