// The one pass over a Claude Code transcript that both the uploaded
// telemetry and the local session facts are built from.
//
// Claude Code writes one line per content block of an API response (thinking,
// text, each tool call), and every such line repeats the response's message
// id, request id and usage; a streaming partial with fewer output tokens may
// come first. Token sums therefore count each response once, by message id
// and request id, with the usage of its line with the most output tokens.
// Lines that can give the walk nothing but their count are skimmed, not
// parsed (line_skim.cpp).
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

// One member of an object, as a Python dict holds it: the last of
// duplicate keys.
struct Member {
  element value;
  bool found = false;

  bool text(std::string_view& out) const { return found && value.get(out) == simdjson::SUCCESS; }
  bool object() const { return found && value.is_object(); }
  bool array(simdjson::dom::array& out) const { return found && value.get(out) == simdjson::SUCCESS; }
};

// The members `keys` of `object`, looked up in one pass over its fields.
template <std::size_t N>
void pick(const element& object, const std::string_view (&keys)[N], Member (&out)[N]) {
  simdjson::dom::object fields;
  if (object.get(fields) != simdjson::SUCCESS) return;
  for (const auto field : fields) {
    for (std::size_t i = 0; i < N; ++i) {
      if (field.key == keys[i]) {
        out[i] = {field.value, true};
        break;
      }
    }
  }
}

bool text_of(const element& object, std::string_view key, std::string_view& out) {
  element value;
  return jl::member(object, key, value) && value.get(out) == simdjson::SUCCESS;
}

std::int64_t count_of(const Member& member) { return member.found ? base::safe_int_value(member.value) : 0; }

// The raw cache-creation count as an integer when it is a JSON number
// (booleans and numeric text are not), a real truncated toward zero.
std::optional<std::int64_t> raw_count(const Member& member) {
  if (!member.found) return std::nullopt;
  const element& value = member.value;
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
    static constexpr std::string_view kKeys[] = {"type", "message", "requestId"};
    Member m[3];
    pick(entry, kKeys, m);
    std::string_view type;
    if (!m[0].text(type)) return;
    if (type == "user") {
      if (m[1].found) tool_results(m[1].value);
      return;
    }
    if (type != "assistant" || !m[1].object()) return;
    static constexpr std::string_view kMessageKeys[] = {"usage", "content", "model", "id"};
    Member message[4];
    pick(m[1].value, kMessageKeys, message);
    if (message[0].object()) apply_usage(m[2], message[2], message[3], message[0].value);
    simdjson::dom::array content;
    if (message[1].array(content)) {
      for (const element block : content) tool_call(block);
    }
  }

  void finish() {
    walk_.totals = walk_.unkeyed;
    for (const auto& response : walk_.responses) walk_.totals.add(response.usage);
  }

 private:
  void tool_results(const element& message) {
    static constexpr std::string_view kKeys[] = {"content"};
    Member m[1];
    pick(message, kKeys, m);
    simdjson::dom::array content;
    if (!m[0].array(content)) return;
    for (const element block : content) {
      static constexpr std::string_view kBlockKeys[] = {"type", "tool_use_id", "is_error"};
      Member b[3];
      pick(block, kBlockKeys, b);
      std::string_view type, id;
      if (!b[0].text(type) || type != "tool_result" || !b[1].text(id)) continue;
      id_.assign(id);
      const auto at = walk_.command_index.find(id_);
      if (at == walk_.command_index.end()) continue;
      bool failed = false;
      if (b[2].found && b[2].value.get(failed) == simdjson::SUCCESS) {
        walk_.commands_by_id[at->second].second["failed"] = failed;
      }
    }
  }

  void apply_usage(const Member& request, const Member& model_member, const Member& id, const element& usage) {
    static constexpr std::string_view kKeys[] = {"input_tokens", "cache_creation_input_tokens",
                                                 "cache_read_input_tokens", "output_tokens"};
    Member u[4];
    pick(usage, kKeys, u);
    const _Usage counts{count_of(u[0]), count_of(u[1]), count_of(u[2]), count_of(u[3])};
    const bool nonzero = counts.input_tokens || counts.cache_creation_input_tokens ||
                         counts.cache_read_input_tokens || counts.output_tokens;
    std::string_view model;
    if (nonzero && model_member.text(model) && !model.empty() && model != _SYNTHETIC_MODEL) {
      walk_.latest_model = std::string(model);
    }
    count_response(request, id, counts);
    walk_.latest_usage = counts;
    if (!seen_first_usage_ && nonzero) {
      seen_first_usage_ = true;
      walk_.first_stable_tokens = raw_count(u[1]);
    }
  }

  void count_response(const Member& request, const Member& id, const _Usage& counts) {
    std::string_view message_id, request_id;
    if (!id.text(message_id) || message_id.empty()) {
      walk_.unkeyed.add(counts);
      return;
    }
    key_.assign(message_id);
    if (request.text(request_id) && !request_id.empty()) {
      key_ += '\x1f';
      key_ += request_id;
    }
    // The lines of one response follow each other: the last key is asked first.
    if (!walk_.responses.empty() && key_ == last_key_) {
      keep_larger(walk_.responses[last_index_].usage, counts);
      return;
    }
    const auto [at, fresh] = walk_.response_index.try_emplace(key_, walk_.responses.size());
    if (fresh) {
      walk_.responses.push_back({std::string(message_id), counts});
    } else {
      keep_larger(walk_.responses[at->second].usage, counts);
    }
    last_key_ = key_;
    last_index_ = at->second;
  }

  static void keep_larger(_Usage& kept, const _Usage& counts) {
    if (counts.output_tokens > kept.output_tokens) kept = counts;
  }

  void tool_call(const element& block) {
    static constexpr std::string_view kKeys[] = {"type", "name", "input", "id"};
    Member b[4];
    pick(block, kKeys, b);
    std::string_view type, name;
    if (!b[0].text(type) || type != "tool_use" || !b[1].text(name)) return;
    const bool has_input = b[2].object();
    const element& input = b[2].value;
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
    if (name == "Bash" && b[3].text(id)) {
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
  std::string key_, id_;  // reused look-up keys
  std::string last_key_;  // of the response counted last
  std::size_t last_index_ = 0;
};

}  // namespace

std::optional<_ClaudeSessionWalk> internal::walk_transcript(
    const Path& transcript, const std::optional<tool_histogram::MemoryKeys>& memory_keys, bool skim) {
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
      if (reader.oversized()) {
        ++walk->invalid_entries;
        continue;
      }
      line = jl::strip(line);
      if (line.empty()) continue;
      // Lines the walk would only count are counted without a parse.
      if (skim) {
        const auto look = internal::skim_line(line, walk->command_index);
        if (look.object && !look.needed) {
          ++walk->valid_entries;
          continue;
        }
      }
      const auto kind = parser.parse(line, entry);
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

std::optional<_ClaudeSessionWalk> ClaudeCodeAdapter::_walk_session(
    const Path& transcript, const std::optional<tool_histogram::MemoryKeys>& memory_keys) {
  return internal::walk_transcript(transcript, memory_keys, true);
}

}  // namespace vorbix::agents::claude_code
