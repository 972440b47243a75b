// The uploaded view of a session: token totals, model and tool histogram of
// the main transcript, with its subagents' tokens and tool use merged in.
// Only figures, names and allow-listed keys leave this file: the walk's
// paths and commands are never read here.
#include <system_error>

#include "vorbix/agents/claude_code.hpp"
#include "vorbix/agents/claude_code/internal.hpp"
#include "vorbix/agents/context_makeup.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::claude_code {

namespace stdfs = std::filesystem;
using internal::logger;

namespace {

bool is_real_dir(const Path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec) && !stdfs::is_symlink(p, ec);
}

bool is_subagent_name(const std::string& name) {
  return name.size() >= 12 && platform::text::starts_with(name, "agent-") && platform::text::ends_with(name, ".jsonl");
}

}  // namespace

std::optional<base::AgentTelemetry> ClaudeCodeAdapter::get_telemetry_for_session(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  try {
    return _extract_session_telemetry(repo_root, session_id);
  } catch (const std::exception& e) {
    logger().debug("Claude Code session telemetry extraction failed: {}", e.what());
    return std::nullopt;
  }
}

std::optional<base::AgentTelemetry> ClaudeCodeAdapter::_extract_session_telemetry(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  const auto transcript = resolve_session_file(repo_root, session_id);
  if (!transcript) return std::nullopt;
  const auto config = internal::config_of(*transcript);
  const std::string id = transcript->stem().string();
  const auto memory_keys = tool_histogram::governed_memory_keys(repo_root);
  auto main_walk = internal::walk_once(*transcript, memory_keys);
  if (!main_walk || main_walk->totals.api_calls == 0) return std::nullopt;

  base::AgentTelemetry telemetry;
  telemetry.tokens = main_walk->totals.token_record();
  telemetry.api_call_count = main_walk->totals.api_calls;
  telemetry.completeness = "complete";
  telemetry.model = main_walk->latest_model;

  tool_histogram::ToolHistogram& histogram = main_walk->histogram;
  const Path subagents = transcript->parent_path() / id / "subagents";
  if (is_real_dir(subagents)) {
    // A subagent replays messages of its parent (a side question under the
    // parent's message ids), so a message id counts once per session. The
    // set of every id seen costs as much as the walk's own tables, so only
    // a session with subagents builds it.
    std::unordered_set<std::string> seen;
    main_walk->totals_unseen(seen);
    _TokenTotals sub_totals;
    std::error_code ec;
    stdfs::directory_iterator it(subagents, ec);
    for (const stdfs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      const Path& file = it->path();
      if (!is_subagent_name(file.filename().string())) continue;
      const bool regular = it->is_regular_file(ec);
      if (ec) break;
      const bool link = it->is_symlink(ec);
      if (ec) break;
      if (!regular || link) continue;
      const auto sub_walk = _walk_session(file, memory_keys, _WalkView::telemetry);
      if (!sub_walk) {
        // Too large or unreadable: the session's figures lack its part.
        telemetry.completeness = "partial";
        continue;
      }
      sub_totals.add(sub_walk->totals_unseen(seen));
      histogram.merge_subagent(sub_walk->histogram);
    }
    if (sub_totals.api_calls > 0) telemetry.subagent_tokens = sub_totals.token_record();
  }

  auto [breakdown, usage] = histogram.result();
  telemetry.tool_breakdown = std::move(breakdown);
  telemetry.vorbix_tool_usage = std::move(usage);
  telemetry.skill_calls = histogram.skill_calls();
  telemetry.memory_reads = histogram.memory_reads();
  telemetry.context_makeup =
      context_makeup::context_makeup({.cwd = repo_root,
                                      .first_stable_tokens = main_walk->first_stable_tokens,
                                      .agent = name(),
                                      .config_dir = config.dir,
                                      .user_config_file = config.user_file});
  Json skills = Json::array();
  for (const auto& [skill, count] : telemetry.skill_calls->items()) skills.push_back(skill);
  telemetry.skills_used = std::move(skills);
  return telemetry;
}

}  // namespace vorbix::agents::claude_code
