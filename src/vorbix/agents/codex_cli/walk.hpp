#pragma once
// The record of one pass over a rollout: what the telemetry and the session
// facts are both built from, so that the file is read once for either.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorbix/agents/codex_cli.hpp"
#include "vorbix/agents/session_facts.hpp"
#include "vorbix/agents/tool_histogram.hpp"
#include "vorbix/platform/json_lines.hpp"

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
  // The same, of the records after the last token report only: what the
  // cumulative totals do not hold yet.
  std::optional<Json> usage_after_report;
  // False when only the rollout's window was walked: the counts, histogram,
  // trace and written files are then the window's alone.
  bool whole = true;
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

// One read of a rollout: the whole file when it is at most
// _ROLLOUT_WINDOW_BYTES, else its first line and the lines that start in its
// newest window; when the window holds no token report with totals, the
// last one before it is sought from the window back to the start. Every
// line read (the first one included) also goes to `also`, when given. None
// when the file cannot be read; throws nothing else.
std::unique_ptr<_CodexSessionWalk> pass_rollout(const Path& path,
                                                const std::function<void(std::string_view)>& also = {});

// The totals of the last token report among the file's first `end` bytes,
// read from `end` back in chunks; none when no report there has them.
// Throws OSError.
std::optional<Json> last_reported_totals(const Path& path, std::uint64_t end,
                                         std::size_t chunk_bytes = platform::json_lines::CHUNK_BYTES);

// The session's token totals as a record holds them: the sum of its
// per-response usage records where Codex writes them, else the cumulative
// totals of its last token report; of a walk that saw only the window, the
// last report's totals and the records after it. None without either.
std::optional<Json> session_totals(const _CodexSessionWalk& walk);

}  // namespace vorbix::agents::codex_cli
