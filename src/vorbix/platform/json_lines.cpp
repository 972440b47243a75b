#include "vorbix/platform/json_lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::platform::json_lines {

namespace {

[[noreturn]] void throw_os(const char* what, const std::filesystem::path& file, int err) {
  const std::string message = std::string(what) + " " + file.string() + ": " + std::strerror(err);
  if (err == ENOENT) throw FileNotFoundError(message);
  if (err == EACCES || err == EPERM) throw PermissionError(message);
  throw OSError(message);
}

// Python's str.isspace() for one byte below 0x80.
bool ascii_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); }

// The start of the last code point of `s` (a UTF-8 lead byte at most three
// continuation bytes back), or s.size() when there is none.
std::size_t last_code_point_start(std::string_view s) {
  std::size_t i = s.size();
  for (int back = 0; back < 4 && i > 0; ++back) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return i;
  }
  return s.size();
}

// \uXXXX at `i` (the backslash), or -1.
long escape_unit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  char digits[5] = {s[i + 2], s[i + 3], s[i + 4], s[i + 5], 0};
  char* end = nullptr;
  const long unit = std::strtol(digits, &end, 16);
  return end == digits + 4 ? unit : -1;
}

bool is_high(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The line with what a Python JSON loader takes and simdjson refuses
// rewritten to an equivalent it takes: unpaired surrogate escapes become
// U+FFFD, integers beyond 64 bits become floats and a float beyond the double
// range (Python's inf, which no count survives) becomes null. Nothing else
// changes, so a line that was invalid stays invalid.
std::string tolerant_form(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      out += c;
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] != '\\' || i + 1 >= s.size()) {
          out += s[i++];
          continue;
        }
        const long unit = escape_unit(s, i);
        if (is_high(unit) && is_low(escape_unit(s, i + 6))) {
          out.append(s.substr(i, 12));
          i += 12;
        } else if (is_high(unit) || is_low(unit)) {
          out += "\\ufffd";
          i += 6;
        } else {
          out.append(s.substr(i, 2));
          i += 2;
        }
      }
      if (i < s.size()) out += s[i++];
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i + 1;
      bool is_float = false;
      while (end < s.size()) {
        const char d = s[end];
        if (d == '.' || d == 'e' || d == 'E' || d == '+' || (d == '-' && end > i)) {
          is_float = true;
        } else if (d < '0' || d > '9') {
          break;
        }
        ++end;
      }
      const std::string token(s.substr(i, end - i));
      errno = 0;
      char* stop = nullptr;
      const double value = std::strtod(token.c_str(), &stop);
      const bool whole = stop == token.c_str() + token.size();
      bool beyond = false;
      if (whole && !is_float) {
        errno = 0;
        if (token[0] == '-') {
          (void)std::strtoll(token.c_str(), nullptr, 10);
        } else {
          (void)std::strtoull(token.c_str(), nullptr, 10);
        }
        beyond = errno == ERANGE;
      }
      if (whole && !std::isfinite(value)) {
        out += "null";
      } else if (whole && beyond) {
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", value);
        out += text;
        if (!std::strpbrk(text, ".e")) out += ".0";
      } else {
        out += token;
      }
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

const std::size_t LineReader::PADDING = simdjson::SIMDJSON_PADDING;

namespace {

// The chunk of the thread's last reader, kept for its next one: a fresh
// chunk is a page fault per page on its first read, which for a file of a
// few megabytes costs as much as reading it, and a thread reads one file
// after another.
// Set once the kept chunk is destroyed: a reader that outlives it (held by
// a static object) keeps its chunk to itself.
thread_local bool spare_chunk_gone = false;

struct SpareChunk {
  std::unique_ptr<char[]> chunk;
  SpareChunk() = default;
  SpareChunk(const SpareChunk&) = delete;
  SpareChunk& operator=(const SpareChunk&) = delete;
  ~SpareChunk() { spare_chunk_gone = true; }
};

std::unique_ptr<char[]>& spare_chunk() {
  thread_local SpareChunk kept;
  return kept.chunk;
}

}  // namespace

LineReader::LineReader(const std::filesystem::path& file) {
  fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw_os("cannot open", file, errno);
  if (!spare_chunk_gone) chunk_ = std::move(spare_chunk());
  if (!chunk_) chunk_.reset(new char[CHUNK_BYTES + PADDING]);
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
  if (!spare_chunk_gone && !spare_chunk()) spare_chunk() = std::move(chunk_);
}

