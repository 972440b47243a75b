// The attestation log: its reader, the one appender and the in-place
// rewriter of one commit's line, all serialised on the log's sidecar lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <nlohmann/json.hpp>

#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/records/log_index.hpp"
#include "vorbix/records/log_index_internal.hpp"
#include "vorbix/records/log_internal.hpp"
#include "vorbix/records/log_line.hpp"

namespace vorbix::records {

namespace fs = vorbix::platform::fs;

namespace {

// Bytes gathered before one write of a rewrite.
constexpr std::size_t kRewriteChunk = 1 << 20;

bool commit_equals(const Json& object, std::string_view commit) {
  auto it = object.find("commit");
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == commit;
}

// Runs fn under the log's lock, or under the caller's hold of it. The lock
// is fail-open: a record lost for certain is worse than the rare interleave
// it guards against.
template <typename Fn>
decltype(auto) under_log_lock(const Path& log, const Locked* hold, Fn&& fn) {
  if (hold) return fn();
  Locked guard(log);
  return fn();
}

// How far back from the end a torn last line is looked for: a log line is
// a few hundred bytes, a telemetry-heavy one a few kilobytes.
constexpr std::size_t kTailWindow = 64 * 1024;

// The torn tail under the log's lock: the text after the last line end when
// it is no JSON object (a whole line that only lost its newline stays).
void set_aside_tail_locked(const Path& log) {
  const fs::DataFile file = internal::try_open_log_file(log);
  const std::uint64_t size = file ? file.size() : 0;
  if (size == 0) return;
  // The common case, a whole last line, costs one byte's read.
  if (fs::read_data_range(file, size - 1, 1) == "\n") return;
  const std::uint64_t from = size > kTailWindow ? size - kTailWindow : 0;
  const std::string tail = fs::read_data_range(file, from, kTailWindow);
  if (tail.empty() || tail.back() == '\n') return;
  const std::size_t end = tail.rfind('\n');
  if (end == std::string::npos && from > 0) return;  // longer than any line: not ours to judge
  const std::string torn = tail.substr(end == std::string::npos ? 0 : end + 1);
  const std::string_view text = internal::trim(torn);
  if (text.empty()) return;
  if (auto value = platform::json::try_loads(text); value && value->is_object()) return;
  const Path side = torn_lines_path(log);
  fs::append_line(side, torn, std::filesystem::perms(0644), true, internal::link_replaceable);
  const std::uint64_t keep = from + (end == std::string::npos ? 0 : end + 1);
  const int fd = fs::open_file(log, O_WRONLY | O_NONBLOCK);
  if (fd < 0) throw OSError("cannot truncate " + log.string() + ": " + std::strerror(errno));
  const int rc = ::ftruncate(fd, static_cast<off_t>(keep));
  const int err = errno;
  ::close(fd);
  if (rc != 0) throw OSError("cannot truncate " + log.string() + ": " + std::strerror(err));
  internal::logger().warning("The last line of {} was cut short and is kept in {}; its commit is recorded again", log.string(),
               side.string());
}

}  // namespace

Path torn_lines_path(const Path& log) {
  return log.parent_path() / (log.filename().string() + ".torn");
}

void set_aside_torn_tail(const Path& log, const Locked* hold) noexcept {
  try {
    if (!fs::exists_no_follow(log) || internal::tracked_by_git(log)) return;
    under_log_lock(log, hold, [&] { set_aside_tail_locked(log); });
  } catch (const std::exception& e) {
    internal::logger().debug("Torn log line not set aside: {}", e.what());
  }
}

bool is_recorded(const Path& repo_root, std::string_view sha) {
  return is_logged(paths::log_jsonl(repo_root), sha);
}

std::unordered_set<std::string> recorded_shas(const Path& repo_root) {
  return logged_commits(paths::log_jsonl(repo_root));
}

bool head_recorded(const Path& repo_root) noexcept {
  try {
    const platform::git::Head head = platform::git::read_head(repo_root);
    return head.known && head.commit && is_recorded(repo_root, *head.commit);
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

int write_whole(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The old file's bytes in [from, to).
std::string bytes_between(int fd, std::uint64_t from, std::uint64_t to) {
  std::string bytes(static_cast<std::size_t>(to - from), '\0');
  if (!log_index::detail::pread_all(fd, bytes.data(), bytes.size(), from))
    throw OSError(std::string("cannot read the attestation log: ") + std::strerror(errno));
  return bytes;
}

// Appenders of the old file wait (a short flock, as each append takes it)
// while what they added is copied over and the new file takes its place.
struct AppendersHeld {
  int fd;
  explicit AppendersHeld(int f) : fd(f) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      ::usleep(1000);
    }
  }
  ~AppendersHeld() { ::flock(fd, LOCK_UN); }
};

}  // namespace

LogRewrite::LogRewrite(const Path& log, int old_fd, std::uint64_t read_size)
    : log_(log), old_fd_(old_fd), read_size_(read_size) {
  // A file cut short and grown again since it was read no longer has the
  // edges it had.
  edge_ = log_index::detail::edge_hash(old_fd, read_size);
  if (edge_ == 0) throw OSError("cannot read " + log.string());
  std::string name = (log.parent_path() / (log.filename().string() + ".XXXXXX.tmp")).string();
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  fd_ = ::mkstemps(buffer.data(), 4);
  if (fd_ < 0) throw OSError("cannot rewrite " + log.string() + ": " + std::strerror(errno));
  temp_ = buffer.data();
}

LogRewrite::~LogRewrite() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void LogRewrite::put(std::string_view bytes) {
  out_.append(bytes);
  written_ += bytes.size();
  if (out_.size() >= kRewriteChunk) flush();
}

void LogRewrite::flush() {
  const int error = write_whole(fd_, out_);
  out_.clear();
  if (error) throw OSError("cannot rewrite " + log_.string() + ": " + std::strerror(error));
}

bool LogRewrite::replace() {
  flush();
  AppendersHeld held(old_fd_);
  struct stat old_st {}, named {};
  if (::fstat(old_fd_, &old_st) != 0) throw OSError("cannot rewrite " + log_.string() + ": " + std::strerror(errno));
  if (::lstat(log_.c_str(), &named) != 0 || named.st_ino != old_st.st_ino || named.st_dev != old_st.st_dev) return false;
  std::uint64_t copied = static_cast<std::uint64_t>(old_st.st_size);
  if (copied < read_size_ || log_index::detail::edge_hash(old_fd_, read_size_) != edge_) return false;
  if (const int error = write_whole(fd_, bytes_between(old_fd_, read_size_, copied)))
    throw OSError("cannot rewrite " + log_.string() + ": " + std::strerror(error));
  if (::fsync(fd_) != 0) throw OSError("cannot rewrite " + log_.string() + ": " + std::strerror(errno));
  if (::rename(temp_.c_str(), log_.c_str()) != 0)
    throw OSError("cannot replace " + log_.string() + ": " + std::strerror(errno));
  temp_.clear();
  // An appender that does not wait for the flock (the post-commit script)
  // may still have written to the old file.
  if (::fstat(old_fd_, &old_st) == 0 && static_cast<std::uint64_t>(old_st.st_size) > copied) {
    const std::string late = bytes_between(old_fd_, copied, static_cast<std::uint64_t>(old_st.st_size));
    if (::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_APPEND) == 0) write_whole(fd_, late);
  }
  const int closed = ::close(fd_);
  fd_ = -1;
  if (closed != 0) throw OSError("cannot rewrite " + log_.string() + ": " + std::strerror(errno));
  return true;
}

