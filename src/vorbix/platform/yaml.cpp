/*
 * Converts YAML text to Json and back. On reading, Parser takes libyaml's events one at a time,
 * builds nested values on a stack and gives untagged plain scalars a type through plain_tag() and
 * the construct functions. On writing, Emitter walks a value and tracks column and spacing, so
 * each piece of output decides for itself whether a space or a new line comes first. Both sides
 * share plain_tag(): a string the reader would take for another type is written in quotes. A read
 * limited to some keys checks the rest without building it, and load() starts again on the whole
 * text when that is not enough.
 */
#include "vorbix/platform/yaml.hpp"

#include <yaml.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::platform::yaml {
namespace {

// ---------------------------------------------------------------------------
// YAML 1.1 resolver of plain scalars, as the safe loader applies it.

enum class Tag { str, null, boolean, integer, floating, timestamp, merge, value, yaml };

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_or_underscore(char c) { return is_digit(c) || c == '_'; }

// True for an empty text. is_float_text() relies on this for "1:20.", where nothing follows the
// dot.
bool all_of(std::string_view s, bool (*pred)(char)) {
  return std::all_of(s.begin(), s.end(), [pred](char c) { return pred(c); });
}

// Removes one sign at most, so "+-1" keeps its "-" and then fails the digit tests.
std::string_view drop_sign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

// (":" [0-5]?[0-9])+ from position `i` to the end, or to the first '.' when
// `stop_at_dot`; returns the position where the groups ended, npos if none.
std::size_t sexagesimal_groups(std::string_view s, std::size_t i, bool stop_at_dot) {
  std::size_t groups = 0;
  while (i < s.size() && s[i] == ':') {
    std::size_t j = i + 1;
    std::size_t digits = 0;
    while (j < s.size() && is_digit(s[j]) && digits < 2) {
      ++j;
      ++digits;
    }
    // A group of two digits must stay below 60, so "1:75" is no base 60 number and remains text,
    // while "1:7" is accepted.
    if (digits == 0 || (digits == 2 && s[i + 1] > '5')) return std::string_view::npos;
    i = j;
    ++groups;
  }
  if (groups == 0) return std::string_view::npos;
  if (i == s.size() || (stop_at_dot && s[i] == '.')) return i;
  // A third digit in a group also ends here: in "1:200" the loop stops at the last "0", which is
  // neither ":" nor the end.
  return std::string_view::npos;
}

// [0-9][0-9_]* at the start; returns its length (0 when absent).
std::size_t digits_run(std::string_view s) {
  if (s.empty() || !is_digit(s[0])) return 0;
  std::size_t i = 1;
  while (i < s.size() && is_digit_or_underscore(s[i])) ++i;
  return i;
}

// The prefix picks the digit set, and a leading 0 means octal. "010" is therefore an integer with
// the value 8, while "08" is none and stays text.
bool is_int_text(std::string_view s) {
  const std::string_view v = drop_sign(s);
  if (v.empty()) return false;
  // Asks for at least one character after the prefix, so "0x" alone is not an integer.
  const auto tail_all = [&](std::size_t from, auto pred) {
    return v.size() > from && std::all_of(v.begin() + static_cast<long>(from), v.end(), pred);
  };
  if (v.substr(0, 2) == "0b") return tail_all(2, [](char c) { return c == '0' || c == '1' || c == '_'; });
  if (v.substr(0, 2) == "0x") {
    return tail_all(2, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '_'; });
  }
  if (v[0] == '0') return v.size() == 1 || tail_all(1, [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  if (v[0] < '1' || v[0] > '9') return false;
  const std::size_t run = digits_run(v);
  // Either the digits fill the whole text or base 60 groups take up the rest, as in "1:20".
  return run == v.size() || sexagesimal_groups(v, run, false) == v.size();
}

// [eE][-+][0-9]+ from `i` to the end.
bool exponent_to_end(std::string_view s, std::size_t i) {
  // The exponent is optional, so the end of the text is accepted.
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  // The sign is required: "1.0e+5" is a float, "1.0e5" stays text.
  if (i + 1 >= s.size() || (s[i + 1] != '-' && s[i + 1] != '+')) return false;
  return s.size() > i + 2 && all_of(s.substr(i + 2), is_digit);
}

bool is_float_text(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  // This form is tested before the sign is dropped, so ".5" is a float while "-.5" finds no
  // leading digit below and stays text.
  if (!s.empty() && s[0] == '.' && s.size() > 1 && is_digit(s[1])) {
    std::size_t i = 2;
    while (i < s.size() && is_digit_or_underscore(s[i])) ++i;
    return exponent_to_end(s, i);
  }
  const std::string_view v = drop_sign(s);
  if (v == ".inf" || v == ".Inf" || v == ".INF") return true;
  const std::size_t run = digits_run(v);
  if (run == 0) return false;
  std::size_t i = run;
  // A base 60 float must have a dot. "1:20" fails here and is left for is_int_text(), while
  // "1:20.5" passes.
  if (i < v.size() && v[i] == ':') {
    i = sexagesimal_groups(v, i, true);
    if (i == std::string_view::npos || i == v.size()) return false;
    return all_of(v.substr(i + 1), is_digit_or_underscore);
  }
  // Without a dot it is no float, even with an exponent: "1e+5" stays text. float_text() adds ".0"
  // when writing for this reason.
  if (i >= v.size() || v[i] != '.') return false;
  ++i;
  while (i < v.size() && is_digit_or_underscore(v[i])) ++i;
  return exponent_to_end(v, i);
}

// Advances over min..max digits at s[i]; false when fewer than min.
bool take_digits(std::string_view s, std::size_t& i, std::size_t min, std::size_t max) {
  std::size_t n = 0;
  while (i < s.size() && is_digit(s[i]) && n < max) {
    ++i;
    ++n;
  }
  return n >= min;
}

// Checks the shape only. A month 13 passes here and is refused later by construct_timestamp(),
// which in turn relies on this shape when it steps over separators.
bool is_timestamp_text(std::string_view s) {
  std::size_t i = 0;
  if (!take_digits(s, i, 4, 4) || i >= s.size() || s[i++] != '-') return false;
  const std::size_t month = i;
  if (!take_digits(s, i, 1, 2) || i >= s.size() || s[i++] != '-') return false;
  const std::size_t day = i;
  if (!take_digits(s, i, 1, 2)) return false;
  // "2024-01-02" passes and "2024-1-2" does not, although "2024-1-2 10:00:00" does, because
  // one-digit fields are allowed once a time follows.
  if (i == s.size()) return day - month == 3 && i - day == 2;  // the date-only form takes two-digit fields
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  } else {
    return false;
  }
  if (!take_digits(s, i, 1, 2) || i >= s.size() || s[i++] != ':') return false;
  if (!take_digits(s, i, 2, 2) || i >= s.size() || s[i++] != ':') return false;
  if (!take_digits(s, i, 2, 2)) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  // Blanks are allowed before a zone but not at the end of the text.
  if (i == s.size()) return s[i - 1] != ' ' && s[i - 1] != '\t';
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '-' && s[i] != '+') return false;
  ++i;
  if (!take_digits(s, i, 1, 2)) return false;
  if (i == s.size()) return true;
  // An offset is one or two digits, optionally with ":" and two more, so "+2" and "+02:00" fit and
  // "+0200" does not.
  if (s[i++] != ':') return false;
  return take_digits(s, i, 2, 2) && i == s.size();
}

