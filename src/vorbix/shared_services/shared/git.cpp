// The staged-diff hash and the git identity, read through git itself.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/fs_containment.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/records/attestation.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/diff_hash.hpp"

namespace vorbix::shared_services::shared {

namespace process = vorbix::platform::process;

namespace git = platform::git;

namespace {

Path cwd_of(const std::optional<Path>& repo_root) { return repo_root.value_or(Path()); }

std::string git_failure(const std::string& what, const process::RunResult& r) {
  if (!r.started) return what + " failed: git could not be run";
  if (r.timed_out) return what + " timed out";
  const auto lines = platform::text::splitlines(r.err);
  return what + " failed" + (lines.empty() ? std::string() : ": " + platform::text::strip(lines.front()));
}

std::string git_config_value(const Path& repo_root, const char* key) {
  auto r = git::run_git({"config", "--get", key}, repo_root);
  return r.ok() ? platform::text::strip(r.out) : std::string();
}

}  // namespace

namespace {

// Drops every CR as the chunks stream by, and tells whether anything but
// ASCII white space went by.
class CrlessFeed {
 public:
  explicit CrlessFeed(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}
  void operator()(std::string_view chunk) {
    buffer_.clear();
    for (char c : chunk) {
      if (c != '\r') buffer_ += c;
      if (blank_ && c != ' ' && (c < '\t' || c > '\r')) blank_ = false;
    }
    sink_(buffer_);
  }
  bool blank() const { return blank_; }