bool rewrite_streamed(const Path& log, int old_fd, std::uint64_t read_size,
                      const std::function<void(const LogBytes& put)>& write) {
  internal::refuse_if_tracked(log);
  LogRewrite rewrite(log, old_fd, read_size);
  write([&](std::string_view bytes) { rewrite.put(bytes); });
  return rewrite.replace();
}

namespace {

// What a rewrite does with one line of the log.
struct LineEdit {
  enum Kind { keep, replace, drop } kind = keep;
  std::string text;  // the line that takes its place, for replace
};

// The old file's bytes in [from, to) handed on in chunks.
void copy_range(int fd, std::uint64_t from, std::uint64_t to, LogRewrite& rewrite) {
  std::string chunk;
  while (from < to) {
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kRewriteChunk, to - from)));
    if (!log_index::detail::pread_all(fd, chunk.data(), chunk.size(), from))
      throw OSError(std::string("cannot read the attestation log: ") + std::strerror(errno));
    rewrite.put(chunk);
    from += chunk.size();
  }
}

// The end that closes the line ending at `at`: CR LF, CR or LF.
std::string line_end_at(int fd, std::uint64_t at) {
  char end[2] = {0, 0};
  const ssize_t n = ::pread(fd, end, 2, static_cast<off_t>(at));
  if (n >= 2 && end[0] == '\r' && end[1] == '\n') return "\r\n";
  if (n >= 1 && (end[0] == '\r' || end[0] == '\n')) return std::string(1, end[0]);
  return "";
}

