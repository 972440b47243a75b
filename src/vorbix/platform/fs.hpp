#pragma once
// Filesystem operations with the product's guarantees: atomic replacement,
// removal that never follows a symlink, lossy reading, torn-write-safe appends.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vorbix::platform::fs {

namespace stdfs = std::filesystem;

// Asked of a file vorbix writes when a symbolic link stands at its name:
// whether the link may give way to the new file. Only the caller knows
// whether the name is its own (git tracks no file there).
using LinkRule = bool (*)(const stdfs::path& file) noexcept;

struct WriteOptions {
  // Mode of a new file; an existing file's mode is kept unless force_mode.
  stdfs::perms mode = stdfs::perms::owner_read | stdfs::perms::owner_write;
  bool force_mode = false;
  bool make_parents = true;
  // Flushed to the disk before the rename. A hint that is only ever
  // checked before use may skip the flush: after a crash it is whole, empty
  // or gone.
  bool durable = true;
  // A folder of the temporaries' own (same root and file system), made when
  // missing: the stale sweep then lists that folder instead of the file's,
  // which for a folder of records that only grows is the one that matters.
  stdfs::path temps_dir{};
  // A FIFO, socket or device at the file's name is replaced by the new
  // file, never written through (one warning line names it). A link stays
  // as it is: below a root it is refused, as ever, since it may be a file
  // git tracks. For the files only vorbix writes.
  bool replace_odd = false;
  // A link at the file's name is replaced by the new file where this says
  // so: the rename replaces the link itself, never what it points to (one
  // warning line names it). Elsewhere, and without a rule, a link below a
  // root is refused.
  LinkRule replace_link = nullptr;
};

// Writes through a temp file in the same directory (or in options.temps_dir),
// then rename. The temp file is created with the final mode from the start;
// temp files in that directory left by writes killed over an hour ago are
// removed first. Throws
// OSError with the path and the reason; a failed write never replaces the
// old file.
void write_atomic(const stdfs::path& file, std::string_view content, const WriteOptions& options = {});

// Whole file as bytes; throws OSError (FileNotFoundError when missing).
std::string read_bytes(const stdfs::path& file);
// At most `length` bytes from `offset` (fewer at the end of the file); throws
// OSError.
std::string read_range(const stdfs::path& file, std::uintmax_t offset, std::size_t length);
// Whether the file holds any of `needles`, read through a small buffer:
// what a scan of a large file tests before it reads and parses it whole.
// nullopt when the file is missing, cannot be read, or is a link or no
// regular file (never waited on).
std::optional<bool> contains_any(const stdfs::path& file, std::initializer_list<std::string_view> needles);
// Whole file decoded lossily (U+FFFD); nullopt when missing or unreadable.
std::optional<std::string> read_text_lossy(const stdfs::path& file);

// Which file a path names: its device and inode.
struct FileKey {
  std::uint64_t dev = 0, ino = 0;
  bool operator==(const FileKey&) const = default;
};
// The file `p` names now (a link itself, never its target); none when
// there is none.
std::optional<FileKey> file_key(const stdfs::path& p) noexcept;

// Appends `line` plus "\n" in one write(). When the file does not end with a
// newline (torn write), a newline is written first; a short flock on the
// file keeps concurrent appenders from misreading each other's partial
// writes as torn. Creates parents. Returns the file written to, which a
// rename may have taken from the path meanwhile. Throws OSError.
// Only a regular file is appended to: anything else there throws OSError,
// or with `replace_odd` a FIFO, socket or device is first replaced by a new
// file (one warning line names it), for the files only vorbix writes. A
// link there is refused, unless `replace_link` says it may give way: then a
// new file holding the one line is renamed over the link itself (one
// warning line names it), and what it points to is never opened.
FileKey append_line(const stdfs::path& file, std::string_view line, stdfs::perms mode = stdfs::perms(0644),
                    bool replace_odd = false, LinkRule replace_link = nullptr);

