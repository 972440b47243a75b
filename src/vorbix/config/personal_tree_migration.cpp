#include "vorbix/config/personal_tree_migration.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "vorbix/config/settings.hpp"
#include "vorbix/platform/errors.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/log.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/time.hpp"

namespace vorbix::config::personal_tree_migration {

namespace {

namespace stdfs = std::filesystem;
namespace fs = platform::fs;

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

Path with_first_segment_mapped(const Path& rel, const std::map<std::string, std::string>& map) {
  Path out;
  bool first = true;
  for (const Path& part : rel) {
    const auto it = first ? map.find(part.string()) : map.end();
    out /= it != map.end() ? Path(it->second) : part;
    first = false;
  }
  return out;
}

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

// Every entry under `root` (not `root` itself) as a path relative to it,
// sorted component by component. Links to directories are not entered and
// directories that cannot be listed are passed over.
std::vector<Path> sorted_entries(const Path& root) {
  std::vector<Path> out;
  std::vector<Path> pending{Path()};
  while (!pending.empty()) {
    const Path rel = pending.back();
    pending.pop_back();
    std::error_code ec;
    stdfs::directory_iterator it(rel.empty() ? root : root / rel, ec);
    if (ec) continue;
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const Path child = rel / it->path().filename();
      out.push_back(child);
      std::error_code sec;
      if (it->symlink_status(sec).type() == stdfs::file_type::directory) pending.push_back(child);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A regular file, or a link that resolves to one.
bool is_file(const Path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

bool single_residue(const Path& rel) {
  return std::distance(rel.begin(), rel.end()) == 1 && detail::_is_residue(rel.string());
}

void copy_times(const struct stat& st, const Path& dst, bool follow) {
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, dst.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

void copy_one_file(const Path& src, const Path& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_errno("cannot copy", src, errno);
  struct stat st {};
  ::fstat(in, &st);
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    throw_errno("cannot copy to", dst, err);
  }
  int err = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && !err;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) done += w;
    }
    if (err) break;
  }
  if (!err) ::fchmod(out, st.st_mode & 07777);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (!err) ::futimens(out, times);
  ::close(in);
  if (::close(out) != 0 && !err) err = errno;
  if (err) throw_errno("cannot copy to", dst, err);
}

void copy_link(const Path& src, const Path& dst) {
  std::error_code ec;
  const Path target = stdfs::read_symlink(src, ec);
  if (ec) throw_errno("cannot copy", src, ec.value());
  if (::symlink(target.c_str(), dst.c_str()) != 0) throw_errno("cannot copy to", dst, errno);
}

// Copies the tree at `src` to `dst`, which must not exist, with modes and
// times. A link to a file is copied as the file; a link to a directory, or
// to nothing, as a link. Goes on past a failed entry and throws the first
// failure at the end.
void copy_tree(const Path& src, const Path& dst, std::optional<OSError>& failure) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) throw_errno("cannot copy", src, errno);
  if (::mkdir(dst.c_str(), 0700) != 0) throw_errno("cannot copy to", dst, errno);
  std::error_code ec;
  stdfs::directory_iterator it(src, ec);
  if (ec) {
    failure.emplace("cannot copy " + src.string() + ": " + ec.message());
  } else {
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const Path from = it->path();
      const Path to = dst / from.filename();
      try {
        struct stat lst {};
        if (::lstat(from.c_str(), &lst) != 0) throw_errno("cannot copy", from, errno);
        struct stat fst {};
        const bool resolves = ::stat(from.c_str(), &fst) == 0;
        if (S_ISLNK(lst.st_mode) && (!resolves || !S_ISREG(fst.st_mode))) {
          copy_link(from, to);
          copy_times(lst, to, false);
        } else if (S_ISDIR(lst.st_mode)) {
          copy_tree(from, to, failure);
        } else {
          copy_one_file(from, to);
        }
      } catch (const OSError& e) {
        if (!failure) failure = e;
      }
    }
  }
  ::chmod(dst.c_str(), st.st_mode & 07777);
  copy_times(st, dst, true);
}

void copy_whole_tree(const Path& src, const Path& dst) {
  std::optional<OSError> failure;
  copy_tree(src, dst, failure);
  if (failure) throw *failure;
}

void remove_ignoring_errors(const Path& p) {
  try {
    fs::remove_no_follow(p);
  } catch (const std::exception&) {
  }
}

void make_parent(const Path& target) {
  std::error_code ec;
  stdfs::create_directories(target.parent_path(), ec);
  if (ec) throw_errno("cannot create", target.parent_path(), ec.value());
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
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return "";
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  // After the name: state is field 3, starttime field 22.
  for (int index = 3; index <= 22 && (fields >> field); ++index)
    if (index == 22) return field;
  return "";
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

bool lock_is_stale(const Path& lock, const std::optional<std::string>& owner) {
  if (owner) return owner_gone(*owner);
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
    try {
      fs::WriteOptions options;
      options.force_mode = true;
      options.make_parents = false;
      fs::write_atomic(lock_ / "owner", owner_, options);
      owner_written_ = true;
    } catch (const std::exception&) {
      // Without an owner file the lock still holds; only its age can break it.
    }
  }

  Path lock_;
  std::string owner_;
  bool held_ = false;
  bool owner_written_ = false;
};