// The log rewritten as `edit` says of each of its lines, streamed: what it
// keeps is copied by byte range exactly as it stands (line ends and all),
// so that memory stays bounded whatever the log's size. The caller holds
// the lock. Read again when a writer that went on without the lock
// replaced the log meanwhile. False when no line changed (the file is left
// alone), and for a log git tracks or that is no regular file.
bool rewrite_lines(const Path& log, const std::function<LineEdit(std::string_view line)>& edit) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const fs::DataFile file = internal::try_open_log_file(log);
    if (!file) return false;
    const int fd = file.fd();
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw OSError("cannot read " + log.string());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::optional<LogRewrite> rewrite;
    std::uint64_t copied = 0;
    log_index::detail::scan_lines(fd, 0, size, [&](std::uint64_t offset, std::string_view line, bool closed) {
      // A line longer than any vorbix writes is no line to change.
      if (line == log_index::detail::kOverlongLine) return;
      LineEdit change = edit(line);
      if (change.kind == LineEdit::keep) return;
      if (!rewrite) rewrite.emplace(log, fd, size);
      copy_range(fd, copied, offset, *rewrite);
      const std::uint64_t text_end = offset + line.size();
      const std::string end = closed ? line_end_at(fd, text_end) : std::string();
      if (change.kind == LineEdit::replace) {
        rewrite->put(change.text);
        rewrite->put(end.empty() ? std::string_view("\n") : std::string_view(end));
      }
      copied = text_end + end.size();
    });
    if (!rewrite) return false;
    copy_range(fd, copied, size, *rewrite);
    if (rewrite->replace()) return true;
  }
  throw OSError("cannot rewrite " + log.string() + ": it was replaced while it was being rewritten");
}

// Whether the log holds `bytes`, looked for from its end back, where an
// append carried over by a rewrite lands.
bool log_holds(const Path& log, std::string_view bytes) {
  const fs::DataFile file = internal::try_open_log_file(log);
  const int fd = file.fd();
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || bytes.empty()) return false;
  constexpr std::uint64_t kStep = 1 << 20;
  std::uint64_t end = static_cast<std::uint64_t>(st.st_size);
  std::string chunk;
  while (end >= bytes.size()) {
    const std::uint64_t from = end > kStep + bytes.size() ? end - kStep - bytes.size() : 0;
    chunk.resize(static_cast<std::size_t>(end - from));
    if (!log_index::detail::pread_all(fd, chunk.data(), chunk.size(), from)) return false;
    if (::memmem(chunk.data(), chunk.size(), bytes.data(), bytes.size()) != nullptr) return true;
    if (from == 0) break;
    end = from + bytes.size() - 1;
  }
  return false;
}

}  // namespace

namespace detail {

void settle_append(const Path& log, std::string_view line, fs::FileKey written_to, const Locked* hold) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (fs::file_key(log) == std::optional<fs::FileKey>(written_to)) return;
    written_to = under_log_lock(log, hold, [&] {
      const std::optional<fs::FileKey> now = fs::file_key(log);
      if (now && log_holds(log, line)) return *now;
      return fs::append_line(log, line, std::filesystem::perms(0644), true, internal::link_replaceable);
    });
  }
}

}  // namespace detail

void append_line(const Path& log, const Json& entry, const Locked* hold) {
  internal::refuse_if_tracked(log);
  fs::make_dirs(log.parent_path());
  const std::string line = encode_line(entry);
  const fs::FileKey written_to = under_log_lock(log, hold, [&] {
    // A torn line left where the new one starts would be read as neither.
    try {
      set_aside_tail_locked(log);
    } catch (const std::exception&) {
    }
    return fs::append_line(log, line, std::filesystem::perms(0644), true, internal::link_replaceable);
  });
  // A rewrite that went on without the lock, as this append may have, can
  // have renamed a new log over the file written to.
  detail::settle_append(log, line, written_to, hold);
}

