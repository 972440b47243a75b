// A cheap look at one transcript line before it is parsed. Most of a
// transcript's bytes sit in lines the walk only counts (results of calls it
// does not track, prompts, summaries, snapshots); those lines need to be
// known to be JSON objects, not turned into documents. The skim checks the
// JSON grammar without decoding anything and notes the few members that
// decide whether the walk must read the line. What it cannot judge for
// certain (escaped keys, exponents, long integers, surrogate escapes,
// control bytes, deep nesting, anything invalid) it leaves to the parser.
#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define VORBIX_SKIM_SIMD 1
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <simdjson.h>

#include "vorbix/agents/claude_code/internal.hpp"

namespace vorbix::agents::claude_code::internal {

namespace {

// Deeper nesting is left to the parser and its own limit.
constexpr int kMaxDepth = 128;
// Integer digits that every 64-bit integer and double holds exactly enough
// for the parser never to refuse them.
constexpr int kMaxIntegerDigits = 18;
constexpr int kMaxFractionDigits = 100;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The bytes escaped by a backslash: those after an odd run of backslashes.
// `carry` says whether the first byte is escaped by the block before, and
// becomes whether the next block's first byte is.
inline std::uint64_t escaped_bytes(std::uint64_t backslash, std::uint64_t& carry) {
  constexpr std::uint64_t even = 0x5555555555555555ULL;
  backslash &= ~carry;
  const std::uint64_t follows = backslash << 1 | carry;
  const std::uint64_t odd_starts = backslash & ~even & ~follows;
  std::uint64_t even_starts = 0;
  carry = __builtin_add_overflow(odd_starts, backslash, &even_starts) ? 1 : 0;
  return (even ^ (even_starts << 1)) & follows;
}

// Bit masks over 64 bytes: bit i stands for byte i.
struct Masks {
  std::uint64_t quote = 0, backslash = 0, control = 0;
  std::uint64_t plain = 0;  // may not follow a backslash (anything but " \ / b f n r t u)
  std::uint64_t u = 0;
};

// Where a string ends, or nothing when the skim must leave it to the parser.
struct StringEnd {
  const char* close = nullptr;  // the closing quote
  bool escaped = false;         // holds a backslash escape
};

// The four hex digits at `p` of a \u escape that is not a surrogate.
bool unicode_escape(const char* p, const char* end) {
  if (end - p < 4 || !is_hex(p[0]) || !is_hex(p[1]) || !is_hex(p[2]) || !is_hex(p[3])) return false;
  const int high = hex_value(p[0]) << 4 | hex_value(p[1]);
  return high < 0xD8 || high > 0xDF;
}

// The string whose content starts at `p`, read 64 bytes at a time as bit
// masks so that escapes cost no branches. `masks` gives the masks of 64
// readable bytes.
template <class MasksOf>
inline StringEnd string_end(const char* p, const char* end, MasksOf masks) {
  StringEnd out;
  std::uint64_t carry = 0;
  alignas(64) char tail[64];
  for (;;) {
    const auto n = static_cast<std::size_t>(end - p);
    if (n == 0) return {};
    const char* block = p;
    if (n < 64) {
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, p, n);
      block = tail;
    }
    const Masks m = masks(block);
    const std::uint64_t in_line = n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    const std::uint64_t carried = carry;
    const std::uint64_t esc = escaped_bytes(m.backslash, carry);
    const std::uint64_t closing = m.quote & ~esc & in_line;
    const std::uint64_t inside = closing ? (closing & (0 - closing)) - 1 : in_line;
    if ((m.control | (esc & m.plain)) & inside) return {};
    if ((m.backslash | carried) & inside) out.escaped = true;
    for (std::uint64_t units = esc & m.u & inside; units; units &= units - 1) {
      if (!unicode_escape(p + __builtin_ctzll(units) + 1, end)) return {};
    }
    if (closing) {
      out.close = p + __builtin_ctzll(closing);
      return out;
    }
    if (n < 64) return {};
    p += 64;
  }
}

#if !defined(VORBIX_SKIM_SIMD)
Masks masks_scalar(const char* p) {
  Masks m;
  for (int i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (c == '"') m.quote |= bit;
    if (c == '\\') m.backslash |= bit;
    if (c < 0x20) m.control |= bit;
    if (c == 'u') m.u |= bit;
    if (c == 0 || !std::strchr("\"\\/bfnrtu", c)) m.plain |= bit;
  }
  return m;
}

StringEnd string_end_scalar(const char* p, const char* end) { return string_end(p, end, masks_scalar); }
#endif

#if defined(VORBIX_SKIM_SIMD)
inline std::uint64_t lanes16(int movemask, int shift) {
  return std::uint64_t{static_cast<std::uint16_t>(movemask)} << shift;
}

inline Masks masks_sse2(const char* p) {
  Masks m;
  const __m128i control = _mm_set1_epi8(0x1F);
  for (int k = 0; k < 4; ++k) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    const __m128i quote = _mm_cmpeq_epi8(b, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(b, _mm_set1_epi8('\\'));
    const __m128i u = _mm_cmpeq_epi8(b, _mm_set1_epi8('u'));
    __m128i letter = _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('/')), _mm_cmpeq_epi8(b, _mm_set1_epi8('b')));
    letter = _mm_or_si128(letter, _mm_cmpeq_epi8(b, _mm_set1_epi8('f')));
    letter = _mm_or_si128(letter, _mm_cmpeq_epi8(b, _mm_set1_epi8('n')));
    letter = _mm_or_si128(letter, _mm_cmpeq_epi8(b, _mm_set1_epi8('r')));
    letter = _mm_or_si128(letter, _mm_cmpeq_epi8(b, _mm_set1_epi8('t')));
    const __m128i escapable = _mm_or_si128(_mm_or_si128(letter, u), _mm_or_si128(quote, backslash));
    const int shift = 16 * k;
    m.quote |= lanes16(_mm_movemask_epi8(quote), shift);
    m.backslash |= lanes16(_mm_movemask_epi8(backslash), shift);
    m.control |= lanes16(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(b, control), control)), shift);
    m.plain |= lanes16(~_mm_movemask_epi8(escapable), shift);
    m.u |= lanes16(_mm_movemask_epi8(u), shift);
  }
  return m;
}

