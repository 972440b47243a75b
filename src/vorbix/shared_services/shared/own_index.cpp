// What a `git commit` that stages its own paths will commit, known before it
// runs: the index git would build for it, built in a private copy.
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/records/attestation.hpp"
#include "vorbix/shared_services/shared.hpp"
#include "vorbix/shared_services/shared/diff_hash.hpp"

namespace vorbix::shared_services::shared {

namespace git = platform::git;
namespace text = platform::text;
namespace process = platform::process;

namespace {

const std::string_view kNul("\0", 1);

// A folder only this process uses, removed with everything in it.
class PrivateDir {
 public:
  PrivateDir() {
    std::error_code ec;
    const Path tmp = std::filesystem::temp_directory_path(ec);
    std::string pattern = ((ec || tmp.empty() ? Path("/tmp") : tmp) / "vorbix-index-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~PrivateDir() {
    if (!path_.empty()) platform::fs::remove_no_follow(path_);
  }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const Path& path() const { return path_; }

 private:
  Path path_;
};

std::string first_line(const std::string& err) {
  const std::vector<std::string> lines = text::splitlines(err);
  return lines.empty() ? std::string() : text::strip(lines.front());
}

struct Failure {
  std::string why;
  bool git_refuses = false;
};

// Runs git in `cwd` on the private index; throws Failure when it does not
// finish well.
std::string git_on(const std::vector<std::string>& args, const Path& cwd, const git::RunOptions& options,
                   bool git_refuses_when_failing = false) {
  const process::RunResult r = git::run_git(args, cwd, options);
  if (r.ok()) return r.out;
  if (r.timed_out) throw Failure{"git " + args.front() + " timed out"};
  const std::string line = first_line(r.err);
  throw Failure{line.empty() ? "git " + args.front() + " failed" : line, git_refuses_when_failing && r.started};
}

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// `:!x`, `:^x`, `:(exclude)x`: a pathspec that only takes paths away.
bool excludes(const std::string& pathspec) {
  if (pathspec.size() < 2 || pathspec[0] != ':') return false;
  if (pathspec[1] == '(') {
    const std::size_t close = pathspec.find(')');
    if (close == std::string::npos) return false;
    for (const std::string& magic : text::split(pathspec.substr(2, close - 2), std::string_view(",")))
      if (text::strip(magic) == "exclude") return true;
    return false;
  }
  for (std::size_t k = 1; k < pathspec.size() && std::string_view("/!^").find(pathspec[k]) != std::string_view::npos;
       ++k)
    if (pathspec[k] == '!' || pathspec[k] == '^') return true;
  return false;
}

// The filter drivers the configuration names (from filters_off's pairs).
std::set<std::string> filter_drivers(const std::vector<std::string>& filters_off) {
  std::set<std::string> drivers;
  for (const std::string& pair : filters_off) {
    if (pair.rfind("filter.", 0) != 0 || !text::ends_with(pair, ".clean=")) continue;
    drivers.insert(pair.substr(7, pair.size() - 7 - 7));
  }
  return drivers;
}

// git would hand one of `paths` to a filter program as it stages it, which
// runs nothing here: what it would stage cannot be known.
void refuse_filtered(const std::vector<std::string>& paths, const std::vector<std::string>& filters_off,
                     const Path& top, const git::RunOptions& options) {
  const std::set<std::string> drivers = filter_drivers(filters_off);
  if (drivers.empty() || paths.empty()) return;
  git::RunOptions asked = options;
  std::string input;
  for (const std::string& path : paths)
    if (!path.empty()) input += path + '\0';
  if (input.empty()) return;
  asked.stdin_data = input;
  const std::vector<std::string> fields =
      text::split(git_on({"check-attr", "-z", "--stdin", "filter"}, top, asked), kNul);
  for (std::size_t k = 0; k + 2 < fields.size(); k += 3)
    if (drivers.count(fields[k + 2]) != 0)
      throw Failure{"a filter program the configuration names stages " + fields[k]};
}

// The paths `commit.pathspecs` name as git lists them for a partial commit:
// what the index and HEAD hold (a path neither holds is git's error), each
// once, those outside a sparse checkout left out as git leaves them.
std::vector<std::string> named_paths(const OwnIndexCommit& commit, const std::vector<std::string>& filters,
                                     const git::RunOptions& options) {
  std::vector<std::string> args =
      with(filters, {"ls-files", "-z", "-t", "--full-name", "--error-unmatch", "--with-tree=HEAD", "--"});
  args.insert(args.end(), commit.pathspecs.begin(), commit.pathspecs.end());
  // Pathspecs that only exclude take them from the whole tree, as git
  // commit does, wherever the command runs.
  if (std::all_of(commit.pathspecs.begin(), commit.pathspecs.end(), excludes)) args.push_back(":/");
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (const std::string& entry : text::split(git_on(args, commit.directory, options, true), kNul)) {
    if (entry.size() < 3 || entry[1] != ' ' || entry[0] == 'S') continue;
    if (seen.insert(entry.substr(2)).second) paths.push_back(entry.substr(2));
  }
  return paths;
}

std::optional<std::string> head_commit(const Path& repo_root) {
  const git::Head head = git::read_head(repo_root);
  if (head.known) return head.commit;
  const process::RunResult r = git::run_git({"rev-parse", "-q", "--verify", "HEAD^{commit}"}, repo_root);
  const std::string sha = text::strip(r.out);
  return r.ok() && !sha.empty() ? std::optional<std::string>(sha) : std::nullopt;
}

std::string build_and_hash(const Path& repo_root, const OwnIndexCommit& commit, const Path& index) {
  const std::vector<std::string> filters = git::filters_off(repo_root);
  const std::optional<std::string> head = head_commit(repo_root);
  // The note that lets `vorbix attest` take the hash names the commit it
  // follows.
  if (!head) throw Failure{"the branch has no commit yet"};
  git::RunOptions options;
  options.env_set["GIT_INDEX_FILE"] = index.string();
  git::RunOptions staging = options;
  staging.timeout = STAGED_DIFF_HASH_TIMEOUT;
  // The private index is written whole: a split one would leave its
  // shared part in the repository's git directory.
  const std::vector<std::string> one_file = with(filters, {"-c", "core.splitIndex=false"});
  if (commit.all) {
    Path real = text::strip(git_on({"rev-parse", "--git-path", "index"}, repo_root, {}));
    if (real.is_relative()) real = repo_root / real;
    std::error_code ec;
    if (std::filesystem::exists(real, ec)) {
      std::filesystem::copy_file(real, index, ec);
      if (ec) throw Failure{"the index could not be copied: " + ec.message()};
    }
    if (!filters.empty())
      refuse_filtered(text::split(git_on(with(filters, {"diff-files", "--name-only", "-z"}), repo_root, options), kNul),
                      filters, repo_root, options);
    git_on(with(one_file, {"add", "-u"}), repo_root, staging);
  } else {
    const std::vector<std::string> paths =
        commit.pathspecs.empty() ? std::vector<std::string>{} : named_paths(commit, filters, options);
    git_on(with(one_file, {"read-tree", *head}), repo_root, options);
    refuse_filtered(paths, filters, repo_root, options);
    if (!paths.empty()) {
      git::RunOptions update = staging;
      std::string input;
      for (const std::string& path : paths) input += path + '\0';
      update.stdin_data = input;
      git_on(with(one_file, {"update-index", "--add", "--remove", "-z", "--stdin"}), repo_root, update, true);
    }
  }
  std::string hash;
  try {
    hash = index_diff_hash(repo_root, index);
  } catch (const std::exception& e) {
    throw Failure{e.what()};
  }
  if (hash != records::EMPTY_DIFF_HASH) note_own_index(repo_root, *head, hash);
  return hash;
}

}  // namespace

OwnIndexHash own_index_diff_hash(const Path& repo_root, const OwnIndexCommit& commit) {
  OwnIndexHash out;
  try {
    const PrivateDir dir;
    if (dir.path().empty()) {
      out.why_not = "no private folder for its index";
      return out;
    }
    out.hash = build_and_hash(repo_root, commit, dir.path() / "index");
  } catch (const Failure& failure) {
    out.why_not = failure.why;
    out.git_refuses = failure.git_refuses;
  } catch (const std::exception& e) {
    out.why_not = e.what();
  }
  return out;
}

}  // namespace vorbix::shared_services::shared
