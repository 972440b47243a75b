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

// The log rewritten from the lines `write` produces, in order. Throws
// OSError; the log is untouched then.
template <typename Fn>
void rewrite(const Path& log, Fn&& write) {
  records::rewrite_streamed(log, [&](const records::LogBytes& put) {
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
      if (shape_of(line) == LineShape::reduced) ++state.reduced;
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
      if (internal::trim(line).empty()) {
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

}  // namespace vorbix::records::log_index
