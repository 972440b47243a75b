// The one pass over a session's rows that feeds both the uploaded telemetry
// and the local facts. Devin re-records the whole chain on every request, so
// the rows grow with the square of the session: they are read as they come,
// and of each message only what the walk reads is kept.
#include <simdjson.h>

#include <array>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "vorbix/agents/devin.hpp"
#include "vorbix/agents/devin/internal.hpp"
#include "vorbix/platform/json_lines.hpp"
#include "vorbix/platform/regex.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::devin {

namespace dom = simdjson::dom;
namespace jl = platform::json_lines;
namespace sqlite = platform::sqlite;
using base::safe_int;

// Turns the stored messages of one session into a single walk: model, metrics per request, tool
// histogram, trace, written files and milestones. Each row is cut down by reduce_message, with
// RowMemo sparing repeated parses, and lands in a map keyed by message id. Only after the query
// ends are the messages folded in order, each new tool call passing through _observe_tool_call.
// Whatever the fold reads must also be kept by the reduction, or it shows up as missing. The
// vocabulary below tells the shared classifier which tools read, write or run commands, and which
// arguments hold their paths and labels.
const session_facts::ToolVocabulary DEVIN_VOCAB{
    .name = "devin",
    .read_tools = {"read", "grep", "find_file_by_name", "notebook_read"},
    .write_tools = {"write", "edit", "notebook_edit"},
    .delete_tools = {},
    .agent_tools = {"run_subagent"},
    .web_tools = {"webfetch", "web_search"},
    .shell_tools = _DEVIN_SHELL_TOOLS,
    .read_path_keys = {"file_path", "path", "notebook_path"},
    .read_label_keys = {"pattern"},
    .write_path_keys = {"file_path", "notebook_path"},
    .agent_label_keys = {"title", "task"},
    .web_label_keys = {"query", "url"},
    .command_keys = {"command"},
    .strip_cd = false,
};

