/*
 * Gives UTF-8 byte strings the behaviour of Python's str, working on code points where bytes would
 * give another answer. decode_at is the one decoder: next_code_point hides its error flag and
 * serves the loops that classify, escape, map or cut text, while append_utf8 is the matching
 * encoder for the way out. Case mapping looks in a table of expanding characters first, then asks
 * utf8proc. Functions that cut pieces out by byte offset copy the source bytes as they are,
 * ill-formed ones included, whereas those that re-encode turn such bytes into U+FFFD. The
 * functions share no mutable state.
 */
#include "vorbix/platform/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorbix/platform/errors.hpp"

namespace vorbix::platform::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point following the well-formed byte sequences of
// Unicode's table 3-7, so that ill-formed input is replaced exactly where
// Python's decoder replaces it.
char32_t decode_at(std::string_view s, std::size_t& i, bool& ok) noexcept {
  // Reads s[i] without a bounds test, so callers must ensure i < s.size(). Every path moves i
  // forward by at least one byte, which is what lets the decoding loops in this file end.
  const auto b0 = static_cast<unsigned char>(s[i]);
  ok = true;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need = 0;
  // lo and hi bound the next continuation byte. Only the second byte of a sequence can have a
  // narrower range, set below from the lead byte: E0 and F0 raise lo to shut out overlong forms,
  // ED lowers hi to shut out surrogates, and F4 lowers hi to stop at U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 are left out because they could only start overlong forms of ASCII, so they fall to
  // the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 to FF cannot start a sequence and is replaced alone.
    ++i;
    ok = false;
    return kReplacement;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      // The text ends inside a sequence. The bytes read so far count as one error, so E2 82 at the
      // end gives a single U+FFFD.
      i = j;
      ok = false;
      return kReplacement;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    if (b < lo || b > hi) {
      // i stops on the offending byte without consuming it, since it may start a character of its
      // own: E2 82 41 gives U+FFFD and then "A".
      i = j;
      ok = false;
      return kReplacement;
    }
    // The narrowed range applied to the second byte only; later ones take the full 80 to BF.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

bool all_ascii(std::string_view s) noexcept {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::u32string decode_all(std::string_view s) {
  std::u32string out;
  // A code point takes at least one byte, so the byte count is an upper bound and the loop does
  // not reallocate.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
  return out;
}

// Case mappings that expand to several code points (Unicode SpecialCasing,
// unconditional part); everything else uses the simple one-to-one mapping.
struct SpecialCase {
  char32_t cp;
  // A null mapping means no expansion for that case, and append_mapped falls back to the
  // one-to-one mapping. The strings are appended byte for byte, so the literals must be compiled
  // as UTF-8.
  const char* lower;
  const char* upper;
  const char* title;
};
// Must stay sorted by cp without duplicates, because find_special does a binary search. A new
// entry below 0xDF would also need the early exit there lowered.
constexpr SpecialCase kSpecialCases[] = {
    {0x00DF, nullptr, "SS", "Ss"},
    {0x0130, "i\u0307", nullptr, nullptr},
    {0x0149, nullptr, "\u02bcN", "\u02bcN"},
    {0x01F0, nullptr, "J\u030c", "J\u030c"},
    {0x0390, nullptr, "\u0399\u0308\u0301", "\u0399\u0308\u0301"},
    {0x03B0, nullptr, "\u03a5\u0308\u0301", "\u03a5\u0308\u0301"},
    {0x0587, nullptr, "\u0535\u0552", "\u0535\u0582"},
    {0x1E96, nullptr, "H\u0331", "H\u0331"},
    {0x1E97, nullptr, "T\u0308", "T\u0308"},
    {0x1E98, nullptr, "W\u030a", "W\u030a"},
    {0x1E99, nullptr, "Y\u030a", "Y\u030a"},
    {0x1E9A, nullptr, "A\u02be", "A\u02be"},
    {0x1F50, nullptr, "\u03a5\u0313", "\u03a5\u0313"},
    {0x1F52, nullptr, "\u03a5\u0313\u0300", "\u03a5\u0313\u0300"},
    {0x1F54, nullptr, "\u03a5\u0313\u0301", "\u03a5\u0313\u0301"},
    {0x1F56, nullptr, "\u03a5\u0313\u0342", "\u03a5\u0313\u0342"},
    {0x1F80, nullptr, "\u1f08\u0399", nullptr},
    {0x1F81, nullptr, "\u1f09\u0399", nullptr},
    {0x1F82, nullptr, "\u1f0a\u0399", nullptr},
    {0x1F83, nullptr, "\u1f0b\u0399", nullptr},
    {0x1F84, nullptr, "\u1f0c\u0399", nullptr},
    {0x1F85, nullptr, "\u1f0d\u0399", nullptr},
    {0x1F86, nullptr, "\u1f0e\u0399", nullptr},
    {0x1F87, nullptr, "\u1f0f\u0399", nullptr},
    {0x1F88, nullptr, "\u1f08\u0399", nullptr},
    {0x1F89, nullptr, "\u1f09\u0399", nullptr},
    {0x1F8A, nullptr, "\u1f0a\u0399", nullptr},
    {0x1F8B, nullptr, "\u1f0b\u0399", nullptr},
    {0x1F8C, nullptr, "\u1f0c\u0399", nullptr},
    {0x1F8D, nullptr, "\u1f0d\u0399", nullptr},
    {0x1F8E, nullptr, "\u1f0e\u0399", nullptr},
    {0x1F8F, nullptr, "\u1f0f\u0399", nullptr},
    {0x1F90, nullptr, "\u1f28\u0399", nullptr},
    {0x1F91, nullptr, "\u1f29\u0399", nullptr},
    {0x1F92, nullptr, "\u1f2a\u0399", nullptr},
    {0x1F93, nullptr, "\u1f2b\u0399", nullptr},
    {0x1F94, nullptr, "\u1f2c\u0399", nullptr},
    {0x1F95, nullptr, "\u1f2d\u0399", nullptr},
    {0x1F96, nullptr, "\u1f2e\u0399", nullptr},
    {0x1F97, nullptr, "\u1f2f\u0399", nullptr},
    {0x1F98, nullptr, "\u1f28\u0399", nullptr},
    {0x1F99, nullptr, "\u1f29\u0399", nullptr},
    {0x1F9A, nullptr, "\u1f2a\u0399", nullptr},
    {0x1F9B, nullptr, "\u1f2b\u0399", nullptr},
    {0x1F9C, nullptr, "\u1f2c\u0399", nullptr},
    {0x1F9D, nullptr, "\u1f2d\u0399", nullptr},
    {0x1F9E, nullptr, "\u1f2e\u0399", nullptr},
    {0x1F9F, nullptr, "\u1f2f\u0399", nullptr},
    {0x1FA0, nullptr, "\u1f68\u0399", nullptr},
    {0x1FA1, nullptr, "\u1f69\u0399", nullptr},
    {0x1FA2, nullptr, "\u1f6a\u0399", nullptr},
    {0x1FA3, nullptr, "\u1f6b\u0399", nullptr},
    {0x1FA4, nullptr, "\u1f6c\u0399", nullptr},
    {0x1FA5, nullptr, "\u1f6d\u0399", nullptr},
    {0x1FA6, nullptr, "\u1f6e\u0399", nullptr},
    {0x1FA7, nullptr, "\u1f6f\u0399", nullptr},
    {0x1FA8, nullptr, "\u1f68\u0399", nullptr},
    {0x1FA9, nullptr, "\u1f69\u0399", nullptr},
    {0x1FAA, nullptr, "\u1f6a\u0399", nullptr},
    {0x1FAB, nullptr, "\u1f6b\u0399", nullptr},
    {0x1FAC, nullptr, "\u1f6c\u0399", nullptr},
    {0x1FAD, nullptr, "\u1f6d\u0399", nullptr},
    {0x1FAE, nullptr, "\u1f6e\u0399", nullptr},
    {0x1FAF, nullptr, "\u1f6f\u0399", nullptr},
    {0x1FB2, nullptr, "\u1fba\u0399", "\u1fba\u0345"},
    {0x1FB3, nullptr, "\u0391\u0399", nullptr},
    {0x1FB4, nullptr, "\u0386\u0399", "\u0386\u0345"},
    {0x1FB6, nullptr, "\u0391\u0342", "\u0391\u0342"},
    {0x1FB7, nullptr, "\u0391\u0342\u0399", "\u0391\u0342\u0345"},
    {0x1FBC, nullptr, "\u0391\u0399", nullptr},
    {0x1FC2, nullptr, "\u1fca\u0399", "\u1fca\u0345"},
    {0x1FC3, nullptr, "\u0397\u0399", nullptr},
    {0x1FC4, nullptr, "\u0389\u0399", "\u0389\u0345"},
    {0x1FC6, nullptr, "\u0397\u0342", "\u0397\u0342"},
    {0x1FC7, nullptr, "\u0397\u0342\u0399", "\u0397\u0342\u0345"},
    {0x1FCC, nullptr, "\u0397\u0399", nullptr},
    {0x1FD2, nullptr, "\u0399\u0308\u0300", "\u0399\u0308\u0300"},
    {0x1FD3, nullptr, "\u0399\u0308\u0301", "\u0399\u0308\u0301"},
    {0x1FD6, nullptr, "\u0399\u0342", "\u0399\u0342"},
    {0x1FD7, nullptr, "\u0399\u0308\u0342", "\u0399\u0308\u0342"},
    {0x1FE2, nullptr, "\u03a5\u0308\u0300", "\u03a5\u0308\u0300"},
    {0x1FE3, nullptr, "\u03a5\u0308\u0301", "\u03a5\u0308\u0301"},
    {0x1FE4, nullptr, "\u03a1\u0313", "\u03a1\u0313"},
    {0x1FE6, nullptr, "\u03a5\u0342", "\u03a5\u0342"},
    {0x1FE7, nullptr, "\u03a5\u0308\u0342", "\u03a5\u0308\u0342"},
    {0x1FF2, nullptr, "\u1ffa\u0399", "\u1ffa\u0345"},
    {0x1FF3, nullptr, "\u03a9\u0399", nullptr},
    {0x1FF4, nullptr, "\u038f\u0399", "\u038f\u0345"},
    {0x1FF6, nullptr, "\u03a9\u0342", "\u03a9\u0342"},
    {0x1FF7, nullptr, "\u03a9\u0342\u0399", "\u03a9\u0342\u0345"},
    {0x1FFC, nullptr, "\u03a9\u0399", nullptr},
    {0xFB00, nullptr, "FF", "Ff"},
    {0xFB01, nullptr, "FI", "Fi"},
    {0xFB02, nullptr, "FL", "Fl"},
    {0xFB03, nullptr, "FFI", "Ffi"},
    {0xFB04, nullptr, "FFL", "Ffl"},
    {0xFB05, nullptr, "ST", "St"},
    {0xFB06, nullptr, "ST", "St"},
    {0xFB13, nullptr, "\u0544\u0546", "\u0544\u0576"},
    {0xFB14, nullptr, "\u0544\u0535", "\u0544\u0565"},
    {0xFB15, nullptr, "\u0544\u053b", "\u0544\u056b"},
    {0xFB16, nullptr, "\u054e\u0546", "\u054e\u0576"},
    {0xFB17, nullptr, "\u0544\u053d", "\u0544\u056d"},
};

const SpecialCase* find_special(char32_t cp) noexcept {
  // 0xDF is the smallest entry, so ASCII and most Latin-1 characters skip the search.
  if (cp < 0xDF) return nullptr;
  const auto* end = std::end(kSpecialCases);
  const auto* it = std::lower_bound(std::begin(kSpecialCases), end, cp,
                                    [](const SpecialCase& e, char32_t c) { return e.cp < c; });
  // lower_bound gives the first entry not below cp, which may be a different, larger code point,
  // hence the equality test.
  return it != end && it->cp == cp ? it : nullptr;
}

enum class Case { lower, upper, title };

// Appends cp in the wanted case, taking the table's expansion when there is one. U+FB01 in upper
// case gives "FI" from the table; in lower case its entry is null, so utf8proc supplies the
// result. Capital sigma depends on its neighbours and has to go through lower_into instead.
void append_mapped(std::string& out, char32_t cp, Case which) {
  if (const auto* sc = find_special(cp)) {
    const char* full = which == Case::lower ? sc->lower : which == Case::upper ? sc->upper : sc->title;
    if (full != nullptr) {
      out += full;
      return;
    }
  }
  const auto c = static_cast<utf8proc_int32_t>(cp);
  const auto mapped = which == Case::lower   ? utf8proc_tolower(c)
                      : which == Case::upper ? utf8proc_toupper(c)
                                             : utf8proc_totitle(c);
  append_utf8(out, static_cast<char32_t>(mapped));
}

// Unicode's Cased property: letters with case plus Other_Lowercase and
// Other_Uppercase (modifier letters, ordinal indicators, circled letters).
bool is_cased(char32_t cp) noexcept {
  const auto c = static_cast<utf8proc_int32_t>(cp);
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      break;
  }
  // Some characters have case mappings without being letters by category, such as the Roman
  // numeral U+2160, which lowers to U+2170.
  if (utf8proc_tolower(c) != c || utf8proc_toupper(c) != c) return true;
  // Ranges are inclusive at both ends; a single code point is written with equal ends.
  static constexpr std::pair<char32_t, char32_t> kOtherCased[] = {
      {0xAA, 0xAA},       {0xBA, 0xBA},       {0x2B0, 0x2B8},     {0x2C0, 0x2C1},     {0x2E0, 0x2E4},
      {0x345, 0x345},     {0x37A, 0x37A},     {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78},   {0x1D9B, 0x1DBF},
      {0x2071, 0x2071},   {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2170, 0x217F},   {0x24D0, 0x24E9},
      {0x2C7C, 0x2C7D},   {0xA69C, 0xA69D},   {0xA770, 0xA770},   {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},
      {0x10780, 0x10780}, {0x10783, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x1F130, 0x1F149},
      {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
  };
  return std::any_of(std::begin(kOtherCased), std::end(kOtherCased),
                     [cp](const auto& r) { return cp >= r.first && cp <= r.second; });
}

// Unicode's Case_Ignorable property, which decides the final form of sigma.
bool is_case_ignorable(char32_t cp) noexcept {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  // Punctuation that may stand inside a word, such as the apostrophe, full stop and colon, and
  // that the category test above does not catch.
  switch (cp) {
    case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x55F: case 0x5F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52:
    case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      return false;
  }
}

// Capital sigma lowers to the final form when it ends a word: a cased letter
// before it and none after it, case-ignorable characters skipped.
char32_t lower_sigma(const std::u32string& cps, std::size_t i) noexcept {
  // Walks left over ignorable characters to the nearest one that counts. With no cased letter
  // there, the sigma does not end a word and takes the ordinary form U+03C3, as a sigma standing
  // alone does.
  std::size_t j = i;
  while (j > 0 && is_case_ignorable(cps[j - 1])) --j;
  if (j == 0 || !is_cased(cps[j - 1])) return 0x3C3;
  // Now the same walk to the right. In "ΟΔΟΣ." the full stop is ignorable and the text then ends,
  // so the sigma becomes the final U+03C2; in "ΣΑΣ" only the last one does.
  j = i + 1;
  while (j < cps.size() && is_case_ignorable(cps[j])) ++j;
  return j < cps.size() && is_cased(cps[j]) ? 0x3C3 : 0x3C2;
}

// Takes the whole decoded text and an index, not a single code point, because the form of a sigma
// depends on what surrounds it.
void lower_into(std::string& out, const std::u32string& cps, std::size_t i) {
  if (cps[i] == 0x3A3) {
    append_utf8(out, lower_sigma(cps, i));
  } else {
    append_mapped(out, cps[i], Case::lower);
  }
}

bool is_line_break(char32_t cp) noexcept {
  switch (cp) {
    case '\n': case '\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// Python's str.isprintable() for one code point: every category but the
// "Other" and "Separator" ones, the ASCII space excepted.
bool is_printable(char32_t cp) noexcept {
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

void append_hex_escape(std::string& out, char kind, char32_t cp, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  // Emits the highest hex digit first and pads with zeros: with digits = 2, cp 0x1B uses shifts 4
  // and 0 and gives "1b". The caller must pass enough digits for cp, as higher bits would be
  // dropped.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// Byte offsets of the first and past-the-last code points outside `skip`.
template <typename Skip>
std::pair<std::size_t, std::size_t> kept_bounds(std::string_view s, Skip skip) noexcept {
  // If nothing is kept, first stays at s.size() and last at 0, so callers test first >= last; that
  // also covers empty input. For "  ab " with spaces skipped the result is {2, 4}.
  std::size_t first = s.size();
  std::size_t last = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (!skip(next_code_point(s, i))) {
      // start is always below s.size() here, so s.size() can stand for "none found yet".
      if (first == s.size()) first = start;
      last = i;
    }
  }
  return {first, last};
}

}  // namespace

// The caller keeps i below s.size(). A returned U+FFFD does not tell an error from a real U+FFFD
// in the text; code that needs the difference uses decode_at and its flag.
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  bool ok = true;
  return decode_at(s, i, ok);
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so replacing them first keeps the
  // output well-formed for whatever cp is passed.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    bool ok = true;
    // The flag decides, not the returned code point, because a U+FFFD properly encoded in the text
    // is valid.
    decode_at(s, i, ok);
    if (!ok) return false;
  }
  return true;
}

bool is_uuid(std::string_view s) noexcept {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The hyphens sit at these offsets in the 8-4-4-4-12 layout. Only the shape is tested; the
    // version and variant digits may be anything.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  // Well-formed input is copied unchanged, without decoding and re-encoding.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // The result can outgrow the input, as one bad byte becomes the three bytes of U+FFFD. The extra
  // 8 is only a head start; the string grows further if needed.
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) append_utf8(out, next_code_point(bytes, i));
  return out;
}

bool is_space_code_point(char32_t cp) noexcept {
  // Besides tab to carriage return and the space, Python counts the separators 0x1C to 0x1F as
  // whitespace.
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string repr(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used only when they avoid escaping: it's becomes "it's", while a text
  // holding both kinds is put in single quotes with its single quotes escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = next_code_point(s, i);
    // The order of the tests matters. The quote and backslash are printable and would otherwise be
    // copied bare, and tab, newline and return would otherwise come out as \x09, \x0a and \x0d.
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x20 || cp == 0x7F) {
      append_hex_escape(out, 'x', cp, 2);
    } else if (cp < 0x7F || is_printable(cp)) {
      append_utf8(out, cp);
    } else if (cp <= 0xFF) {
      append_hex_escape(out, 'x', cp, 2);
    } else if (cp <= 0xFFFF) {
      append_hex_escape(out, 'u', cp, 4);
    } else {
      append_hex_escape(out, 'U', cp, 8);
    }
  }
  out += quote;
  return out;
}