StringEnd string_end_sse2(const char* p, const char* end) { return string_end(p, end, masks_sse2); }

__attribute__((target("avx2"))) inline std::uint64_t lanes32(__m256i bytes, int shift) {
  return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes))} << shift;
}

// The escapable bytes " / \ b f n r t u by their two nibbles: a byte is one
// when the bits its low and its high nibble select have one in common.
__attribute__((target("avx2"))) inline Masks masks_avx2(const char* p) {
  Masks m;
  const __m256i control = _mm256_set1_epi8(0x1F);
  const __m256i low_table = _mm256_setr_epi8(0, 0, 1 | 4 | 8, 0, 8, 8, 4, 0, 0, 0, 0, 0, 2, 0, 4, 1,  //
                                             0, 0, 1 | 4 | 8, 0, 8, 8, 4, 0, 0, 0, 0, 0, 2, 0, 4, 1);
  const __m256i high_table = _mm256_setr_epi8(0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                              0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  for (int k = 0; k < 2; ++k) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
    const __m256i low = _mm256_shuffle_epi8(low_table, _mm256_and_si256(b, nibble));
    const __m256i high = _mm256_shuffle_epi8(high_table, _mm256_and_si256(_mm256_srli_epi16(b, 4), nibble));
    const __m256i plain = _mm256_cmpeq_epi8(_mm256_and_si256(low, high), _mm256_setzero_si256());
    const int shift = 32 * k;
    m.quote |= lanes32(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('"')), shift);
    m.backslash |= lanes32(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('\\')), shift);
    m.control |= lanes32(_mm256_cmpeq_epi8(_mm256_max_epu8(b, control), control), shift);
    m.plain |= lanes32(plain, shift);
    m.u |= lanes32(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('u')), shift);
  }
  return m;
}