bool LineReader::fill() {
  pos_ = 0;
  len_ = 0;
  while (!eof_) {
    const ssize_t n = ::read(fd_, chunk_.get(), CHUNK_BYTES);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(std::string("cannot read transcript: ") + std::strerror(errno));
    }
    if (n == 0) {
      eof_ = true;
      break;
    }
    len_ = static_cast<std::size_t>(n);
    read_end_ += len_;
    return true;
  }
  return false;
}

void LineReader::append_carry(const char* bytes, std::size_t n) {
  if (carry_cap_ < carry_len_ + n + PADDING) {
    // Grown without zero-filling: a long line is copied once per doubling.
    const std::size_t cap = std::max(CHUNK_BYTES, (carry_len_ + n) * 2) + PADDING;
    std::unique_ptr<char[]> grown(new char[cap]);
    if (carry_len_ > 0) std::memcpy(grown.get(), carry_.get(), carry_len_);
    carry_ = std::move(grown);
    carry_cap_ = cap;
  }
  std::memcpy(carry_.get() + carry_len_, bytes, n);
  carry_len_ += n;
}

void LineReader::drop_carry() {
  carry_.reset();
  carry_cap_ = 0;
  carry_len_ = 0;
}

std::string_view LineReader::take_carry() {
  const std::string_view line(carry_.get(), carry_len_);
  carry_len_ = 0;
  return line;
}

void LineReader::start_from(std::uint64_t offset) {
  // From the byte before: a line ending there ends the line given up.
  const auto at = static_cast<off_t>(offset > 0 ? offset - 1 : 0);
  if (::lseek(fd_, at, SEEK_SET) != at) throw OSError(std::string("cannot seek transcript: ") + std::strerror(errno));
  pos_ = len_ = 0;
  read_end_ = static_cast<std::uint64_t>(at);
  eof_ = skip_lf_ = skipping_ = oversized_ = false;
  carry_len_ = 0;
  std::string_view partial;
  if (offset > 0) next(partial);
}

ReverseLineReader::ReverseLineReader(const std::filesystem::path& file, std::uint64_t end, std::size_t chunk_bytes,
                                     std::size_t max_line)
    : chunk_bytes_(std::max<std::size_t>(chunk_bytes, 1)), max_line_(max_line), buffer_start_(end) {
  fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw_os("cannot open", file, errno);
}

ReverseLineReader::~ReverseLineReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads the bytes before the buffer in front of what is not given yet: a
// chunk, or as much as that already holds, so that a long line is copied
// once per doubling. False at the file's start.
bool ReverseLineReader::read_before() {
  if (buffer_start_ == 0) return false;
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer_start_, std::max(chunk_bytes_, end_)));
  std::string grown(want + end_, '\0');
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd_, grown.data() + got, want - got, static_cast<off_t>(buffer_start_ - want + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(std::string("cannot read transcript: ") + std::strerror(errno));
    }
    if (n == 0) throw OSError("cannot read transcript: it became shorter while read");
    got += static_cast<std::size_t>(n);
  }
  bytes_read_ += want;
  std::memcpy(grown.data() + want, buffer_.data(), end_);
  buffer_ = std::move(grown);
  buffer_start_ -= want;
  end_ += want;
  return true;
}

bool ReverseLineReader::previous(std::string_view& line) {
  oversized_ = false;
  if (done_) return false;
  for (;;) {
    std::size_t at = end_;
    while (at > 0 && buffer_[at - 1] != '\n' && buffer_[at - 1] != '\r') --at;
    // An LF first in the buffer may end a CR LF whose CR is not read yet.
    const bool ending_found = at > 0 && !(at == 1 && buffer_[0] == '\n' && buffer_start_ > 0);
    if (!ending_found && buffer_start_ > 0) {
      if (skipping_ || end_ > max_line_) {
        // Too long to give: only where it began is still wanted.
        skipping_ = true;
        buffer_.clear();
        end_ = 0;
      }
      read_before();
      continue;
    }
    const std::size_t begin = ending_found ? at : 0;
    const std::size_t length = end_ - begin;
    if (skipping_ || length > max_line_) {
      oversized_ = true;
      line = {};
    } else {
      line = std::string_view(buffer_.data() + begin, length);
    }
    skipping_ = false;
    if (!ending_found) {
      done_ = true;
    } else {
      end_ = at - 1;
      if (buffer_[end_] == '\n' && end_ > 0 && buffer_[end_ - 1] == '\r') --end_;
    }
    return true;
  }
}

