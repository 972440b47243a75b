#pragma once
// The local-only facts of one agent session (trace, written files, English
// activity steps, context window) and the per-walk helpers that build them.
// Nothing here is ever uploaded.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorbix/agents/tool_histogram.hpp"
#include "vorbix/platform/json.hpp"

namespace vorbix::agents::session_facts {

using JsonList = std::vector<Json>;
using tool_histogram::ToolNames;
// The program of a shell command, and the product's MCP tool names, as the
// histogram reads them.
using tool_histogram::bash_first_tokens;
using tool_histogram::vorbix_mcp_tool;

inline constexpr int _SESSION_FACTS_VERSION = 1;
// The most distinct paths a walk keeps in written_files.
inline constexpr std::size_t MAX_WRITTEN_FILES = 200;

// ---- the record

// The normalised, local-only summary of one session. Containers are the
// record's own; to_dict() copies them.
struct SessionFacts {
  std::optional<std::string> session_id;
  int version = _SESSION_FACTS_VERSION;
  Json context_window = Json{{"used", nullptr}, {"window", nullptr}};  // used, window[, segments]
  JsonList trace;  // trace entries (TraceAgg::finalize)
  bool trace_supported = false;
  JsonList written_files;  // {"path", "change"}
  bool writes_in_trace = false;
  std::optional<std::int64_t> first_stable_tokens;
  JsonList steps;  // derive_activity_steps
  std::optional<Json> tokens;
  std::optional<Json> vorbix_usage;
  std::optional<Json> context_makeup;
  std::optional<Json> context_sources;

  // A record with every field at its default but the id.
  static SessionFacts empty(std::optional<std::string> session_id = std::nullopt);

  // The 13 keys version, session_id, context_window, trace, trace_supported,
  // written_files, writes_in_trace, first_stable_tokens, steps, tokens,
  // vorbix_usage, context_makeup, context_sources, always all present.
  // Throws TypeError when a map field holds something other than a map.
  Json to_dict() const;
};

// Records one write in `written_files` under MAX_WRITTEN_FILES: a held path
// takes the new change in place; a new path is dropped once the cap is full.
void note_written_file(JsonList& written_files, const std::string& path, const std::string& change);

// ---- Claude model context window

// The context-window size of a Claude model name ("claude-opus-4-6..."),
// none for an empty or unlisted name.
std::optional<std::int64_t> claude_window_for(std::optional<std::string_view> model);

// ---- tool vocabulary and trace

inline constexpr std::size_t MAX_TRACE_ENTRIES = 50;
inline constexpr std::size_t MAX_CHILDREN_PER_TOOL = 15;
inline const ToolNames FILE_READ_TOOLS{"Read", "Grep", "Glob"};
inline const ToolNames WRITE_TOOLS{"Edit", "Write", "NotebookEdit"};
inline const ToolNames WEB_TOOLS{"WebSearch", "WebFetch"};
inline const ToolNames AGENT_TOOLS{"Task", "Agent"};

// Which of one agent's tool names fill each role, and which argument keys
// carry each role's path or label (first non-empty text wins).
struct ToolVocabulary {
  std::string name;
  ToolNames read_tools = FILE_READ_TOOLS;
  ToolNames write_tools = WRITE_TOOLS;
  ToolNames delete_tools = {};
  ToolNames agent_tools = AGENT_TOOLS;
  ToolNames web_tools = WEB_TOOLS;
  ToolNames shell_tools = {"Bash"};
  std::vector<std::string> read_path_keys = {"file_path", "path"};
  std::vector<std::string> read_label_keys = {"pattern"};
  std::vector<std::string> write_path_keys = {"file_path", "notebook_path"};
  std::vector<std::string> agent_label_keys = {"description"};
  std::vector<std::string> web_label_keys = {"query", "url"};
  std::vector<std::string> command_keys = {"command"};
  bool strip_cd = false;  // drop one leading "cd <dir> &&" from shell commands
};

// The Claude Code vocabulary, the default wherever one is optional.
inline const ToolVocabulary CLAUDE_VOCAB{"claude"};

// The capped trace of one session walk: at most 50 rows of at most 15
// children, rows in order of first call.
class TraceAgg {
 public:
  // Counts one call on the row `tool` (a new row is dropped once 50 exist)
  // and, when `child_label` is non-empty, on that child (a new child is
  // dropped once the row holds 15). A child keeps its first full path.
  void add(std::string_view tool, std::string_view child_label = "",
           std::optional<std::string_view> full_path = std::nullopt);
  // [{"tool", "count", "children": [{"label", "count"[, "fullPath"]}]}],
  // children by count, highest first, ties in first-call order. Leaves the
  // aggregator unchanged.
  JsonList finalize() const;