namespace {

// token_summary and last_request_prompt_total read these same names, so a metric they are to use
// must be listed here too or it is lost in the reduction.
constexpr std::array<std::string_view, 4> kMetricKeys = {"input_tokens", "cache_read_tokens", "cache_creation_tokens",
                                                         "output_tokens"};
// Every text argument that the histogram, the trace, the written files or
// the milestones read; file contents and patches are never kept.
constexpr std::array<std::string_view, 12> kArgumentKeys = {
    "command", "server_name", "tool_name", "skill", "file_path", "path",
    "notebook_path", "pattern", "title", "task", "query", "url"};

// A scalar as the stored JSON has it; containers become null, which every
// reader treats as a missing value.
Json scalar(dom::element value) {
  // The unchecked value_unsafe reads rest on this switch: each case has already established the
  // type it takes out.
  switch (value.type()) {
    case dom::element_type::INT64: return value.get_int64().value_unsafe();
    case dom::element_type::UINT64: return value.get_uint64().value_unsafe();
    case dom::element_type::DOUBLE: return value.get_double().value_unsafe();
    case dom::element_type::STRING: return std::string(value.get_string().value_unsafe());
    case dom::element_type::BOOL: return value.get_bool().value_unsafe();
    default: return nullptr;
  }
}

// Gives none both for an absent key and for a value that is not text. The view points into the
// parsed document, so callers copy it into a std::string before the parser takes its next row.
std::optional<std::string_view> text_of(const dom::element& object, std::string_view key) {
  dom::element value;
  std::string_view text;
  if (!jl::member(object, key, value) || value.get(text) != simdjson::SUCCESS) return std::nullopt;
  return text;
}

Json reduced_arguments(const dom::element& arguments) {
  Json out = Json::object();
  for (const auto key : kArgumentKeys) {
    if (auto text = text_of(arguments, key)) out[std::string(key)] = std::string(*text);
  }
  dom::element inner;
  // An MCP call nests the target tool's own arguments one level down. Of those only "key" is kept,
  // which _observe_tool_call reads as the memory key: {"key": "a", "value": "long"} becomes
  // {"key": "a"}.
  if (jl::member(arguments, "arguments", inner) && inner.is_object()) {
    Json kept = Json::object();
    if (auto key = text_of(inner, "key")) kept["key"] = std::string(*key);
    out["arguments"] = std::move(kept);
  }
  return out;
}

// Entries that are no object are dropped, while a call without id or name stays in the list. The
// fold decides later: a call without an id cannot be recognised as a repeat, and one without a
// name is ignored.
Json reduced_tool_calls(const dom::element& calls) {
  Json out = Json::array();
  dom::array list;
  if (calls.get(list) != simdjson::SUCCESS) return out;
  for (const dom::element call : list) {
    if (!call.is_object()) continue;
    Json kept = Json::object();
    if (auto id = text_of(call, "id")) kept["id"] = std::string(*id);
    if (auto name = text_of(call, "name")) kept["name"] = std::string(*name);
    dom::element arguments;
    // Arguments in another form, such as text, are left out, and the call is then observed as one
    // without arguments.
    if (jl::member(call, "arguments", arguments) && arguments.is_object()) {
      kept["arguments"] = reduced_arguments(arguments);
    }
    out.push_back(std::move(kept));
  }
  return out;
}

// Of a tool result only the first exit-code text, or "" when it has none.
Json reduced_content(const dom::element& content) {
  std::string_view text;
  // Null stands for content that is not text, as distinct from the "" given for text without an
  // exit code.
  if (content.get(text) != simdjson::SUCCESS) return nullptr;
  constexpr std::string_view marker = "Exit code:";
  // A plain byte search comes first, so long tool output that lacks the marker never reaches the
  // regex.
  if (!memmem(text.data(), text.size(), marker.data(), marker.size())) return "";
  auto match = platform::regex::cached(_EXIT_CODE_RE).search(text);
  return match ? match->str(0) : std::string();
}

// The message as the walk reads it, or none for a row it skips.
std::optional<Json> reduce_message(jl::LineParser& parser, std::string_view chat_message, std::string& message_id) {
  dom::element message;
  if (parser.parse(chat_message, message, false) != jl::LineKind::object) return std::nullopt;
  auto id = text_of(message, "message_id");
  // The id is the key under which repeated rows of a message are merged, so a row without one has
  // no place in the walk.
  if (!id || id->empty()) return std::nullopt;
  auto role = text_of(message, "role");
  if (!role || (*role != "assistant" && *role != "tool")) return std::nullopt;
  // Set only once the row is accepted; a skipped row leaves the caller's id as it was.
  message_id.assign(*id);

  Json kept = Json::object();
  kept["role"] = std::string(*role);
  dom::element value;
  if (*role == "tool") {
    // Taken as a scalar rather than as text only, so a numeric id keeps its JSON type.
    kept["tool_call_id"] = jl::member(message, "tool_call_id", value) ? scalar(value) : Json();
    kept["content"] = jl::member(message, "content", value) ? reduced_content(value) : Json();
    return kept;
  }
  if (jl::member(message, "metadata", value) && value.is_object()) {
    Json metadata = Json::object();
    if (auto request = text_of(value, "request_id")) metadata["request_id"] = std::string(*request);
    dom::element metrics;
    if (jl::member(value, "metrics", metrics) && metrics.is_object()) {
      Json numbers = Json::object();
      dom::element number;
      for (const auto key : kMetricKeys) {
        if (jl::member(metrics, key, number)) numbers[std::string(key)] = scalar(number);
      }
      metadata["metrics"] = std::move(numbers);
    }
    kept["metadata"] = std::move(metadata);
  }
  if (jl::member(message, "tool_calls", value) && value.is_array()) kept["tool_calls"] = reduced_tool_calls(value);
  return kept;
}

// One row as the walk reads it; no message when the row is skipped.
struct Reduced {
  // Empty when the row is skipped.
  std::string message_id;
  std::optional<Json> message;
};

// The rows already read, by their text's hash and length. Devin stores each
// message again, unchanged, on every later request, so most rows are exact
// repeats: their reading is looked up instead of parsed again. Holds the
// reduced form only, never a row's text, and at most kMaxEntries of them.
class RowMemo {
 public:
  template <typename Read>
  const Reduced& reduce(std::string_view text, Read&& read) {
    // The reading must depend on the text alone, since a later row with the same key gets the
    // stored result without `read` being called.
    const Key key{std::hash<std::string_view>{}(text), text.size()};
    if (auto it = seen_.find(key); it != seen_.end()) return it->second;
    // A full memo still answers known rows but adds no new ones; these are parsed each time. They
    // share scratch_, so the returned reference holds only until the next call, and `read` has to
    // set both fields or the previous row's would remain.
    if (seen_.size() >= kMaxEntries) {
      read(scratch_);
      return scratch_;
    }
    // The entry is filled in place. References into an unordered_map survive rehashing, so this
    // one stays good as further rows are added.
    Reduced& out = seen_[key];
    read(out);
    return out;
  }

 private:
  static constexpr std::size_t kMaxEntries = 20000;
  struct Key {
    std::size_t hash;
    std::size_t size;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return k.hash ^ (k.size * 0x9e3779b97f4a7c15ULL); }
  };
  std::unordered_map<Key, Reduced, KeyHash> seen_;
  Reduced scratch_;
};

