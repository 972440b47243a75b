// The one pass over a Claude Code transcript that both the uploaded
// telemetry and the local session facts are built from.
//
// Claude Code writes one line per content block of an API response (thinking,
// text, each tool call), and every such line repeats the response's message
// id, request id and usage; a streaming partial with fewer output tokens may
// come first. Token sums therefore count each response once, by message id
// and request id, with the usage of its line with the most output tokens.
#include <simdjson.h>

#include <cmath>
#include <system_error>

#include "vorbix/agents/claude_code.hpp"
#include "vorbix/agents/claude_code/internal.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json_lines.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::agents::claude_code {

namespace stdfs = std::filesystem;
namespace jl = platform::json_lines;
using simdjson::dom::element;
using internal::logger;

void _TokenTotals::add(const _Usage& usage) {
  input_uncached += usage.input_tokens;
  cache_creation += usage.cache_creation_input_tokens;
  cache_read += usage.cache_read_input_tokens;
  output += usage.output_tokens;
  api_calls += 1;
}

void _TokenTotals::add(const _TokenTotals& other) {
  input_uncached += other.input_uncached;
  cache_creation += other.cache_creation;
  cache_read += other.cache_read;
  output += other.output;
  api_calls += other.api_calls;
}

Json _TokenTotals::token_record() const {
  return Json{{"input", input_uncached + cache_creation + cache_read},
              {"output", output},
              {"cache_read", cache_read},
              {"cache_creation", cache_creation},
              {"input_uncached", input_uncached}};
}

_TokenTotals _ClaudeSessionWalk::totals_unseen(std::unordered_set<std::string>& seen) const {
  _TokenTotals sum = unkeyed;
  for (const auto& response : responses) {
    if (!seen.count(response.message_id)) sum.add(response.usage);
  }
  for (const auto& response : responses) seen.insert(response.message_id);
  return sum;
}

namespace {

bool text_of(const element& object, std::string_view key, std::string_view& out) {
  element value;
  return jl::member(object, key, value) && value.get(out) == simdjson::SUCCESS;
}

bool object_of(const element& object, std::string_view key, element& out) {
  return jl::member(object, key, out) && out.is_object();
}

bool array_of(const element& object, std::string_view key, simdjson::dom::array& out) {
  element value;
  return jl::member(object, key, value) && value.get(out) == simdjson::SUCCESS;
}

std::int64_t count_of(const element& usage, std::string_view key) {
  element value;
  return jl::member(usage, key, value) ? base::safe_int(value) : 0;
}

// The raw cache-creation count as an integer when it is a JSON number
// (booleans and numeric text are not), a real truncated toward zero.
std::optional<std::int64_t> raw_count(const element& usage) {
  element value;
  if (!jl::member(usage, "cache_creation_input_tokens", value)) return std::nullopt;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  if (value.get(i) == simdjson::SUCCESS) return i;
  if (value.get(u) == simdjson::SUCCESS) return std::numeric_limits<std::int64_t>::max();
  if (value.get(d) == simdjson::SUCCESS && std::isfinite(d) && std::fabs(d) < 9.2e18) {
    return static_cast<std::int64_t>(std::trunc(d));
  }
  return std::nullopt;
}

// The input members that the trace classifier reads, as text; the others
// (file contents, edit strings) are never copied.
Json classifier_input(const element& input) {
  static constexpr std::string_view kKeys[] = {"file_path", "path",  "pattern", "notebook_path",
                                               "description", "query", "url",     "command"};
  Json reduced = Json::object();
  simdjson::dom::object fields;
  if (input.get(fields) != simdjson::SUCCESS) return reduced;
  for (const auto field : fields) {
    for (const auto key : kKeys) {
      if (field.key != key) continue;
      // The last of duplicate keys counts, text or not.
      std::string_view text;
      if (field.value.get(text) == simdjson::SUCCESS) {
        reduced[std::string(key)] = std::string(text);
      } else {
        reduced.erase(std::string(key));
      }
      break;
    }
  }
  return reduced;
}

class Walker {
 public:
  explicit Walker(_ClaudeSessionWalk& walk) : walk_(walk) {}

  void line(const element& entry) {
    std::string_view type;
    if (!text_of(entry, "type", type)) return;
    element message;
    if (type == "user") {
      if (jl::member(entry, "message", message)) tool_results(message);
      return;
    }
    if (type != "assistant" || !object_of(entry, "message", message)) return;
    element usage;
    if (object_of(message, "usage", usage)) apply_usage(entry, message, usage);
    simdjson::dom::array content;
    if (array_of(message, "content", content)) {
      for (const element block : content) tool_call(block);
    }
  }

  void finish() {
    walk_.totals = walk_.unkeyed;
    for (const auto& response : walk_.responses) walk_.totals.add(response.usage);
  }

 private:
  void tool_results(const element& message) {
    simdjson::dom::array content;
    if (!message.is_object() || !array_of(message, "content", content)) return;
    for (const element block : content) {
      std::string_view type, id;
      if (!block.is_object() || !text_of(block, "type", type) || type != "tool_result") continue;
      if (!text_of(block, "tool_use_id", id)) continue;
      const auto at = walk_.command_index.find(std::string(id));
      if (at == walk_.command_index.end()) continue;
      element is_error;
      bool failed = false;
      if (jl::member(block, "is_error", is_error) && is_error.get(failed) == simdjson::SUCCESS) {
        walk_.commands_by_id[at->second].second["failed"] = failed;
      }
    }
  }

