#pragma once
// Filesystem operations with the product's guarantees: atomic replacement,
// removal that never follows a symlink, lossy reading, torn-write-safe appends,
// and containment: writes below a registered root never pass through a link.
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "vorbix/platform/errors.hpp"

namespace vorbix::platform::fs {

namespace stdfs = std::filesystem;

// ---- Containment
//
// Every writer, appender, rename, directory creation and removal below
// reaches a path that lies under a registered root one component at a time
// from the root's descriptor, never following a symbolic link below the root
// (the root itself may be a link). A link met there is refused: one warning
// line names it and LinkRefused is thrown, so the caller skips that step.
// Paths under no root are reached as the system resolves them.

// Thrown when a contained operation meets a symbolic link below its root;
// the warning naming the link has been shown already.
class LinkRefused : public OSError {
 public:
  explicit LinkRefused(const std::string& m) : OSError(m) {}
};

// Registers `root` (made absolute); idempotent and cheap. Never throws.
void contain_under(const stdfs::path& root) noexcept;
// The longest registered root that holds `p` lexically, if any.
std::optional<stdfs::path> containing_root(const stdfs::path& p);
// Where a write to `file` (which may be a link) must go: the file itself when
// it is no link; else the link's target, unless `file` lies under a root and
// the target does not (then the link is named in a warning and nullopt is
// returned). Links under no root are followed as before.
std::optional<stdfs::path> write_target(const stdfs::path& file);

struct WriteOptions {
  // Mode of a new file; an existing file's mode is kept unless force_mode.
  stdfs::perms mode = stdfs::perms::owner_read | stdfs::perms::owner_write;
  bool force_mode = false;
  bool make_parents = true;
  // Flushed to the disk before the rename. A hint that is only ever
  // checked before use may skip the flush: after a crash it is whole, empty
  // or gone.
  bool durable = true;
};

// Writes through a temp file in the same directory, then rename. The temp
// file is created with the final mode from the start; temp files in that
// directory left by writes killed over an hour ago are removed first. Throws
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
// nullopt when the file is missing or cannot be read.
std::optional<bool> contains_any(const stdfs::path& file, std::initializer_list<std::string_view> needles);
// Whole file decoded lossily (U+FFFD); nullopt when missing or unreadable.
std::optional<std::string> read_text_lossy(const stdfs::path& file);

// Appends `line` plus "\n" in one write(), never through a link at the file
// itself. When the file does not end with a newline (torn write), a newline
// is written first; a short flock on the file keeps concurrent appenders
// from misreading each other's partial writes as torn. Creates parents.
// Throws OSError.
void append_line(const stdfs::path& file, std::string_view line, stdfs::perms mode = stdfs::perms(0644));

// Removes a file or a symlink itself (never its target); a directory is
// removed recursively without following symlinks inside it. Missing, or
// refused for a link on the way below a root (warned): false.
bool remove_no_follow(const stdfs::path& p);
// Removes the file `p` (or the link itself), or the directory `p` when it is
// empty; never recurses. Missing or a non-empty directory: false.
bool remove_entry(const stdfs::path& p);

// open(2) of `file` with `flags` (O_NOFOLLOW and O_CLOEXEC added) and
// `mode`, its directory reached as the writers reach it. -1 with errno set
// on failure (ELOOP, after the warning, for a refused link). Never throws.
int open_file(const stdfs::path& file, int flags, unsigned mode = 0644) noexcept;

// Renames `from` to `to` only when `to` does not exist (not even as an empty
// directory): renameat2 with RENAME_NOREPLACE, else link and unlink for a
// file. Throws OSError (FileExistsError kind when `to` exists).
void rename_noreplace(const stdfs::path& from, const stdfs::path& to);
// Renames `from` to `to`, replacing a file there; throws OSError.
void rename_replace(const stdfs::path& from, const stdfs::path& to);

// mkdir -p with `mode` for the directories created.
void make_dirs(const stdfs::path& dir, stdfs::perms mode = stdfs::perms(0755));

bool is_symlink(const stdfs::path& p) noexcept;
bool exists_no_follow(const stdfs::path& p) noexcept;
// Modification time in seconds since the epoch; nullopt when missing.
std::optional<double> mtime(const stdfs::path& p) noexcept;

// weakly_canonical, never throwing (returns the lexical normal on failure).
stdfs::path resolve(const stdfs::path& p) noexcept;
// True when `p` (resolved) equals `root` (resolved) or lies under it.
bool is_within(const stdfs::path& p, const stdfs::path& root) noexcept;

// The user's home directory: $HOME, else the passwd entry.
stdfs::path home_dir();

}  // namespace vorbix::platform::fs