__attribute__((target("avx2"))) StringEnd string_end_avx2(const char* p, const char* end) {
  return string_end(p, end, masks_avx2);
}
#endif

#if defined(VORBIX_SKIM_SIMD)
// AVX2 in the processor and its registers saved by the kernel. Asked here,
// on the first skim, rather than with __builtin_cpu_supports: that links
// libgcc's processor probe, a constructor that runs on every start and
// whose dozens of CPUID instructions each trap to the hypervisor in a VM.
bool cpu_has_avx2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  constexpr unsigned kOsxsave = 1u << 27, kAvx = 1u << 28;
  if ((ecx & kOsxsave) == 0 || (ecx & kAvx) == 0) return false;
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  constexpr unsigned kSseAndAvxState = 0x6;
  if ((xcr0_low & kSseAndAvxState) != kSseAndAvxState) return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  constexpr unsigned kAvx2 = 1u << 5;
  return (ebx & kAvx2) != 0;
}
#endif

// Whether `line` holds `needle` (three bytes or more, `"assistant"`). Lines
// are full of quotes, so the candidates are the places with the needle's
// first byte, its third two bytes on and its last at its end, 32 at a time;
// each is confirmed whole.
bool holds_scalar(std::string_view line, std::string_view needle) {
  return ::memmem(line.data(), line.size(), needle.data(), needle.size()) != nullptr;
}

// The same for the few bytes that the 32-byte looks leave: every line ends
// with such a tail, and a call to memmem costs more than this loop.
bool holds_tail(std::string_view line, std::string_view needle) {
  const std::size_t n = needle.size();
  if (line.size() < n) return false;
  const char* p = line.data();
  for (std::size_t i = 0, last = line.size() - n; i <= last; ++i) {
    if (p[i] == needle[0] && p[i + 2] == needle[2] && p[i + n - 1] == needle[n - 1] &&
        std::memcmp(p + i, needle.data(), n) == 0)
      return true;
  }
  return false;
}

#if defined(VORBIX_SKIM_SIMD)
__attribute__((target("avx2"))) bool holds_avx2(std::string_view line, std::string_view needle) {
  const char* p = line.data();
  const std::size_t n = line.size();
  const __m256i opening = _mm256_set1_epi8(needle[0]), third_byte = _mm256_set1_epi8(needle[2]),
                closing = _mm256_set1_epi8(needle[needle.size() - 1]);
  std::size_t i = 0;
  for (; i + 32 + needle.size() - 1 <= n; i += 32) {
    const auto* at = reinterpret_cast<const __m256i*>(p + i);
    const __m256i first = _mm256_loadu_si256(at);
    const __m256i third = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 2));
    const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + needle.size() - 1));
    const __m256i hits = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(first, opening), _mm256_cmpeq_epi8(third, third_byte)),
        _mm256_cmpeq_epi8(last, closing));
    for (auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
      if (std::memcmp(p + i + __builtin_ctz(mask), needle.data(), needle.size()) == 0) return true;
    }
  }
  return holds_tail(line.substr(i), needle);
}
#endif

constexpr std::string_view kAssistantText = "\"assistant\"";

bool names_assistant(std::string_view line) { return holds(line, kAssistantText); }

using StringEndFn = StringEnd (*)(const char*, const char*);

StringEndFn pick_string_end() {
#if defined(VORBIX_SKIM_SIMD)
  if (cpu_has_avx2()) return string_end_avx2;
  return string_end_sse2;
#else
  return string_end_scalar;
#endif
}

// The first quote, backslash or control byte among the 16 at `p`, or 16.
int first_special16(const char* p) {
#if defined(VORBIX_SKIM_SIMD)
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i control = _mm_set1_epi8(0x1F);
  const __m128i hits =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')), _mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))),
                   _mm_cmpeq_epi8(_mm_max_epu8(b, control), control));
  const int mask = _mm_movemask_epi8(hits);
  return mask ? __builtin_ctz(static_cast<unsigned>(mask)) : 16;