bool LineReader::next(std::string_view& line) {
  oversized_ = false;
  for (;;) {
    if (pos_ >= len_ && !fill()) {
      // End of file: whatever was gathered is the last line.
      if (skipping_) {
        skipping_ = false;
        oversized_ = true;
        line = {};
        return true;
      }
      if (carry_len_ > 0) {
        line = take_carry();
        return true;
      }
      return false;
    }
    if (skip_lf_) {
      skip_lf_ = false;
      if (chunk_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    const char* begin = chunk_.get() + pos_;
    const std::size_t avail = len_ - pos_;
    const char* lf = static_cast<const char*>(std::memchr(begin, '\n', avail));
    const std::size_t span = lf ? static_cast<std::size_t>(lf - begin) : avail;
    const char* cr = static_cast<const char*>(std::memchr(begin, '\r', span));
    const char* end = cr ? cr : lf;
    if (!end) {
      // The line goes on in the next chunk.
      if (!skipping_) {
        if (carry_len_ + avail > MAX_LINE_BYTES) {
          skipping_ = true;
          drop_carry();
        } else {
          append_carry(begin, avail);
        }
      }
      pos_ = len_;
      continue;
    }
    const std::size_t length = static_cast<std::size_t>(end - begin);
    pos_ += length + 1;
    if (end == cr) {
      if (pos_ < len_) {
        if (chunk_[pos_] == '\n') ++pos_;
      } else {
        skip_lf_ = true;
      }
    }
    if (skipping_ || carry_len_ + length > MAX_LINE_BYTES) {
      skipping_ = false;
      drop_carry();
      oversized_ = true;
      line = {};
      return true;
    }
    if (carry_len_ == 0) {
      line = std::string_view(begin, length);
      return true;
    }
    append_carry(begin, length);
    line = take_carry();
    return true;
  }
}

std::string_view strip(std::string_view s) {
  for (;;) {
    while (!s.empty() && ascii_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && ascii_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    bool more = false;
    if (!s.empty() && static_cast<unsigned char>(s.front()) >= 0x80) {
      std::size_t i = 0;
      if (text::is_space_code_point(text::next_code_point(s, i))) {
        s.remove_prefix(i);
        more = true;
      }
    }
    if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0x80) {
      const std::size_t start = last_code_point_start(s);
      std::size_t i = start;
      if (start < s.size() && text::is_space_code_point(text::next_code_point(s, i)) && i == s.size()) {
        s.remove_suffix(s.size() - start);
        more = true;
      }
    }
    if (!more) return s;
  }
}

bool member(const simdjson::dom::element& object, std::string_view key, simdjson::dom::element& out) {
  simdjson::dom::object fields;
  if (object.get(fields) != simdjson::SUCCESS) return false;
  bool found = false;
  for (const auto field : fields) {
    if (field.key == key) {
      out = field.value;
      found = true;
    }
  }
  return found;
}

Json to_json(const simdjson::dom::element& value) {
  switch (value.type()) {
    case simdjson::dom::element_type::OBJECT: {
      Json out = Json::object();
      const simdjson::dom::object fields = value.get_object().value_unsafe();
      for (const auto field : fields) out[std::string(field.key)] = to_json(field.value);
      return out;
    }
    case simdjson::dom::element_type::ARRAY: {
      Json out = Json::array();
      const simdjson::dom::array items = value.get_array().value_unsafe();
      for (const auto item : items) out.push_back(to_json(item));
      return out;
    }
    case simdjson::dom::element_type::STRING:
      return std::string(value.get_string().value_unsafe());
    case simdjson::dom::element_type::INT64:
      return value.get_int64().value_unsafe();
    case simdjson::dom::element_type::UINT64:
      return value.get_uint64().value_unsafe();
    case simdjson::dom::element_type::DOUBLE:
      return value.get_double().value_unsafe();
    case simdjson::dom::element_type::BOOL:
      return value.get_bool().value_unsafe();
    case simdjson::dom::element_type::NULL_VALUE:
      break;
  }
  return nullptr;
}

LineParser::LineParser() : parser_(std::make_unique<simdjson::dom::parser>()) {}
LineParser::~LineParser() = default;

LineKind LineParser::parse(std::string_view line, simdjson::dom::element& out, bool padded) {
  line = strip(line);
  if (line.empty()) return LineKind::blank;
  auto result = parser_->parse(line.data(), line.size(), !padded);
  std::string_view text = line;
  if (result.error() == simdjson::UTF8_ERROR) {
    repaired_ = text::decode_lossy(line);
    text = repaired_;
    result = parser_->parse(repaired_);
  }
  const auto error = result.error();
  if (error == simdjson::NUMBER_ERROR || error == simdjson::STRING_ERROR) {
    const std::string rewritten = tolerant_form(text);
    result = parser_->parse(rewritten);
  }
  if (result.error()) return LineKind::invalid;
  out = result.value_unsafe();
  return out.is_object() ? LineKind::object : LineKind::value;
}

}  // namespace vorbix::platform::json_lines