 private:
  struct Child {
    std::string label;
    std::int64_t count = 0;
    std::optional<std::string> full_path;
  };
  struct Row {
    std::string tool;
    std::int64_t count = 0;
    std::vector<Child> children;
  };
  std::vector<Row> _tools;
};

// Adds one call to `agg` under the row its role gives it (read, write or
// delete, "Agent", web, "vorbix", shell, else "Other").
void classify_tool(std::string_view name, const Json& tool_input, TraceAgg& agg,
                   const ToolVocabulary& vocab = CLAUDE_VOCAB);
// The text of one input member, none when it is absent or not text.
using ToolInputText = std::function<std::optional<std::string_view>(std::string_view key)>;
// The same for a walk that reads the input members itself (no Json built per call).
void classify_tool_with(std::string_view name, const ToolInputText& input, TraceAgg& agg,
                        const ToolVocabulary& vocab = CLAUDE_VOCAB);
// The same from the tool name alone, for stores that keep no arguments.
void classify_generic_tool(std::string_view name, TraceAgg& agg);
// "deleted" for a delete tool, "modified" for any name but "Write"; for
// "Write", "added" when something exists at `fp` now, else "deleted".
std::string classify_write(std::string_view name, const std::string& fp, const ToolVocabulary& vocab = CLAUDE_VOCAB);
// "test", "migration" or none, from the path alone.
std::optional<std::string> classify_written_file_kind(std::string_view path);
// The command without one leading "cd <dir> &&", trimmed; "" for non-text.
std::string strip_leading_cd(std::string_view cmd);
std::string strip_leading_cd(const Json& cmd);
inline std::string strip_leading_cd(const char* cmd) { return strip_leading_cd(std::string_view(cmd)); }
// The text after the last "/", or the whole label when that is empty.
std::string basename(std::string_view label);

// The first of `keys` whose value in `tool_input` is non-empty text.
std::optional<std::string> _first_str(const Json& tool_input, const std::vector<std::string>& keys);

// ---- milestone commands

// "test", "commit", "push", "install", "lint" or none.
std::optional<std::string> classify_milestone_command(std::string_view cmd);

// Counts one walk's milestone commands and reads their real exit codes out
// of the tool results that answer them.
class MilestoneTracker {
 public:
  static constexpr std::size_t _MAX_PENDING = 200;

  // `exit_code_pattern`: the agent's wording of a finished command; group 1
  // captures the decimal exit code.
  explicit MilestoneTracker(std::string_view exit_code_pattern);

  // The command's category, or none when it is no milestone. A text
  // `call_id` is remembered so that resolve() can pair its output.
  std::optional<std::string> observe_command(std::string_view cmd, const Json& call_id = nullptr);
  // Pairs a tool result with its pending call; only texts take effect.
  void resolve(const Json& call_id, const Json& output);

  // category -> {"count", "last_failed", "first_sequence", "last_sequence"},
  // in order of first occurrence.
  Json summary = Json::object();

 private:
  struct Pending {
    std::string category;
    std::int64_t sequence = 0;
  };
  std::string _exit_code_re;
  std::vector<std::pair<std::string, Pending>> _pending;  // oldest first
  std::int64_t _sequence = 0;
};

// ---- activity steps

// The session's English activity steps, [{"kind", "text"[, "failed"]}], from
// the finalised trace, the written files, the shell commands ({"command"[,
// "failed"]}) and a tracker's summary (null for none). Throws for entries
// that are not maps.
JsonList derive_activity_steps(const JsonList& trace, const JsonList& written_files, const JsonList& commands = {},
                               const Json& milestone_summary = nullptr, const ToolVocabulary& vocab = CLAUDE_VOCAB);

}  // namespace vorbix::agents::session_facts
