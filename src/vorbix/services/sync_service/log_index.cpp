// The log's side state. It covers the log up to a line end: the counts of
// the lines there, and where each pending one is; lines appended since are
// read on every use, and the state is written back once they add up. A
// delivery is one appended mark, naming the log file it was made against;
// a compaction folds the marks into the lines. Every fact the state holds is
// checked against the log before use: the file's identity, that the covered
// part still ends as it did, and each pending line it points to.
#include "vorbix/services/sync_service/log_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/services/sync_service/upload_internal.hpp"

namespace vorbix::services::sync_service::log_index {

namespace fs = vorbix::platform::fs;
using utils::filelock::Locked;

namespace {

constexpr int kVersion = 2;
// Appended bytes that a reader parses before it writes the state back: a
// commit's queries each read them, and a write of the state is cheap.
constexpr std::uint64_t kTailBytes = 16 * 1024;
// Marks that a delivery appends before they are folded into the log.
constexpr std::uint64_t kFoldBytes = 256 * 1024;
// Marks a reader takes in before it writes the state back with them.
constexpr std::uint64_t kMarksBytes = 4 * 1024;
// The covered part hashed, whole up to kWholeHashBytes, else its first and
// last kEdgeBytes: a log rewritten in place under the same inode no longer
// reads as the state remembers.
constexpr std::uint64_t kEdgeBytes = 4096;
constexpr std::uint64_t kWholeHashBytes = 2 * kEdgeBytes;
constexpr std::size_t kChunk = 1 << 20;
// Entries of the covered part kept in the state itself before the filter's
// file, which grows with the log, is written again with them.
constexpr std::size_t kMostUnfolded = 256;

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

std::optional<FileId> id_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::uint64_t>(st.st_size),
                static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL +
                    static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
}

bool pread_all(int fd, char* out, std::size_t length, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A small log is hashed whole; a large one by its first and last bytes.
std::uint64_t edge_hash(int fd, std::uint64_t size) {
  std::uint64_t hash = 1469598103934665603ULL;
  auto add = [&](std::uint64_t from, std::uint64_t to) {
    std::string bytes(to - from, '\0');
    if (!bytes.empty() && !pread_all(fd, bytes.data(), bytes.size(), from)) return false;
    for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ULL;
    return true;
  };
  if (size <= kWholeHashBytes) return add(0, size) ? hash : 0;
  return add(0, kEdgeBytes) && add(size - kEdgeBytes, size) ? hash : 0;
}

// The lines of [from, to), each with its offset and whether a line end
// closed it; CR LF, LF and CR end a line. Returns the end of the last closed
// line. Throws OSError when a read fails.
template <typename Fn>
std::uint64_t scan_lines(int fd, std::uint64_t from, std::uint64_t to, Fn&& fn) {
  std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, to > from ? to - from : 0)), '\0');
  std::string carry;
  std::uint64_t line_start = from;
  std::uint64_t closed_end = from;
  std::uint64_t pos = from;
  bool skip_lf = false;
  while (pos < to) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), to - pos));
    const ssize_t n = ::pread(fd, chunk.data(), want, static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OSError(std::string("cannot read the attestation log: ") + std::strerror(errno));
    if (n == 0) break;
    std::size_t start = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      const char c = chunk[i];
      if (skip_lf) {
        skip_lf = false;
        if (c == '\n') {
          start = i + 1;
          line_start = pos + i + 1;
          closed_end = line_start;
          continue;
        }
      }
      if (c != '\n' && c != '\r') continue;
      carry.append(chunk, start, i - start);
      fn(line_start, std::string_view(carry), true);
      carry.clear();
      start = i + 1;
      line_start = pos + i + 1;
      closed_end = line_start;
      skip_lf = c == '\r';
    }
    carry.append(chunk, start, static_cast<std::size_t>(n) - start);
    pos += static_cast<std::uint64_t>(n);
  }
  if (!carry.empty()) fn(line_start, std::string_view(carry), false);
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

std::uint64_t line_hash(std::string_view line) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : trim(line)) hash = (hash ^ c) * 1099511628211ULL;
  return hash;
}

