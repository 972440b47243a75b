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

#include <algorithm>
#include <cmath>
#include <cstring>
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
using internal::is_word;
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
  std::string id;
  for (const auto& response : responses) {
    id.assign(message_id(response));
    if (!seen.count(id)) sum.add(response.usage);
  }
  for (const auto& response : responses) seen.emplace(message_id(response));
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

using internal::ContentBlock;
using internal::kToolInputCount;
using internal::TextMember;

TextMember text_member(const Member& member) {
  TextMember out{member.found, false, {}};
  if (member.found) out.text = member.value.get(out.value) == simdjson::SUCCESS;
  return out;
}

TextMember text_member(const element& value) { return text_member(Member{value, true}); }

// A content block as the walk reads it, from a parsed line: each member its
// last occurrence, the input members likewise.
ContentBlock block_of(const element& value) {
  ContentBlock block;
  simdjson::dom::object fields;
  if (value.get(fields) != simdjson::SUCCESS) return block;
  block.object = true;
  for (const auto field : fields) {
    if (is_word(field.key, "type")) {
      block.type = text_member(field.value);
    } else if (is_word(field.key, "name")) {
      block.name = text_member(field.value);
    } else if (is_word(field.key, "id")) {
      block.id = text_member(field.value);
    } else if (is_word(field.key, "input")) {
      for (auto& member : block.input) member = {};
      simdjson::dom::object input;
      block.input_object = field.value.get(input) == simdjson::SUCCESS;
      if (!block.input_object) continue;
      for (const auto item : input) {
        const std::size_t i = internal::tool_input_index(item.key);
        if (i < kToolInputCount) block.input[i] = text_member(item.value);
      }
    }
  }
  return block;
}

// The responses by message id and request id. A slot holds a 32-bit hash of
// both and the response's place; a hit is confirmed on the exact texts (the
// message id in the response, the request id here), so two keys of one hash
// stay two responses.
class ResponseIndex {
 public:
  // Room for the request ids of `responses` keys. The slots, touched
  // whole, are made for a quarter as many (the room is made for sessions
  // twice as dense as the densest, and most come at half that again) and
  // grow past them: a smaller table stays in the caches, and its growth
  // copies 8-byte slots only.
  void reserve(std::size_t responses, std::size_t id_bytes) {
    std::size_t slots = 64;
    while (full(responses / 4, slots)) slots *= 2;
    // Emptied in place: a table kept from an earlier walk keeps its pages.
    slots_.assign(slots, Slot{});
    requests_.clear();
    request_text_.clear();
    requests_.reserve(responses);
    request_text_.reserve(responses * id_bytes);
  }

  bool same(std::size_t index, const _ClaudeSessionWalk& walk, std::string_view message_id,
            std::string_view request_id) const {
    const auto [offset, size] = requests_[index];
    return walk.message_id(walk.responses[index]) == message_id &&
           std::string_view(request_text_).substr(offset, size) == request_id;
  }

  static std::uint32_t hash_of(std::string_view message_id, std::string_view request_id) {
    const std::uint64_t a = internal::id_hash(message_id);
    const std::uint64_t b = internal::id_hash(request_id);
    const std::uint64_t h = a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }

  // Asks the processor for the slot where the key of `hash` is looked up
  // first: the table is larger than the caches, and each new response's
  // look-up would otherwise wait for memory.
  void prefetch(std::uint32_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)], 1);
  }

  // The place of the response of this key (`hash` its hash_of), and whether
  // it is new (the caller then appends it to `responses`).
  std::pair<std::size_t, bool> find_or_add(const _ClaudeSessionWalk& walk, std::string_view message_id,
                                           std::string_view request_id, std::uint32_t hash) {
    if (full(requests_.size() + 1, slots_.size())) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.place == 0) {
        slot = {hash, static_cast<std::uint32_t>(requests_.size() + 1)};
        requests_.emplace_back(static_cast<std::uint32_t>(request_text_.size()),
                               static_cast<std::uint32_t>(request_id.size()));
        request_text_ += request_id;
        return {requests_.size() - 1, true};
      }
      if (slot.hash == hash && same(slot.place - 1, walk, message_id, request_id)) return {slot.place - 1, false};
    }
  }

 private:
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t place = 0;  // 1 + the response's index; 0 for an empty slot
  };

  // At most 70% of the slots in use: probes stay short, and a long session's
  // table stays small.
  static bool full(std::size_t keys, std::size_t slots) { return keys * 10 > slots * 7; }

  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(64, slots_.size() * 2));
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.place == 0) continue;
      std::size_t i = slot.hash & mask;
      while (slots_[i].place != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> requests_;  // offset and size in request_text_, by response
  std::string request_text_;
};

