// The two views of one rollout walk: the uploaded telemetry (token totals,
// model, tool histogram) and the local-only session facts.
#include <system_error>

// Complete, so that a Json argument is never tried as a parsed record by safe_int.
#include <simdjson.h>

#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/agents/codex_cli/internal.hpp"
#include "vorbix/agents/codex_cli/walk.hpp"

namespace vorbix::agents::codex_cli {

using internal::logger;

namespace {

// Codex counts cached tokens and cache writes inside input_tokens, and
// reasoning tokens inside output_tokens; "input_uncached" is what remains.
Json token_record(const Json& totals) {
  const std::int64_t input = base::safe_int(platform::json::member(totals, "input_tokens"));
  const std::int64_t output = base::safe_int(platform::json::member(totals, "output_tokens"));
  const std::int64_t cached = base::safe_int(platform::json::member(totals, "cached_input_tokens"));
  const std::int64_t written = base::safe_int(platform::json::member(totals, "cache_write_input_tokens"));
  // With input 1000, cached 600 and written 100, 300 remain. Counters that add up to more than the
  // input would go negative, so the record floors the value at 0.
  const std::int64_t uncached = input - cached - written;
  return Json{{"input", input},
              {"output", output},
              {"cache_read", cached},
              {"cache_creation", written},
              {"input_uncached", uncached > 0 ? uncached : 0}};
}

Json context_window(const _CodexSessionWalk& walk) {
  Json window = Json{{"used", nullptr}, {"window", nullptr}, {"segments", nullptr}};
  // Without a usage report for a turn all three fields stay null, which keeps "unknown" apart from
  // a usage of 0.
  if (!walk.last_turn_usage) return window;
  // This is the last turn's input, not the session's running total: the window holds what one
  // request sent.
  const std::int64_t used = base::safe_int(platform::json::member(*walk.last_turn_usage, "input_tokens"));
  window["used"] = used;
  // The walk clears the window size whenever it takes a new turn usage, so a size present here
  // comes from the same report as `used`.
  if (walk.last_context_window) window["window"] = *walk.last_context_window;
  const Json& cached = platform::json::member(*walk.last_turn_usage, "cached_input_tokens");
  // The split is made only when the cached count lies within 0 and `used`: 1000 used with 600
  // cached gives 600 and 400. Otherwise a single total segment is given, so the segments add up to
  // `used` either way.
  if (cached.is_number_integer() && cached.get<std::int64_t>() >= 0 && cached.get<std::int64_t>() <= used) {
    const std::int64_t read = cached.get<std::int64_t>();
    window["segments"] = Json::array({Json{{"kind", "cache-read"}, {"label", "Cache read"}, {"tokens", read}},
                                      Json{{"kind", "uncached"}, {"label", "New input"}, {"tokens", used - read}}});
  } else {
    window["segments"] =
        Json::array({Json{{"kind", "total"}, {"label", "Current window usage"}, {"tokens", used}}});
  }
  return window;
}

std::optional<Json> context_sources(const _CodexSessionWalk& walk) {
  Json rows = Json::array();
  // A missing estimate and one of 0 are treated alike: neither gets a row, and with no rows at all
  // the result is none rather than an empty list.
  if (walk.context_instruction_tokens.value_or(0) != 0) {
    rows.push_back(Json{{"kind", "instructions"},
                        {"label", "Instructions"},
                        {"tokens", *walk.context_instruction_tokens},
                        {"confidence", "approx"}});
  }
  if (walk.context_skill_tokens.value_or(0) != 0) {
    rows.push_back(Json{{"kind", "skills"},
                        {"label", "Skills instructions & menu"},
                        {"tokens", *walk.context_skill_tokens},
                        {"confidence", "approx"}});
  }
  if (rows.empty()) return std::nullopt;
  return Json{{"rows", rows}};
}

}  // namespace

std::optional<base::AgentTelemetry> CodexCliAdapter::_extract_codex_telemetry(
    const Path& repo_root, const std::optional<std::string>& session_id) {
  const auto session_file = _resolve_session_file(repo_root, session_id);
  if (!session_file) return std::nullopt;
  const auto walk = _walk_session(*session_file);
  if (!walk) return std::nullopt;
  auto [tool_breakdown, vorbix_tool_usage] = walk->histogram.result();
  base::AgentTelemetry telemetry;
  telemetry.model = walk->model;
  // Totals may be absent although the walk succeeded, for instance when the rollout holds no usage
  // report.
  if (const auto totals = session_totals(*walk)) {
    // The totals are the session's whatever was walked; the counts and the
    // histogram are the window's when the walk did not reach the start.
    telemetry.tokens = token_record(*totals);
    // Per-response records are counted when the walk saw one; otherwise the count is of token
    // reports whose totals differ from the report before, so totals of 100, 100 and 250 count as
    // 2.
    telemetry.api_call_count =
        walk->response_usage_total ? walk->response_usage_entries : walk->token_count_entries;
    telemetry.completeness = walk->whole ? "complete" : "partial";
  } else {
    // Without totals the tool histogram alone still makes a record, marked partial even if the
    // whole file was walked. With neither there is nothing to report.
    if (!tool_breakdown) return std::nullopt;
    telemetry.completeness = "partial";
  }
  telemetry.tool_breakdown = std::move(tool_breakdown);
  telemetry.vorbix_tool_usage = std::move(vorbix_tool_usage);
  return telemetry;
}

std::optional<base::AgentTelemetry> CodexCliAdapter::get_telemetry_for_session(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  // A failure while extracting is logged and becomes none, the same answer as for a session that
  // was not found.
  try {
    return _extract_codex_telemetry(repo_root, session_id);
  } catch (const std::exception& e) {
    logger().debug("Codex CLI telemetry extraction failed: {}", e.what());
    return std::nullopt;
  }
}

std::shared_ptr<base::SessionFacts> CodexCliAdapter::_build_session_facts(const Path& repo_root,
                                                                          std::optional<std::string> session_id) {
  const auto session_file = _resolve_session_file(repo_root, session_id);
  if (!session_file) return nullptr;
  // An id the caller left out is read from the file that was resolved, so the facts name the
  // session they were taken from.
  if (!session_id) session_id = _extract_session_id_from_file(*session_file);
  const auto walk = _walk_session(*session_file);
  if (!walk) return nullptr;
  auto facts = std::make_shared<base::SessionFacts>();
  facts->session_id = std::move(session_id);
  facts->context_window = context_window(*walk);
  facts->trace = walk->trace_agg.finalize();
  // Tells whether the walk met a tool event at all, so an empty trace of a session without tools
  // can be told from one whose tools left no row.
  facts->trace_supported = walk->saw_tool_event;
  facts->written_files = walk->written;
  // Patch writes reach `written` on their own path: neither an apply_patch custom call nor a file
  // change report adds a trace row.
  facts->writes_in_trace = false;
  facts->first_stable_tokens = std::nullopt;
  // Must follow the assignments of the trace and the written files, since the steps are derived
  // from both.
  facts->steps = session_facts::derive_activity_steps(facts->trace, facts->written_files, {}, walk->milestones.summary);
  // Uses the same totals and conversion as the telemetry, so both views agree on a session's
  // tokens.
  if (const auto totals = session_totals(*walk)) facts->tokens = token_record(*totals);
  facts->vorbix_usage = walk->histogram.result().vorbix_tool_usage;
  facts->context_sources = context_sources(*walk);
  return facts;
}

std::shared_ptr<base::SessionFacts> CodexCliAdapter::get_session_facts(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  try {
    return _build_session_facts(repo_root, session_id);
  } catch (const std::exception& e) {
    logger().debug("Codex CLI session facts extraction failed: {}", e.what());
    return nullptr;
  }
}

// Repeats the lookups of the facts extraction in their order and names the first that fails. It
// does not walk the file: "parse-error" is what remains once a session file is found, so ask only
// after the extraction gave nothing.
std::optional<std::string> CodexCliAdapter::session_facts_failure_reason(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  std::error_code ec;
  // With the error code overload a directory that cannot be examined counts as missing instead of
  // throwing.
  if (!std::filesystem::is_directory(_sessions_dir(), ec)) return "store-missing";
  if (!_resolve_session_file(repo_root, session_id)) return "session-missing";
  return "parse-error";
}

}  // namespace vorbix::agents::codex_cli
