#include "vorbix/config/personal_tree_migration.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "vorbix/config/settings.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/time.hpp"

namespace vorbix::config::personal_tree_migration {

namespace {

namespace stdfs = std::filesystem;
namespace fs = platform::fs;
using detail::Manifest;

const std::map<std::string, std::string>& renames() {
  static const std::map<std::string, std::string> map{{"memories", "memory"}};
  return map;
}

const std::map<std::string, std::string>& reverse_renames() {
  static const std::map<std::string, std::string> map = [] {
    std::map<std::string, std::string> out;
    for (const auto& [from, to] : renames()) out.emplace(to, from);
    return out;
  }();
  return map;
}

// `rel` ('/' between components) with its first component passed through
// `map`.
std::string with_first_segment_mapped(const std::string& rel, const std::map<std::string, std::string>& map) {
  const std::size_t slash = rel.find('/');
  const auto it = map.find(rel.substr(0, slash));
  if (it == map.end()) return rel;
  return slash == std::string::npos ? it->second : it->second + rel.substr(slash);
}

std::string remap_text(const std::string& rel) { return with_first_segment_mapped(rel, renames()); }

std::function<void(const Path&)>& after_moves_hook() {
  static auto* hook = new std::function<void(const Path&)>;
  return *hook;
}

// After a failed migration this process keeps the legacy path instead of
// taking a new full backup on every access.
bool g_migration_failed = false;

Path config_path(std::string_view name) { return settings::get_config_dir() / std::string(name); }

[[noreturn]] void throw_errno(const std::string& what, const Path& p, int err) {
  std::string message = what + " " + p.string() + ": " + std::strerror(err);
  if (err == ENOENT) throw FileNotFoundError(message);
  if (err == EEXIST) throw OSError(message, "FileExistsError");
  throw OSError(message);
}

bool is_dir(const Path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

// ---- listing ------------------------------------------------------------------
// One walk per tree: names and types come from getdents with the directory
// held open, so a listing costs a few system calls per directory instead of
// several per entry.

enum class Kind { dir, file, file_link, link, special };

struct TreeEntry {
  std::string rel;  // relative to the root, '/' between components
  Kind kind;
  struct stat meta {};  // directories only, when asked for

  bool is_file() const { return kind == Kind::file || kind == Kind::file_link; }
};

struct Listing {
  std::vector<TreeEntry> entries;     // sorted component by component
  std::vector<std::string> unlisted;  // directories that could not be read ("" is the root)
};

// Component-wise path order: the separator sorts below every byte a name
// can hold.
bool component_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = a[i] == '/' ? 0 : static_cast<unsigned char>(a[i]);
    const unsigned char y = b[i] == '/' ? 0 : static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// A link counts as a file when it resolves to a regular file; a link to a
// directory is never entered.
Kind kind_at(int dirfd, const char* name, unsigned char type) {
  struct stat st {};
  if (type == DT_UNKNOWN) {
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::special;
    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
  }
  switch (type) {
    case DT_DIR:
      return Kind::dir;
    case DT_REG:
      return Kind::file;
    case DT_LNK:
      return ::fstatat(dirfd, name, &st, 0) == 0 && S_ISREG(st.st_mode) ? Kind::file_link : Kind::link;
    default:
      return Kind::special;
  }
}

void list_into(int fd, const std::string& prefix, bool dir_meta, std::vector<char>& buf, Listing& out) {
  std::vector<std::pair<std::string, unsigned char>> names;
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.unlisted.push_back(prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1));
      return;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + off);
      off += d->d_reclen;
      const std::string_view name = d->d_name;
      if (name != "." && name != "..") names.emplace_back(name, d->d_type);
    }
  }
  for (auto& [name, type] : names) {
    TreeEntry entry{prefix + name, kind_at(fd, name.c_str(), type)};
    if (entry.kind != Kind::dir) {
      out.entries.push_back(std::move(entry));
      continue;
    }
    const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0 && dir_meta) ::fstat(sub, &entry.meta);
    const std::string rel = entry.rel;
    out.entries.push_back(std::move(entry));
    if (sub < 0) {
      out.unlisted.push_back(rel);
      continue;
    }
    list_into(sub, rel + "/", dir_meta, buf, out);
    ::close(sub);
  }
}

