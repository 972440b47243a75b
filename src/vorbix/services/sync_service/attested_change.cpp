// Whether a commit holds the change an attestation was written for. What the
// gate saw (the HEAD it hashed against, the tree the index gave, the hash) is
// what a capture compares, whichever road made the commit: a plain commit, a
// merge's conclusion, an amend, a merge made by `git merge`.
#include <nlohmann/json.hpp>

#include "vorbix/platform/git.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/sync_service/commit_road.hpp"
#include "vorbix/shared_services/shared/diff_hash.hpp"

namespace vorbix::services::sync_service {

namespace {

// The header lines of a commit object a capture compares: its tree and its
// parents, in order.
struct CommitFrame {
  std::string tree;
  std::vector<std::string> parents;
};

std::optional<CommitFrame> frame_from_object(std::string_view body) {
  CommitFrame frame;
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    const std::string_view line = body.substr(0, end);
    if (line.substr(0, 5) == "tree ") {
      frame.tree = std::string(line.substr(5));
    } else if (line.substr(0, 7) == "parent ") {
      frame.parents.emplace_back(line.substr(7));
    } else {
      break;
    }
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  if (!records::is_valid_commit_hash(frame.tree)) return std::nullopt;
  for (const std::string& parent : frame.parents)
    if (!records::is_valid_commit_hash(parent)) return std::nullopt;
  return frame;
}

// From the loose object where there is one (a fresh commit is), else from
// one git run.
std::optional<CommitFrame> frame_of(const Path& repo_root, const std::string& sha) {
  if (!records::is_valid_commit_hash(sha)) return std::nullopt;
  if (const std::optional<platform::git::GitDirs> dirs = platform::git::locate(repo_root)) {
    if (const std::optional<std::string> body = platform::git::read_loose_object(*dirs, sha, "commit"))
      if (std::optional<CommitFrame> frame = frame_from_object(*body)) return frame;
  }
  const std::vector<std::string> ids = platform::text::split_whitespace(
      _git({"show", "-s", "--no-show-signature", "--format=%T %P", sha + "^{commit}", "--"}, repo_root));
  if (ids.empty()) return std::nullopt;
  CommitFrame frame{ids.front(), std::vector<std::string>(ids.begin() + 1, ids.end())};
  if (!records::is_valid_commit_hash(frame.tree)) return std::nullopt;
  return frame;
}

}  // namespace

namespace detail {

bool _holds_noted_change(const Path& repo_root, const std::string& sha, const std::string& diff_hash) {
  if (diff_hash.empty()) return false;
  const std::optional<shared_services::shared::StagedNote> note = shared_services::shared::read_staged_note(repo_root);
  if (!note || note->diff_hash != diff_hash) return false;
  const std::optional<CommitFrame> commit = frame_of(repo_root, sha);
  if (!commit || commit->tree != note->tree) return false;
  // A commit on the noted HEAD, a merge's conclusion among them.
  if (!commit->parents.empty() && commit->parents.front() == note->parent) return true;
  // An amend replaces the noted HEAD: it stands on that commit's parents
  // (on none, where the amended commit was a history's first).
  const std::optional<CommitFrame> replaced = frame_of(repo_root, note->parent);
  return replaced && replaced->parents == commit->parents;
}

}  // namespace detail

bool holds_attested_change(const Path& repo_root, const std::string& sha, const std::string& diff_hash,
                           const std::optional<std::string>& head_before) {
  try {
    if (diff_hash.empty()) return false;
    if (detail::_holds_noted_change(repo_root, sha, diff_hash)) return true;
    // Without the gate's note, the change is the commit against the HEAD
    // noted before the call that made it, else against its first parent.
    if (head_before && records::is_valid_commit_hash(*head_before) && *head_before != sha)
      if (shared_services::shared::commit_diff_matches(repo_root, *head_before, sha, diff_hash)) return true;
    const std::optional<CommitFrame> commit = frame_of(repo_root, sha);
    if (!commit) return false;
    if (commit->parents.size() > 1)
      return shared_services::shared::commit_diff_matches(repo_root, commit->parents.front(), sha, diff_hash);
    return detail::_commit_diff_matches(repo_root, sha, diff_hash);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vorbix::services::sync_service