void append_reduced(const Path& log, const ReducedFacts& facts, const Locked* hold) {
  internal::refuse_if_tracked(log);
  fs::make_dirs(log.parent_path());
  const std::string line = reduced_line(facts);
  const std::optional<fs::FileKey> written_to = under_log_lock(log, hold, [&]() -> std::optional<fs::FileKey> {
    if (facts.commit != "unknown" && fs::exists_no_follow(log) &&
        fs::contains_any(log, {logged_pattern(facts.commit)}) == true)
      return std::nullopt;
    try {
      set_aside_tail_locked(log);
    } catch (const std::exception&) {
    }
    return fs::append_line(log, line, std::filesystem::perms(0644), true, internal::link_replaceable);
  });
  if (written_to) detail::settle_append(log, line, *written_to, hold);
}

bool replace_line(const Path& log, const Json& entry, const Locked* hold) {
  // A log git tracks is as good as none here.
  if (!fs::exists_no_follow(log) || internal::tracked_by_git(log)) return false;
  const std::string& commit = entry.at("commit").get_ref<const std::string&>();
  return under_log_lock(log, hold, [&] {
    if (fs::contains_any(log, {commit}) == false) return false;
    try {
      set_aside_tail_locked(log);
    } catch (const std::exception&) {
    }
    bool found = false;
    const bool replaced = rewrite_lines(log, [&](std::string_view line) {
      // Only a line naming the sha is parsed, as in logged_line: a new
      // commit's record is compared with every line of the log.
      if (found || line.find(commit) == std::string_view::npos) return LineEdit{};
      auto value = platform::json::try_loads(line);
      if (!value || !value->is_object() || !commit_equals(*value, commit)) return LineEdit{};
      found = true;
      return LineEdit{LineEdit::replace, encode_line(entry)};
    });
    // A new line that repeats the bytes of the delivered one is still sent
    // again.
    if (replaced) log_index::forget_marks_of(log, commit);
    return replaced;
  });
}

bool is_logged(const Path& log, std::string_view commit) {
  // From the end back: the sha asked about is most often the newest line's
  // (a commit's first parent), and any line of it answers.
  return !commit.empty() && !logged_among(log, {std::string(commit)}).empty();
}

void for_each_log_line(const Path& log, const std::function<void(std::string_view line)>& fn) {
  const fs::DataFile file = internal::try_open_log_file(log);
  if (!file) return;
  log_index::detail::scan_lines(file.fd(), 0, file.size(), [&](std::uint64_t, std::string_view line, bool) { fn(line); });
}

std::unordered_set<std::string> logged_commits(const Path& log) {
  std::unordered_set<std::string> commits;
  try {
    for_each_log_line(log, [&](std::string_view line) {
      line = internal::trim(line);
      if (line.empty()) return;
      auto value = platform::json::try_loads(line);
      if (!value || !value->is_object()) return;
      auto it = value->find("commit");
      if (it != value->end() && it->is_string()) commits.insert(it->get<std::string>());
    });
  } catch (const std::exception&) {
    // What was read stands.
  }
  return commits;
}

namespace {

constexpr std::size_t kFewShas = 16;

// Where the first (last) CR or LF of `bytes` stands, by memchr: a chunk of
// a long line is passed over at memory speed.
std::size_t first_line_end(std::string_view bytes) {
  const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
  const std::size_t upto = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) : bytes.size();
  const void* cr = std::memchr(bytes.data(), '\r', upto);
  if (cr) return static_cast<std::size_t>(static_cast<const char*>(cr) - bytes.data());
  return lf ? upto : std::string_view::npos;
}
std::size_t last_line_end(std::string_view bytes) {
  const void* lf = ::memrchr(bytes.data(), '\n', bytes.size());
  const std::size_t from = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data()) + 1 : 0;
  const void* cr = ::memrchr(bytes.data() + from, '\r', bytes.size() - from);
  if (cr) return static_cast<std::size_t>(static_cast<const char*>(cr) - bytes.data());
  return lf ? from - 1 : std::string_view::npos;
}


