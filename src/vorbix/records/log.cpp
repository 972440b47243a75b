// The attestation log: its reader, the one appender and the in-place
// rewriter of one commit's line, all serialised on the log's sidecar lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "vorbix/paths.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/time.hpp"
#include "vorbix/records/log_index.hpp"
#include "vorbix/records/log_internal.hpp"
#include "vorbix/records/log_line.hpp"

namespace vorbix::records {

namespace fs = vorbix::platform::fs;

namespace {

// Bytes gathered before one write of a rewrite.
constexpr std::size_t kRewriteChunk = 1 << 20;

// The whole file as bytes; none on any operating-system failure.
std::optional<std::string> read_log_bytes(const Path& log) {
  try {
    return fs::read_bytes(log);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool commit_equals(const Json& object, std::string_view commit) {
  auto it = object.find("commit");
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == commit;
}

void rewrite_log(const Path& log, const std::string& text) {
  rewrite_streamed(log, [&](const LogBytes& put) { put(text); });
}

// Each line of `text` with the end that closed it (LF, CR LF, CR, or none
// for a last line without one): a rewrite gives back what it does not change
// exactly as it found it.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    const std::size_t end = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? i + 2 : i + 1;
    fn(text.substr(start, i - start), text.substr(i, end - i));
    start = end;
    i = end - 1;
  }
  if (start < text.size()) fn(text.substr(start), std::string_view());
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
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(log, ec);
  if (ec || size == 0) return;
  // The common case, a whole last line, costs one byte's read.
  if (fs::read_range(log, size - 1, 1) == "\n") return;
  const std::uintmax_t from = size > kTailWindow ? size - kTailWindow : 0;
  const std::string tail = fs::read_range(log, from, kTailWindow);
  if (tail.empty() || tail.back() == '\n') return;
  const std::size_t end = tail.rfind('\n');
  if (end == std::string::npos && from > 0) return;  // longer than any line: not ours to judge
  const std::string torn = tail.substr(end == std::string::npos ? 0 : end + 1);
  const std::string_view text = internal::trim(torn);
  if (text.empty()) return;
  if (auto value = platform::json::try_loads(text); value && value->is_object()) return;
  const Path side = torn_lines_path(log);
  fs::append_line(side, torn);
  const std::uintmax_t keep = from + (end == std::string::npos ? 0 : end + 1);
  const int fd = fs::open_file(log, O_WRONLY);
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
    if (!fs::exists_no_follow(log)) return;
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

void rewrite_streamed(const Path& log, const std::function<void(const LogBytes& put)>& write) {
  std::string name = (log.parent_path() / (log.filename().string() + ".XXXXXX.tmp")).string();
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  const int fd = ::mkstemps(buffer.data(), 4);
  if (fd < 0) throw OSError("cannot rewrite " + log.string() + ": " + std::strerror(errno));
  const std::string temp(buffer.data());
  std::string out;
  int error = 0;
  const auto flush = [&] {
    std::size_t done = 0;
    while (!error && done < out.size()) {
      const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = errno;
      else done += static_cast<std::size_t>(n);
    }
    out.clear();
  };
  try {
    write([&](std::string_view bytes) {
      out.append(bytes);
      if (out.size() >= kRewriteChunk) flush();
    });
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  flush();
  if (!error && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    throw OSError("cannot rewrite " + log.string() + ": " + std::strerror(error));
  }
  if (::rename(temp.c_str(), log.c_str()) != 0) {
    error = errno;
    ::unlink(temp.c_str());
    throw OSError("cannot replace " + log.string() + ": " + std::strerror(error));
  }
}

void append_line(const Path& log, const Json& entry, const Locked* hold) {
  fs::make_dirs(log.parent_path());
  const std::string line = encode_line(entry);
  under_log_lock(log, hold, [&] {
    // A torn line left where the new one starts would be read as neither.
    try {
      set_aside_tail_locked(log);
    } catch (const std::exception&) {
    }
    fs::append_line(log, line);
  });
}

bool replace_line(const Path& log, const Json& entry, const Locked* hold) {
  if (!fs::exists_no_follow(log)) return false;
  const std::string& commit = entry.at("commit").get_ref<const std::string&>();
  return under_log_lock(log, hold, [&] {
    if (fs::contains_any(log, {commit}) == false) return false;
    try {
      set_aside_tail_locked(log);
    } catch (const std::exception&) {
    }
    // The delivery marks folded in first: a new line that repeats the bytes
    // of a delivered one is still sent again.
    log_index::fold_marks(log);
    const std::string text = fs::read_bytes(log);
    std::string out;
    out.reserve(text.size() + 256);
    bool replaced = false;
    for_each_line(text, [&](std::string_view line, std::string_view end) {
      // Only a line naming the sha is parsed, as in logged_line: a new
      // commit's record is compared with every line of the log.
      if (!replaced && line.find(commit) != std::string_view::npos) {
        auto value = platform::json::try_loads(line);
        if (value && value->is_object() && commit_equals(*value, commit)) {
          out += encode_line(entry);
          out += end.empty() ? std::string_view("\n") : end;
          replaced = true;
          return;
        }
      }
      out.append(line);
      out.append(end);
    });
    if (!replaced) return false;
    rewrite_log(log, out);
    return true;
  });
}

std::optional<Json> logged_line(const Path& log, std::string_view commit, const Locked* hold) {
  // Cheap test first: the log grows by a line per commit and is scanned on
  // every capture, and a new commit is in none of its lines.
  if (commit.empty()) return std::nullopt;
  if (auto maybe = log_index::maybe_logged(log, {std::string(commit)}, hold); maybe && maybe->empty())
    return std::nullopt;
  if (fs::contains_any(log, {commit}) != true) return std::nullopt;
  auto text = read_log_bytes(log);
  if (!text) return std::nullopt;
  for (std::string_view line : split_lines(*text)) {
    line = internal::trim(line);
    if (line.empty() || line.find(commit) == std::string_view::npos) continue;
    auto value = platform::json::try_loads(line);
    if (value && value->is_object() && commit_equals(*value, commit)) return value;
  }
  return std::nullopt;
}

bool is_logged(const Path& log, std::string_view commit) {
  // From the end back: the sha asked about is most often the newest line's
  // (a commit's first parent), and any line of it answers.
  return !commit.empty() && !logged_among(log, {std::string(commit)}).empty();
}

std::unordered_set<std::string> logged_commits(const Path& log) {
  std::unordered_set<std::string> commits;
  auto text = read_log_bytes(log);
  if (!text) return commits;
  for (std::string_view line : split_lines(*text)) {
    line = internal::trim(line);
    if (line.empty()) continue;
    auto value = platform::json::try_loads(line);
    if (!value || !value->is_object()) continue;
    auto it = value->find("commit");
    if (it != value->end() && it->is_string()) commits.insert(it->get<std::string>());
  }
  return commits;
}

namespace {

constexpr std::size_t kFewShas = 16;


// Those of `wanted` some line of the log names, read from its end back.
std::unordered_set<std::string> scanned_among(const Path& log, const std::unordered_set<std::string_view>& wanted) {
  std::unordered_set<std::string> found;
  if (wanted.empty()) return found;
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return found;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return found;
  }
  // Chunks from the end back, each extended to the line start before it;
  // a line is parsed only when it names a wanted sha. The first chunk is
  // small, as the sha asked about is most often in the newest lines.
  constexpr off_t kChunk = 256 * 1024;
  off_t chunk = 16 * 1024;
  std::string carry;  // the start of the line the last chunk began inside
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
    buffer += carry;
    std::size_t first = 0;
    if (from > 0) {
      const std::size_t cut = buffer.find_first_of("\r\n");
      if (cut == std::string::npos) {
        carry = std::move(buffer);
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
        if (value && value->is_object() && commit_equals(*value, *named)) found.insert(std::string(*named));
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
      if (it != value->end() && it->is_string() && wanted.count(it->get_ref<const std::string&>()))
        found.insert(it->get<std::string>());
    }
    end = from;
  }
  ::close(fd);
  return found;
}

}  // namespace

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

int merge_reduced_duplicates(const Path& log, const Locked* hold) {
  // The side state counts the script's lines; where it cannot tell, the
  // lines themselves are read.
  if (log_index::has_reduced_lines(log, hold) == false) return 0;
  return under_log_lock(log, hold, [&] {
    const std::string text = fs::read_bytes(log);
    std::vector<std::pair<std::string_view, std::string_view>> lines;
    for_each_line(text, [&](std::string_view line, std::string_view end) { lines.emplace_back(line, end); });
    // A sha the tool wrote a full line for needs no line of the script's.
    std::unordered_set<std::string> full;
    std::vector<std::optional<std::string>> reduced_commit(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto value = platform::json::try_loads(internal::trim(lines[i].first));
      if (!value || !value->is_object()) continue;
      auto commit = value->find("commit");
      if (commit == value->end() || !commit->is_string()) continue;
      if (shape_of_members(*value) == LineShape::reduced) {
        reduced_commit[i] = commit->get<std::string>();
      } else {
        full.insert(commit->get<std::string>());
      }
    }
    std::string out;
    out.reserve(text.size());
    int dropped = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (reduced_commit[i] && is_valid_commit_hash(*reduced_commit[i]) && full.count(*reduced_commit[i]) > 0) {
        ++dropped;
        continue;
      }
      out.append(lines[i].first);
      out.append(lines[i].second);
    }
    if (dropped > 0) rewrite_log(log, out);
    return dropped;
  });
}

AttestationLog read_log(const Path& log_path) { return log_index::read(log_path); }

}  // namespace vorbix::records