#else
  for (int i = 0; i < 16; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return 16;
#endif
}

// A read position in one line, with the pieces of JSON grammar both reads
// share.
class Cursor {
 protected:
  Cursor(const char* begin, const char* end) : p_(begin), end_(end), long_string_(long_string_end()) {}

  // Transcripts are written compact: the next byte is nearly never white
  // space, and that one look is all the common case pays.
  void ws() {
    if (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ') skip_ws();
  }

  // The byte at the read position once white space is passed, '\0' at the
  // line's end (no token starts with it, so it fails every expectation).
  char peek() {
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return *p_;
    skip_ws();
    return p_ < end_ ? *p_ : '\0';
  }

  // p_ at the opening quote; on success p_ is past the closing quote. A
  // plain string of up to 64 bytes (ids, uuids, times, paths: most of a
  // line's strings) is settled by 16-byte looks; a longer one, or one with
  // an escape or a control byte, by the 64-byte masks.
  bool string(std::string_view& raw, bool& escaped) {
    const char* start = ++p_;
    escaped = false;
    const char* const short_end = start + 64;
    for (const char* look = start; look < short_end && end_ - look >= 16; look += 16) {
      const int at = first_special16(look);
      if (at == 16) continue;
      if (look[at] != '"') break;
      raw = std::string_view(start, static_cast<std::size_t>(look + at - start));
      p_ = look + at + 1;
      return true;
    }
    const StringEnd found = long_string_(p_, end_);
    if (!found.close) return false;
    raw = std::string_view(start, static_cast<std::size_t>(found.close - start));
    escaped = found.escaped;
    p_ = found.close + 1;
    return true;
  }

  bool literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  const char* p_;
  const char* end_;

 private:
  [[gnu::noinline]] void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  static StringEndFn long_string_end() {
    static const StringEndFn pick = pick_string_end();
    return pick;
  }

  const StringEndFn long_string_;
};

class Skim : public Cursor {
 public:
  Skim(const char* begin, const char* end, const TrackedIds& ids)
      : Cursor(begin, end), ids_(ids) {}

  // A line the skim settles (see note_string), and any line it cannot
  // judge, goes to the parser; an object line it reads to the end without
  // settling gives the walk nothing but its count.
  LineSkim run() {
    LineSkim out;
    if (p_ == end_ || *p_ != '{' || !document()) {
      out.tracked_result = tracked_result_;
      return out;
    }
    out.object = true;
    out.needed = false;
    return out;
  }

 private:
  enum class Key { other, top_type, tool_use_id };

