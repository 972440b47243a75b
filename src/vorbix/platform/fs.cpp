#include "vorbix/platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::platform::fs {

namespace {

// "Permission denied" -> "permission denied", to read well after a colon.
std::string reason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

[[noreturn]] void throw_os(const std::string& what, const stdfs::path& p, int err) {
  const std::string message = what + " " + p.string() + ": " + reason(err);
  if (err == ENOENT) throw FileNotFoundError(message);
  if (err == EACCES || err == EPERM) throw PermissionError(message);
  if (err == EEXIST) throw OSError(message, "FileExistsError");
  throw OSError(message);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes and reports close()'s own failure (deferred write errors on NFS).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// 0 on success, else the errno.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

constexpr std::size_t kTempSuffixLength = 10;
// No live writer holds a temporary this long between creating and renaming it.
constexpr std::time_t kStaleTempSeconds = 3600;

std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng(std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 32));
  const std::uint64_t v = rng() ^ counter.fetch_add(1);
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (std::size_t i = 0; i < kTempSuffixLength; ++i) s += digits[(v >> (i * 6)) % 36];
  return s;
}

// "." + a name + ".tmp" + a suffix of temp_suffix()'s alphabet and length:
// a temporary of this writer, for whichever file of the directory.
bool is_writer_temp(std::string_view entry) {
  constexpr std::string_view marker = ".tmp";
  if (entry.size() < 2 + marker.size() + kTempSuffixLength || entry.front() != '.') return false;
  const std::string_view tail = entry.substr(entry.size() - kTempSuffixLength - marker.size());
  if (tail.substr(0, marker.size()) != marker) return false;
  for (const char c : tail.substr(marker.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A write killed between creating its temporary and renaming it leaves the
// temporary behind for good, and most files (one record per commit) are
// never written again; so the next write into the directory clears every
// temporary of this writer there that is old enough to belong to no live
// writer. One pass over the directory, a stat only for names of the
// pattern; best-effort.
void remove_stale_temps(const stdfs::path& dir) noexcept {
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return;
  const int dirfd = ::dirfd(listing);
  const std::time_t cutoff = std::time(nullptr) - kStaleTempSeconds;
  while (dirent* e = ::readdir(listing)) {
    if (!is_writer_temp(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime < cutoff) ::unlinkat(dirfd, e->d_name, 0);
  }
  ::closedir(listing);
}

stdfs::path parent_of(const stdfs::path& file) {
  stdfs::path parent = file.parent_path();
  return parent.empty() ? stdfs::path(".") : parent;
}

// Removes the directory `name` under `dirfd` and all it holds, opening each
// level with O_NOFOLLOW so a symlink swapped in is unlinked, never entered.
void remove_tree_at(int dirfd, const char* name, const stdfs::path& shown) {
  Fd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return;
    }
    if (errno == ENOENT) return;
    throw_os("cannot remove", shown, errno);
  }
  std::vector<std::pair<std::string, bool>> entries;  // name, is a directory
  {
    const int dup = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* dir = dup >= 0 ? ::fdopendir(dup) : nullptr;
    if (!dir) {
      const int err = errno;
      if (dup >= 0) ::close(dup);
      throw_os("cannot remove", shown, err);
    }
    while (dirent* e = ::readdir(dir)) {
      const std::string entry = e->d_name;
      if (entry == "." || entry == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(fd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      entries.emplace_back(entry, is_dir);
    }
    ::closedir(dir);
  }
  for (const auto& [entry, is_dir] : entries) {
    if (is_dir) {
      remove_tree_at(fd.get(), entry.c_str(), shown / entry);
    } else if (::unlinkat(fd.get(), entry.c_str(), 0) != 0) {
      if (errno == EISDIR) {
        remove_tree_at(fd.get(), entry.c_str(), shown / entry);
      } else if (errno != ENOENT) {
        throw_os("cannot remove", shown / entry, errno);
      }
    }
  }
  fd.reset();
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) throw_os("cannot remove", shown, errno);
}

// mkdir -p; 0 or the errno.
int create_dirs(const stdfs::path& dir, stdfs::perms mode) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  const stdfs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (const int err = create_dirs(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode) & 07777) == 0) return 0;
  const int err = errno;
  // Another process may have created it in between.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

// Waits a bounded time for the exclusive lock, then goes on without it: an
// appender that stalls must not stall every hook behind it.
void lock_for_append(int fd) {
  constexpr int kAttempts = 2000;  // about two seconds
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    if (errno != EWOULDBLOCK && errno != EINTR) return;
    ::usleep(1000);
  }
}

}  // namespace

void write_atomic(const stdfs::path& file, std::string_view content, const WriteOptions& options) {
  const stdfs::path dir = parent_of(file);
  if (options.make_parents) {
    if (const int err = create_dirs(dir, stdfs::perms(0755))) throw_os("cannot write", file, err);
  }
  auto mode = static_cast<mode_t>(options.mode) & 07777;
  if (!options.force_mode) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }

  // Before the new temporary: on a full disk the old ones hold the space.
  remove_stale_temps(dir);
  stdfs::path temp;
  Fd fd;
  // Appended piece by piece: GCC 12 misreads `"." + name` as an overlapping copy (-Wrestrict).
  std::string prefix = ".";
  prefix += file.filename().string();
  prefix += ".tmp";
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    temp = dir / (prefix + temp_suffix());
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0 && errno != EEXIST) throw_os("cannot write", file, errno);
  }
  if (fd.get() < 0) throw_os("cannot write", file, EEXIST);

  int err = 0;
  // The umask only narrows the mode given to open(); set it exactly.
  if (::fchmod(fd.get(), mode) != 0) err = errno;
  if (!err) err = write_all(fd.get(), content);
  if (!err && options.durable && ::fsync(fd.get()) != 0) err = errno;
  if (fd.close() != 0 && !err) err = errno;
  if (!err && ::rename(temp.c_str(), file.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(temp.c_str());
    throw_os("cannot write", file, err);
  }
}

