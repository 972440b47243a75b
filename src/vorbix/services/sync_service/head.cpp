// HEAD read from the repository's own files, for the hook modes that run
// inside `git commit` and at every session start: a git process spared where
// the files say exactly what git would answer.
#include <array>
#include <system_error>

#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/process.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/sync_service/records.hpp"

namespace vorbix::services::sync_service {

namespace {

std::optional<std::string> file_line(const Path& file) {
  try {
    std::string text = platform::fs::read_bytes(file);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether any other ref `--abbrev-ref` weighs against "refs/heads/<name>"
// could exist, loose or packed; true when that cannot be told.
bool short_name_may_be_ambiguous(const Path& git_dir, const std::string& name) {
  const std::array<std::string, 5> others{name, "refs/" + name, "refs/tags/" + name, "refs/remotes/" + name,
                                          "refs/remotes/" + name + "/HEAD"};
  std::error_code ec;
  for (const std::string& other : others) {
    if (std::filesystem::symlink_status(git_dir / other, ec).type() != std::filesystem::file_type::not_found)
      return true;
  }
  const Path packed = git_dir / "packed-refs";
  if (std::filesystem::symlink_status(packed, ec).type() == std::filesystem::file_type::not_found) return false;
  std::string text;
  try {
    text = platform::fs::read_bytes(packed);
  } catch (const std::exception&) {
    return true;
  }
  for (const std::string& line : platform::text::splitlines(text)) {
    if (line.empty() || line.front() == '#' || line.front() == '^') continue;
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) return true;
    const std::string_view ref = std::string_view(line).substr(space + 1);
    for (std::size_t i = 1; i < others.size(); ++i)
      if (ref == others[i]) return true;
  }
  return false;
}

}  // namespace

HeadFromFiles _head_from_files(const Path& repo_root) {
  HeadFromFiles head;
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_NAMESPACE"})
    if (platform::process::getenv(name)) return head;
  const Path git_dir = repo_root / ".git";
  std::error_code ec;
  // A linked worktree or submodule (.git a file) keeps its refs elsewhere.
  if (!std::filesystem::is_directory(git_dir, ec)) return head;
  const std::optional<std::string> text = file_line(git_dir / "HEAD");
  if (!text) return head;
  if (detail::_is_valid_commit_hash(*text)) {
    head.commit = *text;
    head.branch = "HEAD";  // detached
    return head;
  }
  constexpr std::string_view kBranchRef = "ref: refs/heads/";
  if (text->rfind(kBranchRef, 0) != 0) return head;
  const std::string ref = text->substr(5);
  const std::string name = ref.substr(kBranchRef.size() - 5);
  if (name.empty() || name.back() == '/' || ref.find("..") != std::string::npos ||
      ref.find_first_of("\\ \t\r") != std::string::npos)
    return head;
  // A packed-only or unborn branch, or another ref store: git is asked.
  const std::optional<std::string> commit = file_line(git_dir / ref);
  if (!commit || !detail::_is_valid_commit_hash(*commit)) return head;
  head.commit = *commit;
  if (!short_name_may_be_ambiguous(git_dir, name)) head.branch = name;
  return head;
}

}  // namespace vorbix::services::sync_service
