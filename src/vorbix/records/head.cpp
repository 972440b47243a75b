// HEAD read from the repository's own files, for the hook modes that run
// inside `git commit` and at every session start: a git process spared where
// the files say exactly what git would answer.
#include "vorbix/platform/git.hpp"
#include "vorbix/records/commit.hpp"

namespace vorbix::records {

HeadFromFiles head_from_files(const std::filesystem::path& repo_root) {
  const platform::git::Head head = platform::git::read_head(repo_root);
  return {head.commit, head.branch};
}

}  // namespace vorbix::records