// What the filter holds for a line recording an agent's commit: its session,
// or, naming none, its agent (a record without a session may be any of that
// agent's sessions'). Empty for any other line.
std::string agent_key(const Json& value) {
  auto commit = value.find("commit");
  auto agent = value.find("agent");
  if (commit == value.end() || !commit->is_string() || !_is_valid_commit_hash(commit->get_ref<const std::string&>()) ||
      agent == value.end() || !agent->is_string())
    return {};
  auto session = value.find("agent_session_id");
  if (session != value.end() && session->is_string() && !session->get_ref<const std::string&>().empty())
    return "session " + session->get_ref<const std::string&>();
  return "agent " + agent->get_ref<const std::string&>();
}

// One line as read_attestation_log classifies it; the decoded value when
// the line is pending.
std::optional<Json> classify(std::string_view raw, Counts& counts, std::string* commit_text = nullptr,
                             std::string* key = nullptr) {
  const std::string_view line = trim(raw);
  if (line.empty()) return std::nullopt;
  auto value = platform::json::try_loads(line);
  if (!value || !value->is_object()) {
    ++counts.corrupt;
    return std::nullopt;
  }
  if (commit_text) {
    auto it = value->find("commit");
    commit_text->assign(it != value->end() && it->is_string() ? it->get_ref<const std::string&>() : "");
  }
  if (key) *key = agent_key(*value);
  auto event = value->find("event");
  const std::string_view event_text =
      event != value->end() && event->is_string() ? std::string_view(event->get_ref<const std::string&>()) : "";
  if (event_text == EVENT_SKIPPED) {
    ++counts.skipped;
  } else if (event_text == EVENT_UNATTESTED) {
    ++counts.unattested;
  } else {
    ++counts.attested;
  }
  if (detail::is_set(*value, "synced") || detail::is_set(*value, "uploaded")) {
    ++counts.uploaded;
    return std::nullopt;
  }
  auto commit = value->find("commit");
  if (commit != value->end() && commit->is_string() && _is_valid_commit_hash(commit->get_ref<const std::string&>()))
    return value;
  ++counts.unaddressable;
  return std::nullopt;
}

// A Bloom filter of the commits the covered part names, and of the agent
// records' keys, so that "is this sha logged?" for a new commit, and "has
// this session committed before?" for its call, read a few bytes:
// `<log>.index.shas`, a header (magic, the id the state names, the size in
// bits) and the bits.
constexpr int kBloomHashes = 7;
constexpr std::size_t kBloomHeader = 24;
constexpr char kBloomMagic[8] = {'V', 'X', 'B', 'L', 'O', 'O', 'M', '1'};

std::uint64_t fnv(std::string_view text, std::uint64_t hash) {
  for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
  return hash;
}

// About twelve bits for each commit a log of this size may hold (lines are
// a hundred bytes and more), a power of two.
std::uint64_t bloom_bits_for(std::uint64_t log_size) {
  const std::uint64_t want = (log_size / 100 + 4096) * 12;
  std::uint64_t bits = 1 << 16;
  while (bits < want) bits <<= 1;
  return bits;
}

// A key's two hashes, from which its places in the filter follow.
using KeyHash = std::pair<std::uint64_t, std::uint64_t>;
KeyHash key_hash(std::string_view key) {
  return {fnv(key, 1469598103934665603ULL), fnv(key, 0x9e3779b97f4a7c15ULL) | 1};
}

void bloom_positions(const KeyHash& hash, std::uint64_t bits, std::uint64_t (&out)[kBloomHashes]) {
  for (int i = 0; i < kBloomHashes; ++i) out[i] = (hash.first + static_cast<std::uint64_t>(i) * hash.second) & (bits - 1);
}

void bloom_add(std::string& data, std::uint64_t bits, const KeyHash& hash) {
  std::uint64_t at[kBloomHashes];
  bloom_positions(hash, bits, at);
  for (std::uint64_t bit : at) data[bit / 8] = static_cast<char>(data[bit / 8] | (1 << (bit % 8)));
}
void bloom_add(std::string& data, std::uint64_t bits, std::string_view key) { bloom_add(data, bits, key_hash(key)); }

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

std::uint64_t number(const Json& header, const char* key) {
  auto it = header.find(key);
  if (it == header.end() || !it->is_number_unsigned()) throw ValueError("bad state");
  return it->get<std::uint64_t>();
}

int count(const Json& header, const char* key) {
  auto it = header.find(key);
  if (it == header.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) throw ValueError("bad state");
  return static_cast<int>(it->get<std::int64_t>());
}

std::optional<State> parse_state(const std::string& text, bool with_pending);

