// The log's side state. It covers the log up to a line end: the counts of
// the lines there, and where each pending one is; lines appended since are
// read on every use, and the state is written back once they add up. A
// delivery is one appended mark, naming the log file it was made against;
// a compaction folds the marks into the lines. Every fact the state holds is
// checked against the log before use: the file's identity, that the covered
// part still ends as it did, and each pending line it points to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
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


// A small log is hashed whole; a large one by its first and last bytes.
std::uint64_t edge_hash(int fd, std::uint64_t size) {
  std::uint64_t hash = kFnvBasis;
  auto add = [&](std::uint64_t from, std::uint64_t to) {
    std::string bytes(to - from, '\0');
    if (!bytes.empty() && !pread_all(fd, bytes.data(), bytes.size(), from)) return false;
    hash = fnv64(bytes, hash);
    return true;
  };
  if (size <= kWholeHashBytes) return add(0, size) ? hash : 0;
  return add(0, kEdgeBytes) && add(size - kEdgeBytes, size) ? hash : 0;
}


std::uint64_t line_hash(std::string_view line) { return fnv64(internal::trim(line)); }

// What the filter holds for a line recording an agent's commit: its session,
// or, naming none, its agent (a record without a session may be any of that
// agent's sessions'). Empty for any other line.
std::string agent_key(const Json& value) {
  auto commit = value.find("commit");
  auto agent = value.find("agent");
  if (commit == value.end() || !commit->is_string() || !is_valid_commit_hash(commit->get_ref<const std::string&>()) ||
      agent == value.end() || !agent->is_string())
    return {};
  auto session = value.find("agent_session_id");
  if (session != value.end() && session->is_string() && !session->get_ref<const std::string&>().empty())
    return "session " + session->get_ref<const std::string&>();
  return "agent " + agent->get_ref<const std::string&>();
}

// One line as read_log classifies it; the decoded value when
// the line is pending.
std::optional<Json> classify(std::string_view raw, Counts& counts, std::string* commit_text, std::string* key,
                             bool* reduced) {
  if (reduced) *reduced = false;
  const std::string_view line = internal::trim(raw);
  if (line.empty()) return std::nullopt;
  auto value = platform::json::try_loads(line);
  if (!value || !value->is_object()) {
    ++counts.corrupt;
    return std::nullopt;
  }
  if (reduced) *reduced = shape_of_members(*value) == LineShape::reduced;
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
  if (records::is_set(*value, "synced") || records::is_set(*value, "uploaded")) {
    ++counts.uploaded;
    return std::nullopt;
  }
  auto commit = value->find("commit");
  if (commit != value->end() && commit->is_string() && is_valid_commit_hash(commit->get_ref<const std::string&>()))
    return value;
  ++counts.unaddressable;
  return std::nullopt;
}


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

// The last line, "end <sum>", names the checksum of the text before it: a
// state cut, zeroed or edited (a pending line left out) is no state, and is
// rebuilt from the log.
std::string end_line(std::string_view text) { return fmt::format("end {:016x}\n", fnv64(text)); }

bool text_sum_holds(std::string_view text) {
  const std::size_t end = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
  if (end == std::string_view::npos) return false;
  return text.substr(end + 1) == end_line(text.substr(0, end + 1));
}

// The saved state, parsed once per version of its file: a run asks it
// several questions, and the pending lines of a log never uploaded make it
// long. A rewrite is a new file, and any other change moves its times.
// Without `with_pending` its list of pending lines is left out (the lookups
// need only the counts and the filter).
std::optional<State> load_state(const Path& file, bool with_pending) {
  Fd fd(open_as_data(file));
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Larger than any state written (its pending lines are some fifty bytes
  // each): damaged, and rebuilt from the log.
  if (static_cast<std::uint64_t>(st.st_size) > kMostStateBytes) return std::nullopt;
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
    const std::vector<std::string_view> lines = split_lines(text);
    if (lines.size() < 2 || text.back() != '\n' || !text_sum_holds(text)) return std::nullopt;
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
      if (!is_valid_commit_hash(p.commit) || p.offset + p.length > state.log.size) return std::nullopt;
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
  text += end_line(text);
  fs::WriteOptions options;
  options.make_parents = false;
  // Checked before every use: after a crash it is whole, empty or gone.
  options.durable = false;
  options.replace_odd = true;
  options.replace_link = internal::link_replaceable;
  fs::write_atomic(file, text, options);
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
    auto value = platform::json::try_loads(internal::trim(bytes));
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
        commit_text.clear();
        key.clear();
        bool reduced = false;
        std::optional<Json> value = classify(line, into, &commit_text, &key, &reduced);
        if (closed && reduced) ++base.reduced;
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

std::optional<Read> read_with_state(const Path& log) {
  Fd fd(open_as_data(log));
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

// Whether the log is still the one `state` was read from: a state is worth
// writing only of the log as it stands under the lock. A reader that took
// the lock after its read may have let a writer rewrite the log meanwhile.
bool still_the_log(const Path& log, const State& state) {
  Fd fd(open_as_data(log));
  if (fd.fd < 0) return false;
  const auto now = id_of(fd.fd);
  return now && still_holds(state, fd.fd, *now, marks_path(log));
}

bool rebuild(const Path& log, const Locked* hold) {
  std::optional<Locked> own;
  if (!hold) {
    // Only a free lock: a reader never waits for a writer.
    own.emplace(log, 0.0);
    if (!own->acquired()) return false;
  }
  Fd fd(open_as_data(log));
  if (fd.fd < 0) return false;
  const auto now = id_of(fd.fd);
  if (!now) return false;
  std::optional<Reading> reading = read_from(fd.fd, *now, State{}, marks_path(log));
  if (!reading || !reading->closed) return false;
  Read read{std::move(*reading), true};
  write_back(log, read);
  const std::optional<State> saved = load_state(state_path(log), false);
  return saved && saved->bloom_id != 0 && saved->bloom_id == read.reading.state.bloom_id;
}

void write_back(const Path& log, Read& read) {
  try {
    if (internal::tracked_by_git(log)) return;
    Reading& reading = read.reading;
    State& state = reading.state;
    if (!still_the_log(log, state)) return;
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


}  // namespace detail

using namespace detail;

Path state_path(const Path& log) { return log.parent_path() / (log.filename().string() + ".index"); }
Path marks_path(const Path& log) { return log.parent_path() / (log.filename().string() + ".synced"); }

std::optional<double> covered_until(const Path& log) {
  Fd fd(open_as_data(log));
  if (fd.fd < 0) return std::nullopt;
  const auto now = id_of(fd.fd);
  const std::optional<State> state = load_state(state_path(log), false);
  if (!now || !state || !still_holds(*state, fd.fd, *now, marks_path(log))) return std::nullopt;
  return static_cast<double>(state->log.mtime_ns) / 1e9;
}

AttestationLog read(const Path& log, const Locked* hold) {
  std::optional<Read> read = read_with_state(log);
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

}  // namespace vorbix::records::log_index
