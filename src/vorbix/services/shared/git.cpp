// The staged-diff hash and the git identity, read through git itself.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/git_files.hpp"
#include "vorbix/services/shared.hpp"

namespace vorbix::services::shared {

namespace process = vorbix::platform::process;

namespace {

constexpr double kGitTimeout = 10.0;

// Without a root, cwd stays unset. The two variables keep git from asking for credentials on the
// terminal and from taking optional locks, such as the one for refreshing the index, while another
// git command may be running.
process::RunOptions git_read_options(const std::optional<Path>& repo_root) {
  process::RunOptions options;
  if (repo_root) options.cwd = *repo_root;
  options.timeout = kGitTimeout;
  options.env_set = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}};
  return options;
}

// The order matters: a process that never started has no useful stderr, and a timeout is named as
// such. Otherwise only the first stderr line is appended, or nothing when stderr is empty.
std::string git_failure(const std::string& what, const process::RunResult& r) {
  if (!r.started) return what + " failed: git could not be run";
  if (r.timed_out) return what + " timed out";
  const auto lines = platform::text::splitlines(r.err);
  return what + " failed" + (lines.empty() ? std::string() : ": " + platform::text::strip(lines.front()));
}

// An unset key and a failed run both come back as an empty string, so callers cannot tell them
// apart.
std::string git_config_value(const Path& repo_root, const char* key) {
  auto r = process::run({"git", "config", "--get", key}, git_read_options(repo_root));
  return r.ok() ? platform::text::strip(r.out) : std::string();
}

}  // namespace

namespace {

// Streams `git diff --staged` into the hash, every CR dropped; `blank` tells
// whether the output held nothing but ASCII whitespace.
process::RunResult hash_staged_diff(const std::optional<Path>& repo_root, platform::crypto::Sha256& sha, bool& blank,
                                    const std::function<void()>& started = {}) {
  // The same bytes the pre-commit script and the agents hash: plain
  // `git diff --staged`, every CR dropped, so CRLF work trees hash alike.
  std::string chunk_without_cr;
  blank = true;
  process::RunOptions options = git_read_options(repo_root);
  options.started = started;
  return process::run_streaming({"git", "diff", "--staged"}, options,
                                [&](std::string_view chunk) {
                                  // The buffer lives outside the callback so that its capacity is
                                  // reused; it has to be emptied here or earlier chunks would be
                                  // hashed again.
                                  chunk_without_cr.clear();
                                  for (char c : chunk) {
                                    if (c != '\r') chunk_without_cr += c;
                                    // The range '\t' to '\r' covers bytes 9 to 13, so with the
                                    // space all ASCII whitespace counts as blank. A byte of 0x80
                                    // or above falls outside the range whether char is signed or
                                    // not, and so marks the output as not blank.
                                    if (blank && c != ' ' && (c < '\t' || c > '\r')) blank = false;
                                  }
                                  sha.update(chunk_without_cr);
                                  return true;
                                });
}

// Throws when git fails, but ignores the blank flag: an empty staged diff yields the hash of empty
// input, not an error.
std::string staged_diff_hash(const std::optional<Path>& repo_root, const std::function<void()>& started) {
  platform::crypto::Sha256 sha;
  bool blank = true;
  auto r = hash_staged_diff(repo_root, sha, blank, started);
  if (!r.ok()) throw Error(git_failure("git diff --staged", r));
  return sha.hex_digest();
}

}  // namespace

std::string get_staged_diff_hash(const std::optional<Path>& repo_root) { return staged_diff_hash(repo_root, {}); }