// Upper-case letters are not kept, so a caller wanting them must lower the text first: "Hello,
// World" with an empty keep gives "-ello-orld". Dashes at either end are not trimmed.
std::string dash_runs(std::string_view s, std::string_view keep) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = next_code_point(s, i);
    const bool kept = (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') ||
                      (cp < 0x80 && keep.find(static_cast<char>(cp)) != std::string_view::npos);
    if (kept) {
      out += static_cast<char>(cp);
      // A kept character ends the run even when it is itself a dash, so "a -b" with "-" in keep
      // gives "a--b".
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  // Pure ASCII needs neither decoding nor the Unicode tables, and the case change can be done in
  // place.
  if (all_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // The whole text is decoded up front because lower_sigma looks both ways from its position.
  const auto cps = decode_all(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < cps.size(); ++i) lower_into(out, cps, i);
  return out;
}

std::string upper(std::string_view s) {
  if (all_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  std::string out;
  out.reserve(s.size());
  // Upper-casing needs no context, so the text is decoded one code point at a time. The result may
  // be longer in characters: "ß" gives "SS".
  for (std::size_t i = 0; i < s.size();) append_mapped(out, next_code_point(s, i), Case::upper);
  return out;
}

std::string title(std::string_view s) {
  const auto cps = decode_all(s);
  std::string out;
  out.reserve(s.size());
  // A letter gets title case when the character before it is not cased, and lower case otherwise.
  // The apostrophe is not cased, so "they're" becomes "They'Re", as in Python.
  bool previous_is_cased = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (previous_is_cased) {
      lower_into(out, cps, i);
    } else {
      append_mapped(out, cps[i], Case::title);
    }
    // Tests the source character, not its mapped form, which may be several code points.
    previous_is_cased = is_cased(cps[i]);
  }
  return out;
}

std::string strip(std::string_view s) {
  const auto [first, last] = kept_bounds(s, is_space_code_point);
  // The kept part is cut from the source by byte offset, so ill-formed bytes inside it stay as
  // they are.
  return first >= last ? std::string() : std::string(s.substr(first, last - first));
}

std::string lstrip(std::string_view s) {
  const auto [first, last] = kept_bounds(s, is_space_code_point);
  return first >= last ? std::string() : std::string(s.substr(first));
}

std::string rstrip(std::string_view s) {
  const auto [first, last] = kept_bounds(s, is_space_code_point);
  return first >= last ? std::string() : std::string(s.substr(0, last));
}

std::string strip_chars(std::string_view s, std::string_view chars) {
  // chars is a set, so its order and repeats do not matter: stripping "xy" from "xyabyx" leaves
  // "ab". It is decoded so that a multi-byte character is matched whole and not byte by byte.
  const auto set = decode_all(chars);
  const auto [first, last] = kept_bounds(s, [&](char32_t cp) { return set.find(cp) != std::u32string::npos; });
  return first >= last ? std::string() : std::string(s.substr(first, last - first));
}

bool isspace(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size();) {
    if (!is_space_code_point(next_code_point(s, i))) return false;
  }
  return true;
}

bool isdigit_ascii(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A break ends a line instead of separating two, so a final one adds no empty line: "a\r\nb\n"
// gives "a" and "b", "\n" gives one empty line and empty text gives none.
std::vector<std::string> splitlines(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    // Breaks take from one to three bytes, so the line ends at the offset before decoding and the
    // next starts at the one after it.
    const std::size_t at = i;
    const char32_t cp = next_code_point(s, i);
    if (!is_line_break(cp)) continue;
    lines.emplace_back(s.substr(start, at - start));
    // Takes the LF of a CR LF pair along with the CR; otherwise the pair would yield an extra
    // empty line.
    if (cp == '\r' && i < s.size() && s[i] == '\n') ++i;
    start = i;
  }
  if (start < s.size()) lines.emplace_back(s.substr(start));
  return lines;
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> parts;
  // npos means that no word is open. Runs of whitespace and whitespace at the ends therefore
  // produce no empty parts: " a  b " gives "a" and "b".
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    if (is_space_code_point(next_code_point(s, i))) {
      if (start != std::string_view::npos) parts.emplace_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) parts.emplace_back(s.substr(start));
  return parts;
}

std::string universal_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Works on bytes, since multi-byte UTF-8 sequences hold no byte below 0x80 and so no CR or LF.
  // "a\r\r\nb" becomes "a\n\nb".
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      out += s[i];
      continue;
    }
    out += '\n';
    if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
  }
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  // An empty separator would match at start each time without moving it, and the loop would not
  // end.
  if (sep.empty()) throw ValueError("empty separator");
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep, start)) {
    parts.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  // The rest is added even when empty, so there is always at least one part: "" gives one empty
  // part and "a," gives "a" and an empty one.
  parts.emplace_back(s.substr(start));
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// An ill-formed sequence counts as one, matching the single U+FFFD that decode_lossy would write
// for it.
std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      next_code_point(s, i);
    }
  }
  return n;
}

