// A commit as one `git show` tells it, kept for the rest of the run: the
// capture inside `git commit` needs HEAD's sha, parents, times, facts and
// patch hash at several steps, and each git process costs more than all of
// the tool's own work there.
#include <future>
#include <map>
#include <system_error>

#include "vorbix/platform/process.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/sync_service/records.hpp"

namespace vorbix::services::sync_service {

namespace process = vorbix::platform::process;

namespace {

// Hashes a patch as it streams by, with every CR LF taken as LF (a lone CR
// stays), and notes whether anything but white space went by.
class PatchHasher {
 public:
  void feed(std::string_view chunk) {
    buffer_.clear();
    for (char c : chunk) {
      if (pending_cr_) {
        pending_cr_ = false;
        if (c == '\n') {
          buffer_ += '\n';
          continue;
        }
        buffer_ += '\r';
      }
      if (c == '\r') {
        pending_cr_ = true;
        continue;
      }
      buffer_ += c;
      if (!(c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f')) blank_ = false;
    }
    sha_.update(buffer_);
  }
  // The patch was empty or white space only.
  bool blank() const { return blank_; }
  std::string hex_digest() {
    if (pending_cr_) sha_.update("\r");
    return sha_.hex_digest();
  }

 private:
  platform::crypto::Sha256 sha_;
  std::string buffer_;
  bool pending_cr_ = false;
  bool blank_ = true;
};

// The facts' lines end the header with a NUL, which no name, e-mail or
// subject holds; the patch follows it.
constexpr std::string_view kShowFormat = "--format=%H%n%P%n%ct%n%aI%n%an%n%ae%n%s%x00";
// More header than any commit's names and subject make: the answer is not
// the one asked for.
constexpr std::size_t kHeaderLimit = 1 << 20;

// Splits git's answer as it streams by: the header before the NUL, then the
// patch into the hasher. git ends the header with a line end and puts one
// blank line before a patch; neither belongs to the patch.
class ShowReader {
 public:
  bool feed(std::string_view chunk) {
    while (!chunk.empty()) {
      if (!in_patch_) {
        const std::size_t nul = chunk.find('\0');
        header_.append(chunk.substr(0, nul));
        if (header_.size() > kHeaderLimit) return false;
        if (nul == std::string_view::npos) return true;
        in_patch_ = true;
        chunk.remove_prefix(nul + 1);
        continue;
      }
      while (leading_line_ends_ < 2 && !chunk.empty() && chunk.front() == '\n') {
        ++leading_line_ends_;
        chunk.remove_prefix(1);
      }
      if (chunk.empty()) return true;
      leading_line_ends_ = 2;
      patch_.feed(chunk);
      return true;
    }
    return true;
  }
  bool complete() const { return in_patch_; }
  const std::string& header() const { return header_; }
  std::string patch_hash() { return patch_.hex_digest(); }

 private:
  std::string header_;
  bool in_patch_ = false;
  int leading_line_ends_ = 0;
  PatchHasher patch_;
};

std::optional<double> whole_number(const std::string& text) {
  if (text.empty() || !platform::text::isdigit_ascii(text)) return std::nullopt;
  try {
    return std::stod(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The header's lines in kShowFormat's order, trimmed as a stripped answer
// is: "" for each missing one.
std::optional<detail::ShownCommit> parse_header(const std::string& raw) {
  const std::string text = platform::text::strip(platform::text::decode_lossy(raw));
  std::array<std::string, 7> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < lines.size() && start <= text.size(); ++i) {
    const std::size_t end = i + 1 < lines.size() ? text.find('\n', start) : std::string::npos;
    lines[i] = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  detail::ShownCommit shown;
  shown.sha = lines[0];
  const std::vector<std::string> parents = platform::text::split_whitespace(lines[1]);
  shown.parent_count = parents.size();
  if (!parents.empty()) shown.first_parent = parents.front();
  shown.commit_time = whole_number(lines[2]);
  shown.facts = {lines[3], lines[4], lines[5], lines[6]};
  if (!_is_valid_commit_hash(shown.sha)) return std::nullopt;
  for (const std::string& parent : parents)
    if (!_is_valid_commit_hash(parent)) return std::nullopt;
  return shown;
}

// repo root + NUL + full sha -> what git showed of it in this run.
std::map<std::string, detail::ShownCommit>& shown_commits() {
  static std::map<std::string, detail::ShownCommit> shown;
  return shown;
}

std::string memo_key(const Path& repo_root, const std::string& sha) { return repo_root.string() + '\0' + sha; }


}  // namespace

namespace detail {
namespace {

std::optional<ShownCommit> show_now(const Path& repo_root, const std::string& revision, bool with_patch);

// The HEAD read started early by prefetch_head; the memo is touched by one
// thread at a time: the early read's, then, once it is done, the caller's.
std::future<void>& early_read() {
  static std::future<void> read;
  return read;
}

void settle_early_read() {
  std::future<void>& read = early_read();
  if (read.valid()) read.get();
}

}  // namespace

process::RunOptions _git_read_options(const Path& repo_root) {
  process::RunOptions options;
  options.cwd = repo_root;
  options.timeout = GIT_TIMEOUT;
  options.env_set = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_OPTIONAL_LOCKS", "0"}};
  return options;
}

PatchDigest _patch_digest(const Path& repo_root, const std::vector<std::string>& argv) {
  PatchHasher hasher;
  const auto r = process::run_streaming(argv, _git_read_options(repo_root), [&](std::string_view chunk) {
    hasher.feed(chunk);
    return true;
  });
  if (!r.ok()) return {};
  return {true, hasher.blank(), hasher.hex_digest()};
}

std::optional<ShownCommit> _shown_commit(const Path& repo_root, const std::string& sha) {
  settle_early_read();
  const auto& shown = shown_commits();
  const auto it = shown.find(memo_key(repo_root, sha));
  if (it == shown.end()) return std::nullopt;
  return it->second;
}

std::optional<ShownCommit> _show_commit(const Path& repo_root, const std::string& revision, bool with_patch) {
  settle_early_read();
  return show_now(repo_root, revision, with_patch);
}

namespace {

std::optional<ShownCommit> show_now(const Path& repo_root, const std::string& revision, bool with_patch) {
  // A revision never starts with "-"; such a text would reach git as an
  // option.
  if (revision.empty() || revision.front() == '-') return std::nullopt;
  // HEAD as its files name it finds the answer already given for that sha.
  std::string asked = revision;
  if (revision == "HEAD") {
    if (const std::optional<std::string> head = _head_from_files(repo_root).commit) asked = *head;
  }
  if (const auto it = shown_commits().find(memo_key(repo_root, asked));
      it != shown_commits().end() && (it->second.patch_read || !with_patch))
    return it->second;

  // Nothing the user's configuration adds to git's answer (colour, an
  // external diff, signature checks) reaches the header or the patch.
  std::vector<std::string> argv{"git", "show", "--no-color", "--no-ext-diff", "--no-show-signature"};
  // The patch as the staged diff was hashed; a merge has no one patch.
  if (with_patch) {
    argv.insert(argv.end(), {"-p", "-M"});
  } else {
    argv.emplace_back("-s");
  }
  argv.insert(argv.end(), {std::string(kShowFormat), asked + "^{commit}", "--"});
  ShowReader reader;
  const auto r = process::run_streaming(argv, _git_read_options(repo_root),
                                        [&](std::string_view chunk) { return reader.feed(chunk); });
  if (!r.ok() || !reader.complete()) return std::nullopt;
  std::optional<ShownCommit> parsed = parse_header(reader.header());
  if (!parsed) return std::nullopt;
  parsed->patch_read = with_patch;
  if (with_patch && parsed->parent_count <= 1) parsed->patch_hash = reader.patch_hash();
  // A long-lived process (the MCP server) shows commit after commit; what
  // it keeps stays small.
  constexpr std::size_t kKeptCommits = 256;
  if (shown_commits().size() >= kKeptCommits) shown_commits().clear();
  ShownCommit& slot = shown_commits()[memo_key(repo_root, parsed->sha)];
  // A patch hash learnt before stays when only the facts were asked again.
  if (!with_patch && slot.patch_read) {
    parsed->patch_read = true;
    parsed->patch_hash = slot.patch_hash;
  }
  slot = *parsed;
  return parsed;
}

}  // namespace
}  // namespace detail

void prefetch_head(const Path& repo_root, bool with_patch) noexcept {
  try {
    detail::settle_early_read();
    detail::early_read() = std::async(std::launch::async, [repo_root, with_patch] {
      try {
        (void)detail::show_now(repo_root, "HEAD", with_patch);
      } catch (const std::exception&) {
        // Read again, and reported, where it is needed.
      }
    });
  } catch (const std::exception&) {
    // No thread: HEAD is read where it is needed.
  }
}

}  // namespace vorbix::services::sync_service