bool is_bool_text(std::string_view s, bool* value = nullptr) {
  // Only these spellings count for an untagged scalar; "yEs" or "y" stays text. construct_bool()
  // folds case and is therefore wider for a value with an explicit bool tag.
  static constexpr std::pair<std::string_view, bool> kBools[] = {
      {"yes", true},   {"Yes", true},   {"YES", true},   {"no", false},    {"No", false},    {"NO", false},
      {"true", true},  {"True", true},  {"TRUE", true},  {"false", false}, {"False", false}, {"FALSE", false},
      {"on", true},    {"On", true},    {"ON", true},    {"off", false},   {"Off", false},   {"OFF", false},
  };
  for (const auto& [text, v] : kBools) {
    if (s == text) {
      if (value != nullptr) *value = v;
      return true;
    }
  }
  return false;
}

// An empty plain scalar is null, which is how a key with nothing after its colon gets null.
bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// The tag the resolver gives a plain scalar, in the resolver's own order.
Tag plain_tag(std::string_view s) {
  if (is_bool_text(s)) return Tag::boolean;
  if (is_float_text(s)) return Tag::floating;
  if (is_int_text(s)) return Tag::integer;
  // resolve_plain() keeps this and the value and yaml tags as text. They still matter for writing,
  // since scalar_of() lets a string go unquoted only when its tag is str.
  if (s == "<<") return Tag::merge;
  if (is_null_text(s)) return Tag::null;
  if (is_timestamp_text(s)) return Tag::timestamp;
  if (s == "=") return Tag::value;
  if (s == "!" || s == "&" || s == "*") return Tag::yaml;
  return Tag::str;
}

// Underscores only group digits: "1_000" becomes "1000". A text such as "0b_" is left without
// digits, which the callers must handle.
std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

std::optional<double> parse_double(std::string_view s) {
  double v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    // from_chars gives no value when the number is out of range, so strtod supplies infinity or a
    // value near zero. Leftover characters give none instead.
    if (res.ec == std::errc::result_out_of_range) return std::strtod(std::string(s).c_str(), nullptr);
    return std::nullopt;
  }
  return v;
}

// int(text, base) of Python, with Python's unbounded integers narrowed to the
// nearest double when they leave the 64-bit range.
std::optional<Json> parse_magnitude(std::string_view digits, int base, bool negative) {
  // "0b_" arrives here as an empty text and gives none, so an untagged scalar keeps its spelling.
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (res.ptr != digits.data() + digits.size() && res.ec != std::errc::result_out_of_range) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range) {
    // strtod rounds a long decimal number once as a whole; it knows no octal or binary form, so
    // other bases are summed digit by digit.
    if (base == 10) {
      const double d = std::strtod(std::string(digits).c_str(), nullptr);
      return Json(negative ? -d : d);
    }
    double d = 0;
    for (char c : digits) d = d * base + (is_digit(c) ? c - '0' : (std::tolower(c) - 'a' + 10));
    return Json(negative ? -d : d);
  }
  if (!negative) return Json(v);
  // 2^63 is the one magnitude that fits the signed range only when negative. It is handled before
  // the negation below, because its positive form does not fit int64_t.
  constexpr std::uint64_t kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  if (v == kMinMagnitude) return Json(std::numeric_limits<std::int64_t>::min());
  // Further below the signed range the value becomes the nearest double.
  if (v > kMinMagnitude) return Json(-static_cast<double>(v));
  return Json(-static_cast<std::int64_t>(v));
}

// Expects a text of the integer shape or the content of an explicit int tag. None means it cannot
// be converted: resolve_plain() then keeps the text, while Parser::scalar() reports an error.
std::optional<Json> construct_int(std::string_view text) {
  const std::string value = without_underscores(text);
  if (value.empty()) return std::nullopt;
  const bool negative = value[0] == '-';
  std::string_view v = drop_sign(value);
  if (v.empty()) return std::nullopt;
  // Must come before the octal branch; "-0" also gives the integer 0.
  if (v == "0") return Json(0);
  if (v.substr(0, 2) == "0b") return parse_magnitude(v.substr(2), 2, negative);
  if (v.substr(0, 2) == "0x") return parse_magnitude(v.substr(2), 16, negative);
  // A leading zero selects base 8, so "017" is 15.
  if (v[0] == '0') return parse_magnitude(v, 8, negative);
  if (v.find(':') != std::string_view::npos) {
    // Base 60, most significant part first: 1:20 is 80.
    std::int64_t total = 0;
    for (const auto& part : text::split(v, ":")) {
      std::int64_t digit = 0;
      const auto res = std::from_chars(part.data(), part.data() + part.size(), digit);
      if (res.ec != std::errc() || res.ptr != part.data() + part.size()) return std::nullopt;
      // "1:20:30" goes 1, then 1 * 60 + 20 = 80, then 80 * 60 + 30 = 4830. A total outside 64 bits
      // gives none and does not turn into a double as other integers do.
      if (__builtin_mul_overflow(total, 60, &total) || __builtin_add_overflow(total, digit, &total)) {
        return std::nullopt;
      }
    }
    return Json(negative ? -total : total);
  }
  return parse_magnitude(v, 10, negative);
}

std::optional<Json> construct_float(std::string_view text) {
  // Lower-casing lets one comparison cover ".inf", ".Inf" and ".INF".
  std::string value = text::lower(without_underscores(text));
  if (value.empty()) return std::nullopt;
  const double sign = value[0] == '-' ? -1.0 : 1.0;
  const std::string_view v = drop_sign(value);
  if (v == ".inf") return Json(sign * std::numeric_limits<double>::infinity());
  if (v == ".nan") return Json(std::numeric_limits<double>::quiet_NaN());
  if (v.find(':') != std::string_view::npos) {
    const auto parts = text::split(v, ":");
    double total = 0.0;
    double base = 1.0;
    // Works from the last part, the only one that may hold a fraction in the resolver's form:
    // "1:20.5" is 20.5 * 1 + 1 * 60 = 80.5. The sign is applied to the finished total, so
    // "-1:30.0" is -90.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      const auto digit = parse_double(*it);
      if (!digit) return std::nullopt;
      total += *digit * base;
      base *= 60;
    }
    return Json(sign * total);
  }
  const auto d = parse_double(v);
  if (!d) return std::nullopt;
  return Json(sign * *d);
}

// Takes any mix of case; a word outside the six gives none, which is an error under an explicit
// bool tag.
std::optional<Json> construct_bool(std::string_view text) {
  const std::string v = text::lower(text);
  if (v == "yes" || v == "true" || v == "on") return Json(true);
  if (v == "no" || v == "false" || v == "off") return Json(false);
  return std::nullopt;
}