// The saved state, parsed once per version of its file: a run asks it
// several questions, and the pending lines of a log never uploaded make it
// long. A rewrite is a new file, and any other change moves its times.
// Without `with_pending` its list of pending lines is left out (the lookups
// need only the counts and the filter).
std::optional<State> load_state(const Path& file, bool with_pending = true) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::array<std::uint64_t, 7> stamp{static_cast<std::uint64_t>(st.st_dev),
                                           static_cast<std::uint64_t>(st.st_ino),
                                           static_cast<std::uint64_t>(st.st_size),
                                           static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                                           static_cast<std::uint64_t>(st.st_mtim.tv_nsec),
                                           static_cast<std::uint64_t>(st.st_ctim.tv_sec),
                                           static_cast<std::uint64_t>(st.st_ctim.tv_nsec)};
  static std::mutex guard;
  static std::optional<std::array<std::uint64_t, 7>> cached_stamp;
  static std::optional<State> cached;
  static bool cached_with_pending = false;
  {
    const std::lock_guard<std::mutex> lock(guard);
    if (cached_stamp == stamp && (cached_with_pending || !with_pending)) return cached;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  if (!pread_all(fd.fd, text.data(), text.size(), 0)) return std::nullopt;
  std::optional<State> state = parse_state(text, with_pending);
  const std::lock_guard<std::mutex> lock(guard);
  cached_stamp = stamp;
  cached = state;
  cached_with_pending = with_pending;
  return state;
}

