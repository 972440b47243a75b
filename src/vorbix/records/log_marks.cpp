// The delivery marks, `<log>.synced`, and their folding into the log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/records/log_index_internal.hpp"
#include "vorbix/records/log_internal.hpp"
#include "vorbix/records/log_line.hpp"

namespace vorbix::records::log_index {

namespace fs = vorbix::platform::fs;

namespace detail {

std::string mark_of(std::string_view commit, std::uint64_t hash) {
  return std::string(commit) + " " + fmt::format("{:016x}", hash);
}

Marks read_marks(const Path& file, std::uint64_t from) {
  Marks marks;
  Fd fd(open_as_data(file));
  if (fd.fd < 0) return marks;
  const auto id = id_of(fd.fd);
  if (!id) return marks;
  // Larger than the marks between two folds ever grow: damaged, so none
  // count, and the next fold writes the file anew.
  if (id->size > kMostMarksBytes) return marks;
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


}  // namespace detail

using namespace detail;

namespace {

// A line's bytes replaced by a fold: where it stood in the old file, and
// what stands there now.
struct Patch {
  std::uint64_t offset = 0;
  std::size_t length = 0;
  std::string bytes;
};

// The delivered line as a fold writes it (`synced` true, no `uploaded`),
// spaced as its writer spaced it; none when the marks do not name this very
// line.
std::optional<std::string> delivered_form(const Marks& marks, std::string_view line) {
  const std::optional<std::string_view> commit = internal::commit_text_of(line);
  if (!commit || !marked(marks, *commit, line_hash(line))) return std::nullopt;
  std::optional<Json> value = platform::json::try_loads(internal::trim(line));
  if (!value || !value->is_object() || value->value("commit", "") != *commit) return std::nullopt;
  value->erase("uploaded");
  (*value)["synced"] = true;
  const std::size_t colon = line.find("\":");
  if (colon != std::string_view::npos && colon + 2 < line.size() && line[colon + 2] != ' ')
    return platform::json::dumps(*value, platform::json::DumpOptions::compact());
  return encode_line(*value);
}

// The old file's first `size` bytes with the patches spliced in, in order.
void copy_patched(int fd, std::uint64_t size, const std::vector<Patch>& patches, const records::LogBytes& put) {
  std::string chunk;
  const auto copy = [&](std::uint64_t from, std::uint64_t to) {
    while (from < to) {
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, to - from)));
      if (!pread_all(fd, chunk.data(), chunk.size(), from))
        throw OSError(std::string("cannot read the attestation log: ") + std::strerror(errno));
      put(chunk);
      from += chunk.size();
    }
  };
  std::uint64_t cursor = 0;
  for (const Patch& patch : patches) {
    copy(cursor, patch.offset);
    put(patch.bytes);
    cursor = patch.offset + patch.length;
  }
  copy(cursor, size);
}

void write_marks(const Path& log, std::string_view text) {
  fs::WriteOptions options;
  options.make_parents = false;
  options.mode = std::filesystem::perms(0600);
  options.replace_odd = true;
  options.replace_link = internal::link_replaceable;
  fs::write_atomic(marks_path(log), text, options);
}

// The marks file as a fold read it: which file, and where its last whole
// mark ended.
struct MarksSeen {
  std::uint64_t ino = 0, end = 0;
};
MarksSeen marks_seen(const Path& log, const Marks& marks) {
  MarksSeen seen{marks.ino, 0};
  Fd fd(open_as_data(marks_path(log)));
  std::string bytes(static_cast<std::size_t>(marks.size), '\0');
  if (fd.fd >= 0 && pread_all(fd.fd, bytes.data(), bytes.size(), 0)) {
    const std::size_t last = bytes.rfind('\n');
    seen.end = last == std::string::npos ? 0 : last + 1;
  }
  return seen;
}

// The marks appended since the fold read them; none when the file is no
// longer the one it read.
std::optional<std::string> marks_since(const Path& log, const MarksSeen& seen) {
  Fd fd(open_as_data(marks_path(log)));
  if (fd.fd < 0) return std::nullopt;
  const auto id = id_of(fd.fd);
  if (!id || id->ino != seen.ino || id->size < seen.end) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(id->size - seen.end), '\0');
  if (!pread_all(fd.fd, bytes.data(), bytes.size(), seen.end)) return std::nullopt;
  return bytes;
}

// How long a fold waits for the log's lock for its last step: it runs off
// the commit road, and a walk may hold the lock a while.
constexpr double kFoldLockWait = 30.0;

Path fold_lock_path(const Path& log) { return log.parent_path() / (log.filename().string() + ".fold"); }

}  // namespace

bool fold_due(const Path& log) noexcept {
  struct stat st {};
  return ::lstat(marks_path(log).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) >= kFoldBytes && static_cast<std::uint64_t>(st.st_size) <= kMostMarksBytes;
}

