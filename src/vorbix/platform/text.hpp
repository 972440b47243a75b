#pragma once
// Python text semantics on UTF-8 strings: lossy decoding, repr, case
// mapping, strip, splitlines, code-point lengths and half-even rounding.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorbix::platform::text {

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s) noexcept;
// True when the whole text is a UUID: 8-4-4-4-12 hex digits, any case.
bool is_uuid(std::string_view s) noexcept;
// Replaces every ill-formed sequence with U+FFFD (Python's errors="replace").
std::string decode_lossy(std::string_view bytes);
// Decodes the code point at s[i] and advances i; an ill-formed sequence gives
// U+FFFD and advances over its longest well-formed prefix (at least one byte).
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept;
// Appends the UTF-8 form of `cp` (U+FFFD for surrogates and values past U+10FFFF).
void append_utf8(std::string& out, char32_t cp);
// Python str.isspace() for one code point.
bool is_space_code_point(char32_t cp) noexcept;

// Python repr of a str: single quotes unless the text holds ' and no ".
std::string repr(std::string_view s);

std::string lower(std::string_view s);  // Unicode-aware
std::string upper(std::string_view s);
std::string title(std::string_view s);  // Python str.title
std::string strip(std::string_view s);  // Python whitespace, Unicode-aware
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
std::string strip_chars(std::string_view s, std::string_view chars);  // ASCII set
bool isspace(std::string_view s);  // non-empty and all whitespace
bool isdigit_ascii(std::string_view s);  // non-empty and all 0-9
// Python str.splitlines(): \n \r \r\n \v \f \x1c \x1d \x1e \x85 \u2028 \u2029.
std::vector<std::string> splitlines(std::string_view s);
// Text-mode line ends: CR LF and a lone CR become LF.
std::string universal_newlines(std::string_view s);
// Python str.split() with no argument.
std::vector<std::string> split_whitespace(std::string_view s);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

std::size_t length(std::string_view s);  // code points
// First `n` code points.
std::string prefix(std::string_view s, std::size_t n);
bool starts_with(std::string_view s, std::string_view p);
bool ends_with(std::string_view s, std::string_view p);
// Every maximal run of code points other than a-z, 0-9 and the ASCII
// characters in `keep` replaced by one "-" (slug building).
std::string dash_runs(std::string_view s, std::string_view keep);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Python round(x, ndigits): half to even on the decimal value.
double round_half_even(double x, int ndigits = 0);

// NFKC normalisation and case folding (utf8proc).
std::string nfkc(std::string_view s);

}  // namespace vorbix::platform::text
