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

void reset_marks(const Path& log) {
  fs::WriteOptions options;
  options.make_parents = false;
  fs::write_atomic(marks_path(log), "", options);
}


}  // namespace

void mark_delivered(const Path& log, const std::set<std::string, std::less<>>& commits) {
  if (commits.empty()) return;
  std::optional<Read> read = read_with_state(log);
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
  if (std::optional<Read> again = read_with_state(log); again && again->worth_writing) write_back(log, *again);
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
  // Only a delivered line changes; the rest of the file, line ends and odd
  // bytes included, is copied as it is.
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
  records::rewrite_streamed(log, [&](const records::LogBytes& put) { copy_patched(fd.fd, now->size, patches, put); });
  reset_marks(log);
  Fd fresh(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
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

}  // namespace vorbix::records::log_index
