// The commits an agent's call made while it still runs. Where git runs no
// hooks (an agent's shell), the call's before-row notes HEAD and the branch
// tips and its after-row records what appeared meanwhile; until then, no
// other capture or walk takes those commits or their attestation.
#include <chrono>
#include <system_error>

#include "vorbix/paths.hpp"
#include "vorbix/platform/fs.hpp"
#include "vorbix/platform/text.hpp"
#include "vorbix/services/sync_service/commit_road.hpp"
#include "vorbix/shared_services/shared/setup_record.hpp"

namespace vorbix::services::sync_service {

namespace stdfs = std::filesystem;
namespace text = vorbix::platform::text;

Path call_notes_dir(const Path& repo_root) { return paths::repo_dir(repo_root) / ".calls"; }

CallNote parse_call_note(std::string_view bytes) {
  const std::vector<std::string> lines = text::splitlines(std::string(bytes));
  CallNote note;
  if (!lines.empty()) note.head = text::strip(lines.front());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> words = text::split_whitespace(lines[i]);
    if (words.size() == 2) note.tips[words[1]] = words[0];
    if (words.size() == 1 && words[0] == CALL_DENIED) note.denied = true;
  }
  return note;
}

std::unordered_set<std::string> commits_of_open_calls(const Path& repo_root) noexcept {
  std::unordered_set<std::string> made;
  try {
    const Path dir = call_notes_dir(repo_root);
    std::error_code ec;
    if (!stdfs::is_directory(dir, ec) || platform::fs::is_symlink(dir)) return made;
    const auto now = stdfs::file_time_type::clock::now();
    for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
      std::error_code ec2;
      // A call whose after-row never came (a killed session) leaves its
      // note; an hour on, no shell call is still running.
      const auto when = entry.last_write_time(ec2);
      if (ec2 || now - when > std::chrono::hours(1) || !entry.is_regular_file(ec2)) continue;
      // A note git tracks came with a clone: no call of this machine's.
      if (shared_services::shared::is_tracked_record(entry.path())) continue;
      const std::optional<std::string> bytes = platform::fs::read_text_lossy(entry.path());
      if (!bytes) continue;
      const CallNote note = parse_call_note(*bytes);
      if (note.denied) continue;
      std::vector<std::string> args{"rev-list", "-n", std::to_string(CATCH_UP_LIMIT), "HEAD", "--not"};
      if (records::is_valid_commit_hash(note.head)) args.push_back(note.head);
      for (const auto& [ref, tip] : note.tips)
        if (records::is_valid_commit_hash(tip)) args.push_back(tip);
      if (args.size() == 5) continue;
      args.emplace_back("--");
      for (const std::string& sha : text::splitlines(_git(args, repo_root))) made.insert(sha);
    }
  } catch (const std::exception&) {
  }
  return made;
}

}  // namespace vorbix::services::sync_service