// The largest tables of a walk, kept between the walks of one thread. Every
// page of a fresh table is a page fault when first written, and in a long
// session the faults cost more than filling the tables; a thread that walks
// again (a session's subagents, a process that reads one session after
// another) writes into pages it already holds. One set is kept, the largest
// seen, which is no more than one walk holds anyway.
//
// Set once the thread's kept tables are destroyed: a walk that outlives
// them (one held by a static object) neither gives nor takes storage.
thread_local bool spare_gone = false;

struct Spare {
  std::vector<_ClaudeSessionWalk::Response> responses;
  std::string response_ids;
  ResponseIndex index;  // the Walker's own
  Spare() = default;
  Spare(const Spare&) = delete;
  Spare& operator=(const Spare&) = delete;
  ~Spare() { spare_gone = true; }
};

Spare& spare() {
  thread_local Spare kept;
  return kept;
}

template <class Container>
void keep_larger_storage(Container& kept, Container& freed) {
  if (freed.capacity() <= kept.capacity()) return;
  freed.clear();
  kept.swap(freed);
}

template <class Container>
void take_storage(Container& into, Container& kept) {
  if (into.capacity() >= kept.capacity()) return;
  kept.clear();
  into.swap(kept);
  into.clear();
}

// Made ready before the first line from the transcript's size: a table
// grown by doubling copies every id again and touches twice the memory,
// which in a long session costs more than the reading. The room fits a
// response per half kilobyte and a Bash call per two, about twice as dense
// as the densest sessions come (each line of a response repeats the
// session's head fields); room left untouched costs address space only.
constexpr std::size_t kBytesPerResponse = 512;
constexpr std::size_t kIdBytes = 28;  // "msg_" and "req_" and 24 characters
constexpr std::size_t kBytesPerCommand = 2048;