// Reads min..max digits at s[i] as a number; -1 when there are fewer.
int number_at(std::string_view s, std::size_t& i, std::size_t min, std::size_t max) {
  int value = 0;
  const std::size_t start = i;
  while (i < s.size() && is_digit(s[i]) && i - start < max) value = value * 10 + (s[i++] - '0');
  return i - start >= min ? value : -1;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12 because it indexes the table. construct_timestamp() tests the month earlier in
// the same condition.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Correct for 0 to 99 only, as it writes exactly two characters.
std::string two_digits(int v) { return {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)}; }

// The safe loader's date or datetime for a text the resolver tagged as a
// timestamp, as Python's str() writes it: "YYYY-MM-DD", or "YYYY-MM-DD
// HH:MM:SS", ".ffffff" when the microseconds are not zero, "+HH:MM" when the
// text names a zone. None for a value Python's date and time types refuse
// (month 13, a 25th hour, an offset of a day or more).
std::optional<std::string> construct_timestamp(std::string_view s) {
  // The caller must have checked the text with is_timestamp_text(); the bare ++i steps below skip
  // separators without looking at them.
  std::size_t i = 0;
  const int year = number_at(s, i, 4, 4);
  ++i;
  const int month = number_at(s, i, 1, 2);
  ++i;
  const int day = number_at(s, i, 1, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  std::string out = std::to_string(year);
  // The year is 1 to 9999 at this point, so the count of zeros cannot be negative: 99 becomes
  // "0099".
  out.insert(0, 4 - out.size(), '0');
  out += "-" + two_digits(month) + "-" + two_digits(day);
  if (i == s.size()) return out;
  while (i < s.size() && (s[i] == 'T' || s[i] == 't' || s[i] == ' ' || s[i] == '\t')) ++i;
  const int hour = number_at(s, i, 1, 2);
  ++i;
  const int minute = number_at(s, i, 2, 2);
  ++i;
  const int second = number_at(s, i, 2, 2);
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  out += " " + two_digits(hour) + ":" + two_digits(minute) + ":" + two_digits(second);
  if (i < s.size() && s[i] == '.') {
    std::string fraction;
    for (++i; i < s.size() && is_digit(s[i]); ++i) {
      // Digits after the sixth are dropped, not rounded, and short fractions are filled with
      // zeros: ".5" becomes ".500000".
      if (fraction.size() < 6) fraction += s[i];
    }
    fraction.resize(6, '0');
    if (fraction != "000000") out += "." + fraction;
  }
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size()) return out;
  int offset = 0;  // minutes east of UTC
  // "Z" keeps offset 0 and is written as "+00:00"; a text without a zone has already returned.
  if (s[i] != 'Z') {
    const int sign = s[i++] == '-' ? -1 : 1;
    const int hours = number_at(s, i, 1, 2);
    int minutes = 0;
    if (i < s.size() && s[i] == ':') {
      ++i;
      minutes = number_at(s, i, 2, 2);
    }
    // Sign and size are joined here and taken apart again below, so minutes above 59 carry over:
    // "+05:99" is 399 minutes and is written "+06:39".
    offset = sign * (hours * 60 + minutes);
    if (offset <= -24 * 60 || offset >= 24 * 60) return std::nullopt;
  }
  const int magnitude = std::abs(offset);
  out += (offset < 0 ? "-" : "+") + two_digits(magnitude / 60) + ":" + two_digits(magnitude % 60);
  return out;
}

// Plain scalar to value; a text the resolver claims but Python could not
// convert (such as "0b_") stays text. Timestamps become timestamp values only
// when asked for, and are otherwise kept as written.
Json resolve_plain(std::string_view text, bool timestamps = false) {
  // Stays empty for text, for tags without a conversion and for failed conversions; the last line
  // then returns the text as written.
  std::optional<Json> v;
  switch (plain_tag(text)) {
    case Tag::null: return Json(nullptr);
    case Tag::boolean: v = construct_bool(text); break;
    case Tag::integer: v = construct_int(text); break;
    case Tag::floating: v = construct_float(text); break;
    case Tag::timestamp:
      if (!timestamps) break;
      if (auto form = construct_timestamp(text)) v = json::timestamp(*form);
      break;
    default: break;
  }
  return v ? std::move(*v) : Json(std::string(text));
}

// ---------------------------------------------------------------------------
// Reading: libyaml events composed into Json.

// Nesting deeper than this is refused rather than exhausting the stack later.
constexpr std::size_t kMaxDepth = 1000;
// Aliases are copied; this bounds what a small document can expand into.
constexpr std::size_t kMaxAliasNodes = 100000;