// The quiet counterpart of get_staged_diff_hash: a failed run, an exception and a diff with
// nothing but whitespace all give nullopt.
std::optional<std::string> find_staged_diff_hash(const std::optional<Path>& repo_root) {
  try {
    platform::crypto::Sha256 sha;
    bool blank = true;
    auto r = hash_staged_diff(repo_root, sha, blank);
    if (!r.ok() || blank) return std::nullopt;
    return sha.hex_digest();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// The index file as it stood: a rewrite between two looks changes one of
// these.
struct FileStamp {
  bool ok = false;
  struct stat st {};
  bool operator==(const FileStamp& o) const {
    // A stamp that is not ok equals nothing, not even another failed one, so two failed looks
    // never pass for an unchanged file. The change time is compared too, since a rewrite that
    // restores size and modification time still moves it.
    return ok && o.ok && st.st_ino == o.st.st_ino && st.st_dev == o.st.st_dev && st.st_size == o.st.st_size &&
           st.st_mtim.tv_sec == o.st.st_mtim.tv_sec && st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec &&
           st.st_ctim.tv_sec == o.st.st_ctim.tv_sec && st.st_ctim.tv_nsec == o.st.st_ctim.tv_nsec;
  }
};

FileStamp stamp_of(const Path& file) {
  FileStamp stamp;
  // lstat does not follow links, so an index that is a symbolic link gives a stamp that is not ok.
  stamp.ok = ::lstat(file.c_str(), &stamp.st) == 0 && S_ISREG(stamp.st.st_mode);
  return stamp;
}

bool is_hex_name(std::string_view text, std::size_t size) {
  return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

// The hash is the result; the note is an extra that ties it to the HEAD commit and the index's
// root tree. The stamp must be taken before the diff and compared after the tree is read, or hash
// and tree could describe different indexes. A git failure in the diff still throws.
std::string hash_and_note_staged_diff(const Path& repo_root, const std::function<void()>& started) {
  const std::optional<git_files::GitDirs> dirs = git_files::locate(repo_root);
  const git_files::Head head = dirs ? git_files::read_head(repo_root) : git_files::Head{};
  // A first commit, or HEAD in another form, is left to git after the commit.
  const bool plain = head.known && head.commit && is_hex_name(*head.commit, 40);
  Path index;
  FileStamp before;
  if (plain) {
    index = git_files::index_file(*dirs);
    // A relative path would otherwise be resolved against the process's current directory instead
    // of the repository.
    if (index.is_relative()) index = repo_root / index;
    before = stamp_of(index);
  }
  const std::string hash = staged_diff_hash(repo_root, started);
  // Also covers a HEAD that is not plain, since `before` then keeps its default of not ok.
  if (!before.ok) return hash;
  try {
    const std::optional<std::string> tree = git_files::index_root_tree(index);
    // For example, a `git add` that replaces the index while the diff runs changes its inode or
    // times, and a commit in between moves HEAD; in both cases no note is written.
    if (!tree || !(stamp_of(index) == before) || git_files::read_head(repo_root).commit != head.commit) return hash;
    const Path note = paths::staged_note(repo_root);
    // The note never creates its own directory; make_parents is off below for the same reason.
    if (!platform::fs::exists_no_follow(note.parent_path())) return hash;
    platform::fs::WriteOptions options;
    options.make_parents = false;
    options.durable = false;
    platform::fs::write_atomic(note, *head.commit + ' ' + *tree + ' ' + hash + '\n', options);
  } catch (const std::exception&) {
    // Without the note the post-commit run asks git for the patch.
  }
  return hash;
}

std::optional<StagedNote> read_staged_note(const Path& repo_root) {
  try {
    const Path note = paths::staged_note(repo_root);
    if (platform::fs::is_symlink(note)) return std::nullopt;
    // A full note is 40 + 1 + 40 + 1 + 64 + 1 = 147 bytes, so 256 hold it whole while bounding the
    // read of a larger file.
    const std::vector<std::string> fields =
        platform::text::split_whitespace(platform::fs::read_range(note, 0, 256));
    if (fields.size() != 3 || !is_hex_name(fields[0], 40) || !is_hex_name(fields[1], 40) ||
        !is_hex_name(fields[2], 64))
      return std::nullopt;
    return StagedNote{fields[0], fields[1], fields[2]};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A key that is unset or unreadable is left out rather than stored empty, so the result may be an
// empty object.
Json detect_git_author(const Path& repo_root) {
  Json author = Json::object();
  if (auto name = git_config_value(repo_root, "user.name"); !name.empty()) author["name"] = name;
  if (auto email = git_config_value(repo_root, "user.email"); !email.empty()) author["email"] = email;
  return author;
}

}  // namespace vorbix::services::shared
