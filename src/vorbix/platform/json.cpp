#include "vorbix/platform/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::platform::json {
namespace {

// Deeper values than this are refused instead of exhausting the stack.
constexpr int kMaxDepth = 1000;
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
        append_string(out_, v.get_ref<const std::string&>(), options_.ensure_ascii);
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

JsonLine parse_line(std::size_t number, std::string_view line_text) {
  JsonLine line;
  line.number = number;
  line.text = std::string(line_text);
  try {
    line.value = Json::parse(line_text.begin(), line_text.end());
  } catch (const Json::exception& e) {
    line.error = parse_message(e);
    // A line that only fails on ill-formed UTF-8 still carries its data.
    if (!text::is_valid_utf8(line_text)) {
      auto repaired = Json::parse(text::decode_lossy(line_text), nullptr, false);
      if (!repaired.is_discarded()) {
        line.value = std::move(repaired);
        line.error.clear();
      }
    }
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
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {  // a syntax error, or a number outside double range
    throw ValueError(parse_message(e), "JSONDecodeError");
  }
}

const Json& member(const Json& map, std::string_view name) noexcept {
  static const Json absent;
  if (!map.is_object()) return absent;
  auto it = map.find(name);
  return it == map.end() ? absent : *it;
}

std::optional<Json> try_loads(std::string_view text) noexcept {
  try {
    auto value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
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