// libyaml counts lines and columns from 0, messages count from 1.
std::string mark_text(const yaml_mark_t& mark) {
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

[[noreturn]] void fail(const std::string& message) { throw ValueError(message, "YAMLError"); }

[[noreturn]] void fail_at(const std::string& problem, const yaml_mark_t& mark) {
  fail(problem + " (" + mark_text(mark) + ")");
}

// Counts the value itself and everything below it: [1, [2, 3]] has 5 nodes. Counting stops soon
// after the limit is passed, so a larger result only means "too many".
std::size_t count_nodes(const Json& v, std::size_t limit) {
  std::size_t n = 1;
  if (v.is_structured()) {
    for (const auto& child : v) {
      n += count_nodes(child, limit);
      if (n > limit) break;
    }
  }
  return n;
}

// The text a non-text key takes in the value's map, as Python's json module
// would write the key (1 -> "1", true -> "true", null -> "null").
std::string key_text(const Json& key) {
  // A timestamp is tested first so that its own text becomes the key. Keys of different types can
  // meet in one text, as 1 and "1" do, and then count as the same key.
  if (const auto stamp = json::timestamp_text(key)) return std::string(*stamp);
  if (key.is_string()) return key.get<std::string>();
  if (key.is_number_float()) return json::python_float_repr(key.get<double>());
  return key.dump();
}

// Thrown when a document read with LoadOptions::only_keys needs what was
// left unbuilt (an alias of a skipped node, a collection as a skipped key):
// the document is then read whole.
struct NeedsWholeDocument {};

// Builds documents from libyaml's event stream. The input must outlive the parser, because libyaml
// reads it in place and messages count lines in it. Call next_document() until it returns nullopt,
// or once followed by peek_mark_and_check_end() when a single document is expected.
class Parser {
 public:
  Parser(std::string_view input, const LoadOptions& options) : input_(input), options_(options) {
    if (yaml_parser_initialize(&parser_) == 0) throw std::bad_alloc();
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  // parser_ owns memory that the destructor frees and libyaml keeps pointers into it, so a copy
  // would free it twice.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next document, or nullopt at the end of the stream.
  std::optional<Json> next_document() {
    while (true) {
      // One event lives for one turn of the loop and is freed at its end.
      Event e(*this);
      switch (e.ev.type) {
        case YAML_STREAM_START_EVENT:
          break;
        case YAML_STREAM_END_EVENT:
          return std::nullopt;
        case YAML_DOCUMENT_START_EVENT:
          // Anchors are valid within one document. alias_nodes_ is not reset, so the expansion
          // bound covers the whole stream.
          anchors_.clear();
          skipped_anchors_.clear();
          root_.reset();
          break;
        case YAML_DOCUMENT_END_EVENT:
          return root_ ? std::move(*root_) : Json(nullptr);
        default:
          node_event(e.ev);
          break;
      }
    }
  }

  // Start mark of the next event, consumed; used to place "another document".
  yaml_mark_t peek_mark_and_check_end(bool& at_end) {
    // Takes the event out of the stream, so no further document can be read after this call.
    Event e(*this);
    at_end = e.ev.type == YAML_STREAM_END_EVENT;
    return e.ev.start_mark;
  }

 private:
  // Owns one libyaml event. Its strings die with it, so handlers copy what they keep, and views
  // from tag_of() must not outlive it.
  struct Event {
    explicit Event(Parser& p) {
      if (yaml_parser_parse(&p.parser_, &ev) == 0) p.raise_parser_error();
    }
    ~Event() { yaml_event_delete(&ev); }
    yaml_event_t ev{};
  };

  // An open sequence or mapping. In a mapping, key holds the key that waits for its value; while
  // it is empty the next node is a key. Sequences leave it empty.
  struct Frame {
    Json value;
    std::string anchor;
    std::optional<std::string> key;
  };

  [[noreturn]] void raise_parser_error() {
    const std::string problem = parser_.problem != nullptr ? parser_.problem : "malformed YAML";
    // A reader error concerns the raw bytes and comes with an offset, not a line, so the line is
    // counted from the newlines before it. The offset is clamped to the input so that the count
    // stays in range.
    if (parser_.error == YAML_READER_ERROR) {
      const std::size_t offset = std::min(parser_.problem_offset, input_.size());
      const auto line = std::count(input_.begin(), input_.begin() + static_cast<long>(offset), '\n') + 1;
      fail(problem + " (line " + std::to_string(line) + ", byte " + std::to_string(offset) + ")");
    }
    std::string message;
    if (parser_.context != nullptr) {
      message = std::string(parser_.context) + " (" + mark_text(parser_.context_mark) + "): ";
    }
    fail(message + problem + " (" + mark_text(parser_.problem_mark) + ")");
  }

  static std::string_view tag_of(const yaml_char_t* tag) {
    return tag == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(tag));
  }

  static std::string anchor_of(const yaml_char_t* anchor) {
    return anchor == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(anchor));
  }

  // Routes one event inside a document. Scalars and aliases are added at once, while a collection
  // is opened on its start event and added to its parent on its end event.
  void node_event(const yaml_event_t& ev) {
    // While an unwanted value is open or about to begin, its events must not reach the stack.
    if (!skip_frames_.empty() || skip_next_) {
      skip_event(ev);
      return;
    }
    switch (ev.type) {
      case YAML_ALIAS_EVENT: {
        const Json& target = aliased(ev);
        add(Json(target), ev.start_mark);
        break;
      }
      case YAML_SCALAR_EVENT: {
        const auto& sc = ev.data.scalar;
        const std::string_view value(reinterpret_cast<const char*>(sc.value), sc.length);
        Json v = scalar(value, tag_of(sc.tag), sc.plain_implicit != 0, ev.start_mark);
        // The anchor takes its copy first, because add() moves the value away.
        remember_anchor(anchor_of(sc.anchor), v, ev.start_mark);
        add(std::move(v), ev.start_mark);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
        check_collection_tag(tag_of(ev.data.sequence_start.tag), "tag:yaml.org,2002:seq", ev.start_mark);
        open(Json::array(), anchor_of(ev.data.sequence_start.anchor), ev.start_mark);
        break;
      case YAML_MAPPING_START_EVENT:
        check_collection_tag(tag_of(ev.data.mapping_start.tag), "tag:yaml.org,2002:map", ev.start_mark);
        open(Json::object(), anchor_of(ev.data.mapping_start.anchor), ev.start_mark);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // The frame leaves the stack before add(), which would otherwise put the collection into
        // itself. Its anchor is registered only now, so an alias to a collection from inside it is
        // reported as undefined.
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        remember_anchor(frame.anchor, frame.value, ev.start_mark);
        add(std::move(frame.value), ev.start_mark);
        break;
      }
      default:
        break;
    }
  }

  static void check_collection_tag(std::string_view tag, std::string_view expected, const yaml_mark_t& mark) {
    if (tag.empty() || tag == "!" || tag == expected) return;
    fail_at("could not determine a constructor for the tag '" + std::string(tag) + "'", mark);
  }

  // Turns a scalar event into a value: failsafe first, then the untagged case, then the explicit
  // tag. Tags outside the standard prefix leave `name` empty and fail.
  Json scalar(std::string_view value, std::string_view tag, bool plain_implicit, const yaml_mark_t& mark) const {
    // Applies to tagged scalars too, so an int tag has no effect in this mode.
    if (options_.failsafe) return Json(std::string(value));
    if (tag.empty() || tag == "!") {
      // libyaml clears plain_implicit for quoted scalars, so a quoted "1" stays text.
      return plain_implicit ? resolve_plain(value, options_.timestamps) : Json(std::string(value));
    }
    constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
    const std::string_view name = tag.substr(0, kPrefix.size()) == kPrefix ? tag.substr(kPrefix.size()) : "";
    std::optional<Json> v;
    // If the text has the wrong shape or an impossible date, the branch below keeps it as text.
    if (name == "timestamp" && options_.timestamps && is_timestamp_text(value)) {
      if (auto form = construct_timestamp(value)) return json::timestamp(*form);
    }
    // Binary content is kept as written and is not decoded.
    if (name == "str" || name == "timestamp" || name == "binary") {
      v = Json(std::string(value));
    } else if (name == "null") {
      v = Json(nullptr);
    } else if (name == "bool") {
      v = construct_bool(value);
    } else if (name == "int") {
      v = construct_int(value);
    } else if (name == "float") {
      v = construct_float(value);
    } else {
      fail_at("could not determine a constructor for the tag '" + std::string(tag) + "'", mark);
    }
    // An explicit tag is a demand: where resolve_plain() would fall back to text, a value that
    // cannot be converted is an error here.
    if (!v) fail_at("invalid value for the tag '" + std::string(tag) + "': " + text::repr(value), mark);
    return std::move(*v);
  }

  void remember_anchor(const std::string& name, const Json& v, const yaml_mark_t& mark) {
    if (name.empty()) return;
    // The name was already used in a skipped value. Reading the whole document then meets both
    // uses and reports the duplicate as usual.
    if (skipped_anchors_.count(name) != 0) throw NeedsWholeDocument{};
    if (anchors_.count(name) != 0) fail_at("found duplicate anchor '" + name + "'", mark);
    anchors_.emplace(name, v);
  }

  void open(Json container, std::string anchor, const yaml_mark_t& mark) {
    // Up to 1000 containers may be open; the next one is refused.
    if (stack_.size() >= kMaxDepth) fail_at("document nested too deeply", mark);
    // The duplicate is reported at the start of the collection, before its content is read;
    // remember_anchor() would notice it only at the end.
    if (!anchor.empty() && anchors_.count(anchor) != 0) fail_at("found duplicate anchor '" + anchor + "'", mark);
    if (!anchor.empty() && skipped_anchors_.count(anchor) != 0) throw NeedsWholeDocument{};
    stack_.push_back(Frame{std::move(container), std::move(anchor), std::nullopt});
  }

  // The node an alias event names, counted against the expansion bound.
  const Json& aliased(const yaml_event_t& ev) {
    const std::string name = anchor_of(ev.data.alias.anchor);
    const auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      if (skipped_anchors_.count(name) != 0) throw NeedsWholeDocument{};
      fail_at("found undefined alias '" + name + "'", ev.start_mark);
    }
    // The count happens before the caller copies the node and adds up over all aliases. An alias
    // to a list of nine scalars costs 10, and it costs that again at each use.
    alias_nodes_ += count_nodes(it->second, kMaxAliasNodes);
    if (alias_nodes_ > kMaxAliasNodes) fail_at("document expands too far through aliases", ev.start_mark);
    return it->second;
  }

  // One event of a value left unbuilt: its structure, tags, anchors and
  // aliases are checked as the building road checks them.
  void skip_event(const yaml_event_t& ev) {
    // Inside a skipped mapping keys and values alternate, and a collection is not allowed in the
    // place of a key.
    const bool at_key = !skip_frames_.empty() && skip_frames_.back().mapping && skip_frames_.back().key_next;
    switch (ev.type) {
      case YAML_ALIAS_EVENT: {
        const Json& target = aliased(ev);
        // Reading the whole document reports the unhashable key with its usual message.
        if (at_key && target.is_structured()) throw NeedsWholeDocument{};
        skipped_node();
        break;
      }
      case YAML_SCALAR_EVENT: {
        const auto& sc = ev.data.scalar;
        const std::string_view tag = tag_of(sc.tag);
        if (!tag.empty() && tag != "!") {
          // Called only for the errors it can raise; the value is dropped. Untagged scalars cannot
          // fail, so they are not converted.
          scalar(std::string_view(reinterpret_cast<const char*>(sc.value), sc.length), tag, sc.plain_implicit != 0,
                 ev.start_mark);
        }
        skip_anchor(anchor_of(sc.anchor));
        skipped_node();
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool mapping = ev.type == YAML_MAPPING_START_EVENT;
        if (at_key) throw NeedsWholeDocument{};
        check_collection_tag(tag_of(mapping ? ev.data.mapping_start.tag : ev.data.sequence_start.tag),
                             mapping ? "tag:yaml.org,2002:map" : "tag:yaml.org,2002:seq", ev.start_mark);
        // Skipped levels sit on top of the open frames, so both together count against the limit.
        if (stack_.size() + skip_frames_.size() >= kMaxDepth) fail_at("document nested too deeply", ev.start_mark);
        skip_anchor(anchor_of(mapping ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor));
        // From here until the matching end event the non-empty skip_frames_ keeps events on this
        // road.
        skip_next_ = false;
        skip_frames_.push_back(SkipFrame{mapping, true});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        // The frame is removed first, so that skipped_node() switches between key and value in the
        // parent.
        skip_frames_.pop_back();
        skipped_node();
        break;
      default:
        break;
    }
  }

  // A whole node of a skipped value has been read.
  void skipped_node() {
    skip_next_ = false;
    if (!skip_frames_.empty()) {
      SkipFrame& frame = skip_frames_.back();
      // In a mapping the next node changes from key to value or back; sequences have no such turn.
      if (frame.mapping) frame.key_next = !frame.key_next;
      return;
    }
    // The value of a top-level key left out: the root mapping waits for its
    // next key.
    stack_.back().key.reset();
  }

  // Only the name is noted, since no value was built. A name seen before, built or skipped, sends
  // the reader back to the whole document.
  void skip_anchor(const std::string& name) {
    if (name.empty()) return;
    if (anchors_.count(name) != 0 || skipped_anchors_.count(name) != 0) throw NeedsWholeDocument{};
    skipped_anchors_.insert(name);
  }

  // Puts a finished node where it belongs: as the document's root, as the next sequence item, as a
  // pending key, or as the value of that key.
  void add(Json v, const yaml_mark_t& mark) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(v));
    } else if (!top.key) {
      // The collection is complete when this is noticed, so the message carries the position of
      // its end.
      if (v.is_structured()) fail_at("found unhashable key", mark);
      top.key = key_text(v);
      // A top-level key that is not wanted: its value is read, not built.
      if (stack_.size() == 1 && !options_.only_keys.empty() &&
          std::find(options_.only_keys.begin(), options_.only_keys.end(), *top.key) == options_.only_keys.end()) {
        // The key stays pending while the value is skipped; skipped_node() clears it, as storing a
        // value would have done.
        skip_next_ = true;
      }
    } else {
      // A repeated key overwrites the earlier value and keeps its first place in the order.
      top.value[*top.key] = std::move(v);
      top.key.reset();
    }
  }

  std::string_view input_;
  LoadOptions options_;
  yaml_parser_t parser_{};
  std::vector<Frame> stack_;
  std::map<std::string, Json> anchors_;
  std::optional<Json> root_;
  std::size_t alias_nodes_ = 0;

  // One open collection of a skipped value. key_next has a meaning only for mappings and starts
  // true.
  struct SkipFrame {
    bool mapping;
    bool key_next;
  };
  // True only between an unwanted key and the first event of its value.
  bool skip_next_ = false;
  std::vector<SkipFrame> skip_frames_;
  std::set<std::string> skipped_anchors_;
};

