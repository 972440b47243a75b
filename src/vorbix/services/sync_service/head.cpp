// HEAD read from the repository's own files, for the hook modes that run
// inside `git commit` and at every session start: a git process spared where
// the files say exactly what git would answer.
#include "vorbix/services/sync_service/records.hpp"
#include "vorbix/platform/git.hpp"

namespace vorbix::services::sync_service {

HeadFromFiles _head_from_files(const Path& repo_root) {
  const platform::git::Head head = platform::git::read_head(repo_root);
  return {head.commit, head.branch};
}

namespace detail {

std::optional<std::string> _head_sha(const Path& repo_root) {
  if (std::optional<std::string> commit = _head_from_files(repo_root).commit) return commit;
  return _resolve_full_sha(repo_root, "HEAD");
}

}  // namespace detail

}  // namespace vorbix::services::sync_service
