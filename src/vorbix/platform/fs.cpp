#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/text.hpp"

namespace vorbix::platform::fs {

namespace {

// "Permission denied" -> "permission denied", to read well after a colon.
std::string reason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] = static_cast<char>(r[0] - 'A' + 'a');
  return r;
}

// The errno of the last OSError thrown here, for the callers that answer
// with errno instead of throwing.
thread_local int g_last_error = 0;

[[noreturn]] void throw_os(const std::string& what, const stdfs::path& p, int err) {
  g_last_error = err;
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
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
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
  // Seeded by the kernel: std::random_device first asks the processor for a
  // random instruction, which under a hypervisor costs more than the write.
  thread_local std::mt19937_64 rng([] {
    std::uint64_t seed = 0;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
      seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return seed ^ (static_cast<std::uint64_t>(::getpid()) << 32);
  }());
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
void remove_stale_temps(int dirfd) noexcept {
  const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;
  DIR* listing = ::fdopendir(dup);
  if (!listing) {
    ::close(dup);
    return;
  }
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


// ---- containment

struct Roots {
  std::mutex mutex;
  std::vector<stdfs::path> list;  // absolute and lexically normal
};

Roots& roots() {
  static auto* r = new Roots;
  return *r;
}

// Absolute (against the working directory) and lexically normal, without a
// trailing separator; no link is resolved.
stdfs::path absolute_normal(const stdfs::path& p) {
  stdfs::path out = p;
  if (!out.is_absolute()) {
    std::error_code ec;
    out = stdfs::current_path(ec) / out;
  }
  std::string text = out.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The components of `p` below `root`; nullopt when `p` is not under it.
std::optional<std::vector<std::string>> parts_below(const stdfs::path& root, const stdfs::path& p) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (pi == p.end() || *pi != *ri) return std::nullopt;
  }
  std::vector<std::string> out;
  for (; pi != p.end(); ++pi) {
    if (pi->empty() || *pi == ".") continue;
    if (*pi == "..") return std::nullopt;
    out.push_back(pi->string());
  }
  return out;
}

// A path as a warning may show it: control characters become "?".
std::string shown(const stdfs::path& p) {
  std::string out;
  const std::string text = p.string();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += '?';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void warn_link(const stdfs::path& link) {
  log::warn_once("Not following the symbolic link " + shown(link) + "; vorbix leaves it and what it points to alone.");
}

[[noreturn]] void refuse(const std::string& what, const stdfs::path& file, const stdfs::path& link) {
  warn_link(link);
  throw LinkRefused(what + " " + file.string() + ": " + link.string() + " is a symbolic link");
}

struct Contained {
  stdfs::path root;
  std::vector<std::string> parts;
};

std::optional<Contained> contained(const stdfs::path& p) {
  const stdfs::path abs = absolute_normal(p);
  Roots& r = roots();
  std::lock_guard lock(r.mutex);
  std::optional<Contained> best;
  for (const stdfs::path& root : r.list) {
    auto parts = parts_below(root, abs);
    if (!parts) continue;
    if (!best || root.string().size() > best->root.string().size()) best = Contained{root, std::move(*parts)};
  }
  return best;
}

// The directory that holds a file, opened, and the file's name in it.
struct Located {
  Fd dir;
  std::string leaf;
  stdfs::path dir_path;
  bool contained = false;
};

// Opens `dir` (a path that may be followed); creates it first when asked.
int open_plain_dir(const stdfs::path& dir, bool create, mode_t mode) {
  if (create) {
    if (const int err = create_dirs(dir, stdfs::perms(mode))) {
      errno = err;
      return -1;
    }
  }
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Walks from the root to the directory `count` components below it, one
// component at a time, never following a link; creates what is missing when
// asked. Returns the descriptor (the caller's to close). Throws OSError, or
// LinkRefused naming the link met.
int walk(const Contained& c, std::size_t count, bool create, mode_t mode, const std::string& what,
        const stdfs::path& file) {
  Fd fd(open_plain_dir(c.root, create, mode));
  if (fd.get() < 0) throw_os(what, file, errno);
  stdfs::path at = c.root;
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = c.parts[i].c_str();
    at /= c.parts[i];
    int next = ::openat(fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = next < 0 ? errno : 0;
    if (next < 0 && err == ENOENT && create) {
      if (::mkdirat(fd.get(), name, mode) != 0 && errno != EEXIST) throw_os(what, file, errno);
      next = ::openat(fd.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      err = next < 0 ? errno : 0;
    }
    if (next < 0) {
      struct stat st {};
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        refuse(what, file, at);
      }
      throw_os(what, file, err);
    }
    fd.reset(next);
  }
  return fd.release();
}

// The parent of `file` opened: walked from its root when it lies under one,
// else opened as the system resolves it.
Located locate(const stdfs::path& file, bool create_parents, const std::string& what) {
  Located out;
  if (auto c = contained(file); c && !c->parts.empty()) {
    out.contained = true;
    out.leaf = c->parts.back();
    out.dir.reset(walk(*c, c->parts.size() - 1, create_parents, 0755, what, file));
    out.dir_path = parent_of(file);
    return out;
  }
  out.dir_path = parent_of(file);
  out.leaf = file.filename().string();
  if (out.leaf.empty() || out.leaf == "." || out.leaf == "..") {
    out.leaf = absolute_normal(file).filename().string();
    out.dir_path = absolute_normal(file).parent_path();
  }
  out.dir.reset(open_plain_dir(out.dir_path, create_parents, 0755));
  if (out.dir.get() < 0) throw_os(what, file, errno);
  return out;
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

// What a file that is no regular file is, for a message.
std::string kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

// Removes what stands at the located name when it is neither a regular
// file nor a folder, so that a new file takes its place; one warning line
// names it. Never follows it.
void replace_odd_entry(const Located& at, const stdfs::path& file) {
  struct stat st {};
  if (::fstatat(at.dir.get(), at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return;
  if (::unlinkat(at.dir.get(), at.leaf.c_str(), 0) != 0 && errno != ENOENT) throw_os("cannot replace", file, errno);
  log::warn_once("Replaced " + shown(file) + ", which was " + kind_of(st.st_mode) + ", with a new file of vorbix's own.");
}

void warn_link_replaced(const stdfs::path& file) {
  log::warn_once("Replaced " + shown(file) +
                 ", which was a symbolic link, with a new file of vorbix's own; what it pointed to is left alone.");
}

// The folder that holds a data file, reached from `root` when it holds the
// file, else as locate() reaches it.
Located locate_data(const stdfs::path& file, const stdfs::path& root) {
  if (!root.empty()) {
    const stdfs::path base = absolute_normal(root);
    if (auto parts = parts_below(base, absolute_normal(file)); parts && !parts->empty()) {
      Located out;
      out.contained = true;
      out.leaf = parts->back();
      out.dir.reset(walk(Contained{base, std::move(*parts)}, parts->size() - 1, false, 0755, "cannot read", file));
      out.dir_path = parent_of(file);
      return out;
    }
  }
  return locate(file, false, "cannot read");
}

}  // namespace

void contain_under(const stdfs::path& root) noexcept {
  try {
    if (root.empty()) return;
    stdfs::path abs = absolute_normal(root);
    // A home directory kept under git is the user's own: the links made
    // there on purpose for agent configuration stay followed.
    if (abs == absolute_normal(home_dir())) return;
    Roots& r = roots();
    std::lock_guard lock(r.mutex);
    if (std::find(r.list.begin(), r.list.end(), abs) == r.list.end()) r.list.push_back(std::move(abs));
  } catch (...) {
  }
}

std::optional<stdfs::path> containing_root(const stdfs::path& p) {
  if (auto c = contained(p)) return c->root;
  return std::nullopt;
}

std::optional<stdfs::path> write_target(const stdfs::path& file) {
  if (!::vorbix::platform::fs::is_symlink(file)) return file;
  const stdfs::path target = resolve(file);
  if (const auto root = containing_root(file); root && !is_within(target, *root)) {
    warn_link(file);
    return std::nullopt;
  }
  return target;
}

void write_atomic(const stdfs::path& file, std::string_view content, const WriteOptions& options) {
  Located at = locate(file, options.make_parents, "cannot write");
  auto mode = static_cast<mode_t>(options.mode) & 07777;
  struct stat st {};
  if (::fstatat(at.dir.get(), at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (options.replace_odd && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      // The rename below replaces the entry itself, never what it names.
      log::warn_once("Replaced " + shown(file) + ", which was " + kind_of(st.st_mode) +
                     ", with a new file of vorbix's own.");
      st.st_mode = mode;
    } else if (S_ISLNK(st.st_mode) && options.replace_link && options.replace_link(file)) {
      // The rename below replaces the link itself; its target is never
      // looked at.
      warn_link_replaced(file);
      st.st_mode = mode;
    } else if (S_ISLNK(st.st_mode)) {
      // Under a root the link is left as it is; elsewhere the new file
      // replaces the link as before, its target's mode kept.
      if (at.contained) refuse("cannot write", file, file);
      if (::stat(file.c_str(), &st) != 0) st.st_mode = mode;
    }
    if (!options.force_mode) mode = st.st_mode & 07777;
  }

  std::optional<Located> temps;
  if (!options.temps_dir.empty()) temps.emplace(locate(options.temps_dir / ".t", true, "cannot write"));
  const int temps_fd = temps ? temps->dir.get() : at.dir.get();
  // Before the new temporary: on a full disk the old ones hold the space.
  remove_stale_temps(temps_fd);
  std::string temp;
  Fd fd;
  // Appended piece by piece: GCC 12 misreads `"." + name` as an overlapping copy (-Wrestrict).
  std::string prefix = ".";
  prefix += at.leaf;
  prefix += ".tmp";
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    temp = prefix + temp_suffix();
    fd.reset(::openat(temps_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0 && errno != EEXIST) throw_os("cannot write", file, errno);
  }
  if (fd.get() < 0) throw_os("cannot write", file, EEXIST);

  int err = 0;
  // The umask only narrows the mode given to open(); set it exactly.
  if (::fchmod(fd.get(), mode) != 0) err = errno;
  if (!err) err = write_all(fd.get(), content);
  if (!err && options.durable && ::fsync(fd.get()) != 0) err = errno;
  if (fd.close() != 0 && !err) err = errno;
  if (!err && ::renameat(temps_fd, temp.c_str(), at.dir.get(), at.leaf.c_str()) != 0) err = errno;
  if (err) {
    ::unlinkat(temps_fd, temp.c_str(), 0);
    throw_os("cannot write", file, err);
  }
}

std::optional<bool> contains_any(const stdfs::path& file, std::initializer_list<std::string_view> needles) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  std::size_t longest = 0;
  for (std::string_view needle : needles) longest = std::max(longest, needle.size());
  // Through one small buffer, each read after the tail of the one before
  // (a needle may span two): a fresh buffer the file's size costs a page
  // fault on every page of it, and one larger than a small file costs the
  // pages it never fills (a page at least: the file may grow meanwhile).
  const std::size_t chunk = std::clamp<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 4096, 64 * 1024);
  std::string window(chunk + longest, '\0');
  std::size_t kept = 0;
  while (true) {
    const ssize_t n = ::read(fd.get(), window.data() + kept, chunk);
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

namespace {

// The file's bytes; nullopt where it cannot be opened or read, its errno in
// `error`. A file that is often missing (git's state files) costs no thrown
// error this way.
std::optional<std::string> bytes_of(const stdfs::path& file, int& error) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = errno;
    return std::nullopt;
  }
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
      error = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return out;
}

}  // namespace

std::string read_bytes(const stdfs::path& file) {
  int error = 0;
  std::optional<std::string> bytes = bytes_of(file, error);
  if (!bytes) throw_os("cannot read", file, error);
  return std::move(*bytes);
}

namespace {

// Up to `length` bytes at `offset`, fewer at the file's end; nullopt on a
// read error, whose errno is left in `error`.
std::optional<std::string> pread_up_to(int fd, std::uint64_t offset, std::size_t length, int& error) {
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::string read_range(const stdfs::path& file, std::uintmax_t offset, std::size_t length) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_os("cannot read", file, errno);
  int error = 0;
  std::optional<std::string> out = pread_up_to(fd.get(), offset, length, error);
  if (!out) throw_os("cannot read", file, error);
  return std::move(*out);
}

std::optional<std::string> read_text_lossy(const stdfs::path& file) {
  int error = 0;
  const std::optional<std::string> bytes = bytes_of(file, error);
  if (!bytes) return std::nullopt;
  return text::decode_lossy(*bytes);
}

FileKey append_line(const stdfs::path& file, std::string_view line, stdfs::perms mode, bool replace_odd,
                    LinkRule replace_link) {
  Located at = locate(file, true, "cannot append to");
  if (replace_odd) replace_odd_entry(at, file);
  if (replace_link) {
    struct stat st {};
    if (::fstatat(at.dir.get(), at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
        replace_link(file)) {
      // A new file with the one line, renamed over the link itself.
      WriteOptions options;
      options.mode = mode;
      options.force_mode = true;
      options.make_parents = false;
      options.replace_link = replace_link;
      std::string record(line);
      record += '\n';
      write_atomic(file, record, options);
      if (const std::optional<FileKey> key = file_key(file)) return *key;
      throw_os("cannot append to", file, ENOENT);
    }
  }
  // Read access is needed to look at the last byte. Without blocking: a
  // FIFO put there would hold the append for good.
  Fd fd(::openat(at.dir.get(), at.leaf.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                 static_cast<mode_t>(mode) & 07777));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP) refuse("cannot append to", file, file);
    throw_os("cannot append to", file, err);
  }
  {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_os("cannot append to", file, errno);
    if (!S_ISREG(st.st_mode)) throw OSError("cannot append to " + file.string() + ": it is " + kind_of(st.st_mode));
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  }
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
  return FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

namespace {

// The parent of `p` for a removal; nullopt when it is missing or refused.
std::optional<Located> locate_for_removal(const stdfs::path& p) {
  try {
    return locate(p, false, "cannot remove");
  } catch (const LinkRefused&) {
    return std::nullopt;
  } catch (const OSError& e) {
    // A missing parent (or a file where one was expected) holds nothing.
    struct stat st {};
    if (::lstat(parent_of(p).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    throw;
  }
}

stdfs::path without_trailing_separators(const stdfs::path& p) {
  std::string text = p.string();
  // "link/" would make lstat look through the link.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The directory and name of `path`'s entry, its own status (a link not
// followed) in `st`; none when there is nothing there to remove.
std::optional<Located> entry_to_remove(const stdfs::path& path, struct stat& st) {
  auto at = locate_for_removal(without_trailing_separators(path));
  if (!at) return std::nullopt;
  if (::fstatat(at->dir.get(), at->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_os("cannot remove", path, errno);
  }
  return at;
}

}  // namespace

bool remove_no_follow(const stdfs::path& path) {
  struct stat st {};
  auto at = entry_to_remove(path, st);
  if (!at) return false;
  const char* leaf = at->leaf.c_str();
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(at->dir.get(), leaf, 0) == 0) return true;
    if (errno == ENOENT) return false;
    if (errno != EISDIR) throw_os("cannot remove", path, errno);
  }
  remove_tree_at(at->dir.get(), leaf, path);
  return true;
}

int open_file(const stdfs::path& file, int flags, unsigned mode) noexcept {
  try {
    Located at = locate(file, false, "cannot open");
    const int fd = ::openat(at.dir.get(), at.leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0 && errno == ELOOP && at.contained) {
      warn_link(file);
      errno = ELOOP;
    }
    return fd;
  } catch (const LinkRefused&) {
    errno = ELOOP;
  } catch (const OSError&) {
    errno = g_last_error != 0 ? g_last_error : ENOENT;
  } catch (...) {
    errno = ENOMEM;
  }
  return -1;
}

int try_lock(const stdfs::path& file, bool& held) noexcept {
  held = false;
  const int fd = open_file(file, O_RDWR | O_CREAT, 0644);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  held = errno == EWOULDBLOCK;
  ::close(fd);
  return -1;
}

bool touch(const stdfs::path& file) noexcept { return ::utimensat(AT_FDCWD, file.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0; }

bool remove_entry(const stdfs::path& path) {
  struct stat st {};
  auto at = entry_to_remove(path, st);
  if (!at) return false;
  const char* leaf = at->leaf.c_str();
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(at->dir.get(), leaf, flags) == 0) return true;
  if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) return false;
  throw_os("cannot remove", path, errno);
}

void make_dirs(const stdfs::path& dir, stdfs::perms mode) {
  if (auto c = contained(dir); c && !c->parts.empty()) {
    Fd fd(walk(*c, c->parts.size(), true, static_cast<mode_t>(mode) & 07777, "cannot create directory", dir));
    return;
  }
  if (const int err = create_dirs(dir, mode)) throw_os("cannot create directory", dir, err);
}

bool is_symlink(const stdfs::path& p) noexcept {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<FileKey> file_key(const stdfs::path& p) noexcept {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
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

bool older_than(const stdfs::path& p, std::optional<double> since) noexcept {
  if (!since) return false;
  const auto modified = mtime(p);
  return !modified || *modified < *since;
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
  const std::string what = "cannot move " + from.string() + " to";
  Located src = locate(from, false, "cannot move");
  Located dst = locate(to, false, what);
  const char* a = src.leaf.c_str();
  const char* b = dst.leaf.c_str();
  if (::renameat2(src.dir.get(), a, dst.dir.get(), b, RENAME_NOREPLACE) == 0) return;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A filesystem without the flag: link() refuses an existing name for
    // files; a directory can only be checked, then renamed.
    struct stat st {};
    if (::fstatat(src.dir.get(), a, &st, AT_SYMLINK_NOFOLLOW) != 0) throw_os("cannot move", from, errno);
    if (!S_ISDIR(st.st_mode)) {
      if (::linkat(src.dir.get(), a, dst.dir.get(), b, 0) != 0) throw_os(what, to, errno);
      if (::unlinkat(src.dir.get(), a, 0) != 0) {
        err = errno;
        ::unlinkat(dst.dir.get(), b, 0);
        throw_os("cannot move", from, err);
      }
      return;
    }
    if (::fstatat(dst.dir.get(), b, &st, AT_SYMLINK_NOFOLLOW) == 0) throw_os(what, to, EEXIST);
    if (::renameat(src.dir.get(), a, dst.dir.get(), b) == 0) return;
    err = errno;
  }
  throw_os(what, to, err);
}

void rename_replace(const stdfs::path& from, const stdfs::path& to) {
  const std::string what = "cannot move " + from.string() + " to";
  Located src = locate(from, false, "cannot move");
  Located dst = locate(to, false, what);
  if (::renameat(src.dir.get(), src.leaf.c_str(), dst.dir.get(), dst.leaf.c_str()) != 0) throw_os(what, to, errno);
}

DataFile::~DataFile() {
  if (fd_ >= 0) ::close(fd_);
}

DataFile::DataFile(DataFile&& other) noexcept : fd_(other.fd_), size_(other.size_), key_(other.key_) {
  other.fd_ = -1;
}

DataFile& DataFile::operator=(DataFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    key_ = other.key_;
    other.fd_ = -1;
  }
  return *this;
}

namespace {

[[noreturn]] void refuse_data(const stdfs::path& file, const std::string& why) {
  log::warn_once("Not reading " + shown(file) + ": it is " + why + ", not a file vorbix wrote.");
  g_last_error = EINVAL;
  throw OSError("cannot read " + file.string() + ": it is " + why);
}

}  // namespace

DataFile open_data(const stdfs::path& file, const stdfs::path& root) {
  Located at = locate_data(file, root);
  Fd fd(::openat(at.dir.get(), at.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ELOOP || err == ENXIO || err == EOPNOTSUPP) {
      if (::fstatat(at.dir.get(), at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        refuse_data(file, kind_of(st.st_mode));
    }
    if (err == ENOTDIR) throw_os("cannot read", file, ENOENT);
    throw_os("cannot read", file, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os("cannot read", file, errno);
  // A folder is what any reader of a file finds unreadable: no word.
  if (S_ISDIR(st.st_mode)) throw_os("cannot read", file, EISDIR);
  if (!S_ISREG(st.st_mode)) refuse_data(file, kind_of(st.st_mode));
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return DataFile(fd.release(), static_cast<std::uint64_t>(st.st_size),
                  FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
}

DataFile try_open_data(const stdfs::path& file, const stdfs::path& root) noexcept {
  try {
    return open_data(file, root);
  } catch (...) {
    return DataFile();
  }
}

std::string read_data_range(const DataFile& file, std::uint64_t offset, std::size_t length) {
  int error = 0;
  std::optional<std::string> out = pread_up_to(file.fd(), offset, length, error);
  if (!out) throw OSError(std::string("cannot read: ") + reason(error));
  return std::move(*out);
}

std::string read_data(const stdfs::path& file, std::size_t cap, const stdfs::path& root) {
  const DataFile data = open_data(file, root);
  const std::string too_large = "larger than " + std::to_string(cap) + " bytes";
  if (data.size() > cap) refuse_data(file, too_large);
  // One byte past the size seen: a file that grew since is read to its
  // cap and no further.
  std::string out = read_data_range(data, 0, static_cast<std::size_t>(data.size()) + 1);
  if (out.size() > data.size()) {
    out += read_data_range(data, out.size(), cap + 1 - std::min(cap, out.size()));
    if (out.size() > cap) refuse_data(file, too_large);
  }
  return out;
}

std::optional<std::string> try_read_data(const stdfs::path& file, std::size_t cap, const stdfs::path& root) noexcept {
  try {
    return read_data(file, cap, root);
  } catch (...) {
    return std::nullopt;
  }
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
