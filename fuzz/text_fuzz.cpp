// The Python text functions over any bytes: none throws on valid UTF-8, and
// the ones with an inverse undo each other.
#include <cstring>

#include "fuzz_support.hpp"
#include "vorbix/platform/text.hpp"

namespace text = vorbix::platform::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = vorbix::fuzz::as_text(data, size);
  // The calls below take `s`, not `bytes`, since they are only held to valid UTF-8.
  const std::string s = text::decode_lossy(bytes);
  vorbix::fuzz::require(text::is_valid_utf8(s), "decode_lossy gives UTF-8");
  if (text::is_valid_utf8(bytes)) vorbix::fuzz::require(s == bytes, "valid UTF-8 decodes unchanged");

  (void)text::repr(s);
  (void)text::lower(s);
  (void)text::upper(s);
  (void)text::title(s);
  (void)text::nfkc(s);
  vorbix::fuzz::require(text::strip(text::strip(s)) == text::strip(s), "strip is idempotent");
  (void)text::lstrip(s);
  (void)text::rstrip(s);
  (void)text::strip_chars(s, " x\n");
  (void)text::isspace(s);
  (void)text::isdigit_ascii(s);
  (void)text::splitlines(s);
  (void)text::split_whitespace(s);
  // Cut from `s` itself, so that split finds it at least once. It is one to three bytes long and
  // may end inside a code point: four bytes of `s` give 1 + 4 % 3 = 2. An empty `s` falls back to
  // a comma, which keeps the separator non-empty.
  const std::string sep = s.empty() ? "," : s.substr(0, 1 + s.size() % 3);
  vorbix::fuzz::require(text::join(text::split(s, sep), sep) == s, "join undoes split");
  const std::size_t n = text::length(s);
  vorbix::fuzz::require(text::length(text::prefix(s, n / 2)) == n / 2, "prefix takes code points");
  (void)text::replace_all(s, sep, "ab");
  if (size >= sizeof(double)) {
    double x;
    // Copied because `data` need not be aligned for a double. The last byte picks the digits, from
    // -20 to 19: 255 gives 15 - 20 = -5.
    std::memcpy(&x, data, sizeof x);
    (void)text::round_half_even(x, static_cast<int>(data[size - 1] % 40) - 20);
  }
  return 0;
}
