#include "vorbix/agents/base.hpp"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json_lines.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/time.hpp"

namespace vorbix::agents::base {

namespace {

const auto& logger() { return platform::log::get("vorbix_divedovor.agents.base"); }

constexpr std::size_t kPrefixLength = 7;
constexpr std::size_t kMaxShaLength = 64;

// Byte classes of the sha scanner: a word byte continues a token, a hex
// byte may be part of a sha. One table lookup per byte keeps the scan of
// large transcripts near memory speed.
constexpr unsigned char kWord = 1;
constexpr unsigned char kHex = 2;
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = kWord | kHex;
  for (int c = 'a'; c <= 'f'; ++c) table[c] = kWord | kHex;
  for (int c = 'g'; c <= 'z'; ++c) table[c] = kWord;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = kWord;
  table['_'] = kWord;
  return table;
}();

bool is_lower_hex(char c) { return kByteClass[static_cast<unsigned char>(c)] & kHex; }
unsigned char byte_class(const char* p) { return kByteClass[static_cast<unsigned char>(*p)]; }

template <typename T>
void push_unique(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

Json SessionContextCapabilities::to_json() const {
  Json out = Json::object();
  out["tokens"] = tokens;
  out["trace"] = trace;
  out["writes"] = writes;
  out["steps"] = steps;
  out["makeup"] = makeup;
  return out;
}

Json AgentTelemetry::to_dict() const {
  Json out = Json::object();
  auto put = [&out](const char* key, const auto& field) {
    if (field) out[key] = *field;
  };
  put("tokens", tokens);
  put("model", model);
  put("api_call_count", api_call_count);
  put("completeness", completeness);
  put("session_id_match", session_id_match);
  put("tool_breakdown", tool_breakdown);
  put("vorbix_tool_usage", vorbix_tool_usage);
  put("skill_calls", skill_calls);
  put("memory_reads", memory_reads);
  put("subagent_tokens", subagent_tokens);
  put("context_makeup", context_makeup);
  put("skills_used", skills_used);
  return out;
}

// --- ShaMatcher --------------------------------------------------------------

ShaMatcher::ShaMatcher(const std::vector<std::string>& shas) {
  for (std::string sha : shas) {
    std::transform(sha.begin(), sha.end(), sha.begin(),
                   [](char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (sha.size() < kPrefixLength || !std::all_of(sha.begin(), sha.end(), is_lower_hex)) continue;
    if (std::find(shas_.begin(), shas_.end(), sha) != shas_.end()) continue;
    shas_.push_back(sha);
    const std::string prefix = sha.substr(0, kPrefixLength);
    push_unique(prefixes_, prefix);
    by_prefix_.emplace(prefix, shas_.size() - 1);
    index_prefix(prefix);
  }
}

namespace {

// Bit masks of 64 bytes of text: bit j is byte j's class.
struct Masks {
  std::uint64_t word = 0;
  std::uint64_t hex = 0;
};

[[maybe_unused]] Masks scalar_masks(const char* p) {
  Masks m;
  for (unsigned j = 0; j < 64; ++j) {
    const unsigned char c = byte_class(p + j);
    m.word |= std::uint64_t(c & kWord ? 1 : 0) << j;
    m.hex |= std::uint64_t(c & kHex ? 1 : 0) << j;
  }
  return m;
}

Masks block_masks(const char* p) {
#if defined(__SSE2__)
  const __m128i below_0 = _mm_set1_epi8('0' - 1), above_9 = _mm_set1_epi8('9' + 1);
  const __m128i below_a = _mm_set1_epi8('a' - 1), above_f = _mm_set1_epi8('f' + 1);
  const __m128i above_z = _mm_set1_epi8('z' + 1), case_bit = _mm_set1_epi8(0x20);
  const __m128i underscore = _mm_set1_epi8('_');
  Masks m;
  for (unsigned k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, below_0), _mm_cmplt_epi8(v, above_9));
    const __m128i hex_letter = _mm_and_si128(_mm_cmpgt_epi8(v, below_a), _mm_cmplt_epi8(v, above_f));
    // Bytes from 0x80 on are negative here and fall outside every range.
    const __m128i folded = _mm_or_si128(v, case_bit);
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, below_a), _mm_cmplt_epi8(folded, above_z));
    const __m128i word = _mm_or_si128(_mm_or_si128(digit, letter), _mm_cmpeq_epi8(v, underscore));
    const auto hex = static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_or_si128(digit, hex_letter)) & 0xFFFF);
    const auto wrd = static_cast<std::uint64_t>(_mm_movemask_epi8(word) & 0xFFFF);
    m.hex |= hex << (16 * k);
    m.word |= wrd << (16 * k);
  }
  return m;
