#pragma once
// The attestation log as a file: read once into a snapshot, one line
// appended or rewritten in place under the log's lock, rewritten whole by a
// stream, a torn last line set aside, and the questions "is this commit
// logged?" answered with as little reading as the side files allow.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/json.hpp"
#include "vorbix/utils/filelock.hpp"

namespace vorbix::records {

using Path = std::filesystem::path;
using utils::filelock::Locked;

// The log as read once. Every object line counts once among attested,
// skipped and unattested, and once among uploaded, unaddressable and
// pending; corrupt lines count only in `corrupt`. Passed and kept as const.
struct AttestationLog {
  std::vector<Json> pending;  // undelivered lines with a valid sha, in file order
  int uploaded = 0;           // lines marked delivered (`synced` or legacy `uploaded`)
  int skipped = 0;            // event "attestation_skipped"
  int unaddressable = 0;      // undelivered lines whose `commit` is no valid sha
  int corrupt = 0;            // non-blank lines that are not a JSON object
  int attested = 0;           // object lines with any other event, or none
  int unattested = 0;         // event "commit_unattested"

  // The number of lines waiting to be sent.
  std::size_t size() const { return pending.size(); }
};

// Reads the log once and classifies every line. No lock, no network; a
// missing or unreadable file gives an empty snapshot.
AttestationLog read_log(const Path& log_path);

// Appends one full line under the log's lock (fail-open after 5 s), or
// under `hold` when the caller already has it; adds a missing final newline
// first, and appends again to a log that replaced the file written to.
void append_line(const Path& log, const Json& entry, const Locked* hold = nullptr);
struct ReducedFacts;
// Appends the reduced line of `facts` (reduced_line) as append_line appends
// a full one, unless a line already names its commit (a run killed after
// it wrote that line): the tool's copy of the post-commit script's own
// append. Throws OSError.
void append_reduced(const Path& log, const ReducedFacts& facts, const Locked* hold = nullptr);
namespace detail {
// After an append of `line` to the file `written_to`: when the path names
// another file now (a rewrite renamed it over the one written to), the line
// is appended again there under the lock, unless that file already holds it.
void settle_append(const Path& log, std::string_view line, platform::fs::FileKey written_to,
                   const Locked* hold = nullptr);
}  // namespace detail
// Rewrites in place the first line for entry's `commit`, atomically; false
// when the log is missing or has no such line (then nothing is touched).
bool replace_line(const Path& log, const Json& entry, const Locked* hold = nullptr);
// The first line held for `commit`, decoded; none when there is none.
std::optional<Json> logged_line(const Path& log, std::string_view commit, const Locked* hold = nullptr);
bool is_logged(const Path& log, std::string_view commit);
// Every commit the log holds a line for, from one read of it.
std::unordered_set<std::string> logged_commits(const Path& log);
// Each line of the log in file order, read as data and streamed: a line
// longer than any vorbix writes comes as one no reader decodes. Nothing
// when the log is missing or no regular file; throws OSError when a read
// fails.
void for_each_log_line(const Path& log, const std::function<void(std::string_view line)>& fn);
// Those of `commits` the log holds a line for, read from its end back: a
// walk asks of the newest commits, whose lines are the newest too.
std::unordered_set<std::string> logged_among(const Path& log, const std::vector<std::string>& commits);
// Of `commits`, each with its committer time (none when unknown), those the
// log holds a line for, read from the log itself wherever the side filter's
// "no" is a claim about the part of the log it covers: a commit made before
// that part ended, or dated ahead of the clock. A commit made later has its
// line, if any, after that part, which lookups read whole. One read from
// the end back for them all; what a walk asks before it takes commits for
// unrecorded.
using MadeCommit = std::pair<std::string, std::optional<double>>;
std::unordered_set<std::string> confirmed_logged_among(const Path& log, const std::vector<MadeCommit>& commits);

// The commits of the newest attested lines (no event), newest first, at
// most `most`, read from the log's last few tens of kilobytes only. No lock;
// never raises.
std::vector<std::string> newest_attested(const Path& log, std::size_t most);
// The same for every line, attested or not.
std::vector<std::string> newest_logged(const Path& log, std::size_t most);

// "Recorded" asked of a repository's log, the one truth: whether a line
// names `sha`, and every sha some line names, from one read. No lock; a
// missing or unreadable log records nothing.
bool is_recorded(const Path& repo_root, std::string_view sha);
std::unordered_set<std::string> recorded_shas(const Path& repo_root);
// Whether HEAD names a commit the log records. A commit made with nothing
// new staged on such a HEAD (`git commit --amend` that rewords it) holds
// the change that record already speaks for. Never raises.
bool head_recorded(const Path& repo_root) noexcept;

// A rewrite of the log, read from `old_fd` up to `read_size`: the new bytes
// go to a temporary file beside it, created exclusively and owner-only,
// written in chunks. `replace` renames it over the log, having copied in
// what was appended to the old file after `read_size` (by an append that
// went ahead without the lock, or during a fold's unlocked read), and
// after the rename once more. Destroyed unreplaced, it removes the
// temporary file and leaves the log untouched.
class LogRewrite {
 public:
  // Throws OSError.
  LogRewrite(const Path& log, int old_fd, std::uint64_t read_size);
  ~LogRewrite();
  LogRewrite(const LogRewrite&) = delete;
  LogRewrite& operator=(const LogRewrite&) = delete;

  void put(std::string_view bytes);
  // The bytes put so far.
  std::uint64_t written() const { return written_; }
  // The caller holds the log's lock, or went on without it. False, and the
  // log untouched, when the path no longer names the file that was read or
  // that file changed below `read_size`. Throws OSError.
  bool replace();

 private:
  void flush();
  Path log_;
  int old_fd_;
  std::uint64_t read_size_;
  std::uint64_t edge_;
  std::string temp_;
  int fd_ = -1;
  std::string out_;
  std::uint64_t written_ = 0;
};

// The log rewritten from the bytes `write` hands to `put`, in order, through
// a LogRewrite of the whole file as it is now; the caller holds the lock.
// False when the log changed under it (nothing written). Throws OSError.
using LogBytes = std::function<void(std::string_view bytes)>;
bool rewrite_streamed(const Path& log, int old_fd, std::uint64_t read_size,
                      const std::function<void(const LogBytes& put)>& write);

// Drops every reduced line whose sha also has a full line (a tool run killed
// after its append made the script write its own): one sha, one line. The
// number dropped; takes the log's lock unless `hold` is given.
int merge_reduced_duplicates(const Path& log, const Locked* hold = nullptr);

// Sets a torn last line of the log aside (a crash or power loss cut it
// short): moved to `<log>.torn`, named in one warning, so that its commit
// counts as unrecorded and is captured again. Takes the log's lock unless
// `hold` is given; never raises.
void set_aside_torn_tail(const Path& log, const Locked* hold = nullptr) noexcept;
Path torn_lines_path(const Path& log);

}  // namespace vorbix::records
