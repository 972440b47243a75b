#pragma once
// Containment for the filesystem writers of platform/fs: below a registered
// root, no writer, appender, rename, directory creation or removal passes a link.
#include <filesystem>
#include <optional>
#include <string>

#include "vorbix/platform/errors.hpp"

namespace vorbix::platform::fs {

namespace stdfs = std::filesystem;

// Every writer, appender, rename, directory creation and removal of
// platform/fs reaches a path that lies under a registered root one component
// at a time from the root's descriptor (openat with O_NOFOLLOW), never
// following a symbolic link below the root; the root itself may be a link.
// A link met there is refused: one warning line names it and LinkRefused is
// thrown (removals answer false instead), so the caller skips that step.
// Paths under no root are reached as the system resolves them.

// Thrown when a contained operation meets a symbolic link below its root;
// the warning naming the link has been shown already.
class LinkRefused : public OSError {
 public:
  explicit LinkRefused(const std::string& m) : OSError(m) {}
};

// Registers `root` (made absolute, never resolved); idempotent and cheap.
// The home directory itself is never a root. Never throws.
void contain_under(const stdfs::path& root) noexcept;
// The longest registered root that holds `p` lexically, if any.
std::optional<stdfs::path> containing_root(const stdfs::path& p);
// Where a write to `file` (which may be a link) must go: the file itself when
// it is no link; else the link's resolved target, unless `file` lies under a
// root and the target does not (then the link is named in a warning and
// nullopt is returned). Links under no root are followed as before.
std::optional<stdfs::path> write_target(const stdfs::path& file);

// Removes the file `p` (or the link itself), or the directory `p` when it is
// empty; never recurses. Missing, a non-empty directory, or refused: false.
bool remove_entry(const stdfs::path& p);

// Renames `from` to `to`, replacing a file there; throws OSError.
void rename_replace(const stdfs::path& from, const stdfs::path& to);

// open(2) of `file` with `flags` (O_NOFOLLOW and O_CLOEXEC added) and
// `mode`, its directory reached as the writers reach it. -1 with errno set
// on failure (ELOOP, after the warning, for a refused link). Never throws.
int open_file(const stdfs::path& file, int flags, unsigned mode = 0644) noexcept;

}  // namespace vorbix::platform::fs