#else
  return scalar_masks(p);
#endif
}

// The masks of the 64 bytes from `p`, of which only `n` belong to the text.
Masks tail_masks(const char* p, std::size_t n) {
  if (n >= 64) return block_masks(p);
  std::array<char, 64> copy{};  // zero bytes join no token
  std::copy(p, p + n, copy.begin());
  return block_masks(copy.data());
}

// Seven lowercase hex digits as one number, for the prefix filter.
std::uint32_t pack_prefix(const char* p) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < kPrefixLength; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    v = (v << 4) | static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return v;
}

std::size_t prefix_slot(std::uint32_t packed) { return (packed * 2654435761u) >> 16; }

}  // namespace

void ShaMatcher::index_prefix(std::string_view prefix) {
  if (prefix_filter_.empty()) prefix_filter_.assign(kPrefixFilterWords, 0);
  const std::size_t slot = prefix_slot(pack_prefix(prefix.data()));
  prefix_filter_[slot / 64] |= std::uint64_t(1) << (slot % 64);
}

// Tokens are found 64 bytes at a time: a mention starts where a run of word
// bytes starts and its first seven bytes are hex, which most text never
// shows; only those starts are read byte by byte.
std::vector<std::string> ShaMatcher::found_in(std::string_view text) const {
  std::vector<std::string> found;
  if (shas_.empty()) return found;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const std::size_t size = text.size();
  Masks cur = tail_masks(begin, size);
  std::uint64_t prev_word_top = 0;  // the word bit of the byte before the block
  for (std::size_t at = 0; at < size; at += 64) {
    const Masks next = at + 64 < size ? tail_masks(begin + at + 64, size - at - 64) : Masks{};
    std::uint64_t seven = cur.hex;  // bit j: bytes j..j+6 are hex
    for (unsigned k = 1; k < kPrefixLength; ++k) seven &= (cur.hex >> k) | (next.hex << (64 - k));
    const std::uint64_t starts = cur.word & ~((cur.word << 1) | prev_word_top);
    for (std::uint64_t cand = starts & seven; cand != 0; cand &= cand - 1) {
      const char* const start = begin + at + static_cast<unsigned>(__builtin_ctzll(cand));
      const std::size_t slot = prefix_slot(pack_prefix(start));
      if (!(prefix_filter_[slot / 64] >> (slot % 64) & 1)) continue;
      const char* stop = start + kPrefixLength;
      while (stop < end && stop - start <= static_cast<std::ptrdiff_t>(kMaxShaLength) && (byte_class(stop) & kHex)) ++stop;
      if (stop < end && (byte_class(stop) & kWord)) continue;  // longer than a sha, or not all hex
      const std::size_t len = static_cast<std::size_t>(stop - start);
      if (len > kMaxShaLength) continue;
      const std::string_view token(start, len);
      auto [lo, hi] = by_prefix_.equal_range(token.substr(0, kPrefixLength));
      for (auto it = lo; it != hi; ++it) {
        const std::string& sha = shas_[it->second];
        if (sha.size() >= len && std::string_view(sha).substr(0, len) == token) push_unique(found, sha);
      }
    }
    prev_word_top = cur.word >> 63;
    cur = next;
  }
  return found;
}

ShaMatcher::Scan ShaMatcher::scan_transcript(const Path& transcript,
                                             const std::map<std::string, double>& commit_times,
                                             const CallTime& call_time) const {
  Scan scan;
  if (shas_.empty()) return scan;
  std::vector<std::pair<std::string, double>> timed;
  for (const auto& sha : shas_) {
    auto it = commit_times.find(sha);
    if (it != commit_times.end()) timed.emplace_back(sha, it->second);
  }
  try {
    platform::json_lines::LineReader reader(transcript);
    std::string_view line;
    while (reader.next(line)) {
      for (auto& sha : found_in(line)) push_unique(scan.mentioned, sha);
      if (timed.empty() || !call_time) continue;
      const std::optional<double> t = call_time(line);
      if (!t) continue;
      for (const auto& [sha, committed] : timed) {
        if (*t >= committed - PRODUCER_WINDOW_SECONDS && *t <= committed + 1.0) push_unique(scan.produced, sha);
      }
    }
  } catch (const OSError&) {
    // A transcript that vanished or cannot be read names what was read of it.
  }
  return scan;
}