// Every entry under `root` (not `root` itself). A missing root, or one that
// is no directory, lists nothing; directories that cannot be read are
// passed over and named in `unlisted`.
Listing list_tree(const Path& root, bool dir_meta = false) {
  Listing out;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) out.unlisted.emplace_back();
    return out;
  }
  std::vector<char> buf(32768);
  list_into(fd, "", dir_meta, buf, out);
  ::close(fd);
  std::sort(out.entries.begin(), out.entries.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return component_less(a.rel, b.rel); });
  return out;
}

bool single_residue(std::string_view rel) {
  return rel.find('/') == std::string_view::npos && detail::_is_residue(rel);
}

Manifest manifest_of(const Path& root, const Listing& listing, bool remap, bool exclude_residue) {
  Manifest out;
  for (const TreeEntry& e : listing.entries) {
    if (!e.is_file() || (exclude_residue && single_residue(e.rel))) continue;
    out[remap ? remap_text(e.rel) : e.rel] = detail::_sha256_file(root / e.rel);
  }
  return out;
}

std::vector<detail::WalkItem> moveable_of(const Path& root, const Listing& listing) {
  std::vector<detail::WalkItem> out;
  for (const TreeEntry& e : listing.entries)
    if (e.is_file()) out.push_back({root / e.rel, Path(e.rel), single_residue(e.rel)});
  return out;
}

// ---- copying --------------------------------------------------------------------

// The process umask, read without changing it; when unknown, every mode is
// set explicitly.
mode_t process_umask() {
  try {
    const std::string status = fs::read_bytes("/proc/self/status");
    const std::size_t at = status.find("\nUmask:");
    if (at != std::string::npos) return static_cast<mode_t>(std::stoul(status.substr(at + 7), nullptr, 8));
  } catch (const std::exception&) {
  }
  return 07777;
}

void copy_times(const struct stat& st, const Path& dst, bool follow) {
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, dst.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

// Copies one file (following a link) with its mode and times and returns
// the digest of the bytes copied.
std::string copy_one_file(const Path& src, const Path& dst, mode_t umask_bits) {
  // O_NONBLOCK: a pipe put in a file's place must not stall the copy.
  const int in = ::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) throw_errno("cannot copy", src, errno);
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(in);
    throw_errno("cannot copy", src, err);
  }
  const mode_t mode = st.st_mode & 07777;
  const int out = fs::open_file(dst, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    throw_errno("cannot copy to", dst, err);
  }
  platform::crypto::Sha256 digest;
  int err = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    digest.update(std::string_view(buf, static_cast<std::size_t>(n)));
    for (ssize_t done = 0; done < n && !err;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) done += w;
    }
    if (err) break;
  }
  // The umask only narrows the mode given to open().
  if (!err && (mode & umask_bits) != 0) ::fchmod(out, mode);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (!err) ::futimens(out, times);
  ::close(in);
  if (::close(out) != 0 && !err) err = errno;
  if (err) throw_errno("cannot copy to", dst, err);
  return digest.hex_digest();
}

void copy_link(const Path& src, const Path& dst) {
  std::error_code ec;
  const Path target = stdfs::read_symlink(src, ec);
  if (ec) throw_errno("cannot copy", src, ec.value());
  if (::symlink(target.c_str(), dst.c_str()) != 0) throw_errno("cannot copy to", dst, errno);
  struct stat lst {};
  if (::lstat(src.c_str(), &lst) == 0) copy_times(lst, dst, false);
}

void copy_dir_meta(const struct stat& st, const Path& dst) {
  ::chmod(dst.c_str(), st.st_mode & 07777);
  copy_times(st, dst, true);
}

