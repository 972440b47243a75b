#pragma once
// Streaming reader of large JSON Lines files (agent transcripts): the file is
// read in fixed-size chunks, never whole, and each line is parsed on its own.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace simdjson::dom {
class element;
class parser;
}  // namespace simdjson::dom

namespace vorbix::platform::json_lines {

// Bytes read from the file at a time.
inline constexpr std::size_t CHUNK_BYTES = 256 * 1024;
// A longer line is skipped without being held whole.
inline constexpr std::size_t MAX_LINE_BYTES = 64u * 1024 * 1024;

// The lines of one file, in order. A line ends at LF, CR LF or a lone CR; a
// last line without an ending still counts. Holds one chunk plus the line
// being assembled. Not copyable; one reader per pass.
class LineReader {
 public:
  // Opens the file; throws OSError (FileNotFoundError ...) when it cannot.
  explicit LineReader(const std::filesystem::path& file);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its ending, raw bytes; false at the end of the
  // file. The view lives until the next call, and PADDING readable bytes
  // follow it, so a parser may read past its end. A line longer than
  // MAX_LINE_BYTES comes back empty with oversized() true. Throws OSError
  // when a read fails.
  bool next(std::string_view& line);
  bool oversized() const { return oversized_; }
  // Reads on from the first line that starts at `offset` or after it; the
  // bytes before are never read. Throws OSError.
  void start_from(std::uint64_t offset);
  // The file offset of the next line to come (after start_from, where the
  // first whole line begins).
  std::uint64_t offset() const { return read_end_ - len_ + pos_; }

  static const std::size_t PADDING;

 private:
  bool fill();
  void append_carry(const char* bytes, std::size_t n);
  void drop_carry();
  std::string_view take_carry();

  int fd_ = -1;
  std::unique_ptr<char[]> chunk_;  // CHUNK_BYTES, then PADDING spare bytes
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  bool skip_lf_ = false;   // the last line ended with a CR at a chunk's end
  bool skipping_ = false;  // inside a line that is too long
  bool oversized_ = false;
  std::uint64_t read_end_ = 0;  // the file offset after the last read
  // A line that spans chunks, with PADDING spare bytes after it.
  std::unique_ptr<char[]> carry_;
  std::size_t carry_cap_ = 0;
  std::size_t carry_len_ = 0;
};

// The lines of a file's first `end` bytes, last first: read from `end` back
// in chunks of `chunk_bytes`, never whole, so that what a long file says
// last is found without reading the rest. Line endings as LineReader's; a
// line longer than `max_line` comes back empty with oversized() true. Holds
// one chunk plus the line being assembled. Not copyable.
class ReverseLineReader {
 public:
  // Opens the file; throws OSError when it cannot.
  ReverseLineReader(const std::filesystem::path& file, std::uint64_t end, std::size_t chunk_bytes = CHUNK_BYTES,
                    std::size_t max_line = MAX_LINE_BYTES);
  ~ReverseLineReader();
  ReverseLineReader(const ReverseLineReader&) = delete;
  ReverseLineReader& operator=(const ReverseLineReader&) = delete;

  // The line before the last one given, raw bytes without its ending; false
  // once the file's first line was given. The view lives until the next
  // call and has no padding after it. Throws OSError when a read fails.
  bool previous(std::string_view& line);
  bool oversized() const { return oversized_; }
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  bool read_before();

  int fd_ = -1;
  std::size_t chunk_bytes_;
  std::size_t max_line_;
  std::string buffer_;          // the file's bytes from buffer_start_ on
  std::uint64_t buffer_start_;  // the file offset of buffer_[0]
  std::size_t end_ = 0;         // buffer_[0, end_) is not given yet
  bool skipping_ = false;       // inside a line that is too long
  bool oversized_ = false;
  bool done_ = false;
  std::uint64_t bytes_read_ = 0;
};

// What one line held.
enum class LineKind {
  blank,    // nothing but white space
  object,   // a JSON object
  value,    // valid JSON that is not an object
  invalid,  // not JSON (or too long to read)
};

// Parses lines one at a time, the way a JSON Lines reader that decodes the
// file as UTF-8 with replacement, strips each line and loads it would: bytes
// that are not UTF-8 become U+FFFD (only in lines that hold such bytes);
// integers beyond 64 bits and unpaired surrogate escapes are accepted.
class LineParser {
 public:
  LineParser();
  ~LineParser();
  LineParser(const LineParser&) = delete;
  LineParser& operator=(const LineParser&) = delete;

  // `line` as LineReader gives it, PADDING readable bytes after it (else
  // `padded` false, and the line is copied). For object and value, `out` is
  // the parsed value, valid until the next call.
  LineKind parse(std::string_view line, simdjson::dom::element& out, bool padded = true);

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
  std::string repaired_;
};

// The value of `key` in a JSON object as a Python dict holds it: the last of
// duplicate keys. False when `object` is not an object or lacks the key.
bool member(const simdjson::dom::element& object, std::string_view key, simdjson::dom::element& out);

// A parsed value as the product's dynamic type: duplicate keys keep their
// first place and their last value, as a Python dict does.
nlohmann::ordered_json to_json(const simdjson::dom::element& value);

// Strips the white space that Python's str.strip() removes, ASCII and
// Unicode alike, from valid or invalid UTF-8.
std::string_view strip(std::string_view line);

}  // namespace vorbix::platform::json_lines