// Those of `wanted` some line of the log names, read from its end back;
// with `lines`, each one's newest line too.
std::unordered_set<std::string> scanned_among(const Path& log, const std::unordered_set<std::string_view>& wanted,
                                              std::unordered_map<std::string, Json>* lines = nullptr) {
  std::unordered_set<std::string> found;
  if (wanted.empty()) return found;
  const fs::DataFile file = internal::try_open_log_file(log);
  const int fd = file.fd();
  if (fd < 0) return found;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return found;
  // Chunks from the end back, each extended to the line start before it;
  // a line is parsed only when it names a wanted sha. The first chunk is
  // small, as the sha asked about is most often in the newest lines.
  constexpr off_t kChunk = 256 * 1024;
  off_t chunk = 16 * 1024;
  std::string carry;  // the start of the line the last chunk began inside
  // The line the last chunk began inside is longer than any vorbix writes:
  // it names no commit, and what of it is left is passed over.
  bool overlong = false;
  off_t end = st.st_size;
  std::string buffer;
  for (; end > 0 && found.size() < wanted.size(); chunk = std::min<off_t>(chunk * 4, kChunk)) {
    const off_t from = end > chunk ? end - chunk : 0;
    buffer.resize(static_cast<std::size_t>(end - from));
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, from + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done < buffer.size()) break;
    if (overlong) {
      const std::size_t last = last_line_end(buffer);
      if (last == std::string::npos) {
        end = from;
        continue;
      }
      buffer.resize(last + 1);
      overlong = false;
    }
    buffer += carry;
    std::size_t first = 0;
    if (from > 0) {
      const std::size_t cut = first_line_end(buffer);
      if (cut == std::string::npos) {
        if (buffer.size() > log_index::detail::kMaxLineBytes) {
          overlong = true;
          carry.clear();
        } else {
          // A copy: the buffer keeps its room for the next chunk.
          carry.assign(buffer);
        }
        end = from;
        continue;
      }
      carry = buffer.substr(0, cut);
      first = cut;
    } else {
      carry.clear();
    }
    const std::string_view piece = std::string_view(buffer).substr(first);
    // Many shas: each line's own is looked up.
    if (wanted.size() > kFewShas) {
      for (std::string_view line : split_lines(piece)) {
        const std::optional<std::string_view> named = internal::commit_text_of(line);
        if (!named || !wanted.count(*named) || found.count(std::string(*named))) continue;
        auto value = platform::json::try_loads(internal::trim(line));
        if (value && value->is_object() && commit_equals(*value, *named)) {
          found.insert(std::string(*named));
          if (lines) lines->emplace(std::string(*named), std::move(*value));
        }
      }
      end = from;
      continue;
    }
    // Most chunks name none of the shas: one pass over each for each sha.
    const bool any = std::any_of(wanted.begin(), wanted.end(), [&](std::string_view commit) {
      return !found.count(std::string(commit)) &&
             ::memmem(piece.data(), piece.size(), commit.data(), commit.size()) != nullptr;
    });
    if (!any) {
      end = from;
      continue;
    }
    for (std::string_view line : split_lines(piece)) {
      bool named = false;
      for (std::string_view commit : wanted) {
        if (!found.count(std::string(commit)) && line.find(commit) != std::string_view::npos) {
          named = true;
          break;
        }
      }
      if (!named) continue;
      auto value = platform::json::try_loads(internal::trim(line));
      if (!value || !value->is_object()) continue;
      auto it = value->find("commit");
      if (it == value->end() || !it->is_string() || !wanted.count(it->get_ref<const std::string&>())) continue;
      if (!found.insert(it->get<std::string>()).second) continue;
      if (lines) lines->emplace(it->get<std::string>(), std::move(*value));
    }
    end = from;
  }
  return found;
}

}  // namespace

std::optional<Json> logged_line(const Path& log, std::string_view commit, const Locked* hold) {
  // Cheap test first: the log grows by a line per commit and is scanned on
  // every capture, and a new commit is in none of its lines.
  if (commit.empty()) return std::nullopt;
  if (auto maybe = log_index::maybe_logged(log, {std::string(commit)}, hold); maybe && maybe->empty())
    return std::nullopt;
  // A line written since the state was saved (the commit just recorded)
  // is read from the lines after the part it covers alone.
  if (const std::optional<std::string> text = log_index::lines_past_covered_for(log, commit, hold)) {
    for (std::string_view line : split_lines(*text)) {
      line = internal::trim(line);
      if (line.empty() || line.find(commit) == std::string_view::npos) continue;
      auto value = platform::json::try_loads(line);
      if (value && value->is_object() && commit_equals(*value, commit)) return value;
    }
    return std::nullopt;
  }
  // Elsewhere the commit asked about is still most often among the newest
  // lines: the log is read from its end back, in chunks, and never whole.
  std::unordered_map<std::string, Json> lines;
  scanned_among(log, {commit}, &lines);
  auto it = lines.find(std::string(commit));
  if (it == lines.end()) return std::nullopt;
  return std::move(it->second);
}

