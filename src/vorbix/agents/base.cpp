#include "vorbix/agents/base.hpp"
#include "vorbix/agents/commit_calls.hpp"
#include "vorbix/agents/commit_command.hpp"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <cerrno>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Bit j: byte j of the 64 from `p` is a lowercase hex digit.
[[maybe_unused]] std::uint64_t scalar_hex_mask(const char* p) {
  std::uint64_t m = 0;
  for (unsigned j = 0; j < 64; ++j) m |= std::uint64_t(byte_class(p + j) & kHex ? 1 : 0) << j;
  return m;
}

inline std::uint64_t hex_mask(const char* p) {
#if defined(__SSE2__)
  const __m128i below_0 = _mm_set1_epi8('0' - 1), above_9 = _mm_set1_epi8('9' + 1);
  const __m128i below_a = _mm_set1_epi8('a' - 1), above_f = _mm_set1_epi8('f' + 1);
  std::uint64_t m = 0;
  for (unsigned k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, below_0), _mm_cmplt_epi8(v, above_9));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(v, below_a), _mm_cmplt_epi8(v, above_f));
    m |= static_cast<std::uint64_t>(_mm_movemask_epi8(_mm_or_si128(digit, letter)) & 0xFFFF) << (16 * k);
  }
  return m;
#else
  return scalar_hex_mask(p);
#endif
}

// The mask of the 64 bytes from `p`, of which only `n` belong to the text.
std::uint64_t tail_hex_mask(const char* p, std::size_t n) {
  if (n >= 64) return hex_mask(p);
  std::array<char, 64> copy{};  // zero bytes are no hex
  std::copy(p, p + n, copy.begin());
  return hex_mask(copy.data());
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

// Tokens are found 64 bytes at a time: a mention starts a run of at least
// seven hex digits, which most text never shows; only the starts of such
// runs are read byte by byte.
std::vector<std::string> ShaMatcher::found_in(std::string_view text) const {
  std::vector<std::string> found;
  if (shas_.empty()) return found;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const std::size_t size = text.size();
  std::uint64_t cur = tail_hex_mask(begin, size);
  std::uint64_t prev_top = 0;  // the hex bit of the byte before the block
  for (std::size_t at = 0; at < size; at += 64) {
    const std::uint64_t next = at + 64 < size ? tail_hex_mask(begin + at + 64, size - at - 64) : 0;
    std::uint64_t seven = cur;  // bit j: bytes j..j+6 are hex
    for (unsigned k = 1; k < kPrefixLength; ++k) seven &= (cur >> k) | (next << (64 - k));
    for (std::uint64_t cand = seven & ~((cur << 1) | prev_top); cand != 0; cand &= cand - 1) {
      const char* const start = begin + at + static_cast<unsigned>(__builtin_ctzll(cand));
      if (start > begin && (byte_class(start - 1) & kWord)) continue;  // inside a longer word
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
    prev_top = cur >> 63;
    cur = next;
  }
  return found;
}

namespace {

// Transcripts up to this size are read whole, with one open, fstat and read,
// into a buffer each thread keeps for the next file; larger ones stream.
constexpr std::size_t kWholeFileBytes = 4 * 1024 * 1024;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A buffer each thread keeps for the next small file.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
};

enum class SmallRead { whole, stream, missing };

// Reads a small regular file whole into `buffer` (its size in `size`). A
// file that is large, not regular, grew while read or failed to read
// streams instead; one that cannot be opened is missing.
SmallRead read_small_file(const Path& file, ReadBuffer& buffer, std::size_t& size) {
  Fd f;
  f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return SmallRead::missing;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return SmallRead::stream;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kWholeFileBytes) return SmallRead::stream;
  // One byte more than the size shows a file that grew since.
  const std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
  if (buffer.capacity < want) {
    buffer.capacity = std::max(want, std::size_t(64 * 1024));
    buffer.data = std::make_unique_for_overwrite<char[]>(buffer.capacity);
  }
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(f.fd, buffer.data.get() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SmallRead::stream;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == want) return SmallRead::stream;
  size = got;
  return SmallRead::whole;
}

// Calls `each` with every line of `text` as LineReader splits it: LF, CR LF
// and a lone CR end a line, and a last line without an ending counts.
template <typename Each>
void for_each_line(std::string_view text, Each&& each) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* cr = static_cast<const char*>(std::memchr(p, '\r', text.size()));
  if (!cr) cr = end;
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!lf) lf = end;
    if (cr < p) {
      cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)));
      if (!cr) cr = end;
    }
    const char* const stop = std::min(lf, cr);
    each(std::string_view(p, static_cast<std::size_t>(stop - p)));
    if (stop == end) break;
    p = stop + ((*stop == '\r' && stop + 1 < end && stop[1] == '\n') ? 2 : 1);
  }
}

}  // namespace

