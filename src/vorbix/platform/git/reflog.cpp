// The repository's reflogs read from their files: which commits git itself
// says were created in this clone, as opposed to arriving here by a fetch, a
// pull's fast-forward, a reset or a checkout, which move refs but make nothing.
#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include "vorbix/platform/git.hpp"
#include "vorbix/platform/git/internal.hpp"

namespace vorbix::platform::git {

namespace stdfs = std::filesystem;
using detail::is_sha;

namespace {

// The steps of a rebase (or `pull --rebase`) that write a commit; its start,
// finish and fast-forwards only move HEAD.
constexpr std::array<std::string_view, 7> kRebaseSteps = {"pick",  "reword", "edit",    "squash",
                                                          "fixup", "merge",  "continue"};

bool is_regular(const Path& file) {
  std::error_code ec;
  return stdfs::symlink_status(file, ec).type() == stdfs::file_type::regular;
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

// Each well-formed line from the stream's position on.
void read_entries(std::istream& in, const std::function<void(const ReflogEntry&)>& on_entry) {
  std::string line;
  ReflogEntry entry;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (parse_line(line, entry)) on_entry(entry);
  }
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
  if (!is_regular(file)) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  read_entries(in, on_entry);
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
  if (!is_regular(file)) return false;
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  const auto from = static_cast<std::uintmax_t>(size) > max_bytes ? static_cast<std::uintmax_t>(size) - max_bytes : 0;
  // A window that starts inside a line cuts it: the byte before the window
  // tells, and the rest of a cut line is passed over.
  in.seekg(static_cast<std::streamoff>(from > 0 ? from - 1 : 0));
  if (from > 0) in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  read_entries(in, on_entry);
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
    for (auto it = stdfs::directory_iterator(layout.common_dir / "worktrees", ec);
         !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
      const Path log = it->path() / "logs" / "HEAD";
      if (log.lexically_normal() != head_log.lexically_normal()) add_created(log, found.made);
    }
    if (layout.linked) add_created(layout.common_dir / "logs" / "HEAD", found.made);
    const Path heads = layout.common_dir / "logs" / "refs" / "heads";
    for (auto it = stdfs::recursive_directory_iterator(heads, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_symlink(ec) && it->is_regular_file(ec)) add_created(it->path(), found.made);
    }
  } catch (...) {
    // What was read stands; the rest says nothing.
  }
  return found;
}

}  // namespace vorbix::platform::git