 private:
  std::function<void(std::string_view)> sink_;
  std::string buffer_;
  bool blank_ = true;
};

// Streams the staged patch into the hash; `blank` tells whether it held
// nothing but ASCII white space.
process::RunResult hash_staged_diff(const std::optional<Path>& repo_root, platform::crypto::Sha256& sha, bool& blank,
                                    const std::function<void()>& started = {},
                                    std::optional<double> timeout = std::nullopt, const Path& index = {}) {
  CrlessFeed feed([&](std::string_view bytes) { sha.update(bytes); });
  git::RunOptions options;
  options.started = started;
  if (timeout) options.timeout = *timeout;
  if (!index.empty()) options.env_set["GIT_INDEX_FILE"] = index.string();
  auto r = git::run_git_streaming(diff_hash_args("diff", {"--cached"}), cwd_of(repo_root), options,
                                  [&](std::string_view chunk) {
    feed(chunk);
    return true;
  });
  blank = feed.blank();
  return r;
}

std::string seconds_text(double seconds) {
  std::string out = std::to_string(seconds);
  out.erase(out.find_last_not_of('0') + 1);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string staged_diff_hash(const std::optional<Path>& repo_root, const std::function<void()>& started,
                             double timeout = STAGED_DIFF_HASH_TIMEOUT, const Path& index = {}) {
  platform::crypto::Sha256 sha;
  bool blank = true;
  auto r = hash_staged_diff(repo_root, sha, blank, started, timeout, index);
  // Past the budget the change is simply large: the gate still takes the
  // pipeline's hash, which has no time limit.
  if (r.timed_out)
    throw Error("the staged change is too large to hash within " + seconds_text(timeout) +
                " s; write .vorbix/.commit-attestation.yaml yourself (see vorbix attest --example) with the hash "
                "that git diff --staged | tr -d '\\r' | sha256sum prints: the pre-commit gate takes it, as it "
                "hashes without a time limit");
  if (!r.ok()) throw Error(git_failure("git diff --staged", r));
  return sha.hex_digest();
}

// The abbreviations a hash of the change may have been taken with: git's
// default of 7 digits grows with the packed objects, and core.abbrev may
// set it from 4.
constexpr std::size_t kShortestAbbrev = 4;
constexpr std::size_t kLongestAbbrev = 16;

// Hashes a patch printed with full object ids once per abbreviation length,
// each as git would have printed it with that length: only the `index`
// lines of the file headers carry ids.
class AbbreviatedHashes {
 public:
  AbbreviatedHashes() : shas_(kLongestAbbrev - kShortestAbbrev + 1) {}
  void feed(std::string_view bytes) {
    for (char c : bytes) {
      line_ += c;
      if (c == '\n') flush();
    }
  }
  bool any_equals(const std::string& wanted) {
    flush();
    for (auto& sha : shas_)
      if (sha.hex_digest() == wanted) return true;
    return false;
  }

 private:
  void flush() {
    if (line_.empty()) return;
    std::string_view ids;
    std::size_t dots = std::string::npos;
    if (platform::text::starts_with(line_, "index ")) {
      const std::size_t end = line_.find_first_of(" \n", 6);
      ids = std::string_view(line_).substr(6, end == std::string::npos ? std::string::npos : end - 6);
      dots = ids.find("..");
    }
    if (dots == std::string::npos) {
      for (auto& sha : shas_) sha.update(line_);
    } else {
      const std::string_view a = ids.substr(0, dots), b = ids.substr(dots + 2);
      const std::string_view rest = std::string_view(line_).substr(6 + ids.size());
      for (std::size_t i = 0; i < shas_.size(); ++i) {
        const std::size_t n = kShortestAbbrev + i;
        std::string out = "index ";
        out.append(a.substr(0, n)).append("..").append(b.substr(0, n)).append(rest);
        shas_[i].update(out);
      }
    }
    line_.clear();
  }

  std::vector<platform::crypto::Sha256> shas_;
  std::string line_;
};

}  // namespace

namespace {

const std::vector<std::string>& diff_hash_options() {
  // git's defaults, spelled out: a user's or an agent's configuration (or
  // none at all, as under GIT_CONFIG_GLOBAL=/dev/null) changes nothing.
  static const std::vector<std::string> options{
      "--no-ext-diff", "--no-textconv", "--no-color", "-M", "--src-prefix=a/", "--dst-prefix=b/",
      "-U3", "--inter-hunk-context=0", "--indent-heuristic", "--diff-algorithm=myers", "--submodule=short",
      "-O/dev/null"};
  return options;
}

}  // namespace

std::vector<std::string> diff_hash_args(std::string_view command, const std::vector<std::string>& revisions) {
  std::vector<std::string> args{"-c", "core.quotePath=true", "-c", "diff.suppressBlankEmpty=false",
                                std::string(command)};
  args.insert(args.end(), diff_hash_options().begin(), diff_hash_options().end());
  args.insert(args.end(), revisions.begin(), revisions.end());
  return args;
}

std::optional<std::string> commit_diff_hash(const Path& repo_root, const std::string& from, const std::string& to) {
  if (from.empty() || to.empty() || from.front() == '-' || to.front() == '-') return std::nullopt;
  platform::crypto::Sha256 sha;
  CrlessFeed feed([&](std::string_view bytes) { sha.update(bytes); });
  const auto r = git::run_git_streaming(diff_hash_args("diff", {from, to, "--"}), repo_root, {},
                                        [&](std::string_view chunk) {
                                          feed(chunk);
                                          return true;
                                        });
  if (!r.ok()) return std::nullopt;
  return sha.hex_digest();
}

bool commit_diff_matches(const Path& repo_root, const std::string& from, const std::string& to,
                         const std::string& wanted) {
  if (wanted.empty()) return false;
  const auto now = commit_diff_hash(repo_root, from, to);
  if (!now) return false;
  if (*now == wanted) return true;
  AbbreviatedHashes hashes;
  CrlessFeed feed([&](std::string_view bytes) { hashes.feed(bytes); });
  const auto r = git::run_git_streaming(diff_hash_args("diff", {"--full-index", from, to, "--"}), repo_root, {},
                                        [&](std::string_view chunk) {
    feed(chunk);
    return true;
  });
  return r.ok() && hashes.any_equals(wanted);
}

std::string get_staged_diff_hash(const std::optional<Path>& repo_root) { return staged_diff_hash(repo_root, {}); }

std::string staged_diff_hash_within(const std::optional<Path>& repo_root, double timeout) {
  return staged_diff_hash(repo_root, {}, timeout);
}

std::string index_diff_hash(const Path& repo_root, const Path& index) {
  return staged_diff_hash(repo_root, {}, STAGED_DIFF_HASH_TIMEOUT, index);
}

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
    return ok && o.ok && st.st_ino == o.st.st_ino && st.st_dev == o.st.st_dev && st.st_size == o.st.st_size &&
           st.st_mtim.tv_sec == o.st.st_mtim.tv_sec && st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec &&
           st.st_ctim.tv_sec == o.st.st_ctim.tv_sec && st.st_ctim.tv_nsec == o.st.st_ctim.tv_nsec;
  }
};