  void apply_usage(const element& entry, const element& message, const element& usage) {
    const _Usage counts{count_of(usage, "input_tokens"), count_of(usage, "cache_creation_input_tokens"),
                        count_of(usage, "cache_read_input_tokens"), count_of(usage, "output_tokens")};
    const bool nonzero = counts.input_tokens || counts.cache_creation_input_tokens ||
                         counts.cache_read_input_tokens || counts.output_tokens;
    std::string_view model;
    if (nonzero && text_of(message, "model", model) && !model.empty() && model != _SYNTHETIC_MODEL) {
      walk_.latest_model = std::string(model);
    }
    count_response(entry, message, counts);
    walk_.latest_usage = counts;
    if (!seen_first_usage_ && nonzero) {
      seen_first_usage_ = true;
      walk_.first_stable_tokens = raw_count(usage);
    }
  }

  void count_response(const element& entry, const element& message, const _Usage& counts) {
    std::string_view message_id, request_id;
    if (!text_of(message, "id", message_id) || message_id.empty()) {
      walk_.unkeyed.add(counts);
      return;
    }
    std::string key(message_id);
    if (text_of(entry, "requestId", request_id) && !request_id.empty()) {
      key += '\x1f';
      key += request_id;
    }
    const auto [at, fresh] = walk_.response_index.try_emplace(std::move(key), walk_.responses.size());
    if (fresh) {
      walk_.responses.push_back({std::string(message_id), counts});
    } else if (counts.output_tokens > walk_.responses[at->second].usage.output_tokens) {
      walk_.responses[at->second].usage = counts;
    }
  }

  void tool_call(const element& block) {
    std::string_view type, name;
    if (!block.is_object() || !text_of(block, "type", type) || type != "tool_use") return;
    if (!text_of(block, "name", name)) return;
    element input;
    const bool has_input = object_of(block, "input", input);
    auto input_text = [&](std::string_view key) -> std::optional<std::string_view> {
      std::string_view text;
      if (has_input && text_of(input, key, text)) return text;
      return std::nullopt;
    };

    const auto command = name == "Bash" ? input_text("command") : std::nullopt;
    const auto skill = name == "Skill" ? input_text("skill") : std::nullopt;
    const auto memory_key = tool_histogram::is_vorbix_memory_tool(name) ? input_text("key") : std::nullopt;
    walk_.histogram.observe(name, command, skill, memory_key);
    session_facts::classify_tool(name, has_input ? classifier_input(input) : Json::object(), walk_.trace_agg);

    if ((name == "Edit" || name == "Write" || name == "NotebookEdit") &&
        walk_.written.size() < session_facts::MAX_WRITTEN_FILES) {
      auto fp = input_text("file_path");
      if (!fp) fp = input_text("notebook_path");
      if (fp && !fp->empty()) {
        std::string path(*fp);
        if (walk_.written_paths.insert(path).second) {
          std::string change = session_facts::classify_write(name, path);
          walk_.written.push_back(Json{{"path", std::move(path)}, {"change", std::move(change)}});
        }
      }
    }

    std::string_view id;
    if (name == "Bash" && text_of(block, "id", id)) {
      const std::string cmd = command ? platform::text::strip(*command) : std::string();
      if (!cmd.empty() && !platform::text::starts_with(cmd, "vorbix ")) {
        Json entry{{"command", cmd}, {"failed", nullptr}};
        const auto [at, fresh] = walk_.command_index.try_emplace(std::string(id), walk_.commands_by_id.size());
        if (fresh) {
          walk_.commands_by_id.emplace_back(std::string(id), std::move(entry));
        } else {
          walk_.commands_by_id[at->second].second = std::move(entry);
        }
      }
    }
  }

  _ClaudeSessionWalk& walk_;
  bool seen_first_usage_ = false;
};

}  // namespace

std::optional<_ClaudeSessionWalk> ClaudeCodeAdapter::_walk_session(
    const Path& transcript, const std::optional<tool_histogram::MemoryKeys>& memory_keys) {
  std::error_code ec;
  const auto size = stdfs::file_size(transcript, ec);
  if (ec) return std::nullopt;
  if (size > _MAX_SESSION_BYTES) {
    logger().debug("Session JSONL exceeds 50 MB cap: {}", transcript.filename().string());
    return std::nullopt;
  }
  std::optional<_ClaudeSessionWalk> walk(std::in_place);
  walk->histogram = tool_histogram::ToolHistogram(memory_keys);
  Walker walker(*walk);
  try {
    jl::LineReader reader(transcript);
    jl::LineParser parser;
    std::string_view line;
    element entry;
    while (reader.next(line)) {
      const auto kind = reader.oversized() ? jl::LineKind::invalid : parser.parse(line, entry);
      if (kind == jl::LineKind::blank) continue;
      if (kind != jl::LineKind::object) {
        ++walk->invalid_entries;
        continue;
      }
      ++walk->valid_entries;
      walker.line(entry);
    }
  } catch (const OSError&) {
    return std::nullopt;
  }
  walker.finish();
  return walk;
}

}  // namespace vorbix::agents::claude_code