std::unordered_set<std::string> logged_among(const Path& log, const std::vector<std::string>& commits) {
  // The side state rules out at once the commits no line names.
  const std::optional<std::vector<std::string>> maybe = log_index::maybe_logged(log, commits);
  std::unordered_set<std::string_view> wanted;
  for (const std::string& commit : maybe ? *maybe : commits)
    if (!commit.empty()) wanted.insert(commit);
  return scanned_among(log, wanted);
}

std::unordered_set<std::string> confirmed_logged_among(const Path& log, const std::vector<MadeCommit>& commits) {
  const std::optional<double> covered = log_index::covered_until(log);
  const double clock = platform::time::now_seconds();
  std::unordered_set<std::string_view> wanted;
  for (const auto& [commit, made] : commits) {
    if (commit.empty()) continue;
    if (!covered || !made || *made <= *covered || *made > clock) wanted.insert(commit);
  }
  return scanned_among(log, wanted);
}

namespace {

std::vector<std::string> newest_lines(const Path& log, std::size_t most, bool attested_only) {
  std::vector<std::string> found;
  try {
    const fs::DataFile file = internal::try_open_log_file(log);
    const std::uint64_t size = file ? file.size() : 0;
    if (size == 0 || most == 0) return found;
    const std::uint64_t from = size > kTailWindow ? size - kTailWindow : 0;
    const std::string tail = fs::read_data_range(file, from, static_cast<std::size_t>(size - from));
    std::vector<std::string_view> lines = split_lines(tail);
    // A window that starts inside a line cuts it.
    if (from > 0 && !lines.empty()) lines.erase(lines.begin());
    for (auto it = lines.rbegin(); it != lines.rend() && found.size() < most; ++it) {
      const auto value = platform::json::try_loads(internal::trim(*it));
      if (!value || !value->is_object() || (attested_only && value->contains("event"))) continue;
      const Json& commit = platform::json::member(*value, "commit");
      if (commit.is_string() && is_valid_commit_hash(commit.get<std::string>()))
        found.push_back(commit.get<std::string>());
    }
  } catch (const std::exception&) {
    // An unreadable log names none.
  }
  return found;
}

}  // namespace

std::vector<std::string> newest_attested(const Path& log, std::size_t most) { return newest_lines(log, most, true); }
std::vector<std::string> newest_logged(const Path& log, std::size_t most) { return newest_lines(log, most, false); }

int merge_reduced_duplicates(const Path& log, const Locked* hold) {
  // The side state counts the script's lines; where it cannot tell, the
  // lines themselves are read.
  if (log_index::has_reduced_lines(log, hold) == false) return 0;
  return under_log_lock(log, hold, [&] {
    // Three streamed reads, none of which holds more than a line and the
    // few shas the script wrote lines for: the reduced lines' shas, those
    // of them the tool also wrote a full line for, then the rewrite
    // without the reduced lines of those.
    const auto commit_of = [](std::string_view line) -> std::optional<std::string> {
      auto value = platform::json::try_loads(internal::trim(line));
      if (!value || !value->is_object()) return std::nullopt;
      auto commit = value->find("commit");
      if (commit == value->end() || !commit->is_string()) return std::nullopt;
      return commit->get<std::string>();
    };
    std::unordered_set<std::string> reduced;
    for_each_log_line(log, [&](std::string_view line) {
      if (shape_of(line) != LineShape::reduced) return;
      if (auto commit = commit_of(line); commit && is_valid_commit_hash(*commit)) reduced.insert(std::move(*commit));
    });
    if (reduced.empty()) return 0;
    std::unordered_set<std::string> full;
    for_each_log_line(log, [&](std::string_view line) {
      const std::optional<std::string_view> named = internal::commit_text_of(line);
      if (!named || !reduced.count(std::string(*named)) || shape_of(line) != LineShape::full) return;
      if (auto commit = commit_of(line); commit && reduced.count(*commit)) full.insert(std::move(*commit));
    });
    if (full.empty()) return 0;
    int dropped = 0;
    const bool rewritten = rewrite_lines(log, [&](std::string_view line) {
      const std::optional<std::string_view> named = internal::commit_text_of(line);
      if (!named || !full.count(std::string(*named)) || shape_of(line) != LineShape::reduced) return LineEdit{};
      const std::optional<std::string> commit = commit_of(line);
      if (!commit || !full.count(*commit)) return LineEdit{};
      ++dropped;
      return LineEdit{LineEdit::drop, {}};
    });
    return rewritten ? dropped : 0;
  });
}

AttestationLog read_log(const Path& log_path) { return log_index::read(log_path); }

}  // namespace vorbix::records
