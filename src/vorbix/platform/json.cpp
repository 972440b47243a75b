#include "vorbix/platform/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/text.hpp"

template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace vorbix::platform::json {
namespace {

// Deeper values than this are refused instead of exhausting the stack.
constexpr int kMaxDepth = 1000;
// Starts the text of a timestamp value; 0xFF never occurs in UTF-8.
constexpr char kTimestampMark = '\xFF';
constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// Python's float repr: the shortest digits that read back as the same
// double, in fixed notation for exponents -5 .. 15 and scientific outside.
void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits(1, sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));
  const bool negative_exponent = sci[e + 1] == '-';
  int exponent = 0;
  std::from_chars(sci.data() + e + 2, sci.data() + sci.size(), exponent);
  if (negative_exponent) exponent = -exponent;

  const int ndigits = static_cast<int>(digits.size());
  const int decpt = exponent + 1;
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += negative_exponent ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= ndigits) {
    out += digits;
    out.append(static_cast<std::size_t>(decpt - ndigits), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<std::size_t>(decpt));
  }
}

template <typename Int>
void append_integer(std::string& out, Int v) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Python's string encoder: the escapes it writes, \u00XX for the other
// control characters, and with ensure_ascii every non-ASCII code point as
// lowercase \uXXXX (surrogate pairs above the BMP). Ill-formed UTF-8 is
// written as U+FFFD.
void append_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  std::size_t run = 0;
  std::size_t i = 0;
  const auto flush = [&](std::size_t upto) { out.append(s.data() + run, upto - run); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && (c < 0x7F || (c == 0x7F && !ensure_ascii))) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t at = i;
      const char32_t cp = text::next_code_point(s, i);
      const bool replaced = cp == 0xFFFD && !(i - at == 3 && s.substr(at, 3) == "\xEF\xBF\xBD");
      if (!ensure_ascii && !replaced) continue;
      flush(at);
      run = i;
      if (!ensure_ascii) {
        out += "\xEF\xBF\xBD";
      } else if (cp >= 0x10000) {
        const auto v = static_cast<unsigned>(cp - 0x10000);
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u_escape(out, static_cast<unsigned>(cp));
      }
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: append_u_escape(out, c); break;
    }
    run = ++i;
  }
  flush(i);
  out += '"';
}

class Writer {
 public:
  Writer(const DumpOptions& options, std::string& out)
      : options_(options),
        out_(out),
        pretty_(options.indent >= 0),
        item_sep_(pretty_ && options.item_sep == ", " ? std::string(",") : options.item_sep) {}

  void value(const Json& v, int depth) {
    if (depth > kMaxDepth) throw ValueError("JSON value nested too deeply to write");
    switch (v.type()) {
      case Json::value_t::null: out_ += "null"; break;
      case Json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: append_integer(out_, v.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: append_integer(out_, v.get<std::uint64_t>()); break;
      case Json::value_t::number_float: append_float(out_, v.get<double>()); break;
      case Json::value_t::string:
        if (const auto stamp = timestamp_text(v)) {
          append_string(out_, *stamp, options_.ensure_ascii);
        } else {
          append_string(out_, v.get_ref<const std::string&>(), options_.ensure_ascii);
        }
        break;
      case Json::value_t::array: array(v, depth); break;
      case Json::value_t::object: object(v, depth); break;
      default: throw TypeError("value of this type is not JSON serializable");
    }
  }

 private:
  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(options_.indent), ' ');
  }

  void array(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out_ += item_sep_;
      first = false;
      if (pretty_) newline(depth + 1);
      value(item, depth + 1);
    }
    if (pretty_) newline(depth);
    out_ += ']';
  }

  void object(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    std::vector<std::pair<const std::string*, const Json*>> items;
    items.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
    // Byte order of UTF-8 is code point order, which is how Python sorts str keys.
    if (options_.sort_keys) {
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, item] : items) {
      if (!first) out_ += item_sep_;
      first = false;
      if (pretty_) newline(depth + 1);
      append_string(out_, *key, options_.ensure_ascii);
      out_ += options_.key_sep;
      value(*item, depth + 1);
    }
    if (pretty_) newline(depth);
    out_ += '}';
  }

  const DumpOptions& options_;
  std::string& out_;
  bool pretty_;
  std::string item_sep_;
};

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string parse_message(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    const auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// The words Python's json module writes for non-finite floats, each with
// the number lexeme it is read as: nlohmann's lexer knows no such words, so
// they are stood in for by numbers the builder recognises by their text.
struct NonFinite {
  std::string_view word;
  std::string_view lexeme;
  double value;
};
constexpr NonFinite kNonFinite[] = {
    {"-Infinity", "-0E-0708092", -std::numeric_limits<double>::infinity()},
    {"Infinity", "0E-0708091", std::numeric_limits<double>::infinity()},
    {"NaN", "0E-0708090", std::numeric_limits<double>::quiet_NaN()},
};
constexpr std::string_view kLexemeMark = "E-070809";

bool number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the text may hold a number beyond double range: an exponent after
// a digit, or a run of more digits than the largest double has.
bool may_hold_huge_number(std::string_view text) {
  std::size_t run = 0;
  for (const char c : text) {
    if (is_digit(c)) {
      if (++run > 300) return true;
    } else if ((c == 'e' || c == 'E') && run > 0) {
      return true;
    } else if (c != '.') {
      run = 0;
    }
  }
  return false;
}

// The length of the JSON float lexeme at `i` (a fraction or an exponent, so
// no integer) when its value is beyond double range, which Python reads as
// an infinity; 0 for anything else. An integer that large stays an error:
// Python reads it exactly, which no double can.
std::size_t huge_float_at(std::string_view text, std::size_t i) {
  std::size_t j = i;
  if (j < text.size() && text[j] == '-') ++j;
  const auto digits = [&] {
    const std::size_t start = j;
    while (j < text.size() && is_digit(text[j])) ++j;
    return j - start;
  };
  const std::size_t int_start = j;
  const std::size_t int_digits = digits();
  if (int_digits == 0 || (int_digits > 1 && text[int_start] == '0')) return 0;
  bool is_float = false;
  if (j < text.size() && text[j] == '.') {
    ++j;
    if (digits() == 0) return 0;
    is_float = true;
  }
  if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
    ++j;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (digits() == 0) return 0;
    is_float = true;
  }
  if (!is_float || (j < text.size() && number_char(text[j]))) return 0;
  const std::string lexeme(text.substr(i, j - i));
  return std::isinf(std::strtod(lexeme.c_str(), nullptr)) ? j - i : 0;
}

