// A commit as one `git show` tells it, kept for the rest of the run: the
// capture inside `git commit` needs HEAD's sha, parents, times, facts and
// patch hash at several steps, and each git process costs more than all of
// the tool's own work there.
#include <ctime>
#include <future>
#include <map>
#include <system_error>

#include "vorbix/platform/git.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/sha256.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/shared_services/shared/diff_hash.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/records/commit.hpp"
#include "vorbix/records/log_line.hpp"

namespace vorbix::records {

using Path = std::filesystem::path;
namespace shared = vorbix::shared_services::shared;

namespace process = vorbix::platform::process;

namespace {

// Hashes a patch as it streams by, every CR dropped as the staged diff's
// hash drops it, and notes whether anything but white space went by.
class PatchHasher {
 public:
  void feed(std::string_view chunk) {
    buffer_.clear();
    for (char c : chunk) {
      if (c == '\r') continue;
      buffer_ += c;
      if (!(c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f')) blank_ = false;
    }
    sha_.update(buffer_);
  }
  // The patch was empty or white space only.
  bool blank() const { return blank_; }
  std::string hex_digest() { return sha_.hex_digest(); }

 private:
  platform::crypto::Sha256 sha_;
  std::string buffer_;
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
std::optional<ShownCommit> parse_header(const std::string& raw) {
  const std::string text = platform::text::strip(platform::text::decode_lossy(raw));
  std::array<std::string, 7> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < lines.size() && start <= text.size(); ++i) {
    const std::size_t end = i + 1 < lines.size() ? text.find('\n', start) : std::string::npos;
    lines[i] = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  ShownCommit shown;
  shown.sha = lines[0];
  const std::vector<std::string> parents = platform::text::split_whitespace(lines[1]);
  shown.parent_count = parents.size();
  if (!parents.empty()) shown.first_parent = parents.front();
  shown.commit_time = whole_number(lines[2]);
  shown.facts = {lines[3], lines[4], lines[5], lines[6]};
  if (!is_valid_commit_hash(shown.sha)) return std::nullopt;
  for (const std::string& parent : parents)
    if (!is_valid_commit_hash(parent)) return std::nullopt;
  return shown;
}

// ---- the commit as its loose object tells it -----------------------------
// A fresh commit is loose; its object says all the header asks, and git
// would print it as below wherever nothing else bears on it.

// git's white space in commit text: no vertical tab or form feed.
bool git_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && git_space(text.back())) text.remove_suffix(1);
  return text;
}

// "Name <e-mail> seconds +hhmm" in its one plain form.
struct Ident {
  std::string_view name, email;
  long long seconds = 0;
  int offset_minutes = 0;
  char sign = '+';
  int hours = 0, minutes = 0;
};

std::optional<Ident> parse_ident(std::string_view line) {
  const std::size_t open = line.find('<');
  const std::size_t close = line.find('>', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos ||
      line.find_first_of("<>", close + 1) != std::string_view::npos)
    return std::nullopt;
  Ident ident;
  ident.name = trim_end(line.substr(0, open));
  ident.email = line.substr(open + 1, close - open - 1);
  // " <seconds> <sign><hhmm>", nothing more.
  std::string_view date = line.substr(close + 1);
  if (date.size() < 8 || date.front() != ' ') return std::nullopt;
  date.remove_prefix(1);
  const std::size_t space = date.find(' ');
  if (space == std::string_view::npos || space == 0 || space > 12) return std::nullopt;
  for (char c : date.substr(0, space))
    if (c < '0' || c > '9') return std::nullopt;
  const std::string_view zone = date.substr(space + 1);
  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
  for (char c : zone.substr(1))
    if (c < '0' || c > '9') return std::nullopt;
  ident.seconds = std::stoll(std::string(date.substr(0, space)));
  ident.sign = zone[0];
  ident.hours = (zone[1] - '0') * 10 + (zone[2] - '0');
  ident.minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
  if (ident.minutes >= 60 || ident.seconds > 253402300799LL) return std::nullopt;
  ident.offset_minutes = (ident.sign == '-' ? -1 : 1) * (ident.hours * 60 + ident.minutes);
  return ident;
}

// %aI: the date in its own zone, "YYYY-MM-DDThh:mm:ss+hh:mm".
std::optional<std::string> strict_iso(const Ident& ident) {
  const std::time_t local = static_cast<std::time_t>(ident.seconds + ident.offset_minutes * 60LL);
  std::tm tm{};
  if (local < 0 || !::gmtime_r(&local, &tm) || tm.tm_year + 1900 > 9999) return std::nullopt;
  char out[64];
  // git writes a zero offset "+00:00", "-0000" (history imported from
  // systems that mark an unknown zone so) included.
  const char sign = ident.offset_minutes == 0 ? '+' : ident.sign;
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, ident.hours, ident.minutes);
  return std::string(out);
}

// %s: past the blank lines, the first paragraph's lines, each without its
// trailing white space, joined by single spaces.
std::string subject_of(std::string_view message) {
  std::string subject;
  bool in_paragraph = false;
  while (!message.empty()) {
    const std::size_t end = message.find('\n');
    const std::string_view line = trim_end(message.substr(0, end));
    message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
    if (line.empty()) {
      if (in_paragraph) break;
      continue;
    }
    if (in_paragraph) subject += ' ';
    subject.append(line);
    in_paragraph = true;
  }
  return subject;
}

// How a commit object's text is turned into UTF-8, from its `encoding`
// header (none: the text is UTF-8 already).
enum class Encoding { utf8, latin1, other };

Encoding encoding_of(std::string_view headers) {
  constexpr std::string_view kKey = "\nencoding ";
  const std::size_t at = headers.find(kKey);
  if (at == std::string_view::npos) return Encoding::utf8;
  std::string_view name = headers.substr(at + kKey.size());
  name = name.substr(0, name.find('\n'));
  const std::string lowered = platform::text::lower(std::string(name));
  if (lowered == "utf-8" || lowered == "utf8") return Encoding::utf8;
  if (lowered == "iso-8859-1" || lowered == "iso8859-1" || lowered == "iso_8859-1" || lowered == "latin1" ||
      lowered == "latin-1" || lowered == "l1")
    return Encoding::latin1;
  return Encoding::other;
}

// Latin-1 bytes as UTF-8: each byte is the code point of its value.
std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

// The commit `sha` from its loose object: the header git would print in
// kShowFormat, and its tree; none where git must be asked.
struct CommitObject {
  std::string header;
  std::string tree;
  std::vector<std::string> parents;
};

std::optional<CommitObject> commit_from_files(const Path& repo_root, const std::string& sha) {
  const std::optional<platform::git::GitDirs> dirs = platform::git::locate(repo_root);
  if (!dirs) return std::nullopt;
  std::optional<std::string> body = platform::git::read_loose_object(*dirs, sha, "commit");
  if (!body || body->find('\0') != std::string::npos) return std::nullopt;
  // git shows names and message re-encoded to UTF-8 as asked (show_with_git);
  // Latin-1 is done here, any other encoding is left to git.
  switch (encoding_of(std::string_view(*body).substr(0, body->find("\n\n")))) {
    case Encoding::utf8:
      break;
    case Encoding::latin1:
      body = latin1_to_utf8(*body);
      break;
    case Encoding::other:
      return std::nullopt;
  }
  const std::string_view text(*body);
  const std::size_t header_end = text.find("\n\n");
  const std::string_view headers = text.substr(0, header_end);
  const std::string_view message = header_end == std::string_view::npos ? std::string_view() : text.substr(header_end + 2);

  CommitObject commit;
  std::optional<std::string_view> author, committer;
  std::size_t line_number = 0;
  bool past_parents = false;
  for (std::size_t start = 0; start <= headers.size(); ++line_number) {
    std::size_t end = headers.find('\n', start);
    if (end == std::string_view::npos) end = headers.size();
    const std::string_view line = headers.substr(start, end - start);
    start = end + 1;
    auto value_of = [&](std::string_view key) -> std::optional<std::string_view> {
      if (line.substr(0, key.size()) != key) return std::nullopt;
      return line.substr(key.size());
    };
    if (line_number == 0) {
      const auto tree = value_of("tree ");
      if (!tree || tree->size() != 40 || !is_valid_commit_hash(std::string(*tree))) return std::nullopt;
      commit.tree = std::string(*tree);
    } else if (const auto parent = value_of("parent ")) {
      if (past_parents || parent->size() != 40 || !is_valid_commit_hash(std::string(*parent))) return std::nullopt;
      commit.parents.emplace_back(*parent);
    } else {
      past_parents = true;
      if (const auto value = value_of("author ")) {
        if (author) return std::nullopt;
        author = value;
      } else if (const auto value = value_of("committer ")) {
        if (committer) return std::nullopt;
        committer = value;
      }
      // Any other header, and the continuation lines of a signature, say
      // nothing the header asks.
    }
  }
  if (!author || !committer) return std::nullopt;
  const std::optional<Ident> by = parse_ident(*author);
  const std::optional<Ident> committed = parse_ident(*committer);
  if (!by || !committed) return std::nullopt;
  const std::optional<std::string> date = strict_iso(*by);
  if (!date) return std::nullopt;
  std::string parents;
  for (const std::string& parent : commit.parents) parents += (parents.empty() ? "" : " ") + parent;
  commit.header = sha + '\n' + parents + '\n' + std::to_string(committed->seconds) + '\n' + *date + '\n' +
                  std::string(by->name) + '\n' + std::string(by->email) + '\n' + subject_of(message) + '\n';
  return commit;
}

// repo root + NUL + full sha -> what git showed of it in this run.
std::map<std::string, ShownCommit>& shown_commits() {
  static std::map<std::string, ShownCommit> shown;
  return shown;
}

std::string memo_key(const Path& repo_root, const std::string& sha) { return repo_root.string() + '\0' + sha; }


}  // namespace

namespace show_memo {
namespace {

std::optional<ShownCommit> show_now(const Path& repo_root, const std::string& revision, bool with_patch);
std::optional<ShownCommit> from_files(const Path& repo_root, const std::string& sha, bool with_patch);
std::optional<ShownCommit> show_with_git(const Path& repo_root, const std::string& sha, bool with_patch);
void remember(const Path& repo_root, ShownCommit& shown);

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


namespace {

// The commit from its loose object, with its patch's hash when the gate
// noted the staged change this commit made; none where git must be asked.
std::optional<ShownCommit> from_files(const Path& repo_root, const std::string& sha, bool with_patch) {
  std::optional<CommitObject> commit;
  try {
    commit = commit_from_files(repo_root, sha);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!commit) return std::nullopt;
  std::optional<ShownCommit> shown = parse_header(commit->header);
  if (!shown || shown->sha != sha) return std::nullopt;
  if (with_patch) {
    // A merge has no one patch.
    if (shown->parent_count == 1) {
      const std::optional<shared::StagedNote> note = shared::read_staged_note(repo_root);
      if (!note || note->parent != shown->first_parent || note->tree != commit->tree) return std::nullopt;
      shown->patch_hash = note->diff_hash;
    } else if (shown->parent_count == 0) {
      return std::nullopt;
    }
    shown->patch_read = true;
  }
  return shown;
}

std::optional<ShownCommit> show_now(const Path& repo_root, const std::string& revision, bool with_patch) {
  // A revision never starts with "-"; such a text would reach git as an
  // option.
  if (revision.empty() || revision.front() == '-') return std::nullopt;
  // HEAD as its files name it finds the answer already given for that sha.
  std::string asked = revision;
  if (revision == "HEAD") {
    if (const std::optional<std::string> head = head_from_files(repo_root).commit) asked = *head;
  }
  if (const auto it = shown_commits().find(memo_key(repo_root, asked));
      it != shown_commits().end() && (it->second.patch_read || !with_patch))
    return it->second;

  std::optional<ShownCommit> parsed = from_files(repo_root, asked, with_patch);
  if (!parsed) parsed = show_with_git(repo_root, asked, with_patch);
  if (!parsed) return std::nullopt;
  remember(repo_root, *parsed);
  return parsed;
}

std::optional<ShownCommit> show_with_git(const Path& repo_root, const std::string& sha, bool with_patch) {
  // Nothing the user's configuration adds to git's answer (colour, an
  // external diff, signature checks) reaches the header or the patch.
  // The text in UTF-8 whatever the commit's encoding and
  // i18n.logOutputEncoding say.
  std::vector<std::string> args = shared::diff_hash_args("show", {"--no-show-signature", "--encoding=UTF-8"});
  // The patch as the staged diff was hashed; a merge has no one patch.
  args.emplace_back(with_patch ? "-p" : "-s");
  args.insert(args.end(), {std::string(kShowFormat), sha + "^{commit}", "--"});
  ShowReader reader;
  const auto r = platform::git::run_git_streaming(args, repo_root, {},
                                                  [&](std::string_view chunk) { return reader.feed(chunk); });
  if (!r.ok() || !reader.complete()) return std::nullopt;
  std::optional<ShownCommit> parsed = parse_header(reader.header());
  if (!parsed) return std::nullopt;
  parsed->patch_read = with_patch;
  if (with_patch && parsed->parent_count <= 1) parsed->patch_hash = reader.patch_hash();
  return parsed;
}

void remember(const Path& repo_root, ShownCommit& shown) {
  // A long-lived process (the MCP server) shows commit after commit; what
  // it keeps stays small.
  constexpr std::size_t kKeptCommits = 256;
  if (shown_commits().size() >= kKeptCommits) shown_commits().clear();
  ShownCommit& slot = shown_commits()[memo_key(repo_root, shown.sha)];
  // A patch hash learnt before stays when only the facts were asked again.
  if (!shown.patch_read && slot.patch_read) {
    shown.patch_read = true;
    shown.patch_hash = slot.patch_hash;
  }
  slot = shown;
}

}  // namespace
}  // namespace show_memo

std::optional<ShownCommit> shown_commit(const Path& repo_root, const std::string& sha) {
  show_memo::settle_early_read();
  const auto& shown = shown_commits();
  const auto it = shown.find(memo_key(repo_root, sha));
  if (it == shown.end()) return std::nullopt;
  return it->second;
}

std::optional<ShownCommit> show_commit(const Path& repo_root, const std::string& revision, bool with_patch) {
  show_memo::settle_early_read();
  return show_memo::show_now(repo_root, revision, with_patch);
}


void prefetch_head(const Path& repo_root, bool with_patch) noexcept {
  try {
    show_memo::settle_early_read();
    // A commit its object tells costs no thread.
    if (const std::optional<std::string> head = head_from_files(repo_root).commit) {
      if (std::optional<ShownCommit> shown = show_memo::from_files(repo_root, *head, with_patch)) {
        show_memo::remember(repo_root, *shown);
        return;
      }
    }
    show_memo::early_read() = std::async(std::launch::async, [repo_root, with_patch] {
      try {
        (void)show_memo::show_now(repo_root, "HEAD", with_patch);
      } catch (const std::exception&) {
        // Read again, and reported, where it is needed.
      }
    });
  } catch (const std::exception&) {
    // No thread: HEAD is read where it is needed.
  }
}

}  // namespace vorbix::records