  bool number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      const char* start = p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      if (p_ - start > kMaxIntegerDigits) return false;
    }
    if (p_ < end_ && *p_ == '.') {
      const char* start = ++p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      if (p_ == start || p_ - start > kMaxFractionDigits) return false;
    }
    return p_ == end_ || (*p_ != 'e' && *p_ != 'E');
  }

  // The whole line is one JSON object and nothing else.
  bool document() {
    char closer[kMaxDepth];
    int depth = 0;
    Key key = Key::other;
    std::string_view raw;
    bool escaped = false;
  value:
    // The key this value belongs to; members inside it have their own.
    const Key owner = key;
    key = Key::other;
    switch (peek()) {
      case '\0':
        return false;
      case '{':
      case '[': {
        if (depth == kMaxDepth) return false;
        const char close = *p_ == '{' ? '}' : ']';
        closer[depth++] = close;
        ++p_;
        if (peek() == close) {
          ++p_;
          --depth;
          goto after_value;
        }
        if (close == '}') goto member;
        goto value;
      }
      case '"':
        if (!string(raw, escaped)) return false;
        note_string(owner, raw, escaped);
        if (settled_) return false;
        goto after_value;
      case 't':
        if (!literal("true", 4)) return false;
        break;
      case 'f':
        if (!literal("false", 5)) return false;
        break;
      case 'n':
        if (!literal("null", 4)) return false;
        break;
      default:
        if (!number()) return false;
        break;
    }
  after_value: {
    const char next = peek();
    if (depth == 0) return p_ == end_;
    if (next == ',') {
      ++p_;
      if (closer[depth - 1] == '}') goto member;
      goto value;
    }
    if (next != closer[depth - 1]) return false;
    ++p_;
    --depth;
    goto after_value;
  }
  member:
    if (peek() != '"' || !string(raw, escaped)) return false;
    if (escaped) {
      settled_ = true;
      return false;
    }
    if (depth == 1 && is_word(raw, "type")) {
      key = Key::top_type;
    } else if (is_word(raw, "tool_use_id")) {
      key = Key::tool_use_id;
    }
    if (peek() != ':') return false;
    ++p_;
    goto value;
  }

  // An assistant line, an escaped type and the result of a tracked call
  // settle the line (the parser reads it whatever follows); any other type
  // may still be replaced by a later duplicate key.
  void note_string(Key key, std::string_view raw, bool escaped) {
    if (key == Key::top_type) {
      if (escaped || is_word(raw, "assistant")) settled_ = true;
    } else if (key == Key::tool_use_id) {
      if (escaped || ids_.may_hold(raw)) settled_ = true;
      tracked_result_ = settled_ && !escaped;
    }
  }

  const TrackedIds& ids_;
  bool settled_ = false;
  bool tracked_result_ = false;
};

// The one-pass reads of a line: the skim's grammar with the few members the
// walk reads taken on the way. Anything they would have to decode (an escape
// in a key or a read text, a number other than a plain integer) or cannot
// judge ends the read, and the parser takes the line.
class MemberReader : public Cursor {
 protected:
  MemberReader(const char* begin, const char* end) : Cursor(begin, end) {}

  // A number the parser reads alike: no exponent, bounded digits; `integer`
  // tells whether it had no fraction.
  bool number(std::int64_t& value, bool& integer) {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    std::uint64_t digits = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      const char* start = p_;
      while (p_ < end_ && is_digit(*p_)) digits = digits * 10 + static_cast<std::uint64_t>(*p_++ - '0');
      if (p_ - start > kMaxIntegerDigits) return false;
    }
    value = negative ? -static_cast<std::int64_t>(digits) : static_cast<std::int64_t>(digits);
    integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      const char* start = ++p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      if (p_ == start || p_ - start > kMaxFractionDigits) return false;
    }
    return p_ == end_ || (*p_ != 'e' && *p_ != 'E');
  }

  // p_ at '{': each member's key to `member` with p_ at its value.
  template <class Member>
  bool object(int depth, Member&& member) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    if (peek() == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      std::string_view key;
      bool escaped = false;
      if (peek() != '"' || !string(key, escaped) || escaped) return false;
      if (peek() != ':') return false;
      ++p_;
      ws();
      if (!member(key, depth + 1)) return false;
      const char next = peek();
      if (next == '}') {
        ++p_;
        return true;
      }
      if (next != ',') return false;
      ++p_;
    }
  }

  // p_ at '[': each element to `element` with p_ at it.
  template <class Element>
  bool array(int depth, Element&& element) {
    if (depth >= kMaxDepth) return false;
    ++p_;
    if (peek() == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      ws();
      if (!element(depth + 1)) return false;
      const char next = peek();
      if (next == ']') {
        ++p_;
        return true;
      }
      if (next != ',') return false;
      ++p_;
    }
  }

  // Any value, checked and passed over.
  bool skip(int depth) {
    if (p_ == end_) return false;
    std::string_view raw;
    bool escaped = false;
    std::int64_t value = 0;
    bool integer = false;
    switch (*p_) {
      case '{':
        return object(depth, [this](std::string_view, int d) { return skip(d); });
      case '[':
        return array(depth, [this](int d) { return skip(d); });
      case '"':
        return string(raw, escaped);
      case 't':
        return literal("true", 4);
      case 'f':
        return literal("false", 5);
      case 'n':
        return literal("null", 4);
      default:
        return number(value, integer);
    }
  }

  bool text(TextMember& member, int depth) {
    member = {true, false, {}};
    if (p_ == end_ || *p_ != '"') return skip(depth);
    bool escaped = false;
    if (!string(member.value, escaped) || escaped) return false;
    member.text = true;
    return true;
  }

  bool count(std::optional<std::int64_t>& slot) {
    bool integer = false;
    std::int64_t value = 0;
    if (p_ == end_ || (*p_ != '-' && !is_digit(*p_)) || !number(value, integer) || !integer) return false;
    slot = value;
    return true;
  }

  // true or false when the value at p_ is one, else none; the value is
  // passed over either way.
  bool flag(std::optional<bool>& out, int depth) {
    out.reset();
    if (literal("true", 4)) {
      out = true;
      return true;
    }
    if (literal("false", 5)) {
      out = false;
      return true;
    }
    return skip(depth);
  }
};