// Copies the listed tree at `src` to `dst`, which must not exist, with
// modes and times, and returns the digest of every file copied (by its path
// relative to `src`). A link to a file is copied as the file; a link to a
// directory, or to nothing, as a link. `listing` must come from
// list_tree(src, true). Goes on past a failed entry and throws the first
// failure at the end.
Manifest copy_listed_tree(const Path& src, const Path& dst, const Listing& listing) {
  struct stat root_st {};
  if (::stat(src.c_str(), &root_st) != 0) throw_errno("cannot copy", src, errno);
  if (::mkdir(dst.c_str(), 0700) != 0) throw_errno("cannot copy to", dst, errno);
  const mode_t umask_bits = process_umask();
  Manifest digests;
  std::optional<OSError> failure;
  for (const std::string& rel : listing.unlisted)
    failure.emplace("cannot copy " + (rel.empty() ? src : src / rel).string() + ": the directory cannot be read");
  std::vector<const TreeEntry*> dirs;
  std::string skipped;  // "<dir>/" of a directory that could not be made
  for (const TreeEntry& e : listing.entries) {
    if (!skipped.empty() && e.rel.compare(0, skipped.size(), skipped) == 0) continue;
    const Path from = src / e.rel;
    const Path to = dst / e.rel;
    try {
      switch (e.kind) {
        case Kind::dir:
          if (::mkdir(to.c_str(), 0700) != 0) {
            skipped = e.rel + "/";
            throw_errno("cannot copy to", to, errno);
          }
          dirs.push_back(&e);
          break;
        case Kind::file:
        case Kind::file_link:
          digests[e.rel] = copy_one_file(from, to, umask_bits);
          break;
        case Kind::link:
          copy_link(from, to);
          break;
        case Kind::special:
          throw_errno("cannot copy", from, EINVAL);
      }
    } catch (const OSError& err) {
      if (!failure) failure = err;
    }
  }
  // Deepest first, once nothing more is created inside them.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) copy_dir_meta((*it)->meta, dst / (*it)->rel);
  copy_dir_meta(root_st, dst);
  if (failure) throw *failure;
  return digests;
}

void copy_whole_tree(const Path& src, const Path& dst) { copy_listed_tree(src, dst, list_tree(src, true)); }

void remove_ignoring_errors(const Path& p) {
  try {
    fs::remove_no_follow(p);
  } catch (const std::exception&) {
  }
}

// Creates the parent directories of files placed under one root, each
// directory once per run.
class Parents {
 public:
  explicit Parents(Path root) : root_(std::move(root)) {}