FileStamp stamp_of(const Path& file) {
  FileStamp stamp;
  stamp.ok = ::lstat(file.c_str(), &stamp.st) == 0 && S_ISREG(stamp.st.st_mode);
  return stamp;
}

bool is_hex_name(std::string_view text, std::size_t size) {
  return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The index `git commit -a`, a pathspec or `--only` makes for its commit:
// git names it in GIT_INDEX_FILE, by another name than "index".
bool own_index(const Path& index) {
  const std::optional<std::string> named = process::getenv("GIT_INDEX_FILE");
  return named && !named->empty() && index.filename() != "index";
}

}  // namespace

void note_own_index(const Path& repo_root, const std::string& head, const std::string& hash) noexcept {
  try {
    const Path note = paths::own_index_note(repo_root);
    if (!platform::fs::exists_no_follow(note.parent_path())) return;
    platform::fs::WriteOptions options;
    options.make_parents = false;
    options.durable = false;
    platform::fs::write_atomic(note, head + ' ' + hash + '\n', options);
  } catch (const std::exception&) {
    // Without it the refusal's hash is refused by `vorbix attest`, as before.
  }
}

std::string hash_and_note_staged_diff(const Path& repo_root, const std::function<void()>& started) {
  const std::optional<git::GitDirs> dirs = git::locate(repo_root);
  const git::Head head = dirs ? git::read_head(repo_root) : git::Head{};
  // A first commit, or HEAD in another form, is left to git after the commit.
  const bool plain = head.known && head.commit && is_hex_name(*head.commit, 40);
  Path index;
  FileStamp before;
  if (plain) {
    index = git::index_file(*dirs);
    if (index.is_relative()) index = repo_root / index;
    before = stamp_of(index);
  }
  // The last commit's note goes while git hashes: freeing its blocks can
  // take a disk round trip, which the rename that writes the new note then
  // no longer waits for.
  const Path note = paths::staged_note(repo_root);
  const std::string hash = staged_diff_hash(repo_root, [&] {
    if (started) started();
    try {
      if (before.ok) platform::fs::remove_entry(note);
    } catch (const std::exception&) {
    }
  });
  if (!before.ok) return hash;
  if (own_index(index) && hash != records::EMPTY_DIFF_HASH) note_own_index(repo_root, *head.commit, hash);
  try {
    const std::optional<std::string> tree = git::index_root_tree(index);
    if (!tree || !(stamp_of(index) == before) || git::read_head(repo_root).commit != head.commit) return hash;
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
    const std::optional<std::string> bytes = platform::fs::try_read_data(note, 4096);
    if (!bytes) return std::nullopt;
    const std::vector<std::string> fields = platform::text::split_whitespace(*bytes);
    if (fields.size() != 3 || !is_hex_name(fields[0], 40) || !is_hex_name(fields[1], 40) ||
        !is_hex_name(fields[2], 64))
      return std::nullopt;
    return StagedNote{fields[0], fields[1], fields[2]};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool own_index_hash_noted(const Path& repo_root, const std::string& diff_hash) {
  try {
    if (!is_hex_name(diff_hash, 64) || diff_hash == records::EMPTY_DIFF_HASH) return false;
    const Path note = paths::own_index_note(repo_root);
    if (platform::fs::is_symlink(note)) return false;
    const std::vector<std::string> fields =
        platform::text::split_whitespace(platform::fs::read_range(note, 0, 256));
    if (fields.size() != 2 || fields[1] != diff_hash) return false;
    const git::Head head = git::read_head(repo_root);
    return head.known && head.commit && *head.commit == fields[0];
  } catch (const std::exception&) {
    return false;
  }
}

Json detect_git_author(const Path& repo_root) {
  Json author = Json::object();
  if (auto name = git_config_value(repo_root, "user.name"); !name.empty()) author["name"] = name;
  if (auto email = git_config_value(repo_root, "user.email"); !email.empty()) author["email"] = email;
  return author;
}

}  // namespace vorbix::shared_services::shared