class AssistantReader : public MemberReader {
 public:
  AssistantReader(const char* begin, const char* end, AssistantLine& out) : MemberReader(begin, end), out_(out) {}

  bool run() {
    out_.type = out_.request_id = {};
    reset_message();
    ws();
    if (p_ == end_ || *p_ != '{') return false;
    bool ok = object(0, [this](std::string_view key, int depth) {
      if (is_word(key, "type")) return text(out_.type, depth);
      if (is_word(key, "requestId")) return text(out_.request_id, depth);
      if (is_word(key, "message")) return message(depth);
      return skip(depth);
    });
    ws();
    return ok && p_ == end_ && out_.type.text && is_word(out_.type.value, "assistant");
  }

 private:
  void reset_message() {
    out_.message_object = false;
    out_.model = out_.id = {};
    out_.usage_object = false;
    for (auto& c : out_.counts) c.reset();
    out_.content_array = false;
    out_.blocks.clear();
  }

  bool message(int depth) {
    reset_message();
    if (p_ == end_ || *p_ != '{') return skip(depth);
    out_.message_object = true;
    return object(depth, [this](std::string_view key, int d) {
      if (is_word(key, "model")) return text(out_.model, d);
      if (is_word(key, "id")) return text(out_.id, d);
      if (is_word(key, "usage")) return usage(d);
      if (is_word(key, "content")) return content(d);
      return skip(d);
    });
  }

  bool usage(int depth) {
    out_.usage_object = false;
    for (auto& c : out_.counts) c.reset();
    if (p_ == end_ || *p_ != '{') return skip(depth);
    out_.usage_object = true;
    return object(depth, [this](std::string_view key, int d) {
      if (is_word(key, "input_tokens")) return count(out_.counts[0]);
      if (is_word(key, "cache_creation_input_tokens")) return count(out_.counts[1]);
      if (is_word(key, "cache_read_input_tokens")) return count(out_.counts[2]);
      if (is_word(key, "output_tokens")) return count(out_.counts[3]);
      return skip(d);
    });
  }

  bool content(int depth) {
    out_.content_array = false;
    out_.blocks.clear();
    if (p_ == end_ || *p_ != '[') return skip(depth);
    out_.content_array = true;
    return array(depth, [this](int d) {
      ContentBlock& block = out_.blocks.emplace_back();
      if (*p_ != '{') return skip(d);
      block.object = true;
      return object(d, [this, &block](std::string_view key, int dd) {
        if (is_word(key, "type")) return text(block.type, dd);
        if (is_word(key, "name")) return text(block.name, dd);
        if (is_word(key, "id")) return text(block.id, dd);
        if (is_word(key, "input")) return input(block, dd);
        return skip(dd);
      });
    });
  }