  void make_for(const std::string& rel) {
    const std::size_t slash = rel.rfind('/');
    if (slash == std::string::npos || made_.count(rel.substr(0, slash))) return;
    for (std::size_t end = rel.find('/'); end != std::string::npos && end <= slash; end = rel.find('/', end + 1)) {
      std::string dir = rel.substr(0, end);
      if (made_.count(dir)) continue;
      const Path full = root_ / dir;
      if (::mkdir(full.c_str(), 0777) != 0) {
        const int err = errno;
        struct stat st {};
        if (err != EEXIST || ::stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
          throw_errno("cannot create", full, err == EEXIST ? ENOTDIR : err);
      }
      made_.insert(std::move(dir));
    }
  }

 private:
  Path root_;
  std::set<std::string> made_;
};

// Removes the listed directories that are empty, deepest first, then the
// root; a directory that still holds something stays.
void remove_listed_empty_dirs(const Path& root, const Listing& listing) {
  for (auto it = listing.entries.rbegin(); it != listing.entries.rend(); ++it)
    if (it->kind == Kind::dir) ::rmdir((root / it->rel).c_str());
  ::rmdir(root.c_str());
}

// ---- the migration lock ----------------------------------------------------
// The lock directory holds an owner file naming its holder, so that a lock
// left by a killed process can be told from a live one and broken.

constexpr double kOwnerlessLockAge = 30 * 60;

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The kernel's start time of a process (clock ticks since boot), which tells
// a live holder from a later process that reused its id.
std::string process_start(long pid) {
  const std::optional<platform::process::ProcessStat> stat = platform::process::process_stat(pid);
  return stat ? std::to_string(stat->start) : "";
}

std::map<std::string, std::string> parse_owner(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::optional<std::string> read_owner(const Path& lock) {
  try {
    return fs::read_bytes(lock / "owner");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool owner_gone(const std::string& owner_text) {
  const auto owner = parse_owner(owner_text);
  const auto pid_it = owner.find("pid");
  if (pid_it == owner.end() || owner.count("host") == 0 || owner.at("host") != host_name()) return false;
  long pid = 0;
  try {
    pid = std::stol(pid_it->second);
  } catch (const std::exception&) {
    return false;
  }
  if (pid <= 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  const auto start = owner.find("proc_start");
  return start != owner.end() && !start->second.empty() && process_start(pid) != start->second;
}

// The owner note ends with its token line: one without it was cut short
// (the holder was killed while writing it, or the machine went down before
// the note reached the disk) and names nobody.
bool complete_owner(const std::optional<std::string>& owner) {
  return owner && !owner->empty() && owner->back() == '\n' && parse_owner(*owner).count("token") != 0;
}

bool lock_is_stale(const Path& lock, const std::optional<std::string>& owner) {
  if (complete_owner(owner)) return owner_gone(*owner);
  const auto age = fs::mtime(lock);
  return age && platform::time::now_seconds() - *age > kOwnerlessLockAge;
}

// Moves the stale lock aside before removing it, so that a lock another
// process has just taken is put back instead of being removed.
bool break_lock(const Path& lock, const std::optional<std::string>& owner) {
  const Path aside = lock.parent_path() / (std::string(LOCK_DIRNAME) + ".stale." + std::to_string(::getpid()) + "." +
                                           platform::crypto::random_hex(4));
  try {
    fs::rename_noreplace(lock, aside);
  } catch (const std::exception&) {
    return false;
  }
  if (read_owner(aside) != owner) {
    try {
      fs::rename_noreplace(aside, lock);
    } catch (const std::exception&) {
    }
    return false;
  }
  remove_ignoring_errors(aside);
  return true;
}

class MigrationLock {
 public:
  // False when another live process holds the lock; throws when the lock
  // cannot be created for another reason.
  bool acquire(const Path& lock) {
    lock_ = lock;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::mkdir(lock.c_str(), 0777) == 0) {
        write_owner();
        held_ = true;
        return true;
      }
      if (errno != EEXIST) throw_errno("cannot create", lock, errno);
      const auto owner = read_owner(lock);
      if (attempt > 0 || !lock_is_stale(lock, owner) || !break_lock(lock, owner)) return false;
    }
    return false;
  }

  ~MigrationLock() {
    if (!held_) return;
    // Never remove a lock that is no longer this process's own.
    if (owner_written_ && read_owner(lock_) != owner_) return;
    remove_ignoring_errors(lock_);
  }

 private:
  void write_owner() {
    owner_ = "pid=" + std::to_string(::getpid()) + "\nhost=" + host_name() +
             "\nstarted=" + std::to_string(static_cast<long long>(platform::time::now_seconds())) +
             "\nproc_start=" + process_start(::getpid()) + "\ntoken=" + platform::crypto::random_hex(8) + "\n";
    // The directory is this process's own from its creation, so a plain
    // exclusive create is safe, and no fsync: the file only names a holder
    // that a reboot ends anyway. A note without its last line, like a lock
    // without a note, holds until its age breaks it.
    const int fd = fs::open_file(lock_ / "owner", O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return;
    owner_written_ = ::write(fd, owner_.data(), owner_.size()) == static_cast<ssize_t>(owner_.size());
    ::close(fd);
  }

  Path lock_;
  std::string owner_;
  bool held_ = false;
  bool owner_written_ = false;
};

struct Backup {
  std::optional<Path> dest;
  Manifest digests;  // by path relative to the legacy root
};

Path next_backup_dir() {
  const Path root = settings::get_config_dir() / ".backup";
  std::error_code ec;
  fs::make_dirs(root);
  Path candidate = root / ("context-" + detail::_timestamp());
  for (int n = 1; stdfs::exists(stdfs::symlink_status(candidate, ec)); ++n)
    candidate = root / ("context-" + detail::_timestamp() + "-" + std::to_string(n));
  return candidate;
}

// `listing` comes from list_tree(legacy, true).
Backup backup_listed(const Path& legacy, const Listing& listing) {
  Backup out;
  out.dest = next_backup_dir();
  out.digests = copy_listed_tree(legacy, *out.dest, listing);
  return out;
}

// The newest full backup (what aborted runs set aside is no backup), by
// its stamp and then its counter; none when there is no backup yet.
std::optional<Path> newest_backup() {
  const Path root = settings::get_config_dir() / ".backup";
  std::optional<Path> newest;
  std::pair<std::string, long> newest_key;
  std::error_code ec;
  for (stdfs::directory_iterator it(root, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    if (name.rfind("context-", 0) != 0 || name.find(".aborted") != std::string::npos ||
        !stdfs::is_directory(it->symlink_status(kind)))
      continue;
    // context-<date>-<time>[-<n>]
    const std::string stamp = name.substr(0, std::min<std::size_t>(name.size(), 23));
    const long n = name.size() > 24 ? std::strtol(name.c_str() + 24, nullptr, 10) : 0;
    const std::pair<std::string, long> key{stamp, n};
    if (!newest || key > newest_key) {
      newest = it->path();
      newest_key = key;
    }
  }
  return newest;
}

std::vector<std::string> entry_names(const Listing& listing) {
  std::vector<std::string> names;
  for (const TreeEntry& e : listing.entries) names.push_back(e.rel);
  return names;
}

// A run whose legacy tree holds the very entries and bytes of the newest
// backup takes that backup as its own: a tree that keeps failing to migrate
// is copied once, not on every attempt.
Backup backup_or_reuse(const Path& legacy, const Listing& listing) {
  if (listing.unlisted.empty()) {
    if (const auto newest = newest_backup()) {
      const Listing kept = list_tree(*newest);
      if (kept.unlisted.empty() && entry_names(kept) == entry_names(listing)) {
        Manifest digests = manifest_of(legacy, listing, false, false);
        if (digests == manifest_of(*newest, kept, false, false)) return Backup{newest, std::move(digests)};
      }
    }
  }
  return backup_listed(legacy, listing);
}

// A failed run deletes nothing: the stage (the moved originals, possibly
// newer than the backup) and what is left of the legacy tree go into
// `<backup>.aborted/`, and the legacy path gets a copy of the backup, made
// beside it first so that readers of the legacy path never see it half-built.
void abort_to_backup(const Path& legacy, const Path& staging, const std::optional<Path>& backup_dest) {
  platform::log::warn_once(
      "vorbix: personal-tree migration manifest mismatch \xE2\x80\x94 restoring from backup and keeping the legacy "
      "tree. Investigate ~/.vorbix/.backup/ before retrying.");
  if (!backup_dest) {
    remove_ignoring_errors(staging);
    return;
  }
  // A reused backup may have set a failed run aside already.
  Path aside = backup_dest->string() + ".aborted";
  for (int n = 1; ::mkdir(aside.c_str(), 0700) != 0; ++n) {
    if (errno != EEXIST || n > 1000) throw_errno("cannot create", aside, errno);
    aside = backup_dest->string() + ".aborted-" + std::to_string(n);
  }
  const Path restored = aside / "restored";
  copy_whole_tree(*backup_dest, restored);
  if (fs::exists_no_follow(staging)) fs::rename_noreplace(staging, aside / "stage");
  if (fs::exists_no_follow(legacy)) {
    // One exchange, so that the legacy path never goes missing in between.
    if (::renameat2(AT_FDCWD, restored.c_str(), AT_FDCWD, legacy.c_str(), RENAME_EXCHANGE) == 0) {
      fs::rename_noreplace(restored, aside / "legacy");
      return;
    }
    fs::rename_noreplace(legacy, aside / "legacy");
  }
  fs::rename_noreplace(restored, legacy);
}

// The directories of a listing that can move into the stage whole: every
// entry inside is a file or such a directory, and there is at least one.
// Moving one is the same as creating it in the stage, moving each file
// under it and removing the emptied legacy directories, in one rename
// instead of a rename per file and a mkdir and rmdir per directory (rmdir
// frees a block, which a disk mounted with online discard trims there and
// then).
std::set<std::string> whole_dirs(const Listing& listing) {
  struct State {
    bool has_entry = false;
    bool all_movable = true;
  };
  std::map<std::string, State> dirs;
  for (const std::string& rel : listing.unlisted) dirs[rel].all_movable = false;
  std::set<std::string> out;
  for (auto it = listing.entries.rbegin(); it != listing.entries.rend(); ++it) {
    bool movable = it->is_file();
    if (it->kind == Kind::dir) {
      const State& state = dirs[it->rel];
      movable = state.has_entry && state.all_movable;
      if (movable) out.insert(it->rel);
    }
    const std::size_t slash = it->rel.rfind('/');
    State& parent = dirs[slash == std::string::npos ? std::string() : it->rel.substr(0, slash)];
    parent.has_entry = true;
    parent.all_movable = parent.all_movable && movable;
  }
  return out;
}

// Moves the legacy tree's files into the stage at their mapped paths (residue
// into the trash), whole directories where that changes nothing.
void move_into_stage(const Path& legacy, const Path& staging, const Listing& listing) {
  const std::set<std::string> whole = whole_dirs(listing);
  Parents parents(staging);
  std::string moved;  // "<rel>/" of the last directory moved whole
  for (const TreeEntry& e : listing.entries) {
    if (!moved.empty() && e.rel.compare(0, moved.size(), moved) == 0) continue;
    if (e.kind == Kind::dir && whole.count(e.rel) != 0) {
      const std::string rel = remap_text(e.rel);
      parents.make_for(rel);
      try {
        fs::rename_noreplace(legacy / e.rel, staging / rel);
        moved = e.rel + "/";
      } catch (const OSError& err) {
        // Taken by another legacy directory mapped onto it (memories and
        // memory): its entries follow one by one.
        if (err.kind() != "FileExistsError") throw;
      }
      continue;
    }
    if (!e.is_file()) continue;
    if (single_residue(e.rel)) {
      detail::_trash_residue(legacy / e.rel, Path(e.rel));
      continue;
    }
    const std::string rel = remap_text(e.rel);
    parents.make_for(rel);
    fs::rename_noreplace(legacy / e.rel, staging / rel);
  }
}

// Two legacy files that land on one staged name (memories/x and memory/x).
// Two legacy files that would take one place in the stage (memories/x and
// memory/x), with that place; none when every file has a place of its own.
struct StageCollision {
  Path first, second, target;
};

std::optional<StageCollision> staged_names_collide(const std::vector<detail::WalkItem>& items) {
  std::map<Path, const detail::WalkItem*> seen;
  for (const auto& item : items) {
    if (item.is_residue) continue;
    const Path target = detail::_remap_first_segment(item.rel);
    const auto [it, added] = seen.emplace(target, &item);
    if (!added) return StageCollision{it->second->path, item.path, target};
  }
  return std::nullopt;
}

// The collision stays until the user merges the pair, and every command
// meets it again: its warning is shown once a day, the day and the text
// kept in a note beside the lock.
void warn_collision_daily(const StageCollision& pair) {
  const std::string text = "vorbix: personal-tree migration stopped \xE2\x80\x94 legacy files '" +
                           pair.first.string() + "' and '" + pair.second.string() + "' would both become '" +
                           pair.target.string() +
                           "'. Keeping the legacy tree; merge the two files into one to finish the migration.";
  const Path note = config_path(NOTICE_FILENAME);
  const std::string stamp = detail::_date_str() + "\n" + text + "\n";
  if (fs::read_text_lossy(note) == stamp) return;
  platform::log::warn_once(text);
  try {
    fs::write_atomic(note, stamp);
  } catch (const std::exception&) {
  }
}

}  // namespace

namespace detail {

bool _is_residue(std::string_view name) {
  std::size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 0) return false;
  const std::string_view rest = name.substr(digits);
  return rest == "_tree.txt" || rest == ".json";
}

Path _legacy_dir() { return config_path(LEGACY_DIRNAME); }
Path _user_dir_path() { return config_path(USER_DIRNAME); }

std::string _timestamp() { return platform::time::format_utc(platform::time::now(), "%Y%m%d-%H%M%S"); }
std::string _date_str() { return platform::time::format_utc(platform::time::now(), "%Y%m%d"); }

std::string _sha256_file(const Path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot read", path, errno);
  platform::crypto::Sha256 digest;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw_errno("cannot read", path, err);
    }
    if (n == 0) break;
    digest.update(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return digest.hex_digest();
}

Path _remap_first_segment(const Path& rel) { return remap_text(rel.string()); }

Manifest _manifest(const Path& root, bool remap, bool exclude_residue) {
  return manifest_of(root, list_tree(root), remap, exclude_residue);
}

std::vector<WalkItem> _iter_moveable(const Path& legacy) { return moveable_of(legacy, list_tree(legacy)); }

std::optional<Path> _backup(const Path& legacy) {
  if (!is_dir(legacy)) return std::nullopt;
  return backup_listed(legacy, list_tree(legacy, true)).dest;
}

void _trash_residue(const Path& path, const Path& rel) {
  const Path trash = settings::get_config_dir() / ".trash" / _date_str();
  std::error_code ec;
  fs::make_dirs(trash);
  const Path name = rel.filename();
  const std::string pid = std::to_string(::getpid());
  for (int n = 0;; ++n) {
    Path dest = trash / name;
    if (n == 1) dest = trash / (name.stem().string() + "." + pid + name.extension().string());
    if (n > 1) dest = trash / (name.stem().string() + "." + pid + "-" + std::to_string(n - 1) + name.extension().string());
    try {
      fs::rename_noreplace(path, dest);
      return;
    } catch (const OSError& e) {
      if (e.kind() != "FileExistsError" || n > 1000) throw;
    }
  }
}

void _salvage_staging(const Path& staging, const Path& legacy) {
  Parents parents(legacy);
  for (const TreeEntry& e : list_tree(staging).entries) {
    if (!e.is_file()) continue;
    const std::string rel = with_first_segment_mapped(e.rel, reverse_renames());
    const Path target = legacy / rel;
    if (fs::exists_no_follow(target)) continue;  // the legacy copy wins
    parents.make_for(rel);
    fs::rename_noreplace(staging / e.rel, target);
  }
}

void _remove_empty_dirs(const Path& root) {
  if (is_dir(root)) remove_listed_empty_dirs(root, list_tree(root));
}

void _drain_legacy(const Path& legacy, const Path& user) {
  if (!is_dir(legacy)) return;
  const Listing listing = list_tree(legacy);
  Parents parents(user);
  for (const WalkItem& item : moveable_of(legacy, listing)) {
    if (item.is_residue) {
      _trash_residue(item.path, item.rel);
      continue;
    }
    const std::string rel = remap_text(item.rel.string());
    const Path target = user / rel;
    bool collides = fs::exists_no_follow(target);
    if (!collides) {
      parents.make_for(rel);
      try {
        fs::rename_noreplace(item.path, target);
      } catch (const OSError& e) {
        if (e.kind() != "FileExistsError") throw;
        collides = true;
      }
    }
    if (collides)
      platform::log::warn_once("vorbix: legacy file '" + item.path.string() + "' collides with '" + target.string() +
                               "' \xE2\x80\x94 keeping the legacy copy in place (drain skipped for this file).");
  }
  remove_listed_empty_dirs(legacy, listing);
}

Path _migrate_locked(const Path& legacy, const Path& user) {
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(user, ec))) return user;
  if (!is_dir(legacy)) return user;
  // One listing serves the backup, the content manifest and the moves. The
  // manifest is the digest of the very bytes the backup copied, so a run
  // that swaps has its every file's content in the backup.
  Listing listing = list_tree(legacy, true);
  const Backup backup = backup_or_reuse(legacy, listing);
  const Path staging = config_path(STAGING_DIRNAME);
  Manifest pre_manifest;
  if (stdfs::exists(stdfs::symlink_status(staging, ec))) {
    _salvage_staging(staging, legacy);
    remove_ignoring_errors(staging);
    listing = list_tree(legacy);
    pre_manifest = manifest_of(legacy, listing, true, true);
  } else {
    for (const TreeEntry& e : listing.entries)
      if (e.is_file() && !single_residue(e.rel)) pre_manifest[remap_text(e.rel)] = backup.digests.at(e.rel);
  }
  if (::mkdir(staging.c_str(), 0777) != 0) throw_errno("cannot create", staging, errno);

  const std::vector<WalkItem> items = moveable_of(legacy, listing);
  if (const auto collision = staged_names_collide(items)) {
    // Nothing has moved yet: the legacy tree is as the backup holds it.
    warn_collision_daily(*collision);
    remove_ignoring_errors(staging);
    return legacy;
  }
  move_into_stage(legacy, staging, listing);
  if (after_moves_hook()) after_moves_hook()(staging);

  if (_manifest(staging, false, false) != pre_manifest) {
    abort_to_backup(legacy, staging, backup.dest);
    return legacy;
  }
  fs::rename_noreplace(staging, user);
  remove_listed_empty_dirs(legacy, listing);
  return user;
}

Path _migrate(const Path& legacy, const Path& user) {
  if (g_migration_failed) return legacy;
  const Path lock_path = config_path(LOCK_DIRNAME);
  MigrationLock lock;
  try {
    if (!lock.acquire(lock_path)) return legacy;
  } catch (const std::exception& e) {
    g_migration_failed = true;
    platform::log::warn_once(std::string("vorbix: could not acquire personal-tree migration lock: ") + e.what() +
                             "; using legacy path");
    return legacy;
  }
  try {
    const Path result = _migrate_locked(legacy, user);
    if (result != user) g_migration_failed = true;
    return result;
  } catch (const std::exception& e) {
    g_migration_failed = true;
    platform::log::warn_once(std::string("vorbix: personal-tree migration failed (") + e.what() +
                             "); using legacy path");
    return legacy;
  }
}

Path _resolve_user_dir() {
  const Path user = _user_dir_path();
  const Path legacy = _legacy_dir();
  if (is_dir(user)) {
    if (is_dir(legacy)) _drain_legacy(legacy, user);
    return user;
  }
  if (is_dir(legacy)) return _migrate(legacy, user);
  return user;
}

void set_after_moves_hook(std::function<void(const Path& staging)> hook) { after_moves_hook() = std::move(hook); }

void reset_for_tests() { g_migration_failed = false; }

}  // namespace detail

Path resolve_user_dir() {
  try {
    return detail::_resolve_user_dir();
  } catch (const std::exception& e) {
    platform::log::warn_once(std::string("vorbix: personal-tree resolution failed (") + e.what() +
                             "); using legacy path");
  }
  return detail::_legacy_dir();
}

}  // namespace vorbix::config::personal_tree_migration