std::string prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // Stops on a code point boundary, so a character is not cut in half; when n exceeds the length
  // the whole text is taken.
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_code_point(s, i);
  return decode_lossy(s.substr(0, i));
}

// substr shortens the piece when p is longer than s, and the comparison then fails without a size
// test.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool ends_with(std::string_view s, std::string_view p) {
  // The size test must come first: the subtraction would wrap around for a longer p and substr
  // would throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Matches are taken from left to right without overlap, so replacing "aa" by "b" in "aaa" gives
// "ba". With an empty from, "ab" and "-" give "-a-b-".
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Python inserts the replacement around every code point.
    out += to;
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t at = i;
      next_code_point(s, i);
      out += s.substr(at, i - at);
      out += to;
    }
    return out;
  }
  std::size_t start = 0;
  for (std::size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, start)) {
    out += s.substr(start, at - start);
    out += to;
    // The search goes on in the source after the match, so inserted text is not searched again and
    // a replacement containing from does not loop.
    start = at + from.size();
  }
  out += s.substr(start);
  return out;
}

double round_half_even(double x, int ndigits) {
  // Python's limits: past them every double is already rounded, or rounds to zero.
  constexpr int kMaxDigits = static_cast<int>((DBL_MANT_DIG - DBL_MIN_EXP) * 0.30103);
  constexpr int kMinDigits = -static_cast<int>((DBL_MAX_EXP + 1) * 0.30103);
  // NaN, infinities and both zeros come back unchanged, which also keeps them out of the exponent
  // arithmetic below.
  if (!std::isfinite(x) || x == 0.0 || ndigits > kMaxDigits) return x;
  // The product, unlike a plain 0.0, keeps the sign of x.
  if (ndigits < kMinDigits) return 0.0 * x;
  // glibc prints the exact binary value rounded half to even, which is
  // Python's correctly rounded decimal; reading it back gives the nearest double.
  char buf[400];
  if (ndigits >= 0) {
    // The tie is judged on the stored value: 2.5 with no digits gives 2, while 2.675 to two digits
    // gives 2.67 because the double lies just below the tie. Output too long for buf loses only
    // zeros, as that takes at least 75 integer digits and a double of that size has no fraction.
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    return std::strtod(buf, nullptr);
  }
  // Rounding to tens, hundreds ...: keep the digits left of 10^-ndigits.
  // 17 significant digits never round a double across a power of ten.
  std::snprintf(buf, sizeof buf, "%.16e", x);
  const int exponent = std::atoi(std::strchr(buf, 'e') + 1);
  // Counts the digits that survive. For x = 1250 and ndigits = -2 the exponent is 3, leaving 3 + 1
  // - 2 = 2 digits; "%.1e" then settles the tie to the even digit and gives 1200.
  const int significant = exponent + 1 + ndigits;
  if (significant > 0) {
    std::snprintf(buf, sizeof buf, "%.*e", significant - 1, x);
    return std::strtod(buf, nullptr);
  }
  // No digit survives, so the answer is zero or one unit. With a unit of 100, 60 goes up to 100
  // and an exact 50 goes to the even 0; when significant is negative, x is below a tenth of the
  // unit and goes to 0.
  const double unit = std::pow(10.0, -ndigits);
  const double result = significant == 0 && std::fabs(x) > unit / 2 ? unit : 0.0;
  return std::copysign(result, x);
}

std::string nfkc(std::string_view s) {
  // utf8proc_map reports an error for ill-formed UTF-8, so bad sequences are replaced first. The
  // compatibility mapping then turns, for example, U+FB01 into the two letters "fi".
  const std::string valid = decode_lossy(s);
  utf8proc_uint8_t* mapped = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                              static_cast<utf8proc_ssize_t>(valid.size()), &mapped,
                              static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  // On failure the text is returned without normalisation instead of an error being raised.
  if (n < 0) return valid;
  std::string out(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
  // utf8proc allocates the result with malloc and leaves it to the caller, so it is released with
  // free once copied.
  std::free(mapped);
  return out;
}

}  // namespace vorbix::platform::text
