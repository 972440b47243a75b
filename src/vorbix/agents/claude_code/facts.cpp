// The local-only view of a session: context window of the latest turn, tool
// trace, written files, activity steps and token totals. It holds full paths
// and command text and never leaves this machine.
#include "vorbix/agents/claude_code.hpp"
#include "vorbix/agents/claude_code/internal.hpp"
#include "vorbix/agents/context_makeup.hpp"

namespace vorbix::agents::claude_code {

using internal::logger;
namespace sf = session_facts;

namespace {

// {"used", "window", "segments"}: what the latest turn sent, split into the
// cached prefix, the newly cached part and the new input.
Json context_window(const _ClaudeSessionWalk& walk) {
  // Both stay null when the walk met no usage, so a reader can tell "unknown" from a turn of zero
  // tokens.
  Json used = nullptr;
  Json segments = nullptr;
  if (const auto& usage = walk.latest_usage) {
    // The three counts are disjoint parts of one prompt, so their sum is its size: 4 new, 12000
    // read from cache and 0 newly cached give 12004.
    used = usage->input_tokens + usage->cache_read_input_tokens + usage->cache_creation_input_tokens;
    segments = Json::array();
    const std::tuple<const char*, const char*, std::int64_t> rows[] = {
        {"stable", "Cached context (system, tools, conversation)", usage->cache_read_input_tokens},
        {"cache-write", "Newly cached this turn", usage->cache_creation_input_tokens},
        {"conversation", "New input this turn", usage->input_tokens},
    };
    for (const auto& [kind, label, tokens] : rows) {
      // Empty parts are dropped; with the counts above only "stable" (12000) and "conversation"
      // (4) remain.
      if (tokens > 0) segments.push_back(Json{{"kind", kind}, {"label", label}, {"tokens", tokens}});
    }
  }
  // Null when no window size is known for the model.
  Json window = nullptr;
  if (auto size = sf::claude_window_for(walk.latest_model)) window = *size;
  return Json{{"used", std::move(used)}, {"window", std::move(window)}, {"segments", std::move(segments)}};
}

}  // namespace

// Turns every std::exception into a null result, so a caller sees one kind of failure;
// session_facts_failure_reason works out the cause separately.
std::shared_ptr<base::SessionFacts> ClaudeCodeAdapter::get_session_facts(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  try {
    return _build_session_facts(repo_root, session_id);
  } catch (const std::exception& e) {
    logger().debug("Claude Code session facts extraction failed: {}", e.what());
    return nullptr;
  }
}

std::shared_ptr<base::SessionFacts> ClaudeCodeAdapter::_build_session_facts(
    const Path& repo_root, const std::optional<std::string>& session_id) const {
  // Without a session id this picks the newest transcript verified as belonging to the repository.
  const auto transcript = resolve_session_file(repo_root, session_id);
  if (!transcript) return nullptr;
  const auto config = internal::config_of(*transcript);
  auto walk = _walk_session(*transcript, std::nullopt, _WalkView::facts);
  if (!walk) return nullptr;
  // Lines were there but none was valid, so there is nothing to report. A transcript with no
  // entries of either kind passes and yields mostly empty facts.
  if (walk->valid_entries == 0 && walk->invalid_entries > 0) return nullptr;

  auto facts = std::make_shared<base::SessionFacts>();
  facts->session_id = transcript->stem().string();
  facts->context_window = context_window(*walk);
  facts->trace = walk->trace_agg.finalize();
  facts->trace_supported = true;
  // Moved out of the walk, so the steps below must read the list from facts.
  facts->written_files = std::move(walk->written);
  facts->writes_in_trace = true;
  facts->first_stable_tokens = walk->first_stable_tokens;
  sf::JsonList commands;
  commands.reserve(walk->commands_by_id.size());
  for (auto& [id, entry] : walk->commands_by_id) commands.push_back(std::move(entry));
  // Needs the trace and written files set above, so it has to come after both.
  facts->steps = sf::derive_activity_steps(facts->trace, facts->written_files, commands);
  // Left unset without API calls, rather than reported as zero usage.
  if (walk->totals.api_calls > 0) facts->tokens = walk->totals.token_record();
  facts->vorbix_usage = walk->histogram.result().vorbix_tool_usage;
  // The configuration paths derive from the transcript's own location, so with several stores the
  // makeup uses the one holding this session.
  facts->context_makeup = context_makeup::context_makeup({.cwd = repo_root,
                                      .first_stable_tokens = walk->first_stable_tokens,
                                      .agent = name(),
                                      .config_dir = config.dir,
                                      .user_config_file = config.user_file});
  return facts;
}

}  // namespace vorbix::agents::claude_code