std::optional<State> parse_state(const std::string& text, bool with_pending) {
  try {
    const std::vector<std::string_view> lines = internal::split_lines(text);
    if (lines.size() < 2 || lines.back() != "end" || text.back() != '\n') return std::nullopt;
    const auto header = platform::json::try_loads(lines.front());
    if (!header || !header->is_object() || header->value("version", 0) != kVersion) return std::nullopt;
    State state;
    state.log = {number(*header, "dev"), number(*header, "ino"), number(*header, "size"), number(*header, "mtime_ns")};
    state.edge = number(*header, "edge");
    state.reduced = number(*header, "reduced");
    state.bloom_id = number(*header, "bloom_id");
    state.bloom_bits = number(*header, "bloom_bits");
    state.commits = number(*header, "commits");
    state.marks_ino = number(*header, "marks_ino");
    state.marks_size = number(*header, "marks_size");
    state.counts = {count(*header, "uploaded"), count(*header, "skipped"), count(*header, "unaddressable"),
                    count(*header, "corrupt"),  count(*header, "attested"), count(*header, "unattested")};
    const std::uint64_t pending = number(*header, "pending");
    const std::uint64_t unfolded = number(*header, "unfolded");
    if (pending + unfolded != lines.size() - 2) return std::nullopt;
    for (std::size_t i = 1 + pending; i + 1 < lines.size(); ++i) {
      const std::string entry(lines[i]);
      char* end = nullptr;
      KeyHash hash;
      hash.first = std::strtoull(entry.c_str(), &end, 16);
      if (*end != ' ') return std::nullopt;
      hash.second = std::strtoull(end + 1, &end, 16);
      if (*end != '\0') return std::nullopt;
      state.unfolded.push_back(hash);
    }
    if (!with_pending) return state;
    state.pending.reserve(pending);
    for (std::size_t i = 1; i < 1 + pending; ++i) {
      const std::string entry(lines[i]);
      char* end = nullptr;
      PendingLine p;
      p.offset = std::strtoull(entry.c_str(), &end, 10);
      if (*end != ' ') return std::nullopt;
      const char* rest = end + 1;
      p.length = static_cast<std::uint32_t>(std::strtoul(rest, &end, 10));
      if (*end != ' ') return std::nullopt;
      p.commit = std::string(end + 1);
      if (!_is_valid_commit_hash(p.commit) || p.offset + p.length > state.log.size) return std::nullopt;
      if (!state.pending.empty() && p.offset <= state.pending.back().offset) return std::nullopt;
      state.pending.push_back(std::move(p));
    }
    return state;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_state(const Path& file, const State& state) {
  Json header = Json::object();
  header["version"] = kVersion;
  header["dev"] = state.log.dev;
  header["ino"] = state.log.ino;
  header["size"] = state.log.size;
  header["mtime_ns"] = state.log.mtime_ns;
  header["edge"] = state.edge;
  header["reduced"] = state.reduced;
  header["bloom_id"] = state.bloom_id;
  header["bloom_bits"] = state.bloom_bits;
  header["commits"] = state.commits;
  header["marks_ino"] = state.marks_ino;
  header["marks_size"] = state.marks_size;
  header["uploaded"] = state.counts.uploaded;
  header["skipped"] = state.counts.skipped;
  header["unaddressable"] = state.counts.unaddressable;
  header["corrupt"] = state.counts.corrupt;
  header["attested"] = state.counts.attested;
  header["unattested"] = state.counts.unattested;
  header["pending"] = static_cast<std::uint64_t>(state.pending.size());
  header["unfolded"] = static_cast<std::uint64_t>(state.unfolded.size());
  std::string text = platform::json::dumps(header) + "\n";
  for (const PendingLine& p : state.pending)
    text += std::to_string(p.offset) + " " + std::to_string(p.length) + " " + p.commit + "\n";
  for (const KeyHash& hash : state.unfolded) text += fmt::format("{:x} {:x}\n", hash.first, hash.second);
  text += "end\n";
  fs::WriteOptions options;
  options.make_parents = false;
  // Checked before every use: after a crash it is whole, empty or gone.
  options.durable = false;
  fs::write_atomic(file, text, options);
}

Path bloom_path(const Path& log) { return log.parent_path() / (log.filename().string() + ".index.shas"); }

// The filter's bits when its file is the one `state` names.
std::optional<std::string> load_bloom(const Path& log, const State& state) {
  if (state.bloom_id == 0 || state.bloom_bits == 0) return std::nullopt;
  try {
    std::string bytes = fs::read_bytes(bloom_path(log));
    if (bytes.size() != kBloomHeader + state.bloom_bits / 8 || bytes.compare(0, 8, kBloomMagic, 8) != 0)
      return std::nullopt;
    std::uint64_t id = 0, bits = 0;
    std::memcpy(&id, bytes.data() + 8, 8);
    std::memcpy(&bits, bytes.data() + 16, 8);
    if (id != state.bloom_id || bits != state.bloom_bits) return std::nullopt;
    return bytes.substr(kBloomHeader);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::uint64_t fresh_id() {
  std::uint64_t id = 0;
  while (id == 0) id = (static_cast<std::uint64_t>(std::rand()) << 32) ^ static_cast<std::uint64_t>(::getpid()) ^
                       static_cast<std::uint64_t>(platform::time::monotonic() * 1e9);
  return id;
}

void write_bloom(const Path& log, State& state, const std::string& data) {
  std::string bytes(kBloomHeader, '\0');
  std::memcpy(bytes.data(), kBloomMagic, 8);
  const std::uint64_t id = fresh_id();
  std::memcpy(bytes.data() + 8, &id, 8);
  std::memcpy(bytes.data() + 16, &state.bloom_bits, 8);
  bytes += data;
  fs::WriteOptions options;
  options.make_parents = false;
  options.durable = false;
  fs::write_atomic(bloom_path(log), bytes, options);
  state.bloom_id = id;
}

// Whether the filter the state names may hold `key`; none when its file is
// not that filter.
std::optional<bool> bloom_may_hold(int bloom_fd, const State& state, std::string_view key) {
  const KeyHash hash = key_hash(key);
  if (std::find(state.unfolded.begin(), state.unfolded.end(), hash) != state.unfolded.end()) return true;
  std::uint64_t at[kBloomHashes];
  bloom_positions(hash, state.bloom_bits, at);
  for (std::uint64_t bit : at) {
    char byte = 0;
    if (!pread_all(bloom_fd, &byte, 1, kBloomHeader + bit / 8)) return std::nullopt;
    if ((byte & (1 << (bit % 8))) == 0) return false;
  }
  return true;
}

bool bloom_file_matches(int bloom_fd, const State& state) {
  char header[kBloomHeader];
  if (state.bloom_id == 0 || !pread_all(bloom_fd, header, kBloomHeader, 0)) return false;
  std::uint64_t id = 0, bits = 0;
  std::memcpy(&id, header + 8, 8);
  std::memcpy(&bits, header + 16, 8);
  struct stat st {};
  return std::memcmp(header, kBloomMagic, 8) == 0 && id == state.bloom_id && bits == state.bloom_bits &&
         ::fstat(bloom_fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == kBloomHeader + bits / 8;
}

// The marks from `from` on: each names a commit and the bytes of the line
// that was delivered, so that a line rewritten since (an upgraded record)
// is not, whoever rewrote the file.
struct Marks {
  std::uint64_t ino = 0, size = 0;
  std::set<std::string, std::less<>> lines;
};

std::string mark_of(std::string_view commit, std::uint64_t hash) {
  return std::string(commit) + " " + fmt::format("{:016x}", hash);
}

Marks read_marks(const Path& file, std::uint64_t from) {
  Marks marks;
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.fd < 0) return marks;
  const auto id = id_of(fd.fd);
  if (!id) return marks;
  marks.ino = id->ino;
  marks.size = id->size;
  if (from >= id->size) return marks;
  scan_lines(fd.fd, from, id->size, [&](std::uint64_t, std::string_view line, bool closed) {
    if (closed && !line.empty()) marks.lines.emplace(line);
  });
  return marks;
}

bool marked(const Marks& marks, std::string_view commit, std::uint64_t hash) {
  return !marks.lines.empty() && marks.lines.count(mark_of(commit, hash)) > 0;
}

// Whether `state` still describes the open log `fd` is.
bool still_holds(const State& state, int fd, const FileId& now, const Path& marks_file) {
  if (state.log.dev != now.dev || state.log.ino != now.ino || state.log.size > now.size) return false;
  if (state.log.size == now.size && state.log.mtime_ns != now.mtime_ns) return false;
  if (state.log.size > 0) {
    char last = 0;
    if (!pread_all(fd, &last, 1, state.log.size - 1) || (last != '\n' && last != '\r')) return false;
  }
  if (edge_hash(fd, state.log.size) != state.edge) return false;
  struct stat st {};
  const bool have_marks = ::lstat(marks_file.c_str(), &st) == 0;
  if (state.marks_size == 0) return true;
  return have_marks && static_cast<std::uint64_t>(st.st_ino) == state.marks_ino &&
         static_cast<std::uint64_t>(st.st_size) >= state.marks_size;
}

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

std::optional<Reading> read_from(int fd, const FileId& now, State base, const Path& marks_file) {
  Reading reading;
  reading.from_scratch = base.log.size == 0;
  if (reading.from_scratch) {
    base = State{};
    base.bloom_bits = bloom_bits_for(now.size);
    reading.bloom.assign(base.bloom_bits / 8, '\0');
  }
  std::string commit_text, key;
  Counts counts = base.counts;
  std::vector<std::pair<PendingLine, Json>> pending;
  pending.reserve(base.pending.size() + 4);
  for (PendingLine& p : base.pending) {
    std::string bytes(p.length, '\0');
    if (!pread_all(fd, bytes.data(), bytes.size(), p.offset)) return std::nullopt;
    auto value = platform::json::try_loads(trim(bytes));
    if (!value || !value->is_object()) return std::nullopt;
    auto commit = value->find("commit");
    if (commit == value->end() || !commit->is_string() || commit->get_ref<const std::string&>() != p.commit)
      return std::nullopt;
    p.hash = line_hash(bytes);
    pending.emplace_back(std::move(p), std::move(*value));
  }
  Counts open_counts;  // the unclosed last line, counted but never stored
  std::vector<std::pair<PendingLine, Json>> open_pending;
  const std::uint64_t closed_end =
      scan_lines(fd, base.log.size, now.size, [&](std::uint64_t offset, std::string_view line, bool closed) {
        Counts& into = closed ? counts : open_counts;
        if (closed && detail::_is_reduced_line(line)) ++base.reduced;
        commit_text.clear();
        key.clear();
        std::optional<Json> value = classify(line, into, &commit_text, &key);
        for (const std::string* entry : {&commit_text, &key}) {
          if (!closed || entry->empty()) continue;
          ++base.commits;
          if (reading.from_scratch)
            bloom_add(reading.bloom, base.bloom_bits, *entry);
          else
            reading.new_commits.push_back(*entry);
        }
        if (value) {
          PendingLine p{offset, static_cast<std::uint32_t>(line.size()), value->at("commit").get<std::string>(),
                        line_hash(line)};
          (closed ? pending : open_pending).emplace_back(std::move(p), std::move(*value));
        }
      });

  // The covered lines met every mark up to the state's; a line after it
  // meets them all.
  const std::size_t covered = pending.size() - static_cast<std::size_t>(std::count_if(
                                                   pending.begin(), pending.end(),
                                                   [&](const auto& line) { return line.first.offset >= base.log.size; }));
  const Marks marks = read_marks(marks_file, base.marks_size);
  const bool tail_pending = covered < pending.size() || !open_pending.empty();
  const Marks all_marks = tail_pending && base.marks_size > 0 ? read_marks(marks_file, 0) : Marks{};
  const Marks& tail_marks = base.marks_size > 0 ? all_marks : marks;
  auto settle = [&](std::vector<std::pair<PendingLine, Json>>& lines, Counts& into, std::size_t first_tail) {
    std::size_t index = 0;
    std::erase_if(lines, [&](const auto& line) {
      const Marks& apply = index++ < first_tail ? marks : tail_marks;
      if (!marked(apply, line.first.commit, line.first.hash)) return false;
      ++into.uploaded;
      return true;
    });
  };
  settle(pending, counts, covered);
  settle(open_pending, open_counts, 0);

  reading.closed = closed_end == now.size;
  reading.state.log = now;
  reading.state.log.size = closed_end;
  reading.state.edge = edge_hash(fd, closed_end);
  reading.state.reduced = base.reduced;
  reading.state.bloom_id = base.bloom_id;
  reading.state.bloom_bits = base.bloom_bits;
  reading.state.commits = base.commits;
  reading.state.unfolded = std::move(base.unfolded);
  reading.state.marks_ino = marks.ino;
  reading.state.marks_size = marks.size;
  reading.state.counts = counts;
  reading.log.pending.reserve(pending.size() + open_pending.size());
  for (auto& [line, value] : pending) {
    reading.state.pending.push_back(line);
    reading.log.pending.push_back(std::move(value));
  }
  for (auto& [line, value] : pending) reading.keys.emplace_back(line.commit, line.hash);
  for (auto& [line, value] : open_pending) {
    reading.keys.emplace_back(line.commit, line.hash);
    reading.log.pending.push_back(std::move(value));
  }
  AttestationLog& log = reading.log;
  log.uploaded = counts.uploaded + open_counts.uploaded;
  log.skipped = counts.skipped + open_counts.skipped;
  log.unaddressable = counts.unaddressable + open_counts.unaddressable;
  log.corrupt = counts.corrupt + open_counts.corrupt;
  log.attested = counts.attested + open_counts.attested;
  log.unattested = counts.unattested + open_counts.unattested;
  return reading;
}

struct Read {
  Reading reading;
  bool worth_writing = false;
};

std::optional<Read> read_log(const Path& log) {
  Fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  const auto now = id_of(fd.fd);
  if (!now) return std::nullopt;
  const Path marks_file = marks_path(log);
  std::optional<State> state = load_state(state_path(log));
  if (state && (state->bloom_id == 0 || !still_holds(*state, fd.fd, *now, marks_file))) state.reset();
  const bool reused = state.has_value();
  const std::uint64_t covered = reused ? state->log.size : 0;
  const std::uint64_t folded_marks = reused ? state->marks_size : 0;
  std::optional<Reading> reading;
  if (state) reading = read_from(fd.fd, *now, std::move(*state), marks_file);
  bool rebuilt = !reading;
  if (!reading) reading = read_from(fd.fd, *now, State{}, marks_file);
  if (!reading) return std::nullopt;
  Read result{std::move(*reading)};
  rebuilt = rebuilt || !reused;
  result.worth_writing = result.reading.closed &&
                         (rebuilt || result.reading.state.bloom_id == 0 ||
                          result.reading.state.log.size - covered >= kTailBytes ||
                          result.reading.state.marks_size >= folded_marks + kMarksBytes);
  return result;
}

bool bloom_intact(const Path& log, const State& state) {
  Fd bloom(::open(bloom_path(log).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return bloom.fd >= 0 && bloom_file_matches(bloom.fd, state);
}

void write_back(const Path& log, Read& read) {
  try {
    Reading& reading = read.reading;
    State& state = reading.state;
    if (reading.from_scratch) {
      write_bloom(log, state, reading.bloom);
    } else if (state.bloom_id != 0 && state.commits * 10 <= state.bloom_bits &&
               state.unfolded.size() + reading.new_commits.size() <= kMostUnfolded && bloom_intact(log, state)) {
      // A few more entries: kept in the state, the filter's file untouched.
      for (const std::string& commit : reading.new_commits) state.unfolded.push_back(key_hash(commit));
    } else if (!reading.new_commits.empty() || state.bloom_id == 0) {
      std::optional<std::string> bloom = load_bloom(log, state);
      if (bloom && state.commits * 10 <= state.bloom_bits) {
        for (const KeyHash& hash : state.unfolded) bloom_add(*bloom, state.bloom_bits, hash);
        for (const std::string& commit : reading.new_commits) bloom_add(*bloom, state.bloom_bits, commit);
        state.unfolded.clear();
        write_bloom(log, state, *bloom);
      } else {
        // Lost, or too full to answer: the next read that may write starts
        // it again from the log.
        state.bloom_id = 0;
        state.bloom_bits = 0;
        state.unfolded.clear();
      }
    }
    write_state(state_path(log), state);
  } catch (const std::exception& e) {
    internal::logger().debug("Attestation log index not written: {}", e.what());
  }
}

// The log rewritten from the lines `write` produces, in order. Throws
// OSError; the log is untouched then.
template <typename Fn>
void rewrite(const Path& log, Fn&& write) {
  detail::_rewrite_log_streamed(log, [&](const detail::LogBytes& put) {
    write([&](std::string_view line) {
      put(line);
      put("\n");
    });
  });
}

void reset_marks(const Path& log) {
  fs::WriteOptions options;
  options.make_parents = false;
  fs::write_atomic(marks_path(log), "", options);
}

}  // namespace

Path state_path(const Path& log) { return log.parent_path() / (log.filename().string() + ".index"); }
Path marks_path(const Path& log) { return log.parent_path() / (log.filename().string() + ".synced"); }

AttestationLog read(const Path& log, const Locked* hold) {
  std::optional<Read> read = read_log(log);
  if (!read) return AttestationLog{};
  if (read->worth_writing) {
    if (hold) {
      write_back(log, *read);
    } else {
      // Only a free lock: a reader never waits for a writer.
      Locked lock(log, 0.0);
      if (lock.acquired()) write_back(log, *read);
    }
  }
  return std::move(read->reading.log);
}

namespace {

// The saved state and the open log's identity, when that state still
// describes the log behind `fd`; a state that does not, or that leaves more
// lines after it than a read takes in at once, is brought up to date (and
// saved where the lock allows) first.
struct HeldState {
  FileId now;
  State state;
};
std::optional<HeldState> held_state(const Path& log, int fd, const Locked* hold) {
  const auto now = id_of(fd);
  if (!now) return std::nullopt;
  const Path marks = marks_path(log);
  std::optional<State> state = load_state(state_path(log), false);
  if (state && still_holds(*state, fd, *now, marks) && now->size - state->log.size < kTailBytes)
    return HeldState{*now, std::move(*state)};
  read(log, hold);
  state = load_state(state_path(log), false);
  if (!state || !still_holds(*state, fd, *now, marks)) return std::nullopt;
  return HeldState{*now, std::move(*state)};
}

}  // namespace

std::optional<std::vector<std::string>> maybe_logged(const Path& log, const std::vector<std::string>& commits,
                                                     const Locked* hold) {
  Fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  const std::optional<HeldState> held = held_state(log, fd.fd, hold);
  if (!held) return std::nullopt;
  const FileId* now = &held->now;
  const State* state = &held->state;
  Fd bloom(::open(bloom_path(log).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (bloom.fd < 0 || !bloom_file_matches(bloom.fd, *state)) return std::nullopt;
  std::vector<std::string> maybe;
  std::vector<std::string> outside;  // not in the covered part: asked of the lines after it
  for (const std::string& commit : commits) {
    const std::optional<bool> held = bloom_may_hold(bloom.fd, *state, commit);
    if (!held) return std::nullopt;
    (*held ? maybe : outside).push_back(commit);
  }
  if (!outside.empty() && now->size > state->log.size) {
    std::string tail(now->size - state->log.size, '\0');
    if (!pread_all(fd.fd, tail.data(), tail.size(), state->log.size)) return std::nullopt;
    for (const std::string& commit : outside)
      if (tail.find(commit) != std::string::npos) maybe.push_back(commit);
  }
  return maybe;
}

std::optional<bool> has_reduced_lines(const Path& log, const Locked* hold) {
  Fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  const std::optional<HeldState> held = held_state(log, fd.fd, hold);
  if (!held) return std::nullopt;
  const FileId* now = &held->now;
  const State* state = &held->state;
  if (state->reduced > 0) return true;
  bool found = false;
  try {
    scan_lines(fd.fd, state->log.size, now->size, [&](std::uint64_t, std::string_view line, bool) {
      found = found || detail::_is_reduced_line(line);
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return found;
}

std::optional<std::vector<std::string>> lines_past_records_of(const Path& log, const std::vector<std::string>& sessions,
                                                              const std::vector<std::string>& agents,
                                                              const Locked* hold) {
  Fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  const std::optional<HeldState> held = held_state(log, fd.fd, hold);
  if (!held) return std::nullopt;
  Fd bloom(::open(bloom_path(log).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (bloom.fd < 0 || !bloom_file_matches(bloom.fd, held->state)) return std::nullopt;
  auto ruled_out = [&](const std::string& prefix, const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
      return bloom_may_hold(bloom.fd, held->state, prefix + name) == std::optional<bool>(false);
    });
  };
  if (!ruled_out("session ", sessions) || !ruled_out("agent ", agents)) return std::nullopt;
  std::vector<std::string> lines;
  try {
    scan_lines(fd.fd, held->state.log.size, held->now.size,
               [&](std::uint64_t, std::string_view line, bool) { lines.emplace_back(line); });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return lines;
}

void mark_delivered(const Path& log, const std::set<std::string, std::less<>>& commits) {
  if (commits.empty()) return;
  std::optional<Read> read = read_log(log);
  if (!read) throw OSError("cannot read " + log.string());
  std::string block;
  for (const auto& [commit, hash] : read->reading.keys) {
    if (commits.count(commit) == 0) continue;
    if (!block.empty()) block += '\n';
    block += mark_of(commit, hash);
  }
  if (block.empty()) return;
  fs::append_line(marks_path(log), block, std::filesystem::perms(0600));
  struct stat st {};
  if (::lstat(marks_path(log).c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kFoldBytes) {
    fold_marks(log);
    return;
  }
  // The state follows the marks once they have grown by a few (readers take
  // the marks after the state's in the meantime).
  if (std::optional<Read> again = read_log(log); again && again->worth_writing) write_back(log, *again);
}

bool fold_marks(const Path& log) {
  Fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return false;
  const auto now = id_of(fd.fd);
  if (!now) return false;
  const Marks marks = read_marks(marks_path(log), 0);
  if (marks.lines.empty()) {
    if (marks.size > 0) reset_marks(log);
    return false;
  }
  State state;
  state.bloom_bits = bloom_bits_for(now->size);
  std::string bloom(state.bloom_bits / 8, '\0');
  std::string commit_text, key;
  std::uint64_t written = 0;
  // As the whole-file rewrite always did: blank lines and white space before
  // the first line and after the last are dropped, the rest kept in place.
  std::vector<std::string> blanks;
  bool started = false;
  rewrite(log, [&](auto&& emit) {
    auto put = [&](std::string_view line) {
      const std::uint64_t offset = written;
      emit(line);
      written += line.size() + 1;
      if (detail::_is_reduced_line(line)) ++state.reduced;
      commit_text.clear();
      key.clear();
      std::optional<Json> pending = classify(line, state.counts, &commit_text, &key);
      for (const std::string* entry : {&commit_text, &key}) {
        if (entry->empty()) continue;
        ++state.commits;
        bloom_add(bloom, state.bloom_bits, *entry);
      }
      if (pending)
        state.pending.push_back({offset, static_cast<std::uint32_t>(line.size()), pending->at("commit").get<std::string>()});
    };
    scan_lines(fd.fd, 0, now->size, [&](std::uint64_t offset, std::string_view line, bool) {
      if (trim(line).empty()) {
        if (started) blanks.emplace_back(line);
        return;
      }
      if (!started) line = line.substr(line.find_first_not_of(" \t\f\v"));
      started = true;
      for (const std::string& blank : blanks) put(blank);
      blanks.clear();
      std::optional<Json> value = platform::json::try_loads(line);
      if (!value || !value->is_object()) {
        put(line);
        return;
      }
      auto commit = value->find("commit");
      if (commit != value->end() && commit->is_string() &&
          marked(marks, commit->get_ref<const std::string&>(), line_hash(line))) {
        value->erase("uploaded");
        (*value)["synced"] = true;
      }
      put(platform::json::dumps(*value));
    });
  });
  reset_marks(log);
  Fd fresh(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (fresh.fd >= 0) {
    if (const auto id = id_of(fresh.fd); id && id->size == written) {
      state.log = *id;
      state.edge = edge_hash(fresh.fd, written);
      struct stat st {};
      if (::lstat(marks_path(log).c_str(), &st) == 0) state.marks_ino = static_cast<std::uint64_t>(st.st_ino);
      try {
        write_bloom(log, state, bloom);
        write_state(state_path(log), state);
      } catch (const std::exception& e) {
        internal::logger().debug("Attestation log index not written: {}", e.what());
      }
    }
  }
  return true;
}

}  // namespace vorbix::services::sync_service::log_index