// ---------------------------------------------------------------------------
// Writing: the safe dumper's emitter, block style, reduced to what Json holds
// (no tags, no anchors, flow style only for empty collections).

bool is_break(char32_t c) { return c == '\n' || c == 0x85 || c == 0x2028 || c == 0x2029; }
// A carriage return counts as blank here but not in is_break(); analyze() treats it as a special
// character, which leads to double quotes.
bool is_blank_or_break(char32_t c) { return c == 0 || c == ' ' || c == '\t' || c == '\r' || is_break(c); }

// The ways a text could be written without changing when read back. write_scalar() picks among
// them; double quotes need no entry because they work for any text.
struct Analysis {
  bool empty = false;
  bool multiline = false;
  bool allow_flow_plain = true;
  bool allow_block_plain = true;
  bool allow_single_quoted = true;
  bool allow_block = true;
};

// Looks at each character with its neighbours, collects what was seen in flags, and derives the
// permitted styles from them at the end.
Analysis analyze(const std::u32string& s, bool allow_unicode) {
  Analysis a;
  if (s.empty()) {
    a.empty = true;
    a.allow_flow_plain = false;
    a.allow_block = false;
    return a;
  }
  bool block_indicators = false;
  bool flow_indicators = false;
  bool line_breaks = false;
  bool special_characters = false;
  bool leading_space = false;
  bool leading_break = false;
  bool trailing_space = false;
  bool trailing_break = false;
  bool break_space = false;
  bool space_break = false;
  const std::u32string_view v(s);
  // A plain scalar beginning with a document marker could be read as the marker itself.
  if (v.substr(0, 3) == U"---" || v.substr(0, 3) == U"...") {
    block_indicators = true;
    flow_indicators = true;
  }
  bool preceded_by_whitespace = true;
  bool followed_by_whitespace = s.size() == 1 || is_blank_or_break(s[1]);
  bool previous_space = false;
  bool previous_break = false;
  for (std::size_t index = 0; index < s.size(); ++index) {
    const char32_t ch = s[index];
    if (index == 0) {
      // At the start of a scalar these characters open other YAML syntax, such as a comment, a
      // collection, an alias or a quoted text.
      if (std::u32string_view(U"#,[]{}&*!|>'\"%@`").find(ch) != std::u32string_view::npos) {
        flow_indicators = true;
        block_indicators = true;
      }
      if (ch == '?' || ch == ':') {
        flow_indicators = true;
        if (followed_by_whitespace) block_indicators = true;
      }
      // "-a" may stay plain, but "- a" or "-" alone would read as a sequence item.
      if (ch == '-' && followed_by_whitespace) {
        flow_indicators = true;
        block_indicators = true;
      }
    } else {
      if (std::u32string_view(U",?[]{}").find(ch) != std::u32string_view::npos) flow_indicators = true;
      if (ch == ':') {
        flow_indicators = true;
        // "a: b" would read as a mapping, while "a:b" is plain text in block style.
        if (followed_by_whitespace) block_indicators = true;
      }
      // A "#" starts a comment only after a blank, so "a#b" needs no quotes and "a #b" does.
      if (ch == '#' && preceded_by_whitespace) {
        flow_indicators = true;
        block_indicators = true;
      }
    }
    if (is_break(ch)) line_breaks = true;
    // A reader folds a raw NEL, LS or PS inside a plain or single-quoted
    // scalar into a space: only an escape in double quotes keeps it.
    if (is_break(ch) && ch != '\n') special_characters = true;
    if (!(ch == '\n' || (ch >= 0x20 && ch <= 0x7E))) {
      const bool unicode = (ch == 0x85 || (ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD) ||
                            (ch >= 0x10000 && ch < 0x10FFFF)) &&
                           ch != 0xFEFF;
      // Control characters come here as well, tab included, and so does non-ASCII text when
      // allow_unicode is off.
      if (!unicode || !allow_unicode) special_characters = true;
    }
    if (ch == ' ') {
      if (index == 0) leading_space = true;
      if (index == s.size() - 1) trailing_space = true;
      // Records a space after a break, as in "a\n b". The case below records the reverse, as in "a
      // \nb". Folding would lose such spaces, so both need double quotes.
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (is_break(ch)) {
      if (index == 0) leading_break = true;
      if (index == s.size() - 1) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = false;
      previous_break = false;
    }
    preceded_by_whitespace = is_blank_or_break(ch);
    // Looks two ahead because the flag is used in the next turn, for the character after index +
    // 1.
    followed_by_whitespace = index + 2 >= s.size() || is_blank_or_break(s[index + 2]);
  }
  if (leading_space || leading_break || trailing_space || trailing_break) {
    a.allow_flow_plain = a.allow_block_plain = false;
  }
  if (trailing_space) a.allow_block = false;
  if (break_space) a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = false;
  if (space_break || special_characters) {
    a.allow_flow_plain = a.allow_block_plain = a.allow_single_quoted = a.allow_block = false;
  }
  // A line break rules out plain style but not single quotes, where write_breaks() can represent
  // it.
  if (line_breaks) a.allow_flow_plain = a.allow_block_plain = false;
  if (flow_indicators) a.allow_flow_plain = false;
  if (block_indicators) a.allow_block_plain = false;
  a.multiline = line_breaks;
  return a;
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  // next_code_point() moves i forward itself, so the loop has no step of its own.
  for (std::size_t i = 0; i < s.size();) out.push_back(text::next_code_point(s, i));
  return out;
}

// PyYAML's float text: repr, lowercased, with ".0" before a bare exponent.
std::string float_text(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string value = json::python_float_repr(d);
  // A text such as "1e+16" becomes "1.0e+16"; without the dot is_float_text() would not accept it
  // and the number would come back as text.
  if (value.find('.') == std::string::npos) {
    const auto e = value.find('e');
    if (e != std::string::npos) value.insert(e, ".0");
  }
  return value;
}

// Writes one value as block-style YAML. column_, whitespace_ and indention_ describe the end of
// the output so far, and each write must keep them true, since write_indent() and
// write_indicator() use them to decide on breaks and spaces.
class Emitter {
 public:
  explicit Emitter(const EmitOptions& o)
      : best_indent_(o.indent > 1 && o.indent < 10 ? o.indent : 2),
        allow_unicode_(o.allow_unicode),
        sort_keys_(o.sort_keys),
        explicit_start_(o.explicit_start),
        double_quote_strings_(o.double_quote_strings) {
    // A negative width practically turns folding off. A width of at most twice the indent is
    // ignored and the default of 80 stays.
    if (o.width < 0) {
      best_width_ = INT_MAX / 2;
    } else if (o.width > best_indent_ * 2) {
      best_width_ = o.width;
    }
  }

  std::string document(const Json& value) {
    if (explicit_start_) {
      write_indent();
      write_indicator(U"---", true);
    }
    node(value, Context::root, 0);
    // Ends the last line. A plain scalar as the whole document also needs an end marker, so the
    // value 5 is written as "5" and then "..." on its own line.
    write_indent();
    if (open_ended_) {
      write_indicator(U"...", true);
      write_indent();
    }
    // Moves the buffer out, so an Emitter serves for one document.
    return std::move(out_);
  }

 private:
  enum class Context { root, sequence, mapping, simple_key };

  struct Scalar {
    std::u32string text;
    bool plain_implicit;  // reads back as the same type when written plain
    bool text_value = false;  // a string of the document (not a timestamp)
  };

  static Scalar scalar_of(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null: return {U"null", true};
      case Json::value_t::boolean: return {v.get<bool>() ? U"true" : U"false", true};
      case Json::value_t::number_integer: return {to_u32(std::to_string(v.get<std::int64_t>())), true};
      case Json::value_t::number_unsigned: return {to_u32(std::to_string(v.get<std::uint64_t>())), true};
      case Json::value_t::number_float: return {to_u32(float_text(v.get<double>())), true};
      case Json::value_t::string: {
        // A timestamp value is written plain, so that it reads back as one.
        if (const auto stamp = json::timestamp_text(v)) return {to_u32(*stamp), true};
        const auto& s = v.get_ref<const std::string&>();
        // Strings such as "yes", "123" or the empty string carry another tag and are not written
        // plain, so they read back as strings.
        return {to_u32(s), plain_tag(s) == Tag::str, true};
      }
      default: throw TypeError("value of this type cannot be written as YAML");
    }
  }

  void node(const Json& v, Context context, int depth) {
    if (depth > static_cast<int>(kMaxDepth)) throw ValueError("value nested too deeply to write as YAML");
    // These flags describe the current node only and are overwritten by its children, so a
    // container must use them before it descends.
    root_context_ = context == Context::root;
    mapping_context_ = context == Context::mapping || context == Context::simple_key;
    simple_key_context_ = context == Context::simple_key;
    if (v.is_array()) {
      v.empty() ? empty_flow(U"[", U"]") : block_sequence(v, depth);
    } else if (v.is_object()) {
      v.empty() ? empty_flow(U"{", U"}") : block_mapping(v, depth);
    } else {
      const Scalar s = scalar_of(v);
      // Folded lines of a scalar need an indent deeper than their parent, at the root too.
      increase_indent(true, false);
      write_scalar(s);
      pop_indent();
    }
  }

  void empty_flow(std::u32string_view open, std::u32string_view close) {
    // Asks for a space in front, which gives "key: []". The closing bracket asks for none.
    write_indicator(open, true, true);
    ++flow_level_;
    increase_indent(true, false);
    pop_indent();
    --flow_level_;
    write_indicator(close, false);
  }

  void block_sequence(const Json& v, int depth) {
    // A sequence directly under a simple key is not indented further: the "-" stands in the column
    // of the key. After a "? " style key indention_ is still true and the sequence is indented.
    const bool indentless = mapping_context_ && !indention_;
    increase_indent(false, indentless);
    for (const auto& item : v) {
      write_indent();
      // The last argument keeps indention_ true after the dash, so a nested collection starts on
      // the same line, as in "- - 1" or "- a: 1".
      write_indicator(U"-", true, false, true);
      node(item, Context::sequence, depth + 1);
    }
    pop_indent();
  }

  void block_mapping(const Json& v, int depth) {
    increase_indent(false, false);
    // Holds pointers into v, so sorting copies no values; v must stay unchanged during the loop.
    std::vector<std::pair<const std::string*, const Json*>> items;
    items.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
    if (sort_keys_) {
      std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    for (const auto& [key, value] : items) {
      write_indent();
      // Keys are strings in Json, so a key "1" is written in quotes and not as a number.
      const Json key_value(*key);
      if (is_simple_key(*key)) {
        node(key_value, Context::simple_key, depth + 1);
        write_indicator(U":", false);
        node(*value, Context::mapping, depth + 1);
      } else {
        // Empty, long or multi-line keys take the explicit form, with "? " before the key and ": "
        // on its own line before the value.
        write_indicator(U"?", true, false, true);
        node(key_value, Context::mapping, depth + 1);
        write_indent();
        write_indicator(U":", true, false, true);
        node(*value, Context::mapping, depth + 1);
      }
    }
    pop_indent();
  }

  bool is_simple_key(const std::string& key) const {
    const std::u32string s = to_u32(key);
    // The longest simple key has 122 code points, as 122 + 5 = 127 is still below 128.
    const Analysis a = analyze(s, allow_unicode_);
    // PyYAML counts the key's tag ("!!str") against the limit of 128, although
    // it never writes it.
    return s.size() + 5 < 128 && !a.empty && !a.multiline;
  }

  // Tries plain, then single quotes, then double quotes. double_quote_strings_ overrides this for
  // string values but leaves keys, numbers and timestamps alone.
  void write_scalar(const Scalar& s) {
    const Analysis a = analyze(s.text, allow_unicode_);
    // A simple key must stay on one line, so it is not folded.
    const bool split = !simple_key_context_;
    const bool plain_allowed = flow_level_ > 0 ? a.allow_flow_plain : a.allow_block_plain;
    if (double_quote_strings_ && s.text_value && !simple_key_context_) {
      write_double_quoted(s.text, split);
    } else if (s.plain_implicit && !(simple_key_context_ && (a.empty || a.multiline)) && plain_allowed) {
      write_plain(s.text, split);
    } else if (a.allow_single_quoted && !(simple_key_context_ && a.multiline)) {
      write_single_quoted(s.text, split);
    } else {
      write_double_quoted(s.text, split);
    }
  }

  void increase_indent(bool flow, bool indentless) {
    // The old indent is saved on each call, even an indentless one, so each call needs its
    // pop_indent().
    indents_.push_back(indent_);
    // At the top level block collections start in column 0, while a scalar gets one step for its
    // folded lines.
    if (indent_ < 0) {
      indent_ = flow ? best_indent_ : 0;
    } else if (!indentless) {
      indent_ += best_indent_;
    }
  }

  void pop_indent() {
    indent_ = indents_.back();
    indents_.pop_back();
  }

  void write(std::u32string_view data) {
    for (char32_t c : data) text::append_utf8(out_, c);
    // Columns count code points, not bytes, so non-ASCII text folds at the same visible length.
    column_ += static_cast<int>(data.size());
  }

  void write_indicator(std::u32string_view indicator, bool need_whitespace, bool whitespace = false,
                       bool indention = false) {
    if (!whitespace_ && need_whitespace) {
      out_ += ' ';
      ++column_;
    }
    write(indicator);
    whitespace_ = whitespace;
    // indention_ can only be kept or lost here; write_line_break() is what sets it to true again.
    indention_ = indention_ && indention;
    open_ended_ = false;
  }

  void write_indent() {
    const int indent = indent_ < 0 ? 0 : indent_;
    // Stays on the line when it holds nothing but indentation and markers and has not passed the
    // wanted column. That lets "- " be followed directly by a nested item.
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) write_line_break();
    if (column_ < indent) {
      whitespace_ = true;
      out_.append(static_cast<std::size_t>(indent - column_), ' ');
      column_ = indent;
    }
  }

  void write_line_break(char32_t br = '\n') {
    whitespace_ = true;
    indention_ = true;
    column_ = 0;
    text::append_utf8(out_, br);
  }

  void write_breaks(std::u32string_view breaks) {
    // A reader folds a single line break into a space, so a run beginning with a newline gets one
    // extra: "a\nb" is written with an empty line between a and b. The run must not be empty.
    if (breaks.front() == '\n') write_line_break();
    for (char32_t br : breaks) write_line_break(br);
  }

  void write_plain(const std::u32string& t, bool split) {
    // Has an effect only for a scalar that is the whole document; document() then adds the end
    // marker.
    if (root_context_) open_ended_ = true;
    if (t.empty()) return;
    if (!whitespace_) {
      out_ += ' ';
      ++column_;
    }
    whitespace_ = false;
    indention_ = false;
    bool spaces = false;
    bool breaks = false;
    std::size_t start = 0;
    const std::u32string_view text(t);
    // `spaces` and `breaks` describe the previous character, and start to end is the run not yet
    // written. One extra turn past the last character writes out the final run.
    for (std::size_t end = 0; end <= t.size(); ++end) {
      const bool at_end = end == t.size();
      const char32_t ch = at_end ? 0 : t[end];
      if (spaces) {
        if (at_end || ch != ' ') {
          // Only a single space can become a line break, because the reader turns the break back
          // into exactly one space. The width is tested after a word is written, so a line may run
          // past it.
          if (start + 1 == end && column_ > best_width_ && split) {
            write_indent();
            whitespace_ = false;
            indention_ = false;
          } else {
            write(text.substr(start, end - start));
          }
          start = end;
        }
      } else if (breaks) {
        if (at_end || !is_break(ch)) {
          write_breaks(text.substr(start, end - start));
          write_indent();
          whitespace_ = false;
          indention_ = false;
          start = end;
        }
      } else if (at_end || ch == ' ' || is_break(ch)) {
        write(text.substr(start, end - start));
        start = end;
      }
      if (!at_end) {
        spaces = ch == ' ';
        breaks = is_break(ch);
      }
    }
  }

  void write_single_quoted(const std::u32string& t, bool split) {
    write_indicator(U"'", true);
    bool spaces = false;
    bool breaks = false;
    std::size_t start = 0;
    const std::u32string_view text(t);
    for (std::size_t end = 0; end <= t.size(); ++end) {
      const bool at_end = end == t.size();
      const char32_t ch = at_end ? 0 : t[end];
      if (spaces) {
        if (at_end || ch != ' ') {
          // The first and last space of the text are not used for folding, since a reader would
          // not restore them next to the quotes.
          if (start + 1 == end && column_ > best_width_ && split && start != 0 && end != t.size()) {
            write_indent();
          } else {
            write(text.substr(start, end - start));
          }
          start = end;
        }
      } else if (breaks) {
        if (at_end || !is_break(ch)) {
          write_breaks(text.substr(start, end - start));
          write_indent();
          start = end;
        }
      } else if (at_end || ch == ' ' || is_break(ch) || ch == '\'') {
        if (start < end) {
          write(text.substr(start, end - start));
          start = end;
        }
      }
      if (!at_end && ch == '\'') {
        // A quote inside single quotes is doubled; start moves past it so that it is not written a
        // third time.
        write(U"''");
        start = end + 1;
      }
      if (!at_end) {
        spaces = ch == ' ';
        breaks = is_break(ch);
      }
    }
    write_indicator(U"'", false);
  }

  static std::u32string escape(char32_t ch) {
    switch (ch) {
      case 0: return U"\\0";
      case 0x07: return U"\\a";
      case 0x08: return U"\\b";
      case 0x09: return U"\\t";
      case 0x0A: return U"\\n";
      case 0x0B: return U"\\v";
      case 0x0C: return U"\\f";
      case 0x0D: return U"\\r";
      case 0x1B: return U"\\e";
      case '"': return U"\\\"";
      case '\\': return U"\\\\";
      case 0x85: return U"\\N";
      case 0xA0: return U"\\_";
      case 0x2028: return U"\\L";
      case 0x2029: return U"\\P";
      default: break;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    const int digits = ch <= 0xFF ? 2 : ch <= 0xFFFF ? 4 : 8;
    std::u32string out = ch <= 0xFF ? U"\\x" : ch <= 0xFFFF ? U"\\u" : U"\\U";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += static_cast<char32_t>(kHex[(ch >> shift) & 0xF]);
    return out;
  }

  bool needs_escape(char32_t ch) const {
    // These are escaped even with allow_unicode_: the quote and backslash have a meaning here, and
    // the others are line breaks or the byte order mark.
    if (ch == '"' || ch == '\\' || ch == 0x85 || ch == 0x2028 || ch == 0x2029 || ch == 0xFEFF) return true;
    if (ch >= 0x20 && ch <= 0x7E) return false;
    // Code points above U+FFFF are escaped within double quotes in either mode, although analyze()
    // lets them stand in a plain scalar when Unicode is allowed.
    return !(allow_unicode_ && ((ch >= 0xA0 && ch <= 0xD7FF) || (ch >= 0xE000 && ch <= 0xFFFD)));
  }

  void write_double_quoted(const std::u32string& t, bool split) {
    write_indicator(U"\"", true);
    std::size_t start = 0;
    const std::u32string_view text(t);
    for (std::size_t end = 0; end <= t.size(); ++end) {
      const bool at_end = end == t.size();
      const char32_t ch = at_end ? 0 : t[end];
      if (at_end || needs_escape(ch)) {
        if (start < end) {
          write(text.substr(start, end - start));
          start = end;
        }
        if (!at_end) {
          write(escape(ch));
          // After an escape start lies beyond end, which the folding test below reads as a
          // permitted place to break.
          start = end + 1;
        }
      }
      if (end > 0 && end + 1 < t.size() && (ch == ' ' || start >= end) &&
          column_ + static_cast<int>(end - start) > best_width_ && split) {
        // The line ends with a backslash, which tells the reader to drop the break and add no
        // space. Folding can therefore happen at a space or after an escape without changing the
        // text.
        std::u32string data(start < end ? text.substr(start, end - start) : std::u32string_view());
        data += '\\';
        if (start < end) start = end;
        write(data);
        write_indent();
        whitespace_ = false;
        indention_ = false;
        // A reader skips blanks at the start of a continued line, so a space that belongs to the
        // text is marked with a backslash.
        if (t[start] == ' ') write(U"\\");
      }
    }
    write_indicator(U"\"", false);
  }

  int best_indent_ = 2;
  int best_width_ = 80;
  bool allow_unicode_ = true;
  bool sort_keys_ = false;
  bool explicit_start_ = false;
  bool double_quote_strings_ = false;

  std::string out_;
  int indent_ = -1;  // none yet
  std::vector<int> indents_;
  int flow_level_ = 0;
  // Code points written on the current line.
  int column_ = 0;
  // True when the next token needs no space in front, as at the start of a line.
  bool whitespace_ = true;
  // True while the current line holds only indentation and markers such as "-" or "?".
  bool indention_ = true;
  bool open_ended_ = false;
  bool root_context_ = false;
  bool mapping_context_ = false;
  bool simple_key_context_ = false;
};

}  // namespace

