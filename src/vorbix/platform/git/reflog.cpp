// The repository's reflogs read from their files: which commits git itself
// says were created in this clone, as opposed to arriving here by a fetch, a
// pull's fast-forward, a reset or a checkout, which move refs but make nothing.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/git/internal.hpp"
#include "vorbix/platform/log.hpp"

namespace vorbix::platform::git {

namespace stdfs = std::filesystem;
namespace fs = platform::fs;
using detail::is_sha;

namespace {

// The steps of a rebase (or `pull --rebase`) that write a commit; its start,
// finish and fast-forwards only move HEAD.
constexpr std::array<std::string_view, 7> kRebaseSteps = {"pick",  "reword", "edit",    "squash",
                                                          "fixup", "merge",  "continue"};

// A reflog line longer than this is none git wrote (a commit's subject
// and a few fields): it is skipped, and never held whole.
constexpr std::size_t kMaxReflogLine = 1 << 20;
constexpr std::size_t kReadChunk = 64 * 1024;

// The git directory a reflog lies in: what comes before its "logs" folder.
// The reflog's folders are reached from there without following a link.
Path git_dir_of(const Path& file) {
  Path root;
  Path at;
  for (const Path& part : file) {
    if (part == "logs") root = at;
    at /= part;
  }
  return root.empty() ? file.parent_path() : root;
}

// Each line of the open reflog from `from` on, with no line end, one over
// kMaxReflogLine left out; with `cut`, the first line (which the window
// cuts) is left out too.
void read_lines(const fs::DataFile& file, std::uint64_t from, bool cut, const std::function<void(std::string_view)>& fn) {
  std::string chunk(kReadChunk, '\0');
  std::string line;
  bool skipping = cut;
  for (std::uint64_t pos = from;;) {
    const ssize_t n = ::pread(file.fd(), chunk.data(), chunk.size(), static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pos += static_cast<std::uint64_t>(n);
    std::string_view rest(chunk.data(), static_cast<std::size_t>(n));
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view piece = rest.substr(0, end);
      if (!skipping) {
        if (line.size() + piece.size() > kMaxReflogLine) {
          skipping = true;
          std::string().swap(line);
        } else {
          line.append(piece);
        }
      }
      if (end == std::string_view::npos) break;
      if (!skipping) fn(line);
      line.clear();
      skipping = false;
      rest.remove_prefix(end + 1);
    }
  }
  if (!skipping && !line.empty()) fn(line);
}

// "<old> <new> <name> <<email>> <time> <tz>\t<message>"; false for a line
// that is not one.
bool parse_line(std::string_view line, ReflogEntry& entry) {
  const std::size_t tab = line.find('\t');
  const std::string_view head = line.substr(0, tab);
  const std::size_t first = head.find(' ');
  const std::size_t second = head.find(' ', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  const std::string_view old_sha = head.substr(0, first);
  const std::string_view new_sha = head.substr(first + 1, second - first - 1);
  if (!is_sha(old_sha) || !is_sha(new_sha)) return false;
  // The time is the second field from the end: "... <email> <time> <tz>".
  const std::size_t tz = head.rfind(' ');
  const std::size_t when = tz == std::string_view::npos || tz == 0 ? std::string_view::npos : head.rfind(' ', tz - 1);
  if (when == std::string_view::npos || when < second) return false;
  long long seconds = 0;
  for (char c : head.substr(when + 1, tz - when - 1)) {
    if (c < '0' || c > '9') return false;
    seconds = seconds * 10 + (c - '0');
  }
  entry.old_sha.assign(old_sha);
  entry.new_sha.assign(new_sha);
  entry.time = seconds;
  entry.message.assign(tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1));
  return true;
}

// Each well-formed line of the open reflog from `from` on.
void read_entries(const fs::DataFile& file, std::uint64_t from, bool cut,
                  const std::function<void(const ReflogEntry&)>& on_entry) {
  ReflogEntry entry;
  read_lines(file, from, cut, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (parse_line(line, entry)) on_entry(entry);
  });
}

// The step a rebase's action names ("rebase (pick)", "rebase -i (squash)"),
// or none for any other action.
std::optional<std::string_view> rebase_step(std::string_view action) {
  if (action.empty() || action.back() != ')') return std::nullopt;
  const std::size_t open = action.rfind(" (");
  if (open == std::string_view::npos || action.substr(0, open).find("rebase") == std::string_view::npos)
    return std::nullopt;
  return action.substr(open + 2, action.size() - open - 3);
}

bool all_zeros(std::string_view sha) { return sha.find_first_not_of('0') == std::string_view::npos; }

void add_created(const Path& file, std::unordered_set<std::string>& made) {
  read_reflog(file, [&](const ReflogEntry& entry) {
    if (creates_commit(entry.message) && !all_zeros(entry.new_sha)) made.insert(entry.new_sha);
  });
}

}  // namespace