// Returns a pointer into `object`, not a copy, so it must not outlive it. Null means absent or not
// text; an empty text still gives a pointer, which non_empty turns into null where the difference
// does not matter.
const std::string* text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const std::string* non_empty(const std::string* text) { return text && !text->empty() ? text : nullptr; }

}  // namespace

std::optional<Json> _DevinSessionWalk::token_summary() const {
  // No metrics at all gives none rather than zeros, so the two cases stay distinct.
  if (request_metrics.empty()) return std::nullopt;
  std::int64_t uncached = 0, cache_read = 0, cache_creation = 0, output = 0;
  // Entries are keyed by request id, so several messages that carry the same request count its
  // tokens once.
  for (const auto& [request, metrics] : request_metrics.entries()) {
    uncached += safe_int(platform::json::member(metrics, "input_tokens"));
    cache_read += safe_int(platform::json::member(metrics, "cache_read_tokens"));
    cache_creation += safe_int(platform::json::member(metrics, "cache_creation_tokens"));
    output += safe_int(platform::json::member(metrics, "output_tokens"));
  }
  Json tokens = Json::object();
  // Devin's input_tokens is the uncached part of the prompt only.
  tokens["input"] = uncached + cache_read + cache_creation;
  tokens["output"] = output;
  tokens["cache_read"] = cache_read;
  tokens["cache_creation"] = cache_creation;
  // With 100 input, 900 cache-read and 50 cache-creation tokens, "input" is 1050 and this field is
  // 100.
  tokens["input_uncached"] = uncached;
  return tokens;
}

// The prompt size of the last request in message order, cached parts included and output left out:
// 100 + 900 + 50 gives 1050. The sum over all requests is token_summary's.
std::optional<std::int64_t> _DevinSessionWalk::last_request_prompt_total() const {
  if (request_metrics.empty()) return std::nullopt;
  const Json& last = request_metrics.entries().back().second;
  return safe_int(platform::json::member(last, "input_tokens")) +
         safe_int(platform::json::member(last, "cache_read_tokens")) +
         safe_int(platform::json::member(last, "cache_creation_tokens"));
}

// Works in two steps: the query gathers the final form of each message, then the fold counts.
// Counting while rows arrive would count a message again for every stored repeat. None means no
// database, no connection or a failed query; a session without rows still gives a walk, with
// nothing observed.
std::optional<_DevinSessionWalk> DevinAdapter::_walk_session(
    const std::string& session_id, const std::optional<tool_histogram::MemoryKeys>& memory_keys) const {
  const auto db_path = _session_db_path();
  if (!db_path) return std::nullopt;
  auto conn = _connect(*db_path);
  if (!conn) return std::nullopt;

  _DevinSessionWalk walk;
  walk.histogram = tool_histogram::ToolHistogram(memory_keys);
  // Later rows carry the finished message; it keeps its first position.
  InsertionOrderedMap<Json> messages;
  try {
    conn->query("SELECT model FROM sessions WHERE id = ?", {session_id}, [&](const sqlite::Row& row) {
      const auto* model = std::get_if<std::string>(row.get("model"));
      if (model && !model->empty()) walk.model = *model;
      return false;
    });
    jl::LineParser parser;
    RowMemo memo;
    conn->query("SELECT chat_message FROM message_nodes WHERE session_id = ? ORDER BY row_id", {session_id},
                [&](const sqlite::Row& row) {
                  const auto* text = std::get_if<std::string>(row.get("chat_message"));
                  if (!text) return true;
                  // The lambda runs only for rows the memo does not hold. It assigns both fields
                  // of `out`, as the reused scratch entry requires.
                  const Reduced& reduced = memo.reduce(*text, [&](Reduced& out) {
                    std::string message_id;
                    out.message = reduce_message(parser, *text, message_id);
                    out.message_id = std::move(message_id);
                  });
                  // The map gets its own copy, because `reduced` may be the memo's scratch entry,
                  // which the next row overwrites.
                  if (reduced.message) messages.put(reduced.message_id, *reduced.message);
                  return true;
                });
  } catch (const std::exception& e) {
    internal::logger().debug("Devin session walk query failed: {}", e.what());
    return std::nullopt;
  }
  // The connection is let go before the fold, which works on the gathered messages alone.
  conn.reset();

  // Spans the whole session, so a call id that turns up under two different messages is still
  // observed once.
  std::unordered_set<std::string> seen_calls;
  for (const auto& [id, message] : messages.entries()) {
    const Json& metadata = platform::json::member(message, "metadata");
    // Message order matters here: a command has to be noted by _observe_tool_call before the
    // result bearing its call id can resolve it. Every kept message has a role, so indexing a
    // const object is valid.
    if (message["role"] == "tool") {
      walk.milestones.resolve(platform::json::member(message, "tool_call_id"), platform::json::member(message, "content"));
      continue;
    }
    if (metadata.is_object()) {
      const auto* request = non_empty(text_member(metadata, "request_id"));
      const Json& metrics = platform::json::member(metadata, "metrics");
      // Metrics without a request id are passed over, as there would be no key to keep one request
      // from being counted twice.
      if (request && metrics.is_object()) walk.request_metrics.put(*request, metrics);
    }
    const Json& calls = platform::json::member(message, "tool_calls");
    if (!calls.is_array()) continue;
    for (const Json& call : calls) {
      if (!call.is_object()) continue;
      // Calls with no id, or an empty one, skip this check and are each observed.
      if (const auto* call_id = non_empty(text_member(call, "id"))) {
        if (!seen_calls.insert(*call_id).second) continue;
      }
      _observe_tool_call(walk, call);
    }
  }
  return walk;
}