std::optional<bool> contains_any(const stdfs::path& file, std::initializer_list<std::string_view> needles) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::size_t longest = 0;
  for (std::string_view needle : needles) longest = std::max(longest, needle.size());
  // Through one small buffer, each read after the tail of the one before
  // (a needle may span two): a fresh buffer the file's size costs a page
  // fault on every page of it.
  constexpr std::size_t kChunk = 64 * 1024;
  std::string window(kChunk + longest, '\0');
  std::size_t kept = 0;
  while (true) {
    const ssize_t n = ::read(fd.get(), window.data() + kept, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return false;
    const std::string_view seen(window.data(), kept + static_cast<std::size_t>(n));
    for (std::string_view needle : needles)
      if (!needle.empty() && ::memmem(seen.data(), seen.size(), needle.data(), needle.size()) != nullptr) return true;
    kept = std::min(seen.size(), longest > 0 ? longest - 1 : 0);
    std::memmove(window.data(), seen.data() + seen.size() - kept, kept);
  }
}

std::string read_bytes(const stdfs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_os("cannot read", file, errno);
  struct stat st {};
  const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  // Straight into the string, sized from the file with room to see its end:
  // a large buffer on the stack cost every read fresh stack pages and a copy.
  std::string out(regular ? static_cast<std::size_t>(st.st_size) + 1 : std::size_t{4096}, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os("cannot read", file, errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return out;
}

std::string read_range(const stdfs::path& file, std::uintmax_t offset, std::size_t length) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_os("cannot read", file, errno);
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd.get(), out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os("cannot read", file, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::optional<std::string> read_text_lossy(const stdfs::path& file) {
  try {
    return text::decode_lossy(read_bytes(file));
  } catch (const OSError&) {
    return std::nullopt;
  }
}

void append_line(const stdfs::path& file, std::string_view line, stdfs::perms mode) {
  if (const int err = create_dirs(parent_of(file), stdfs::perms(0755))) throw_os("cannot append to", file, err);
  // Read access is needed to look at the last byte.
  Fd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode) & 07777));
  if (fd.get() < 0) throw_os("cannot append to", file, errno);
  // Another appender's write in progress shows a partial size, whose last
  // byte is no newline: hold the lock between looking and writing.
  lock_for_append(fd.get());
  std::string record;
  record.reserve(line.size() + 2);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os("cannot append to", file, errno);
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') record += '\n';
  }
  record.append(line).append("\n");
  // One write() with O_APPEND keeps concurrent appenders' lines whole.
  if (const int err = write_all(fd.get(), record)) throw_os("cannot append to", file, err);
  if (fd.close() != 0) throw_os("cannot append to", file, errno);
}

bool remove_no_follow(const stdfs::path& p) {
  std::string text = p.string();
  // "link/" would make lstat look through the link.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  struct stat st {};
  if (::lstat(text.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_os("cannot remove", p, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(text.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    if (errno != EISDIR) throw_os("cannot remove", p, errno);
  }
  remove_tree_at(AT_FDCWD, text.c_str(), p);
  return true;
}

void make_dirs(const stdfs::path& dir, stdfs::perms mode) {
  if (const int err = create_dirs(dir, mode)) throw_os("cannot create directory", dir, err);
}

bool is_symlink(const stdfs::path& p) noexcept {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists_no_follow(const stdfs::path& p) noexcept {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::optional<double> mtime(const stdfs::path& p) noexcept {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

stdfs::path resolve(const stdfs::path& p) noexcept {
  try {
    std::error_code ec;
    stdfs::path absolute = stdfs::absolute(p, ec);
    if (ec) return p.lexically_normal();
    stdfs::path out = stdfs::weakly_canonical(absolute, ec);
    if (ec) return absolute.lexically_normal();
    return out;
  } catch (...) {
    return {};
  }
}

bool is_within(const stdfs::path& p, const stdfs::path& root) noexcept {
  try {
    const stdfs::path a = resolve(p);
    const stdfs::path b = resolve(root);
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi) {
      // A trailing separator leaves an empty last element.
      if (bi->empty()) continue;
      if (ai == a.end() || *ai != *bi) return false;
      ++ai;
    }
    return !b.empty();
  } catch (...) {
    return false;
  }
}

void rename_noreplace(const stdfs::path& from, const stdfs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A filesystem without the flag: link() refuses an existing name for
    // files; a directory can only be checked, then renamed.
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) throw_os("cannot move", from, errno);
    if (!S_ISDIR(st.st_mode)) {
      if (::link(from.c_str(), to.c_str()) != 0) throw_os("cannot move " + from.string() + " to", to, errno);
      if (::unlink(from.c_str()) != 0) {
        err = errno;
        ::unlink(to.c_str());
        throw_os("cannot move", from, err);
      }
      return;
    }
    if (::lstat(to.c_str(), &st) == 0) throw_os("cannot move " + from.string() + " to", to, EEXIST);
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    err = errno;
  }
  throw_os("cannot move " + from.string() + " to", to, err);
}

stdfs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  throw OSError("cannot determine the home directory");
}

}  // namespace vorbix::platform::fs