bool read_reflog(const Path& file, const std::function<void(const ReflogEntry&)>& on_entry) {
  const fs::DataFile data = fs::try_open_data(file, git_dir_of(file));
  if (!data) return false;
  read_entries(data, 0, false, on_entry);
  return true;
}

bool creates_commit(std::string_view message) {
  const std::size_t colon = message.find(": ");
  const std::string_view action = message.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? std::string_view() : message.substr(colon + 2);
  if (colon == std::string_view::npos) return false;
  // A merge or pull that made a merge commit says so; its fast-forward does not.
  if (rest.substr(0, 13) == "Merge made by") return true;
  if (action == "commit" || action == "cherry-pick" || action == "revert" || action == "am") return true;
  if (action.substr(0, 8) == "commit (") return true;  // initial, amend, merge
  const std::optional<std::string_view> step = rebase_step(action);
  return step && std::find(kRebaseSteps.begin(), kRebaseSteps.end(), *step) != kRebaseSteps.end();
}

bool read_reflog_tail(const Path& file, std::uintmax_t max_bytes,
                      const std::function<void(const ReflogEntry&)>& on_entry) {
  const fs::DataFile data = fs::try_open_data(file, git_dir_of(file));
  if (!data) return false;
  const std::uint64_t size = data.size();
  const std::uint64_t from = size > max_bytes ? size - max_bytes : 0;
  // A window that starts inside a line cuts it: the byte before the window
  // tells, and the rest of a cut line is passed over.
  const bool cut = from > 0 && fs::read_data_range(data, from - 1, 1) != "\n";
  read_entries(data, from, cut, on_entry);
  return true;
}

bool remakes_commit(std::string_view message) {
  if (!creates_commit(message)) return false;
  const std::string_view action = message.substr(0, message.find(": "));
  return action == "cherry-pick" || action == "commit (amend)" || rebase_step(action).has_value();
}

LocalCommits commits_made_here(const RepoLayout& layout) noexcept {
  LocalCommits found;
  try {
    const Path head_log = layout.git_dir / "logs" / "HEAD";
    bool first = true;
    const bool read = read_reflog(head_log, [&](const ReflogEntry& entry) {
      if (first) {
        found.complete = all_zeros(entry.old_sha);
        found.oldest = entry.time;
        first = false;
      }
      if (creates_commit(entry.message) && !all_zeros(entry.new_sha)) found.made.insert(entry.new_sha);
    });
    found.head_logged = read && !first;
    std::error_code ec;
    // The other work trees' HEADs: a commit made on a detached HEAD there
    // is in that log alone.
    const Path worktrees = layout.common_dir / "worktrees";
    if (!fs::is_symlink(worktrees)) {
      for (auto it = stdfs::directory_iterator(worktrees, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
        const Path log = it->path() / "logs" / "HEAD";
        if (log.lexically_normal() != head_log.lexically_normal()) add_created(log, found.made);
      }
    }
    if (layout.linked) add_created(layout.common_dir / "logs" / "HEAD", found.made);
    // No folder on the way is a link: the walk stays in the git directory
    // (it follows no link below where it starts).
    const Path heads = layout.common_dir / "logs" / "refs" / "heads";
    const bool linked_out = fs::is_symlink(layout.common_dir / "logs") ||
                            fs::is_symlink(layout.common_dir / "logs" / "refs") || fs::is_symlink(heads);
    if (linked_out) {
      platform::log::warn_once("Not following the symbolic link among " + heads.string() +
                     "; the branches' reflogs there are not read.");
    }
    for (auto it = stdfs::recursive_directory_iterator(linked_out ? Path() : heads, ec);
         !linked_out && !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink(ec) && it->is_regular_file(ec)) add_created(it->path(), found.made);
    }
  } catch (...) {
    // What was read stands; the rest says nothing.
  }
  return found;
}

}  // namespace vorbix::platform::git