class Walker {
 public:
  Walker(_ClaudeSessionWalk& walk, _WalkView view)
      : walk_(walk),
        histogram_(view != _WalkView::facts),
        facts_(view != _WalkView::telemetry),
        responses_(spare_gone ? ResponseIndex() : std::move(spare().index)) {}
  ~Walker() {
    if (!spare_gone) spare().index = std::move(responses_);
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  void reserve_for(std::uintmax_t bytes) {
    const auto size = static_cast<std::size_t>(bytes);
    if (!spare_gone) {
      take_storage(walk_.responses, spare().responses);
      take_storage(walk_.response_ids, spare().response_ids);
    }
    walk_.responses.reserve(size / kBytesPerResponse);
    walk_.response_ids.reserve(size / kBytesPerResponse * kIdBytes);
    responses_.reserve(size / kBytesPerResponse, kIdBytes);
    if (facts_) walk_.commands_by_id.reserve(size / kBytesPerCommand);
  }

  void line(const element& entry) {
    static constexpr std::string_view kKeys[] = {"type", "message", "requestId"};
    Member m[3];
    pick(entry, kKeys, m);
    std::string_view type;
    if (!m[0].text(type)) return;
    if (is_word(type, "user")) {
      if (m[1].found) tool_results(m[1].value);
      return;
    }
    if (!is_word(type, "assistant") || !m[1].object()) return;
    static constexpr std::string_view kMessageKeys[] = {"usage", "content", "model", "id"};
    Member message[4];
    pick(m[1].value, kMessageKeys, message);
    if (message[0].object()) {
      static constexpr std::string_view kUsageKeys[] = {"input_tokens", "cache_creation_input_tokens",
                                                        "cache_read_input_tokens", "output_tokens"};
      Member u[4];
      pick(message[0].value, kUsageKeys, u);
      const _Usage counts{count_of(u[0]), count_of(u[1]), count_of(u[2]), count_of(u[3])};
      apply_usage(text_member(m[2]), text_member(message[2]), text_member(message[3]), counts, raw_count(u[1]));
    }
    simdjson::dom::array content;
    if (message[1].array(content)) {
      for (const element block : content) tool_call(block_of(block));
    }
  }

  // The same for a line read in one pass.
  void line(const internal::AssistantLine& entry) {
    if (!entry.message_object) return;
    if (entry.usage_object) {
      const _Usage counts{entry.counts[0].value_or(0), entry.counts[1].value_or(0), entry.counts[2].value_or(0),
                          entry.counts[3].value_or(0)};
      apply_usage(entry.request_id, entry.model, entry.id, counts, entry.counts[1]);
    }
    for (const ContentBlock& block : entry.blocks) tool_call(block);
  }

  // The same for a user line's tool results read in one pass.
  void line(const internal::ResultLine& entry) {
    for (const internal::ToolResult& result : entry.results) {
      if (!result.type.text || !is_word(result.type.value, "tool_result") || !result.tool_use_id.text) continue;
      record_result(result.tool_use_id.value, result.is_error);
    }
  }

  const internal::TrackedIds& tracked() const { return tracked_; }

  void finish() {
    settle_pending();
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
      if (!b[0].text(type) || !is_word(type, "tool_result") || !b[1].text(id)) continue;
      bool failed = false;
      const bool flagged = b[2].found && b[2].value.get(failed) == simdjson::SUCCESS;
      record_result(id, flagged ? std::optional<bool>(failed) : std::nullopt);
    }
  }

  // The outcome of a tracked call, when its result says whether it failed.
  void record_result(std::string_view id, std::optional<bool> failed) {
    if (!failed) return;
    if (const auto place = command_place(id)) walk_.commands_by_id[*place].second["failed"] = *failed;
  }

  // Where the Bash call `id` is in commands_by_id, if it is there.
  std::optional<std::uint32_t> command_place(std::string_view id) const {
    return tracked_.find(id, [&](std::uint32_t place) { return walk_.commands_by_id[place].first == id; });
  }

  void apply_usage(const TextMember& request, const TextMember& model, const TextMember& id, const _Usage& counts,
                   std::optional<std::int64_t> raw_cache_creation) {
    const bool nonzero = counts.input_tokens || counts.cache_creation_input_tokens ||
                         counts.cache_read_input_tokens || counts.output_tokens;
    if (nonzero && model.text && !model.value.empty() && model.value != _SYNTHETIC_MODEL &&
        (!walk_.latest_model || *walk_.latest_model != model.value)) {
      walk_.latest_model = std::string(model.value);
    }
    count_response(request, id, counts);
    walk_.latest_usage = counts;
    if (!seen_first_usage_ && nonzero) {
      seen_first_usage_ = true;
      walk_.first_stable_tokens = raw_cache_creation;
    }
  }

  void count_response(const TextMember& request, const TextMember& id, const _Usage& counts) {
    if (!id.text || id.value.empty()) {
      walk_.unkeyed.add(counts);
      return;
    }
    const std::string_view message_id = id.value;
    const std::string_view request_id = request.text ? request.value : std::string_view();
    // The lines of one response follow each other: the key of the line
    // before is asked first, and a run of lines of one key settles in the
    // index once, when the next key comes. Its slot is fetched meanwhile.
    if (pending_.active && pending_.message_id == message_id && pending_.request_id == request_id) {
      keep_larger(pending_.counts, counts);
      return;
    }
    settle_pending();
    pending_.active = true;
    pending_.message_id.assign(message_id);
    pending_.request_id.assign(request_id);
    pending_.counts = counts;
    pending_.hash = ResponseIndex::hash_of(message_id, request_id);
    responses_.prefetch(pending_.hash);
  }

