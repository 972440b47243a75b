#pragma once
// The record of one pass over a rollout: what the telemetry and the session
// facts are both built from, so that the file is read once for either.
#include <cstdint>
#include <optional>
#include <string>

#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/agents/session_facts.hpp"
#include "vorbix/agents/tool_histogram.hpp"

namespace vorbix::agents::codex_cli {

// Everything it holds is capped, however long the rollout: the trace, the
// histogram, 200 written paths, 200 pending calls and the tracker's 200.
struct _CodexSessionWalk {
  std::optional<std::string> model;
  // The cumulative totals of the last token report, kept whole.
  std::optional<Json> last_total_token_usage;
  // Token reports whose totals moved; Codex repeats unchanged totals (on
  // rate-limit updates, for one), which are no model call.
  std::int64_t token_count_entries = 0;
  // Codex 0.169 and later: the sum of the per-response usage of its
  // token_usage_record lines, written before a response's tools run, and the
  // responses counted. When set, it is the session's total.
  std::optional<Json> response_usage_total;
  std::int64_t response_usage_entries = 0;
  std::optional<Json> last_turn_usage;
  std::optional<Json> last_context_window;  // a JSON number
  std::optional<std::int64_t> context_instruction_tokens;
  std::optional<std::int64_t> context_skill_tokens;
  tool_histogram::ToolHistogram histogram;
  session_facts::TraceAgg trace_agg;
  bool saw_tool_event = false;
  // {"path", "change"} entries in order of first write, one per path.
  session_facts::JsonList written;
  session_facts::MilestoneTracker milestones{_EXIT_CODE_RE};
  // call id -> the entries its raw patch proposed, oldest call first.
  Json pending_patch_changes = Json::object();
};

}  // namespace vorbix::agents::codex_cli