  bool input(ContentBlock& block, int depth) {
    block.input_object = false;
    for (auto& member : block.input) member = {};
    if (p_ == end_ || *p_ != '{') return skip(depth);
    block.input_object = true;
    return object(depth, [this, &block](std::string_view key, int d) {
      const std::size_t i = tool_input_index(key);
      if (i < kToolInputCount) return text(block.input[i], d);
      return skip(d);
    });
  }

  AssistantLine& out_;
};

// A user line's tool results: each block's type, call id and error flag.
class ResultReader : public MemberReader {
 public:
  ResultReader(const char* begin, const char* end, ResultLine& out) : MemberReader(begin, end), out_(out) {}

  bool run() {
    out_.type = {};
    out_.results.clear();
    ws();
    if (p_ == end_ || *p_ != '{') return false;
    bool ok = object(0, [this](std::string_view key, int depth) {
      if (is_word(key, "type")) return text(out_.type, depth);
      if (is_word(key, "message")) return message(depth);
      return skip(depth);
    });
    ws();
    return ok && p_ == end_ && out_.type.text && is_word(out_.type.value, "user");
  }

 private:
  bool message(int depth) {
    out_.results.clear();
    if (p_ == end_ || *p_ != '{') return skip(depth);
    return object(depth, [this](std::string_view key, int d) {
      if (is_word(key, "content")) return content(d);
      return skip(d);
    });
  }

  bool content(int depth) {
    out_.results.clear();
    if (p_ == end_ || *p_ != '[') return skip(depth);
    return array(depth, [this](int d) {
      if (*p_ != '{') return skip(d);
      ToolResult& result = out_.results.emplace_back();
      return object(d, [this, &result](std::string_view key, int dd) {
        if (is_word(key, "type")) return text(result.type, dd);
        if (is_word(key, "tool_use_id")) return text(result.tool_use_id, dd);
        if (is_word(key, "is_error")) return flag(result.is_error, dd);
        return skip(dd);
      });
    });
  }

  ResultLine& out_;
};

}  // namespace

std::uint32_t TrackedIds::fingerprint(std::string_view id) {
  const std::uint64_t h = id_hash(id);
  const auto f = static_cast<std::uint32_t>(h ^ (h >> 32));
  return f ? f : 1;
}

void TrackedIds::grow() {
  std::vector<Slot> old(std::max<std::size_t>(64, slots_.size() * 2));
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.fingerprint == 0) continue;
    std::size_t i = slot.fingerprint & mask;
    while (slots_[i].fingerprint != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void TrackedIds::add(std::string_view id, std::uint32_t place) {
  if ((size_ + 1) * 2 > slots_.size()) grow();
  const std::uint32_t f = fingerprint(id);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = f & mask;
  while (slots_[i].fingerprint != 0) i = (i + 1) & mask;
  slots_[i] = {f, place};
  ++size_;
}

bool TrackedIds::may_hold(std::string_view id) const {
  return find(id, [](std::uint32_t) { return true; }).has_value();
}

bool holds(std::string_view line, std::string_view needle) {
#if defined(VORBIX_SKIM_SIMD)
  static const bool avx2 = cpu_has_avx2();
  if (avx2) return holds_avx2(line, needle);
#endif
  return holds_scalar(line, needle);
}

LineSkim skim_line(std::string_view line, const TrackedIds& tracked_ids) {
  return Skim(line.data(), line.data() + line.size(), tracked_ids).run();
}

bool read_result_line(std::string_view line, ResultLine& out) {
  if (!simdjson::get_active_implementation()->validate_utf8(line.data(), line.size())) return false;
  return ResultReader(line.data(), line.data() + line.size(), out).run();
}

bool read_assistant_line(std::string_view line, AssistantLine& out) {
  // Only an assistant line names "assistant" unescaped; the parser would
  // refuse a line that is not UTF-8.
  if (!names_assistant(line) ||
      !simdjson::get_active_implementation()->validate_utf8(line.data(), line.size()))
    return false;
  return AssistantReader(line.data(), line.data() + line.size(), out).run();
}

}  // namespace vorbix::agents::claude_code::internal