bool mark_delivered(const Path& log, const std::set<std::string, std::less<>>& commits) {
  internal::refuse_if_tracked(log);
  if (commits.empty()) return fold_due(log);
  std::optional<Read> read = read_with_state(log);
  if (!read) throw OSError("cannot read " + log.string());
  std::string block;
  for (const auto& [commit, hash] : read->reading.keys) {
    if (commits.count(commit) == 0) continue;
    if (!block.empty()) block += '\n';
    block += mark_of(commit, hash);
  }
  if (block.empty()) return fold_due(log);
  struct stat st {};
  if (::lstat(marks_path(log).c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMostMarksBytes) {
    // Damaged (no reader takes it in): started again with these marks.
    write_marks(log, block + "\n");
  } else {
    fs::append_line(marks_path(log), block, std::filesystem::perms(0600), true, internal::link_replaceable);
  }
  // The state follows the marks once they have grown by a few (readers take
  // the marks after the state's in the meantime).
  if (std::optional<Read> again = read_with_state(log); again && again->worth_writing) write_back(log, *again);
  return fold_due(log);
}

void forget_marks_of(const Path& log, std::string_view commit) {
  if (internal::tracked_by_git(log)) return;
  const std::optional<std::string> text = fs::try_read_data(marks_path(log), kMostMarksBytes);
  if (!text || text->empty()) return;
  const std::string prefix = std::string(commit) + " ";
  std::string kept;
  bool dropped = false;
  for (std::string_view line : split_lines(*text)) {
    if (line.starts_with(prefix)) {
      dropped = true;
      continue;
    }
    kept.append(line).append("\n");
  }
  if (dropped) write_marks(log, kept);
}

bool fold_marks(const Path& log) {
  if (internal::tracked_by_git(log)) return false;
  Fd fd(open_as_data(log));
  if (fd.fd < 0) return false;
  const auto now = id_of(fd.fd);
  if (!now) return false;
  const Marks marks = read_marks(marks_path(log), 0);
  if (marks.lines.empty()) return false;
  const MarksSeen seen = marks_seen(log, marks);
  State state;
  state.bloom_bits = bloom_bits_for(now->size);
  std::string bloom(state.bloom_bits / 8, '\0');
  std::string commit_text, key;
  // The bulk is read and written without the lock, while commits go on
  // appending; only the delivered lines change, and the rest of the file,
  // line ends and odd bytes included, is copied as it is.
  std::vector<Patch> patches;
  std::int64_t shift = 0;
  const std::uint64_t closed_end = scan_lines(fd.fd, 0, now->size, [&](std::uint64_t offset, std::string_view line, bool closed) {
    if (!closed) return;
    std::optional<std::string> changed = delivered_form(marks, line);
    const std::string_view bytes = changed ? std::string_view(*changed) : line;
    const std::uint64_t at = offset + static_cast<std::uint64_t>(shift);
    commit_text.clear();
    key.clear();
    bool reduced = false;
    std::optional<Json> pending = classify(bytes, state.counts, &commit_text, &key, &reduced);
    if (reduced) ++state.reduced;
    for (const std::string* entry : {&commit_text, &key}) {
      if (entry->empty()) continue;
      ++state.commits;
      bloom_add(bloom, state.bloom_bits, *entry);
    }
    if (pending)
      state.pending.push_back({at, static_cast<std::uint32_t>(bytes.size()), pending->at("commit").get<std::string>()});
    if (!changed) return;
    shift += static_cast<std::int64_t>(changed->size()) - static_cast<std::int64_t>(line.size());
    patches.push_back({offset, line.size(), std::move(*changed)});
  });
  const std::uint64_t covered = closed_end + static_cast<std::uint64_t>(shift);
  records::LogRewrite rewrite(log, fd.fd, closed_end);
  copy_patched(fd.fd, closed_end, patches, [&](std::string_view bytes) { rewrite.put(bytes); });

  // The last step under the lock: the lines appended meanwhile are carried
  // over by the rewrite, the marks made meanwhile stay marks.
  Locked lock(log, kFoldLockWait);
  if (!lock.acquired()) return false;
  const std::optional<std::string> later = marks_since(log, seen);
  if (!later || !rewrite.replace()) return false;
  write_marks(log, *later);
  Fd fresh(open_as_data(log));
  if (fresh.fd >= 0) {
    if (const auto id = id_of(fresh.fd); id && id->size >= covered) {
      state.log = *id;
      state.log.size = covered;
      state.edge = edge_hash(fresh.fd, covered);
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

bool fold_running(const Path& log) {
  Locked probe(fold_lock_path(log), 0.0);
  return !probe.acquired();
}

bool fold_if_due(const Path& log) {
  if (!fold_due(log)) return false;
  // One fold at a time: another finds this one running and leaves it.
  Locked folding(fold_lock_path(log), 0.0);
  if (!folding.acquired()) return false;
  return fold_marks(log);
}

}  // namespace vorbix::records::log_index