// Takes one of three routes: MCP call, skill, or ordinary tool. The first two return early, so
// that a named call enters the histogram exactly once. Repeats must already be dropped by the
// caller.
void DevinAdapter::_observe_tool_call(_DevinSessionWalk& state, const Json& call) {
  const auto* name_text = non_empty(text_member(call, "name"));
  if (!name_text) return;
  const std::string& name = *name_text;
  // Static because `args` is a reference that may bind to it; later lookups then find nothing
  // instead of needing a null check.
  static const Json no_arguments = Json::object();
  const Json& raw_args = platform::json::member(call, "arguments");
  const Json& args = raw_args.is_object() ? raw_args : no_arguments;
  state.saw_tool_event = true;
  const std::string* command = text_member(args, "command");

  // Every MCP server is reached through one tool; its server and tool travel
  // in the arguments.
  if (name == "mcp_call_tool") {
    const auto* server = non_empty(text_member(args, "server_name"));
    const auto* tool = non_empty(text_member(args, "tool_name"));
    // Without both parts no full name can be built, so the call is counted under the plain tool
    // name.
    if (!server || !tool) {
      state.histogram.observe(name);
      state.trace_agg.add("Other", name);
      return;
    }
    // Server "files" and tool "read" give "mcp__files__read".
    const std::string synthetic = "mcp__" + *server + "__" + *tool;
    std::optional<std::string_view> memory_key;
    if (tool_histogram::is_vorbix_memory_tool(synthetic)) {
      const Json& inner = platform::json::member(args, "arguments");
      if (inner.is_object()) {
        // The view points into `call`, which outlives the observe call below.
        if (const auto* key = text_member(inner, "key")) memory_key = *key;
      }
    }
    state.histogram.observe(synthetic, std::nullopt, std::nullopt, memory_key);
    const auto sub_tool = tool_histogram::vorbix_mcp_tool(std::string_view(synthetic));
    if (sub_tool && !sub_tool->empty()) {
      state.trace_agg.add("vorbix", *sub_tool);
    } else {
      state.trace_agg.add("Other", synthetic);
    }
    return;
  }

  if (name == "skill") {
    // A missing command counts as "invoke", but an empty one does not: it stays "" and the call is
    // counted under the plain name.
    const std::string mode = command ? *command : "invoke";
    const auto* slug = non_empty(text_member(args, "skill"));
    // Only an invocation that names its skill is recorded as "Skill" with the slug; with the
    // command "list", for example, it is counted as "skill".
    if (mode == "invoke" && slug) {
      state.histogram.observe("Skill", std::nullopt, *slug);
    } else {
      state.histogram.observe(name);
    }
    state.trace_agg.add("Other", name);
    return;
  }

  std::optional<std::string_view> command_view;
  if (command) command_view = *command;
  state.histogram.observe(name, command_view, std::nullopt, std::nullopt, _DEVIN_SHELL_TOOLS);
  session_facts::classify_tool(name, args, state.trace_agg, DEVIN_VOCAB);
  if (DEVIN_VOCAB.write_tools.count(name)) {
    const auto path = session_facts::_first_str(args, DEVIN_VOCAB.write_path_keys);
    // A write without a usable path has already been counted and classified above; only the
    // written-file note is omitted.
    if (!path) return;
    // Devin's "write" creates or overwrites a file; its edits only modify.
    const std::string change = session_facts::classify_write(name == "write" ? "Write" : name, *path, DEVIN_VOCAB);
    session_facts::note_written_file(state.written, *path, change);
    return;
  }
  if (_DEVIN_SHELL_TOOLS.count(name) && command && !command->empty()) {
    // The id is what ties this command to its later tool message. The contains test comes first
    // because indexing a const object needs the key to exist.
    const Json call_id = call.contains("id") && call["id"].is_string() ? call["id"] : Json();
    state.milestones.observe_command(platform::text::strip(*command), call_id);
  }
}

}  // namespace vorbix::agents::devin
