#pragma once
// What the three side files of the log share: the log read line by line at
// its offsets, the state as written, the filter's and the marks' pieces.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/records/log_index.hpp"
#include "vorbix/records/log_internal.hpp"

namespace vorbix::records::log_index::detail {

// 3: the script's lines counted by their members, not their spacing.
// 4: the state ends with a checksum of its text, the filter carries one per
// block; a file without them (an older version's) is rebuilt.
inline constexpr int kVersion = 4;
// Appended bytes that a reader parses before it writes the state back: a
// commit's queries each read them, and a write of the state is cheap.
inline constexpr std::uint64_t kTailBytes = 16 * 1024;
// Marks that a delivery appends before they are folded into the log.
inline constexpr std::uint64_t kFoldBytes = 256 * 1024;
// Marks a reader takes in before it writes the state back with them.
inline constexpr std::uint64_t kMarksBytes = 4 * 1024;
// The covered part hashed, whole up to kWholeHashBytes, else its first and
// last kEdgeBytes: a log rewritten in place under the same inode no longer
// reads as the state remembers.
inline constexpr std::uint64_t kEdgeBytes = 4096;
inline constexpr std::uint64_t kWholeHashBytes = 2 * kEdgeBytes;
inline constexpr std::size_t kChunk = 1 << 20;
// The largest state and marks file read; one larger is damaged.
inline constexpr std::uint64_t kMostStateBytes = 32 << 20;
inline constexpr std::uint64_t kMostMarksBytes = 16 << 20;
// Entries of the covered part kept in the state itself before the filter's
// file, which grows with the log, is written again with them.
inline constexpr std::size_t kMostUnfolded = 256;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

struct FileId {
  std::uint64_t dev = 0, ino = 0, size = 0, mtime_ns = 0;
};

std::optional<FileId> id_of(int fd);
bool pread_all(int fd, char* out, std::size_t length, std::uint64_t offset);
// A small log is hashed whole; a large one by its first and last bytes.
std::uint64_t edge_hash(int fd, std::uint64_t size);

// A line of the log longer than this is no line vorbix wrote (a few
// kilobytes at most): it is passed on as kOverlongLine, and never held.
inline constexpr std::size_t kMaxLineBytes = 4 << 20;
// What stands for such a line: no JSON, so it counts as a corrupt line.
inline constexpr std::string_view kOverlongLine = "\x01(line over the length limit)";

// The log or one of its side files opened as data (platform/fs): -1 when
// it is missing or is no regular file (a warning names it then), and when
// git tracks the log or a side file: what is tracked is the team's, never
// read here.
inline int open_as_data(const Path& file) noexcept { return internal::try_open_log_file(file).release(); }

// The lines of [from, to), each with its offset and whether a line end
// closed it; CR LF, LF and CR end a line. A line over kMaxLineBytes comes
// as kOverlongLine. Returns the end of the last closed line. Throws OSError
// when a read fails.
template <typename Fn>
std::uint64_t scan_lines(int fd, std::uint64_t from, std::uint64_t to, Fn&& fn) {
  std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, to > from ? to - from : 0)), '\0');
  std::string carry;
  bool overlong = false;
  std::uint64_t line_start = from;
  std::uint64_t closed_end = from;
  std::uint64_t pos = from;
  bool skip_lf = false;
  const auto keep = [&](const char* bytes, std::size_t count) {
    if (overlong) return;
    if (carry.size() + count > kMaxLineBytes) {
      overlong = true;
      std::string().swap(carry);
      return;
    }
    carry.append(bytes, count);
  };
  while (pos < to) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), to - pos));
    const ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OSError(std::string("cannot read the attestation log: ") + std::strerror(errno));
    if (n == 0) break;
    const std::size_t got = static_cast<std::size_t>(n);
    // Most chunks hold no CR: their line ends are found by memchr.
    const bool has_cr = std::memchr(chunk.data(), '\r', got) != nullptr;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < got) {
      if (skip_lf) {
        skip_lf = false;
        if (chunk[i] == '\n') {
          start = i + 1;
          line_start = pos + i + 1;
          closed_end = line_start;
          ++i;
          continue;
        }
      }
      if (!has_cr) {
        const void* at = std::memchr(chunk.data() + i, '\n', got - i);
        if (!at) break;
        i = static_cast<std::size_t>(static_cast<const char*>(at) - chunk.data());
      } else if (chunk[i] != '\n' && chunk[i] != '\r') {
        ++i;
        continue;
      }
      keep(chunk.data() + start, i - start);
      fn(line_start, overlong ? kOverlongLine : std::string_view(carry), true);
      carry.clear();
      overlong = false;
      skip_lf = chunk[i] == '\r';
      start = i + 1;
      line_start = pos + i + 1;
      closed_end = line_start;
      ++i;
    }
    keep(chunk.data() + start, got - start);
    pos += static_cast<std::uint64_t>(n);
  }
  if (overlong) {
    fn(line_start, kOverlongLine, false);
  } else if (!carry.empty()) {
    fn(line_start, std::string_view(carry), false);
  }
  return closed_end;
}

struct Counts {
  int uploaded = 0, skipped = 0, unaddressable = 0, corrupt = 0, attested = 0, unattested = 0;
};