ShaMatcher::Scan ShaMatcher::scan_transcript(const Path& transcript,
                                             const std::map<std::string, double>& commit_times,
                                             const CallTime& call_time) const {
  Scan scan;
  if (shas_.empty()) return scan;
  // Indexes into shas_, so that no sha is copied per file.
  std::vector<std::pair<std::size_t, double>> timed;
  for (std::size_t i = 0; i < shas_.size(); ++i) {
    auto it = commit_times.find(shas_[i]);
    if (it != commit_times.end()) timed.emplace_back(i, it->second);
  }
  const bool timing = !timed.empty() && static_cast<bool>(call_time);
  auto time_line = [&](std::string_view line) {
    const std::optional<double> t = call_time(line);
    if (!t) return;
    for (const auto& [index, committed] : timed) {
      if (*t >= committed - PRODUCER_WINDOW_SECONDS && *t <= committed + 1.0) push_unique(scan.produced, shas_[index]);
    }
  };
  try {
    thread_local ReadBuffer buffer;
    std::size_t size = 0;
    const SmallRead read = read_small_file(transcript, buffer, size);
    if (read == SmallRead::missing) return scan;
    if (read == SmallRead::whole) {
      // Line ends join no token, so the whole file names what its lines do,
      // in the same order of first mention.
      const std::string_view text(buffer.data.get(), size);
      scan.mentioned = found_in(text);
      if (timing) for_each_line(text, time_line);
      return scan;
    }
    platform::json_lines::LineReader reader(transcript);
    std::string_view line;
    while (reader.next(line)) {
      for (auto& sha : found_in(line)) push_unique(scan.mentioned, sha);
      if (timing) time_line(line);
    }
  } catch (const OSError&) {
    // A transcript that vanished or cannot be read names what was read of it.
  }
  return scan;
}

std::optional<std::string> commit_directory(std::string_view line, const std::string& cwd) noexcept {
  try {
    const auto runs = commit_command::git_commits(line, Path(cwd));
    if (runs.empty()) return std::nullopt;
    const auto& first = runs.front();
    return (first.work_tree ? *first.work_tree : first.directory).string();
  } catch (...) {
    return std::nullopt;
  }
}

bool refused_commit_output(std::string_view output) {
  // The first words of every refusal the gate prints, and of a rule's.
  static constexpr std::string_view kRefusals[] = {
      "vorbix: attestation required", "vorbix: attestation stale", "vorbix: attestation fields invalid",
      "vorbix: Cannot hash the staged changes", "vorbix rule [",
  };
  for (const std::string_view refusal : kRefusals) {
    if (output.find(refusal) != std::string_view::npos) return true;
  }
  return false;
}

void visit_lines(const Path& file, const std::function<void(std::string_view line)>& visit) {
  try {
    // A buffer of its own: a visitor may scan other transcripts meanwhile.
    thread_local ReadBuffer buffer;
    std::size_t size = 0;
    const SmallRead read = read_small_file(file, buffer, size);
    if (read == SmallRead::missing) return;
    if (read == SmallRead::whole) {
      for_each_line(std::string_view(buffer.data.get(), size), visit);
      return;
    }
    platform::json_lines::LineReader reader(file);
    std::string_view line;
    while (reader.next(line)) visit(line);
  } catch (const OSError&) {
    // A file that vanished or cannot be read gives what was read of it.
  }
}

void visit_newest_lines(const Path& file, std::uint64_t most, const std::function<void(std::string_view line)>& visit) {
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) return;
  if (size <= most) return visit_lines(file, visit);
  try {
    platform::json_lines::LineReader reader(file);
    std::string_view line;
    if (reader.next(line)) visit(line);
    reader.start_from(size - most);
    while (reader.next(line)) visit(line);
  } catch (const OSError&) {
  }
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