  // The run of lines of the last key into the index. Keeping the run's
  // largest usage and then the larger of that and an earlier run's is what
  // keeping the larger line by line gives: the first line with the most
  // output tokens.
  void settle_pending() {
    if (!pending_.active) return;
    pending_.active = false;
    const std::string_view message_id = pending_.message_id;
    const auto [at, fresh] = responses_.find_or_add(walk_, message_id, pending_.request_id, pending_.hash);
    if (fresh) {
      walk_.responses.push_back({static_cast<std::uint32_t>(walk_.response_ids.size()),
                                 static_cast<std::uint32_t>(message_id.size()), pending_.counts});
      walk_.response_ids += message_id;
    } else {
      keep_larger(walk_.responses[at].usage, pending_.counts);
    }
  }

  static void keep_larger(_Usage& kept, const _Usage& counts) {
    if (counts.output_tokens > kept.output_tokens) kept = counts;
  }

  void tool_call(const ContentBlock& block) {
    if (!block.object || !block.type.text || !is_word(block.type.value, "tool_use") || !block.name.text) return;
    const std::string_view name = block.name.value;
    const bool has_input = block.input_object;
    auto input_text = [&](std::string_view key) -> std::optional<std::string_view> {
      const std::size_t i = internal::tool_input_index(key);
      if (i == kToolInputCount || !has_input || !block.input[i].text) return std::nullopt;
      return block.input[i].value;
    };

    const ToolKind kind = kind_of(name);
    const auto command = kind.bash ? input_text("command") : std::nullopt;
    const auto skill = kind.skill ? input_text("skill") : std::nullopt;
    if (histogram_) {
      const auto memory_key = kind.memory ? input_text("key") : std::nullopt;
      walk_.histogram.observe(name, command, skill, memory_key);
    } else if (kind.skill) {
      // The facts read only the product skills, which Skill calls alone add.
      walk_.histogram.observe(name, std::nullopt, skill);
    }
    if (!facts_) return;
    // The classifier reads the block's own members; the others (file
    // contents, edit strings) are never copied.
    session_facts::classify_tool_with(name, input_text, walk_.trace_agg);

    if (kind.writes && walk_.written.size() < session_facts::MAX_WRITTEN_FILES) {
      auto fp = input_text("file_path");
      if (!fp) fp = input_text("notebook_path");
      if (fp && !fp->empty()) {
        // Most edits touch a file written before: asked with a reused key,
        // a path is copied only when it is new.
        key_.assign(*fp);
        if (!walk_.written_paths.count(key_)) {
          walk_.written_paths.insert(key_);
          std::string change = session_facts::classify_write(name, key_);
          walk_.written.push_back(Json{{"path", key_}, {"change", std::move(change)}});
        }
      }
    }

    if (kind.bash && block.id.text) {
      const std::string_view id = block.id.value;
      std::string cmd = command ? stripped(*command) : std::string();
      if (!cmd.empty() && !platform::text::starts_with(cmd, "vorbix ")) {
        // Built in place, room for both members made at once.
        Json entry(Json::value_t::object);
        auto& members = entry.get_ref<Json::object_t&>();
        members.reserve(2);
        members.emplace_back("command", std::move(cmd));
        members.emplace_back("failed", nullptr);
        if (const auto place = command_place(id)) {
          walk_.commands_by_id[*place].second = std::move(entry);
        } else {
          tracked_.add(id, static_cast<std::uint32_t>(walk_.commands_by_id.size()));
          walk_.commands_by_id.emplace_back(std::string(id), std::move(entry));
        }
      }
    }
  }

  // The command as the text module strips it. A command that starts and
  // ends with a printable ASCII byte has nothing to strip, and most do.
  static std::string stripped(std::string_view command) {
    auto plain = [](char c) { return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x80; };
    if (!command.empty() && plain(command.front()) && plain(command.back())) return std::string(command);
    return platform::text::strip(command);
  }