// The text with each bare non-finite word outside strings, and each float
// beyond double range, replaced by the lexeme of its value; none when there
// is none, or when the text already holds one of the lexemes (it would then
// be read as a value it never held).
std::optional<std::string> stand_in_non_finite(std::string_view text) {
  const bool huge = may_hold_huge_number(text);
  if (!huge && text.find("NaN") == std::string_view::npos && text.find("Infinity") == std::string_view::npos) {
    return std::nullopt;
  }
  if (text.find(kLexemeMark) != std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(text.size() + 32);
  bool in_string = false;
  bool escaped = false;
  bool replaced = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') in_string = true;
    // A word glued to a number ("-NaN", "1NaN", "NaN1") is not a value and
    // must stay an error rather than merge into another lexeme.
    const NonFinite* hit = nullptr;
    if (i == 0 || !number_char(text[i - 1])) {
      for (const auto& nf : kNonFinite) {
        if (text.substr(i, nf.word.size()) != nf.word) continue;
        const std::size_t after = i + nf.word.size();
        if (after < text.size() && number_char(text[after])) break;
        hit = &nf;
        break;
      }
    }
    if (hit != nullptr) {
      out += hit->lexeme;
      i += hit->word.size();
      replaced = true;
      continue;
    }
    if (huge && (c == '-' || is_digit(c)) && (i == 0 || !number_char(text[i - 1]))) {
      if (const std::size_t length = huge_float_at(text, i)) {
        out += kNonFinite[c == '-' ? 0 : 1].lexeme;
        i += length;
        replaced = true;
        continue;
      }
    }
    out += c;
    ++i;
  }
  if (!replaced) return std::nullopt;
  return out;
}

// Builds the value from nlohmann's SAX events, refusing nesting deeper than
// the writer accepts (so no later copy or walk of the value can exhaust the
// stack) and turning the stand-in lexemes back into non-finite floats.
class Builder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit Builder(bool stood_in) : stood_in_(stood_in) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t& lexeme) {
    if (stood_in_) {
      for (const auto& nf : kNonFinite) {
        if (lexeme == nf.lexeme) v = nf.value;
      }
    }
    return put(Json(v));
  }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return false; }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = parse_message(e);
    return false;
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  Json& place(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return root_;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return top.back();
    }
    Json& slot = top[key_];
    slot = std::move(v);
    return slot;
  }
  bool open(Json&& container) {
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      error_ = "value nested more than " + std::to_string(kMaxDepth) + " levels deep";
      return false;
    }
    open_.push_back(&place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  bool stood_in_;
  Json root_;
  std::vector<Json*> open_;
  std::string key_;
  std::string error_;
};

// One JSON text as Python's json.loads reads it (NaN, Infinity and -Infinity
// included) into `out`; the error text on failure.
std::optional<std::string> parse_value(std::string_view text, Json& out) {
  const auto stood_in = stand_in_non_finite(text);
  const std::string_view input = stood_in ? std::string_view(*stood_in) : text;
  Builder builder(stood_in.has_value());
  bool ok = false;
  try {
    ok = Json::sax_parse(input.begin(), input.end(), &builder);
  } catch (const std::exception& e) {
    return parse_message(e);
  }
  if (!ok) return builder.error().empty() ? std::string("invalid JSON") : builder.error();
  out = std::move(builder.root());
  return std::nullopt;
}

