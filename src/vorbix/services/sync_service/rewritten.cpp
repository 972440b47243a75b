// Commits git makes again from recorded ones, as post-rewrite names them (a
// rebase's picks, an amend, a squash or fixup of several), and the branch a
// rebase in progress rewrites.
#include <algorithm>
#include <vector>

#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/git.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/sync_service/commit_road.hpp"

namespace vorbix::services::sync_service {

namespace fs = vorbix::platform::fs;
namespace text = vorbix::platform::text;

std::optional<std::string> rebase_branch(const Path& repo_root) {
  const std::optional<platform::git::GitDirs> dirs = platform::git::locate(repo_root);
  if (!dirs) return std::nullopt;
  for (const char* state : {"rebase-merge", "rebase-apply"}) {
    const auto name = fs::read_text_lossy(dirs->git_dir / state / "head-name");
    if (!name) continue;
    const std::string ref = text::strip(*name);
    constexpr std::string_view kHeads = "refs/heads/";
    if (ref.rfind(kHeads, 0) == 0 && ref.size() > kHeads.size()) return ref.substr(kHeads.size());
  }
  return std::nullopt;
}

std::vector<BackfillResult> record_rewritten(const Path& repo_root, const std::string& rewrite_map) {
  // Each new commit with the old ones it replaced, in the map's order.
  std::vector<std::pair<std::string, std::vector<std::string>>> made;
  for (const std::string& line : text::splitlines(rewrite_map)) {
    const std::vector<std::string> ids = text::split_whitespace(line);
    if (ids.size() < 2 || !records::is_valid_commit_hash(ids[0]) || !records::is_valid_commit_hash(ids[1])) continue;
    auto it = std::find_if(made.begin(), made.end(), [&](const auto& entry) { return entry.first == ids[1]; });
    if (it == made.end()) it = made.insert(made.end(), {ids[1], {}});
    if (std::find(it->second.begin(), it->second.end(), ids[0]) == it->second.end()) it->second.push_back(ids[0]);
  }
  std::vector<BackfillResult> results;
  for (const auto& [sha, from] : made) {
    CaptureOptions options;
    options.source = "post_commit";
    options.consume_pending = false;
    options.rewritten_from = from;
    // A squash's record names every commit it replaced, whatever a step
    // before the map recorded of it.
    if (from.size() > 1) {
      const std::optional<std::string> full = detail::_resolve_full_sha(repo_root, sha);
      if (!full) continue;
      results.push_back(detail::_record_decision(repo_root, *full, detail::_commit_facts(repo_root, *full), options,
                                                 _already_recorded(repo_root, *full)));
      continue;
    }
    results.push_back(capture_commit(repo_root, sha, options));
  }
  return results;
}

}  // namespace vorbix::services::sync_service