// Leaves the timestamp option off, so a date comes back as text.
Json resolve_plain_scalar(std::string_view text) { return resolve_plain(text); }

Json load(std::string_view text, const LoadOptions& options) {
  try {
    Parser parser(text, options);
    auto first = parser.next_document();
    if (!first) return Json(nullptr);
    bool at_end = false;
    // The next event after a single document must be the end of the stream; its position is used
    // in the message otherwise.
    const yaml_mark_t mark = parser.peek_mark_and_check_end(at_end);
    if (!at_end) fail_at("expected a single document in the stream, but found another document", mark);
    return std::move(*first);
  } catch (const NeedsWholeDocument&) {
    LoadOptions whole = options;
    // With no keys listed nothing is skipped, so the second read cannot throw NeedsWholeDocument
    // and the recursion goes one level deep at most.
    whole.only_keys.clear();
    Json document = load(text, whole);
    if (!document.is_object()) return document;
    // The kept keys stay in document order, not in the order of only_keys, as in a read that
    // skips.
    Json kept = Json::object();
    for (auto& [key, value] : document.items())
      if (std::find(options.only_keys.begin(), options.only_keys.end(), key) != options.only_keys.end())
        kept[key] = std::move(value);
    return kept;
  }
}

std::vector<Json> load_all(std::string_view text, const LoadOptions& options) {
  LoadOptions whole = options;
  // Documents are read whole here, whatever only_keys says, and so NeedsWholeDocument needs no
  // handler. An empty stream gives an empty vector, where load() gives null.
  whole.only_keys.clear();
  Parser parser(text, whole);
  std::vector<Json> docs;
  while (auto doc = parser.next_document()) docs.push_back(std::move(*doc));
  return docs;
}

std::string dump(const Json& value, const EmitOptions& options) { return Emitter(options).document(value); }

}  // namespace vorbix::platform::yaml