JsonLine parse_line(std::size_t number, std::string_view line_text) {
  JsonLine line;
  line.number = number;
  line.text = std::string(line_text);
  Json value;
  auto error = parse_value(line_text, value);
  // A line that only fails on ill-formed UTF-8 still carries its data.
  if (error && !text::is_valid_utf8(line_text)) {
    if (!parse_value(text::decode_lossy(line_text), value)) error.reset();
  }
  if (error) {
    line.error = std::move(*error);
  } else {
    line.value = std::move(value);
  }
  return line;
}

// Cuts a byte stream fed in chunks into lines ended by LF, CRLF or CR,
// handing each non-blank one to `sink` with its 1-based number.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<bool(std::size_t, std::string_view)> sink) : sink_(std::move(sink)) {}

  // False once the sink asked to stop.
  bool feed(std::string_view chunk) {
    const char* p = chunk.data();
    const char* end = p + chunk.size();
    while (p < end && !stopped_) {
      if (after_cr_) {
        after_cr_ = false;
        if (*p == '\n') {
          ++p;
          continue;
        }
      }
      const auto rest = static_cast<std::size_t>(end - p);
      const auto* lf = static_cast<const char*>(std::memchr(p, '\n', rest));
      const auto* stop = lf != nullptr ? lf : end;
      const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(stop - p)));
      if (cr != nullptr) stop = cr;
      if (stop == end) {
        pending_.append(p, end);
        break;
      }
      if (pending_.empty()) {
        emit(std::string_view(p, static_cast<std::size_t>(stop - p)));
      } else {
        pending_.append(p, stop);
        emit(pending_);
        pending_.clear();
      }
      after_cr_ = *stop == '\r';
      p = stop + 1;
    }
    return !stopped_;
  }

  void finish() {
    if (!pending_.empty() && !stopped_) emit(pending_);
    pending_.clear();
  }

 private:
  void emit(std::string_view line) {
    ++number_;
    if (line.empty() || text::isspace(line)) return;
    if (!sink_(number_, line)) stopped_ = true;
  }

  std::function<bool(std::size_t, std::string_view)> sink_;
  std::string pending_;
  std::size_t number_ = 0;
  bool after_cr_ = false;
  bool stopped_ = false;
};

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

}  // namespace

std::string dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  Writer(options, out).value(value, 0);
  return out;
}

std::string python_float_repr(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

Json loads(std::string_view text) {
  Json value;
  if (auto error = parse_value(text, value)) throw ValueError(*error, "JSONDecodeError");
  return value;
}

Json timestamp(std::string_view text_form) {
  std::string marked(1, kTimestampMark);
  marked.append(text_form);
  return Json(std::move(marked));
}

std::optional<std::string_view> timestamp_text(const Json& value) noexcept {
  if (!value.is_string()) return std::nullopt;
  const std::string_view s = value.get_ref<const std::string&>();
  // The shortest text form is a date, "YYYY-MM-DD".
  if (s.size() < 11 || s[0] != kTimestampMark || s[5] != '-') return std::nullopt;
  return s.substr(1);
}

const Json& member(const Json& map, std::string_view name) noexcept {
  static const Json absent;
  if (!map.is_object()) return absent;
  auto it = map.find(name);
  return it == map.end() ? absent : *it;
}

std::optional<Json> try_loads(std::string_view text) noexcept {
  try {
    Json value;
    if (parse_value(text, value)) return std::nullopt;
    return value;
  } catch (...) {
    return std::nullopt;
  }
}

std::vector<JsonLine> parse_lines(std::string_view content) {
  std::vector<JsonLine> lines;
  LineSplitter splitter([&](std::size_t number, std::string_view line) {
    lines.push_back(parse_line(number, line));
    return true;
  });
  splitter.feed(content);
  splitter.finish();
  return lines;
}

void for_each_line(const std::filesystem::path& file, const std::function<bool(const JsonLine&)>& fn) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(file.c_str(), "rb"));
  if (!f) {
    if (errno == ENOENT) return;
    throw OSError("cannot read " + file.string() + ": " + std::strerror(errno));
  }
  LineSplitter splitter([&](std::size_t number, std::string_view line) { return fn(parse_line(number, line)); });
  std::vector<char> buf(1 << 16);
  while (true) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0 && !splitter.feed(std::string_view(buf.data(), n))) return;
    if (n < buf.size()) {
      if (std::ferror(f.get())) throw OSError("cannot read " + file.string() + ": " + std::strerror(errno));
      break;
    }
  }
  splitter.finish();
}

}  // namespace vorbix::platform::json