struct PendingLine {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::string commit;
  std::uint64_t hash = 0;  // of the line's bytes, trimmed: what a mark names
};

inline constexpr std::uint64_t kFnvBasis = 1469598103934665603ULL;
std::uint64_t fnv64(std::string_view bytes, std::uint64_t hash = kFnvBasis);
std::uint64_t line_hash(std::string_view line);
// One line as read_log classifies it; the decoded value when the line is
// pending. `commit_text` and `key` take the line's commit and filter key,
// `reduced` whether it has the reduced shape.
std::optional<Json> classify(std::string_view raw, Counts& counts, std::string* commit_text = nullptr,
                             std::string* key = nullptr, bool* reduced = nullptr);

// A Bloom filter of the commits the covered part names, and of the agent
// records' keys, so that "is this sha logged?" for a new commit, and "has
// this session committed before?" for its call, read a few bytes:
// `<log>.index.shas`, a header (magic, the id the state names, the size in
// bits), the bits, and a checksum of each block of the bits, so that a
// lookup proves the few blocks it reads without reading the rest.
inline constexpr int kBloomHashes = 7;
inline constexpr std::size_t kBloomHeader = 24;
inline constexpr std::size_t kBloomBlock = 4096;
inline constexpr char kBloomMagic[8] = {'V', 'X', 'B', 'L', 'O', 'O', 'M', '2'};

// The checksum of one block of the filter `id`, bound to its place.
std::uint64_t bloom_block_sum(std::uint64_t id, std::uint64_t block, std::string_view bytes);
// The filter file's size for `bits`: header, bits, one checksum per block.
std::uint64_t bloom_file_size(std::uint64_t bits);

// A key's two hashes, from which its places in the filter follow.
using KeyHash = std::pair<std::uint64_t, std::uint64_t>;
KeyHash key_hash(std::string_view key);
// About twelve bits for each commit a log of this size may hold (lines are
// a hundred bytes and more), a power of two.
std::uint64_t bloom_bits_for(std::uint64_t log_size);
void bloom_add(std::string& data, std::uint64_t bits, const KeyHash& hash);
void bloom_add(std::string& data, std::uint64_t bits, std::string_view key);

// The state as written: the log it covers (identity, covered size, its
// time when written), the marks folded into it, the counts and the pending
// lines of the covered part.
struct State {
  FileId log;
  std::uint64_t edge = 0;
  std::uint64_t reduced = 0;  // lines the post-commit script wrote in its compact form
  // The filter of the covered part's commits and keys: which file, its size
  // in bits, and how many entries went into it.
  std::uint64_t bloom_id = 0, bloom_bits = 0, commits = 0;
  std::uint64_t marks_ino = 0, marks_size = 0;
  Counts counts;
  std::vector<PendingLine> pending;
  // Entries of the covered part not yet in the filter's file.
  std::vector<KeyHash> unfolded;
};


// The saved state, parsed once per version of its file; without
// `with_pending` its list of pending lines is left out.
std::optional<State> load_state(const Path& file, bool with_pending = true);
void write_state(const Path& file, const State& state);
// Whether `state` still describes the open log `fd` is.
bool still_holds(const State& state, int fd, const FileId& now, const Path& marks_file);

Path bloom_path(const Path& log);
// The filter's bits when its file is the one `state` names.
std::optional<std::string> load_bloom(const Path& log, const State& state);
// Writes the filter's file under a fresh id, which `state` then names.
void write_bloom(const Path& log, State& state, const std::string& data);
bool bloom_file_matches(int bloom_fd, const State& state);
bool bloom_intact(const Path& log, const State& state);

// The state rebuilt from the whole log and saved, with a new filter, under
// `hold` or the lock when it is free at once; false when it was not saved.
bool rebuild(const Path& log, const utils::filelock::Locked* hold);

// The marks from `from` on: each names a commit and the bytes of the line
// that was delivered, so that a line rewritten since (an upgraded record)
// is not, whoever rewrote the file.
struct Marks {
  std::uint64_t ino = 0, size = 0;
  std::set<std::string, std::less<>> lines;
};

std::string mark_of(std::string_view commit, std::uint64_t hash);
Marks read_marks(const Path& file, std::uint64_t from);
bool marked(const Marks& marks, std::string_view commit, std::uint64_t hash);

// The snapshot and the state that describes it, from `base` (a state that
// still holds, or an empty one) and the lines and marks after it; none when
// a pending line of `base` is no longer what it says.
struct Reading {
  AttestationLog log;
  State state;
  bool closed = true;  // the log ends with a line end: the state covers it all
  bool from_scratch = false;
  std::string bloom;                     // from scratch: the filter of every commit
  std::vector<std::string> new_commits;  // else: the commits of the lines after the state
  std::vector<std::pair<std::string, std::uint64_t>> keys;  // each pending row's commit and line hash
};
std::optional<Reading> read_from(int fd, const FileId& now, State base, const Path& marks_file);

struct Read {
  Reading reading;
  bool worth_writing = false;
};
// The log read with the saved state where it still holds; none when the
// log cannot be opened.
std::optional<Read> read_with_state(const Path& log);
// The state (and the filter when it changed) written back; never raises.
void write_back(const Path& log, Read& read);

}  // namespace vorbix::records::log_index::detail