  // What the walk does with a tool's calls, worked out once per name: a
  // session calls a handful of tools thousands of times.
  struct ToolKind {
    bool bash = false, skill = false, writes = false, memory = false;
  };
  struct KnownTool {
    std::uint64_t head = 0;  // the name's first 8 bytes, compared first
    std::string name;
    ToolKind kind;
  };

  static std::uint64_t head_of(std::string_view name) {
    std::uint64_t head = 0;
    if (!name.empty()) std::memcpy(&head, name.data(), std::min<std::size_t>(8, name.size()));
    return head;
  }

  ToolKind kind_of(std::string_view name) {
    const std::uint64_t head = head_of(name);
    for (const KnownTool& known : known_tools_) {
      if (known.head == head && known.name.size() == name.size() &&
          (name.size() <= 8 || std::memcmp(known.name.data() + 8, name.data() + 8, name.size() - 8) == 0))
        return known.kind;
    }
    ToolKind kind;
    kind.bash = is_word(name, "Bash");
    kind.skill = is_word(name, "Skill");
    kind.writes = is_word(name, "Edit") || is_word(name, "Write") || is_word(name, "NotebookEdit");
    kind.memory = tool_histogram::is_vorbix_memory_tool(name);
    known_tools_.push_back({head, std::string(name), kind});
    return kind;
  }

  _ClaudeSessionWalk& walk_;
  const bool histogram_;  // every call counted in the histogram, not only Skill calls
  const bool facts_;      // the trace, written files and Bash commands gathered
  std::vector<KnownTool> known_tools_;
  bool seen_first_usage_ = false;
  ResponseIndex responses_;
  internal::TrackedIds tracked_;
  std::string key_;  // reused look-up key for written paths
  // The key of the last keyed usage line, not yet in the index.
  struct Pending {
    bool active = false;
    std::string message_id, request_id;
    _Usage counts;
    std::uint32_t hash = 0;
  } pending_;
};

}  // namespace

_ClaudeSessionWalk::~_ClaudeSessionWalk() {
  if (spare_gone) return;
  Spare& kept = spare();
  keep_larger_storage(kept.responses, responses);
  keep_larger_storage(kept.response_ids, response_ids);
}

std::optional<_ClaudeSessionWalk> internal::walk_transcript(
    const Path& transcript, const std::optional<tool_histogram::MemoryKeys>& memory_keys, bool skim,
    _WalkView view, const std::function<void(std::string_view)>& also) {
  std::error_code ec;
  const auto size = stdfs::file_size(transcript, ec);
  if (ec) return std::nullopt;
  if (size > _MAX_SESSION_BYTES) {
    logger().debug("Session JSONL exceeds 50 MB cap: {}", transcript.filename().string());
    return std::nullopt;
  }
  std::optional<_ClaudeSessionWalk> walk(std::in_place);
  walk->histogram = tool_histogram::ToolHistogram(memory_keys);
  Walker walker(*walk, view);
  walker.reserve_for(size);
  try {
    jl::LineReader reader(transcript);
    jl::LineParser parser;
    std::string_view line;
    element entry;
    internal::AssistantLine assistant;
    internal::ResultLine result;
    while (reader.next(line)) {
      if (also) also(line);
      if (reader.oversized()) {
        ++walk->invalid_entries;
        continue;
      }
      line = jl::strip(line);
      if (line.empty()) continue;
      // Assistant lines read in one pass; lines the walk would only count
      // are counted without a parse.
      if (skim && internal::read_assistant_line(line, assistant)) {
        ++walk->valid_entries;
        walker.line(assistant);
        continue;
      }
      if (skim) {
        const auto look = internal::skim_line(line, walker.tracked());
        if (look.object && !look.needed) {
          ++walk->valid_entries;
          continue;
        }
        if (look.tracked_result && internal::read_result_line(line, result)) {
          ++walk->valid_entries;
          walker.line(result);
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
    const Path& transcript, const std::optional<tool_histogram::MemoryKeys>& memory_keys, _WalkView view) {
  return internal::walk_transcript(transcript, memory_keys, true, view);
}

}  // namespace vorbix::agents::claude_code