// ---- files read as data
// A file vorbix did not just create is outside input, even below .vorbix/:
// read only through these, which never follow a link to it (neither the
// file's own nor a folder's below its root), never block on it (a FIFO),
// and take only a regular file.

// A regular file open for reading; closed when dropped.
class DataFile {
 public:
  DataFile() = default;
  DataFile(int fd, std::uint64_t size, FileKey key) : fd_(fd), size_(size), key_(key) {}
  ~DataFile();
  DataFile(DataFile&& other) noexcept;
  DataFile& operator=(DataFile&& other) noexcept;
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;
  int fd() const noexcept { return fd_; }
  // The size when it was opened.
  std::uint64_t size() const noexcept { return size_; }
  FileKey key() const noexcept { return key_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  FileKey key_{};
};

// Opens `file` as data. Its folders are reached one at a time from `root`
// (else from the registered root that holds it) without following a link;
// the file itself is opened without following a link and without blocking,
// and must be a regular file. Throws FileNotFoundError when it is missing;
// a link, a FIFO or a device is named in one warning line and throws
// OSError, as does a folder (without a word: no reader takes one for a file).
DataFile open_data(const stdfs::path& file, const stdfs::path& root = {});
// The same, never throwing: an empty DataFile for a missing file and for
// what open_data refuses (after its warning).
DataFile try_open_data(const stdfs::path& file, const stdfs::path& root = {}) noexcept;
// The whole of such a file when it holds at most `cap` bytes; a larger one
// is named in one warning line and throws OSError, as open_data does for
// what it refuses.
std::string read_data(const stdfs::path& file, std::size_t cap, const stdfs::path& root = {});
// The same, never throwing: none for a missing, refused or larger file.
std::optional<std::string> try_read_data(const stdfs::path& file, std::size_t cap,
                                         const stdfs::path& root = {}) noexcept;
// At most `length` bytes of an open data file from `offset` (fewer at its
// end); throws OSError.
std::string read_data_range(const DataFile& file, std::uint64_t offset, std::size_t length);

// Removes a file or a symlink itself (never its target); a directory is
// removed recursively without following symlinks inside it. Missing: false.
bool remove_no_follow(const stdfs::path& p);

// Renames `from` to `to` only when `to` does not exist (not even as an empty
// directory): renameat2 with RENAME_NOREPLACE, else link and unlink for a
// file. Throws OSError (FileExistsError kind when `to` exists).
void rename_noreplace(const stdfs::path& from, const stdfs::path& to);

// mkdir -p with `mode` for the directories created.
void make_dirs(const stdfs::path& dir, stdfs::perms mode = stdfs::perms(0755));

bool is_symlink(const stdfs::path& p) noexcept;
bool exists_no_follow(const stdfs::path& p) noexcept;
// Modification time in seconds since the epoch; nullopt when missing.
std::optional<double> mtime(const stdfs::path& p) noexcept;
// Whether the file changed last before `since`; true when its status cannot
// be read, false when `since` is none.
bool older_than(const stdfs::path& p, std::optional<double> since) noexcept;

// Takes an exclusive advisory lock on `file` (created 0644 when missing)
// without waiting, and returns its open descriptor; the lock lasts while
// that descriptor or a copy of it (a child's) is open. -1 when it cannot be
// taken, with `held` set when another process holds it. Never throws.
int try_lock(const stdfs::path& file, bool& held) noexcept;
// Sets the file's modification time to now; false when it cannot. Never throws.
bool touch(const stdfs::path& file) noexcept;

// weakly_canonical, never throwing (returns the lexical normal on failure).
stdfs::path resolve(const stdfs::path& p) noexcept;
// True when `p` (resolved) equals `root` (resolved) or lies under it.
bool is_within(const stdfs::path& p, const stdfs::path& root) noexcept;

// The user's home directory: $HOME, else the passwd entry.
stdfs::path home_dir();

}  // namespace vorbix::platform::fs