ShaSessions merge_scan(const ShaSessions& found, const ShaSessions& producers) {
  ShaSessions merged;
  std::set<std::string> shas;
  for (const auto& [sha, ids] : found) shas.insert(sha);
  for (const auto& [sha, ids] : producers) shas.insert(sha);
  // A resumed session is one session in two files: each id counts once.
  auto distinct = [](const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) push_unique(out, id);
    return out;
  };
  for (const auto& sha : shas) {
    auto p = producers.find(sha);
    if (p != producers.end() && !p->second.empty()) {
      merged[sha] = distinct(p->second);
      continue;
    }
    auto f = found.find(sha);
    if (f != found.end() && !f->second.empty()) merged[sha] = distinct(f->second);
  }
  return merged;
}

// --- Tolerant readers --------------------------------------------------------

std::int64_t safe_int(std::string_view text) noexcept {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                       : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  if (negative) return value == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

std::int64_t safe_int(const Json& value) noexcept {
  try {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) {
      const auto u = value.get<std::uint64_t>();
      return u > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
      const double d = std::trunc(value.get<double>());
      if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
      return static_cast<std::int64_t>(d);
    }
    if (value.is_string()) return safe_int(std::string_view(value.get_ref<const std::string&>()));
  } catch (...) {
  }
  return 0;
}

std::int64_t safe_int_value(const simdjson::dom::element& value) noexcept {
  bool flag = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string_view text;
  if (value.get(flag) == simdjson::SUCCESS) return flag ? 1 : 0;
  if (value.get(i) == simdjson::SUCCESS) return i;
  if (value.get(u) == simdjson::SUCCESS) return 0;  // beyond the signed range, as for Json
  if (value.get(d) == simdjson::SUCCESS) {
    d = std::trunc(d);
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
    return static_cast<std::int64_t>(d);
  }
  if (value.get(text) == simdjson::SUCCESS) return safe_int(text);
  return 0;
}

std::optional<double> parse_iso_time(std::string_view text) noexcept {
  try {
    auto t = platform::time::parse_iso(text);
    if (!t) return std::nullopt;
    return std::chrono::duration<double>(t->time_since_epoch()).count();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> parse_iso_time(const Json& value) noexcept {
  if (!value.is_string()) return std::nullopt;
  return parse_iso_time(std::string_view(value.get_ref<const std::string&>()));
}

// --- AgentAdapter defaults ---------------------------------------------------

std::optional<std::string> AgentAdapter::get_session_id(const Path&) const { return std::nullopt; }

std::optional<AgentTelemetry> AgentAdapter::get_telemetry_for_session(const Path&,
                                                                      const std::optional<std::string>&) const {
  return std::nullopt;
}

ShaSessions AgentAdapter::sessions_mentioning(const Path&, const std::vector<std::string>&, std::optional<double>,
                                              const std::optional<std::map<std::string, double>>&) const {
  return {};
}

std::shared_ptr<SessionFacts> AgentAdapter::get_session_facts(const Path&,
                                                              const std::optional<std::string>&) const {
  return nullptr;
}

std::optional<std::string> AgentAdapter::session_facts_failure_reason(const Path&,
                                                                      const std::optional<std::string>&) const {
  return std::nullopt;
}

std::vector<std::string> AgentAdapter::list_session_ids(const Path&) const { return {}; }

std::vector<Json> AgentAdapter::list_sessions(const Path& repo_root) const {
  std::vector<Json> sessions;
  try {
    for (const auto& id : list_session_ids(repo_root)) {
      Json entry = Json::object();
      entry["id"] = id;
      sessions.push_back(std::move(entry));
    }
  } catch (const std::exception& e) {
    logger().debug("Listing sessions of {} failed: {}", name_, e.what());
    sessions.clear();
  }
  return sessions;
}

std::optional<Json> AgentAdapter::map_attention_event(const Json&) const { return std::nullopt; }

SessionFactsResult AgentAdapter::get_session_facts_result(const Path& cwd,
                                                          const std::optional<std::string>& session_id) const {
  SessionFactsResult result;
  try {
    result.facts = get_session_facts(cwd, session_id);
  } catch (const std::exception& e) {
    // The facts failed while being built: the session's store could not be
    // parsed, as the session commands report it.
    logger().debug("Session facts of {} failed: {}", name_, e.what());
    result.reason = "parse-error";
    return result;
  }
  try {
    if (!result.facts) result.reason = session_facts_failure_reason(cwd, session_id);
  } catch (const std::exception& e) {
    logger().debug("Session facts of {} failed: {}", name_, e.what());
  }
  return result;
}

}  // namespace vorbix::agents::base