void abort_to_backup(const Path& legacy, const Path& staging, const std::optional<Path>& backup_dest) {
  platform::log::warn_once(
      "vorbix: personal-tree migration manifest mismatch \xE2\x80\x94 restoring from backup and keeping the legacy "
      "tree. Investigate ~/.vorbix/.backup/ before retrying.");
  remove_ignoring_errors(staging);
  if (backup_dest) {
    std::error_code ec;
    if (stdfs::exists(stdfs::symlink_status(legacy, ec))) remove_ignoring_errors(legacy);
    copy_whole_tree(*backup_dest, legacy);
  }
}

// Two legacy files that land on one staged name (memories/x and memory/x).
bool staged_names_collide(const std::vector<detail::WalkItem>& items) {
  std::set<Path> seen;
  for (const auto& item : items)
    if (!item.is_residue && !seen.insert(detail::_remap_first_segment(item.rel)).second) return true;
  return false;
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

Path _remap_first_segment(const Path& rel) { return with_first_segment_mapped(rel, renames()); }

Manifest _manifest(const Path& root, bool remap, bool exclude_residue) {
  Manifest out;
  if (!is_dir(root)) return out;
  for (const Path& rel : sorted_entries(root)) {
    const Path full = root / rel;
    if (!is_file(full)) continue;
    if (exclude_residue && single_residue(rel)) continue;
    out[(remap ? _remap_first_segment(rel) : rel).string()] = _sha256_file(full);
  }
  return out;
}

std::vector<WalkItem> _iter_moveable(const Path& legacy) {
  std::vector<WalkItem> out;
  if (!is_dir(legacy)) return out;
  for (const Path& rel : sorted_entries(legacy)) {
    const Path full = legacy / rel;
    if (is_file(full)) out.push_back({full, rel, single_residue(rel)});
  }
  return out;
}

std::optional<Path> _backup(const Path& legacy) {
  if (!is_dir(legacy)) return std::nullopt;
  const Path root = settings::get_config_dir() / ".backup";
  std::error_code ec;
  stdfs::create_directories(root, ec);
  if (ec) throw_errno("cannot create", root, ec.value());
  Path candidate = root / ("context-" + _timestamp());
  for (int n = 1; stdfs::exists(stdfs::symlink_status(candidate, ec)); ++n)
    candidate = root / ("context-" + _timestamp() + "-" + std::to_string(n));
  copy_whole_tree(legacy, candidate);
  return candidate;
}

void _trash_residue(const Path& path, const Path& rel) {
  const Path trash = settings::get_config_dir() / ".trash" / _date_str();
  std::error_code ec;
  stdfs::create_directories(trash, ec);
  if (ec) throw_errno("cannot create", trash, ec.value());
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
  for (const Path& rel : sorted_entries(staging)) {
    const Path full = staging / rel;
    if (!is_file(full)) continue;
    const Path target = legacy / with_first_segment_mapped(rel, reverse_renames());
    if (fs::exists_no_follow(target)) continue;  // the legacy copy wins
    make_parent(target);
    fs::rename_noreplace(full, target);
  }
}

void _remove_empty_dirs(const Path& root) {
  if (!is_dir(root)) return;
  std::vector<Path> dirs;
  for (const Path& rel : sorted_entries(root)) {
    std::error_code ec;
    if (stdfs::symlink_status(root / rel, ec).type() == stdfs::file_type::directory) dirs.push_back(root / rel);
  }
  // Deepest first: sorted order puts a directory before what it holds.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
  ::rmdir(root.c_str());
}

void _drain_legacy(const Path& legacy, const Path& user) {
  if (!is_dir(legacy)) return;
  for (const WalkItem& item : _iter_moveable(legacy)) {
    if (item.is_residue) {
      _trash_residue(item.path, item.rel);
      continue;
    }
    const Path target = user / _remap_first_segment(item.rel);
    bool collides = fs::exists_no_follow(target);
    if (!collides) {
      make_parent(target);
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
  _remove_empty_dirs(legacy);
}

Path _migrate_locked(const Path& legacy, const Path& user) {
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(user, ec))) return user;
  if (!is_dir(legacy)) return user;
  const std::optional<Path> backup_dest = _backup(legacy);
  const Path staging = config_path(STAGING_DIRNAME);
  if (stdfs::exists(stdfs::symlink_status(staging, ec))) {
    _salvage_staging(staging, legacy);
    remove_ignoring_errors(staging);
  }
  if (::mkdir(staging.c_str(), 0777) != 0) throw_errno("cannot create", staging, errno);

  const Manifest pre_manifest = _manifest(legacy, true, true);
  const std::vector<WalkItem> items = _iter_moveable(legacy);
  if (staged_names_collide(items)) {
    abort_to_backup(legacy, staging, backup_dest);
    return legacy;
  }
  for (const WalkItem& item : items) {
    if (item.is_residue) {
      _trash_residue(item.path, item.rel);
      continue;
    }
    const Path target = staging / _remap_first_segment(item.rel);
    make_parent(target);
    fs::rename_noreplace(item.path, target);
  }
  if (after_moves_hook()) after_moves_hook()(staging);

  if (_manifest(staging, false, false) != pre_manifest) {
    abort_to_backup(legacy, staging, backup_dest);
    return legacy;
  }
  fs::rename_noreplace(staging, user);
  _remove_empty_dirs(legacy);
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
